/*
 * Caches open write descriptors by path, in a list ordered by use and a map that finds a path's
 * place in it. A lookup moves a hit to the front; a miss, or a kept file that has lost its name,
 * opens the path afresh. Each way out of the cache releases the descriptor's reserve before
 * closing it. Nothing here locks, so callers must not overlap.
 */
#include "service/storage/kept_files.h"

#include "service/storage/reserved_space.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// Descriptors left for everything else: the server connection, the database, the log, the
// configuration file and its temporary copy, the window.
constexpr rlim_t reservedDescriptors = 128;
constexpr std::size_t mostKeptFiles = 4096;

// The map's iterators point into the list, so an entry must enter and leave both together.
struct KeptFiles {
    std::list<std::pair<std::string, int>> recent; // most recently written first
    std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> byPath;
};

KeptFiles& kept() {
    static KeptFiles files;
    return files;
}

void forget(KeptFiles& files, const std::string& path) {
    const auto found = files.byPath.find(path);
    if (found == files.byPath.end())
        return;
    releaseReserve(found->second->second);
    ::close(found->second->second);
    // `path` may be the string inside this very entry, as when remember() evicts the last one, so
    // it must not be read after this erase; the map entry therefore goes by iterator.
    files.recent.erase(found->second);
    files.byPath.erase(found);
}

void remember(KeptFiles& files, const std::string& path, int fd) {
    forget(files, path);
    const std::size_t limit = keptFileLimit();
    // Evicting before the insert keeps the count within the limit, and a limit of at least 1 ends
    // the loop once the list is empty.
    while (files.recent.size() >= limit)
        forget(files, files.recent.back().first);
    files.recent.emplace_front(path, fd);
    files.byPath[path] = files.recent.begin();
}

// A kept descriptor whose file still has a name; its length and device from the same look.
bool stillNamed(int fd, off_t& length, dev_t& device) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0)
        return false;
    length = st.st_size;
    device = st.st_dev;
    return true;
}

} // namespace

std::size_t keptFileLimit() {
    static const std::size_t limit = [] {
        // Many channels write many files: the soft limit goes up to the hard one where it may.
        rlimit descriptors{};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
            return std::size_t{1};
        const rlim_t wanted = std::min<rlim_t>(descriptors.rlim_max, 2 * mostKeptFiles + 1024);
        if (descriptors.rlim_cur < wanted) {
            rlimit raised = descriptors;
            raised.rlim_cur = wanted;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                descriptors = raised;
        }
        if (descriptors.rlim_cur == RLIM_INFINITY)
            return mostKeptFiles;
        // rlim_t is unsigned: a limit below the reserve would wrap to a huge number in the
        // subtraction below.
        if (descriptors.rlim_cur <= reservedDescriptors + 2)
            return std::size_t{1};
        // With a soft limit of 1024 and a hard one of 4096, a successful raise gives (4096 - 128)
        // / 2 = 1984 files, a refused one (1024 - 128) / 2 = 448.
        return std::min<std::size_t>(mostKeptFiles,
                                     (descriptors.rlim_cur - reservedDescriptors) / 2);
    }();
    return limit;
}

int keptFileForWriting(const std::string& path, off_t& length, dev_t& device) {
    KeptFiles& files = kept();
    if (const auto found = files.byPath.find(path); found != files.byPath.end()) {
        const int fd = found->second->second;
        if (stillNamed(fd, length, device)) {
            // splice relinks the node without copying it, so the iterator in the map stays valid.
            files.recent.splice(files.recent.begin(), files.recent, found->second);
            return fd;
        }
        forget(files, path);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!stillNamed(fd, length, device)) {
        ::close(fd);
        // Set after close, which may change errno; a file unlinked just after the open thus looks
        // like a missing one.
        errno = ENOENT;
        return -1;
    }
    remember(files, path, fd);
    return fd;
}

void keepFile(const std::string& path, int fd) {
    remember(kept(), path, fd);
}

void closeKeptFile(const std::string& path) {
    forget(kept(), path);
}

void closeKeptFiles() {
    KeptFiles& files = kept();
    for (const auto& [path, fd] : files.recent) {
        releaseReserve(fd);
        ::close(fd);
    }
    files.recent.clear();
    files.byPath.clear();
}
