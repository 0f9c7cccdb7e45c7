/*
 * Makes the answers for no data and bad requests, counts answers by service and status, and writes
 * time-stamped lines to the request log; the counting and the writing each hold a lock.
 */
#include "tools/tyxws/ws_answer.h"

#include <cstdio>
#include <ctime>

WsAnswer noDataAnswer(int nodataStatus) {
    return {nodataStatus, "text/plain", "No data matches the selection"};
}

WsAnswer badRequest(const std::string& detail) {
    return {400, "text/plain", detail};
}

void countAnswer(WsCounters& counters, const std::string& service, int status) {
    const std::lock_guard guard(counters.answersLock);
    ++counters.answers[{service, status}];
}

void logRequestLine(const std::string& text) {
    static std::mutex lock;
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // gmtime_r fills the caller's own tm, so several threads may make their stamps at once.
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    const std::lock_guard guard(lock);
    std::fprintf(stderr, "tyxws: %s %s\n", stamp, text.c_str());
    std::fflush(stderr);
}
