#include "service/storage/data_directory.h"

#include "common/activity_log.h"
#include "dblib/data_source.h"
#include "service/core/counters.h"
#include "service/core/service_state.h"
#include "service/storage/written_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A dot-name directly in the data directory: the readers of segment files look below the
// station directories only, and the written files' syncs never hear of it. The process id
// keeps two services that share the directory apart.
std::string probePath(const std::string& directory) {
    return directory + "/.tarvik-probe-" + std::to_string(::getpid());
}

std::string faultLine(const std::string& path, int error) {
    return "Data directory cannot be written '" + path + "': " + std::strerror(error);
}

// Creates and removes the probe; the errno of the failure, 0 when both went.
int probeFileCreation(const std::string& directory) {
    const std::string probe = probePath(directory);
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) { // left by a process of this id that was killed
        ::unlink(probe.c_str());
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return errno;
    ::close(fd);
    return ::unlink(probe.c_str()) == 0 ? 0 : errno;
}

} // namespace

std::string dataDirectoryFault(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(path.c_str(), 0777) != 0 || ::stat(path.c_str(), &st) != 0)
            return faultLine(path, errno);
        (void)noteDirectoryMade(path); // its name reaches the disk with the first samples' sync
    }
    if (!S_ISDIR(st.st_mode))
        return faultLine(path, ENOTDIR);
    const int error = probeFileCreation(path);
    return error == 0 ? std::string() : faultLine(path, error);
}

// A directory found broken is the service's state until a block is stored, even before the
// first block fails on it.
bool checkDataDirectory() {
    const std::string fault = dataDirectoryFault(dataSourceSettings().dataPath);
    setStoringFails(!fault.empty());
    if (fault.empty())
        return true;
    reportStorageFailure(fault);
    return false;
}

void reportStorageFailure(const std::string& line) {
    ActivityLog::writeRepeatable(line);
    noteServiceError(line);
    serviceCounters().fileFailures.fetch_add(1, std::memory_order_relaxed);
}
