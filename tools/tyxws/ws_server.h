// tyxws's HTTP side: the FDSN routes on a pool of worker threads, each with its own catalogue
// connection, at most a number of requests at once (503 past it), the access log and /metrics.
#pragma once

#include "tools/tyxws/dataselect.h"
#include "tools/tyxws/ws_catalogue.h"

#include <cstddef>
#include <string>

class DataSourceConnector;

struct ServerSettings {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::size_t maxRequests = 8; // at once; the pool has a few threads more, to refuse the rest
    RequestLimits limits;
    int recordLength = 4096;
    std::string accessLog; // a file to append to; standard error when empty
    ServedCodes codes;
    std::string dataPath;
};

// Serves until SIGTERM or SIGINT; tells the service manager READY=1 once it listens. The
// process's exit status: 0 after a signal, 1 when the address cannot be bound or the log opened.
int serveFdsn(const ServerSettings& settings, DataSourceConnector& connector);
