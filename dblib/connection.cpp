#include "dblib/connection.h"

#include <atomic>

namespace {
std::atomic<std::uint64_t> openedConnections = 0;
thread_local DataSourceConnection* threadConnection = nullptr;
} // namespace

DataSourceConnection& dataSourceConnection() {
    static DataSourceConnection connection;
    return threadConnection ? *threadConnection : connection;
}

void useThreadConnection(DataSourceConnection* own) {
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
