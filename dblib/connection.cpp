#include "dblib/connection.h"

#include <atomic>
#include <dlfcn.h>

namespace {
std::atomic<std::uint64_t> openedConnections = 0;
thread_local DataSourceConnection* threadConnection = nullptr;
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
