#include "common/file_replacement.h"

#include "common/file_io.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A write through a symbolic link changes the file it names, not the link.
std::string followLink(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every writer of a file in one directory holds this lock from its read to its rename. The lock
// is on the directory because the file itself is replaced by each write.
class DirectoryLock {
  public:
    explicit DirectoryLock(const std::string& directory)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_.valid())
            return;
        int rc;
        do
            rc = ::flock(fd_.get(), LOCK_EX);
        while (rc != 0 && errno == EINTR);
        held_ = rc == 0;
    }
    bool held() const { return held_; }
    int fd() const { return fd_.get(); }

  private:
    FileDescriptor fd_;
    bool held_ = false;
};

// The current state of the file under the lock: its text, and its mode when it exists.
struct ExistingFile {
    bool exists = false;
    struct stat status {};
    std::string text;
};

bool loadForUpdate(const std::string& path, ExistingFile& file) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT;
    if (::fstat(fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode))
        return false;
    file.exists = true;
    return readAll(fd.get(), file.text);
}

// The rename would bypass the file's own permissions, so they are checked as an in-place write
// would; a file without any write permission counts as read-only even for the superuser.
bool mayReplace(const std::string& path, const ExistingFile& file) {
    return !file.exists || ((file.status.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0);
}

std::atomic<unsigned> temporaryCounter{0};

std::string temporaryPrefix(const std::string& path) {
    return "." + baseNameOf(path) + ".tmp.";
}

// Every writer holds the directory lock from its read to its rename, so a temporary file that
// exists while the lock is held was left by a writer that was killed before its rename.
void removeLeftTemporaries(const std::string& path) {
    const std::string directory = directoryOf(path);
    DIR* listing = ::opendir(directory.c_str());
    if (!listing)
        return;
    const std::string prefix = temporaryPrefix(path);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix))
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

int createTemporary(const std::string& path, std::string& temporaryPath) {
    const std::string stem =
        directoryOf(path) + "/" + temporaryPrefix(path) + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = stem + std::to_string(temporaryCounter.fetch_add(1));
        const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The new text is on the disk before its name is, and the name before the write counts as done:
// a power cut leaves the old file or the new one, never an empty one, and never the old one once
// the caller has gone on to what the new text promises.
bool replaceFile(const std::string& path, const ExistingFile& old, std::string_view text,
                 int directory) {
    std::string temporaryPath;
    FileDescriptor fd(createTemporary(path, temporaryPath));
    if (!fd.valid())
        return false;
    bool ok = writeFully(fd.get(), text.data(), text.size());
    if (ok && old.exists) {
        ok = ::fchmod(fd.get(), old.status.st_mode & 07777) == 0;
        if (::geteuid() == 0)
            (void)!::fchown(fd.get(), old.status.st_uid, old.status.st_gid);
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    ok = ok && ::rename(temporaryPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporaryPath.c_str());
        return false;
    }
    return ::fsync(directory) == 0;
}
} // namespace

Replacement replaceFileText(const std::string& file,
                            const std::function<std::string(const std::string&)>& edit) {
    const std::string path = followLink(file);
    DirectoryLock lock(directoryOf(path));
    if (!lock.held())
        return Replacement::refused;
    ExistingFile old;
    if (!loadForUpdate(path, old) || !mayReplace(path, old))
        return Replacement::refused;
    const std::string updated = edit(old.text);
    if (old.exists && updated == old.text)
        return Replacement::unchanged;
    removeLeftTemporaries(path);
    return replaceFile(path, old, updated, lock.fd()) ? Replacement::written
                                                      : Replacement::writeFailed;
}
