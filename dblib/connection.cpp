#include "dblib/connection.h"

namespace {
std::uint64_t openedConnections = 0;
}

DataSourceConnection& dataSourceConnection() {
    static DataSourceConnection connection;
    return connection;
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
