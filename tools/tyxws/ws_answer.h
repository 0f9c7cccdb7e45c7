// What a service hands the server for a request: a document, no data, or an error with its
// detail (the server writes the FDSN error text around it). And the figures tyxws keeps for
// /metrics and the request log.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

struct WsAnswer {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;      // the document, or an error's detail
    bool streamed = false; // the body goes out as it is made, not from `body`
};

// A request answered with "no data": 204, or 404 when the request asked so with nodata=404.
WsAnswer noDataAnswer(int nodataStatus);
// A bad request (400) with why.
WsAnswer badRequest(const std::string& detail);

// The figures of the server's life; shared by every worker.
struct WsCounters {
    std::atomic<std::int64_t> inFlight = 0;
    std::atomic<std::uint64_t> refused = 0; // 503: beyond the limit
    std::atomic<std::uint64_t> bytesSent = 0;
    std::atomic<std::uint64_t> samplesSent = 0;
    std::atomic<std::uint64_t> fileErrors = 0; // segment files missing, short or outside the data
    std::mutex answersLock;
    std::map<std::pair<std::string, int>, std::uint64_t> answers; // by service and status
};

void countAnswer(WsCounters& counters, const std::string& service, int status);

// One line of the request log (standard error, which the journal keeps), with the time.
void logRequestLine(const std::string& text);
