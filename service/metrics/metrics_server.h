// The service's figures over HTTP: /metrics in the Prometheus text format and /status as JSON,
// the same facts per channel (the last sample received, written and committed, the latency from
// the last committed one, samples, blocks and bytes stored, failed blocks by file and catalogue,
// file mode) and for the service (its state and last error, connection, connections, reconnects
// and reloads, refusals, protocol errors by code, catalogue and file failures, the worker's last
// progress, resume-time writes, uptime, version), and at / a status page for a browser that shows
// /status (its script at /status.js, its style at /status.css, nothing from elsewhere).
//
// A request copies the figures under the table's lock (the reload's, never the worker's path)
// and formats them on the server's own threads: the worker only adds to atomic counters.
#pragma once

#include <string>

struct MetricsAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};

// "HOST:PORT", "[V6HOST]:PORT", ":PORT" or "PORT" (loopback); false for anything else or a port
// outside 0..65535 (0: any free port).
bool parseMetricsAddress(const std::string& text, MetricsAddress& address);

// Starts serving on `address`; false (with the reason in `error`) when it cannot bind. The port
// actually bound (for port 0) is returned in `address`.
bool startMetricsServer(MetricsAddress& address, std::string& error);

// The two documents as a request gets them.
std::string metricsText();
std::string statusJson();
