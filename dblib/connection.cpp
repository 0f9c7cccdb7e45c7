#include "dblib/connection.h"

#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>

namespace {
std::atomic<std::uint64_t> openedConnections = 0;
thread_local DataSourceConnection* threadConnection = nullptr;
// The steady clock's count at the begin of the call under way; 0 when none is.
std::atomic<std::chrono::steady_clock::rep> callStartedAt{0};
} // namespace

DataSourceConnection& dataSourceConnection() {
    static DataSourceConnection connection;
    return threadConnection ? *threadConnection : connection;
}

void keepOdbcInstallerLoaded() {
    // The SQLite driver loads unixODBC's installer library at every connection and unloads it
    // again, and what the library keeps for each thread that connects is lost with it: kept
    // loaded, it is loaded once, and a leak checker still knows whose memory that is.
    static void* const installer = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    (void)installer;
}

void useThreadConnection(DataSourceConnection* own) {
    keepOdbcInstallerLoaded();
    threadConnection = own;
}

std::chrono::milliseconds& serverProbeInterval() {
    static std::chrono::milliseconds interval{1000};
    return interval;
}

void noteServerAnswered() {
    DataSourceConnection& c = dataSourceConnection();
    c.lastAnswer = std::chrono::steady_clock::now();
    c.statementFailed = false;
}

std::uint64_t connectionsOpened() {
    return openedConnections;
}

void noteConnectionOpened() {
    ++openedConnections;
}

CatalogueBounds& catalogueBounds() {
    static CatalogueBounds bounds;
    return bounds;
}

std::chrono::seconds catalogueCallBound() {
    const CatalogueBounds& b = catalogueBounds();
    if (b.networkTimeoutSeconds <= 0)
        return std::chrono::seconds::zero();
    return std::chrono::seconds(b.keepaliveSeconds + b.networkTimeoutSeconds +
                                b.statementTimeoutSeconds);
}

void noteCatalogueCallStarted() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    callStartedAt = now != 0 ? now : 1;
}

void noteCatalogueCallEnded() {
    callStartedAt = 0;
}

std::chrono::steady_clock::duration catalogueCallWaiting() {
    const auto started = callStartedAt.load();
    if (started == 0)
        return std::chrono::steady_clock::duration::zero();
    return std::chrono::steady_clock::now().time_since_epoch() -
           std::chrono::steady_clock::duration(started);
}

bool noteCatalogueFile(const std::string& path) {
    DataSourceConnection& c = dataSourceConnection();
    c.filePath = path;
    c.fileReplaced = false;
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return path.empty();
    c.fileDevice = st.st_dev;
    c.fileInode = st.st_ino;
    return true;
}

bool catalogueFileAtItsPath() {
    DataSourceConnection& c = dataSourceConnection();
    if (c.filePath.empty())
        return true;
    struct stat st {};
    const bool same = ::stat(c.filePath.c_str(), &st) == 0 && st.st_dev == c.fileDevice &&
                      st.st_ino == c.fileInode;
    if (!same)
        c.fileReplaced = true;
    return same;
}
