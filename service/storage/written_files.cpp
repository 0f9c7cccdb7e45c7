#include "service/storage/written_files.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Written bytes after which the write-back is started ahead of the commit, unless it still runs.
// Each start costs a pass over the file system's dirty files and its metadata besides the
// samples: a thousand 100-sps channels wrote 18 MB a batch (a block each; catching up they now
// write four), which in 8 MB starts the service synced with less CPU than in 1 MB or 4 MB ones,
// and as fast (in 16 MB ones, later). A batch of a few MB (a hundred 20-sps channels wrote 2 MB)
// is left to the commit's sync, which it then waits for longer: the CPU counts more here than how
// soon a backlog of slow channels is through (bench/e2e, case (a)).
constexpr std::size_t writeBackAhead = std::size_t{8} << 20;

// A file system that took samples: a directory on it for the commit's sync, another for the
// write-back ahead (each descriptor keeps its own note of the write-back errors it has reported,
// so the thread's sync never takes an error away from the commit's).
struct WrittenFileSystem {
    dev_t device = 0;
    int syncHandle = -1;
    int aheadHandle = -1;
    bool dirty = false;
};

// The thread that starts the write-back: it syncs the file systems it is handed and waits again.
// It lives as long as the process; its state is never destroyed, so no waiter outlives it.
struct WriteBackAhead {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<int> handles;
    bool started = false;
    bool busy = false; // syncing: a kick meanwhile would only queue a sync of the same pages
};

struct WrittenFiles {
    std::vector<WrittenFileSystem> fileSystems;
    std::size_t bytesSinceAhead = 0;
    WriteBackAhead* ahead = nullptr;
};

WrittenFiles& written() {
    static WrittenFiles files;
    return files;
}

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int openDirectory(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

WrittenFileSystem* fileSystemOf(dev_t device, const std::string& path) {
    std::vector<WrittenFileSystem>& known = written().fileSystems;
    for (WrittenFileSystem& fs : known)
        if (fs.device == device)
            return &fs;
    const std::string directory = directoryOf(path);
    WrittenFileSystem fs{device, openDirectory(directory), openDirectory(directory), false};
    if (fs.syncHandle < 0) {
        ::close(fs.aheadHandle);
        return nullptr;
    }
    known.push_back(fs);
    return &known.back();
}

void runWriteBackAhead(WriteBackAhead& ahead) {
    std::unique_lock guard(ahead.lock);
    for (;;) {
        ahead.wake.wait(guard, [&ahead] { return !ahead.handles.empty(); });
        std::vector<int> handles;
        handles.swap(ahead.handles);
        ahead.busy = true;
        guard.unlock();
        for (const int handle : handles)
            (void)::syncfs(handle);
        guard.lock();
        ahead.busy = false;
    }
}

void startWriteBackAhead(WrittenFiles& files) {
    if (!files.ahead)
        files.ahead = new WriteBackAhead;
    WriteBackAhead& ahead = *files.ahead;
    std::lock_guard guard(ahead.lock);
    if (!ahead.started) {
        try {
            std::thread(runWriteBackAhead, std::ref(ahead)).detach();
            ahead.started = true;
        } catch (const std::system_error&) {
            return; // no thread: the commit's sync does it all
        }
    }
    if (ahead.busy || !ahead.handles.empty())
        return; // the thread is still at it
    for (const WrittenFileSystem& fs : files.fileSystems)
        if (fs.dirty && fs.aheadHandle >= 0)
            ahead.handles.push_back(fs.aheadHandle);
    ahead.wake.notify_one();
}

} // namespace

bool noteFileWritten(int fd, const std::string& path, std::size_t bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return ::fdatasync(fd) == 0;
    return noteFileWritten(fd, st.st_dev, path, bytes);
}

bool noteFileWritten(int fd, dev_t device, const std::string& path, std::size_t bytes) {
    WrittenFiles& files = written();
    WrittenFileSystem* fs = fileSystemOf(device, path);
    if (!fs) // no handle on its file system: the file is synced now, so nothing waits unsynced
        return ::fdatasync(fd) == 0;
    fs->dirty = true;
    files.bytesSinceAhead += bytes;
    if (files.bytesSinceAhead >= writeBackAhead) {
        files.bytesSinceAhead = 0;
        startWriteBackAhead(files);
    }
    return true;
}

bool noteDirectoryMade(const std::string& path) {
    const std::string parent = directoryOf(path);
    struct stat st {};
    WrittenFileSystem* fs =
        ::stat(parent.c_str(), &st) == 0 ? fileSystemOf(st.st_dev, path) : nullptr;
    if (fs) {
        fs->dirty = true;
        return true;
    }
    const int directory = openDirectory(parent);
    const bool synced = directory >= 0 && ::fsync(directory) == 0;
    const int error = errno;
    if (directory >= 0)
        ::close(directory);
    errno = error;
    return synced;
}

bool syncWrittenFiles() {
    WrittenFiles& files = written();
    bool synced = true;
    int error = 0;
    for (WrittenFileSystem& fs : files.fileSystems) {
        if (!fs.dirty)
            continue;
        if (::syncfs(fs.syncHandle) == 0) {
            fs.dirty = false;
        } else {
            error = errno;
            synced = false;
        }
    }
    files.bytesSinceAhead = 0;
    errno = error;
    return synced;
}

bool filesWaitForSync() {
    for (const WrittenFileSystem& fs : written().fileSystems)
        if (fs.dirty)
            return true;
    return false;
}
