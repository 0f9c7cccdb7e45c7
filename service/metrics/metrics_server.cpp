/*
 * Serves the service's counters and channel state as two HTTP documents and a status page. For a
 * request, takeFigures() copies the state into a ServiceFigures, which families() turns into
 * Prometheus text and statusOf() into JSON. The group table's lock is held only while the channels
 * are copied, so formatting a long answer does not hold up a reload. startMetricsServer()
 * registers the handlers and binds the port before a detached thread starts listening; connections
 * then run on ConnectionWorkers. A new figure needs a field, its filling and a place in both
 * formatters to show in both documents.
 */
#include "service/metrics/metrics_server.h"

#include "common/activity_log.h"
#include "common/build_settings.h"
#include "nrts/connection.h"
#include "service/core/acquisition.h"
#include "service/core/configuration.h"
#include "service/core/counters.h"
#include "service/core/group_table.h"
#include "service/core/service_state.h"
#include "service/metrics/connection_workers.h"
#include "service/metrics/status_page.h"

#include <charconv>
#include <chrono>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <thread>
#include <vector>

namespace {

// Enough for a handful of scrapers and browsers at once; a crowd of idle connections gets more
// threads for as long as it lasts, never more than the most.
constexpr std::size_t standingConnectionThreads = 8;
constexpr std::size_t mostConnectionThreads = 512;
constexpr time_t idleConnectionSeconds = 1;
constexpr time_t requestReadSeconds = 2;

// A channel's figures at one moment.
struct ChannelFigures {
    std::string station;
    std::string channel;
    int group = 0; // its section's number
    std::uint64_t samples = 0;
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;
    double lastSample = 0; // received
    double lastWritten = 0;
    double lastCommitted = 0;
    std::uint64_t fileWriteErrors = 0;
    std::uint64_t catalogueErrors = 0;
    double blockSeconds = 0; // a full block's span at the channel's rate
    FileMode mode = FileMode::unknown;
};

// One request's copy of the figures. now is read once, so the latencies in one document refer to
// the same moment however many channels there are.
struct ServiceFigures {
    std::string server;
    ServiceState state = ServiceState::starting;
    ServiceError lastError;
    bool connected = false;
    std::uint64_t connections = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t reloads = 0;
    std::uint64_t fileFailures = 0;
    std::uint64_t refusals = 0;
    std::uint64_t catalogueFailures = 0;
    std::uint64_t logLinesUnwritten = 0;
    std::uint64_t resumeTimeWrites = 0;
    std::vector<std::pair<int, std::uint64_t>> protocolErrors; // by code, those seen
    double lastProgress = 0;                                   // Unix seconds
    double uptime = 0;                                         // seconds
    double now = 0;                                            // Unix seconds
    std::vector<ChannelFigures> channels;
};

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The counters are atomics loaded one after another while the worker may be adding to them, so
// samples, blocks and bytes can stem from slightly different moments. The record's counters
// pointer must not be null. The values follow the order of the struct's fields, and swapping two
// of one type would still compile. A sample rate of 0 or less gives a block span of 0 in place of
// a division by zero.
ChannelFigures figuresOf(const std::string& station, int group, const ChannelRecord& c) {
    const ChannelCounters& n = *c.counters;
    return {station,
            c.code,
            group,
            n.samplesStored.load(),
            n.blocksStored.load(),
            n.bytesWritten.load(),
            n.lastSampleTime.load(),
            n.lastWrittenTime.load(),
            n.lastCommittedTime.load(),
            n.fileWriteErrors.load(),
            n.catalogueErrors.load(),
            c.sampleRate > 0 ? maxBlockSamples / c.sampleRate : 0,
            n.fileMode.load()};
}

ServiceFigures takeFigures() {
    ServiceFigures f;
    {
        // The table is walked by reference, so a reload has to stay out until the strings are
        // copied. The block releases the lock before the remaining figures are read.
        std::lock_guard guard(groupTableLock());
        f.server = serverName();
        const std::vector<StationGroup>& groups = groupTable().groups;
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (const ChannelRecord& c : groups[g].channels)
                f.channels.push_back(figuresOf(groups[g].station, static_cast<int>(g) + 1, c));
    }
    const ServiceCounters& s = serviceCounters();
    const AcquisitionWorker& worker = AcquisitionWorker::instance();
    f.state = serviceState();
    f.lastError = lastServiceError();
    f.connected = worker.connected();
    f.connections = s.connections.load();
    f.reconnects = s.reconnects.load();
    f.reloads = s.reloads.load();
    f.fileFailures = s.fileFailures.load();
    f.refusals = serverRefusals().load();
    f.catalogueFailures = s.catalogueFailures.load();
    f.logLinesUnwritten = ActivityLog::unwrittenLines();
    f.resumeTimeWrites = s.resumeTimeWrites.load();
    // The array index is the NRTS status code. Codes not seen are left out, so counts of 0, 0 and
    // 3 yield the single pair (2, 3).
    for (std::size_t code = 0; code < s.protocolErrors.size(); ++code)
        if (const std::uint64_t n = s.protocolErrors[code].load(); n != 0)
            f.protocolErrors.emplace_back(static_cast<int>(code), n);
    f.now = unixNow();
    // The worker gives an age, which becomes a time through the same now: at 1000, with 4 seconds
    // since progress, it is 996.
    f.lastProgress = f.now - worker.secondsSinceProgress();
    // The steady clock keeps the uptime right when the system's time is set.
    f.uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count();
    return f;
}

const char* modeName(FileMode mode) {
    switch (mode) {
    case FileMode::diskLoop:
        return "loop";
    case FileMode::segmentFiles:
        return "segment";
    case FileMode::unknown:
        break;
    }
    return "unknown";
}

// Only what is committed is stored for good: the latency runs from its last sample. A channel
// with nothing committed yet has none.
bool hasLatency(const ChannelFigures& c) {
    return c.lastCommitted > 0;
}
// Call it only where hasLatency() holds: with lastCommitted at 0 the result would be the whole
// time since 1970. With now at 1000 and the last committed sample at 988, it is 12 seconds.
double latencyOf(const ChannelFigures& c, double now) {
    return now - c.lastCommitted;
}

// A time or nothing, for the JSON.
nlohmann::json timeOrNull(double time) {
    return time > 0 ? nlohmann::json(time) : nlohmann::json(nullptr);
}

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// A ClientMetric has a separate member for each metric type, and the serializer reads the one that
// the family's type names. The type given here must therefore equal the family's, or the sample
// would show as 0; single() and perChannel() pass one type to both. The value is a double, exact
// for counts up to 2^53.
ClientMetric valued(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    if (type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    return m;
}

MetricFamily single(const char* name, const char* help, MetricType type, double value) {
    return {name, help, type, {valued(type, value)}};
}

bool everyChannel(const ChannelFigures&) {
    return true;
}

// One family with a sample per channel (of those `present` takes).
template <typename Value>
MetricFamily perChannel(const char* name, const char* help, MetricType type,
                        const ServiceFigures& f, Value value,
                        bool (*present)(const ChannelFigures&) = &everyChannel) {
    // Value is a template parameter so that a lambda with captures, like the latency's, fits;
    // present is a plain function pointer and takes none. The group label follows the section's
    // place in the table, so reordering the sections starts new series for their channels.
    MetricFamily family{name, help, type, {}};
    for (const ChannelFigures& c : f.channels)
        if (present(c))
            family.metric.push_back(valued(type, value(c),
                                           {{"station", c.station},
                                            {"channel", c.channel},
                                            {"group", std::to_string(c.group)}}));
    return family;
}

// Names ending in _total are counters, the others gauges. A channel with nothing committed still
// gets its three time gauges, 0 where the time is 0, but no latency sample.
std::vector<MetricFamily> families(const ServiceFigures& f) {
    const auto counter = MetricType::Counter;
    const auto gauge = MetricType::Gauge;
    std::vector<MetricFamily> all = {
        perChannel("tarvik_channel_last_sample_timestamp_seconds",
                   "Time of the last sample the service received of the channel", gauge, f,
                   [](const ChannelFigures& c) { return c.lastSample; }),
        perChannel("tarvik_channel_last_written_timestamp_seconds",
                   "Time of the channel's last sample written into its file", gauge, f,
                   [](const ChannelFigures& c) { return c.lastWritten; }),
        perChannel("tarvik_channel_last_committed_timestamp_seconds",
                   "Time of the channel's last sample committed to the catalogue", gauge, f,
                   [](const ChannelFigures& c) { return c.lastCommitted; }),
        perChannel(
            "tarvik_channel_latency_seconds",
            "Now minus the time of the channel's last committed sample (none before it)", gauge, f,
            [&f](const ChannelFigures& c) { return latencyOf(c, f.now); }, &hasLatency),
        perChannel("tarvik_channel_block_seconds",
                   "The span of a full block at the channel's rate: the most a block waits", gauge,
                   f, [](const ChannelFigures& c) { return c.blockSeconds; }),
        perChannel("tarvik_channel_file_write_errors_total",
                   "Blocks of the channel that a waveform file did not take", counter, f,
                   [](const ChannelFigures& c) { return static_cast<double>(c.fileWriteErrors); }),
        perChannel("tarvik_channel_catalogue_errors_total",
                   "Blocks of the channel that the catalogue did not take", counter, f,
                   [](const ChannelFigures& c) { return static_cast<double>(c.catalogueErrors); }),
        perChannel("tarvik_channel_samples_stored_total", "Samples stored and catalogued", counter,
                   f, [](const ChannelFigures& c) { return static_cast<double>(c.samples); }),
        perChannel("tarvik_channel_blocks_stored_total", "Blocks stored and catalogued", counter, f,
                   [](const ChannelFigures& c) { return static_cast<double>(c.blocks); }),
        perChannel("tarvik_channel_bytes_written_total",
                   "Bytes written into waveform files, headers included", counter, f,
                   [](const ChannelFigures& c) { return static_cast<double>(c.bytes); }),
        perChannel(
            "tarvik_channel_disk_loop",
            "1 while the channel is stored in its disk-loop file, 0 in segment files", gauge, f,
            [](const ChannelFigures& c) { return c.mode == FileMode::diskLoop ? 1.0 : 0.0; }),
        single("tarvik_connected", "1 while a connection to the NRTS server is open", gauge,
               f.connected ? 1 : 0),
        single("tarvik_connections_total", "Connections made to the NRTS server", counter,
               static_cast<double>(f.connections)),
        single("tarvik_reconnects_total",
               "Connections made after the first, other than those a reload asked for", counter,
               static_cast<double>(f.reconnects)),
        single("tarvik_reloads_total", "Reloads of the configuration, the editor's included",
               counter, static_cast<double>(f.reloads)),
        single("tarvik_file_failures_total",
               "Writes, creations and opens of waveform files that failed", counter,
               static_cast<double>(f.fileFailures)),
        single("tarvik_refusals_total", "Requests the server answered with status 13 (busy)",
               counter, static_cast<double>(f.refusals)),
        single("tarvik_catalogue_failures_total", "Catalogue statements that failed", counter,
               static_cast<double>(f.catalogueFailures)),
        single("tarvik_log_lines_unwritten",
               "Log lines lost since the log last took one (a full or broken log disk)", gauge,
               static_cast<double>(f.logLinesUnwritten)),
        single("tarvik_worker_last_progress_timestamp_seconds",
               "When the acquisition worker last showed progress", gauge, f.lastProgress),
        single("tarvik_resume_time_writes_total", "Batches of resume times written to tarvik.ini",
               counter, static_cast<double>(f.resumeTimeWrites)),
        single("tarvik_uptime_seconds", "Seconds since the service started", gauge, f.uptime),
    };
    // Prometheus values are numbers, so the state becomes a label: one sample per entry of
    // allServiceStates, 1 for the current state and 0 for the others. A change of state then moves
    // the 1 to another series, and no series disappears.
    MetricFamily states{"tarvik_state", "1 for the service's state of the moment", gauge, {}};
    for (const ServiceState state : allServiceStates)
        states.metric.push_back(
            valued(gauge, state == f.state ? 1 : 0, {{"state", serviceStateName(state)}}));
    all.push_back(std::move(states));
    MetricFamily errors{
        "tarvik_protocol_errors_total", "NRTS protocol errors by status code", counter, {}};
    for (const auto& [code, count] : f.protocolErrors)
        errors.metric.push_back(
            valued(counter, static_cast<double>(count), {{"code", std::to_string(code)}}));
    all.push_back(std::move(errors));
    all.push_back({"tarvik_build_info",
                   "The service's version",
                   gauge,
                   {valued(gauge, 1, {{"version", TARVIK_VERSION_TEXT}})}});
    return all;
}

// Counts stay integers here, where the Prometheus text has doubles. The last received time appears
// twice: a 0 stays 0 in last_sample_time and becomes null in last_received_time.
nlohmann::json statusOf(const ServiceFigures& f) {
    nlohmann::json channels = nlohmann::json::array();
    for (const ChannelFigures& c : f.channels)
        channels.push_back({{"station", c.station},
                            {"channel", c.channel},
                            {"group", c.group},
                            {"last_sample_time", c.lastSample},
                            {"last_received_time", timeOrNull(c.lastSample)},
                            {"last_written_time", timeOrNull(c.lastWritten)},
                            {"last_committed_time", timeOrNull(c.lastCommitted)},
                            {"latency_seconds", hasLatency(c) ? nlohmann::json(latencyOf(c, f.now))
                                                              : nlohmann::json(nullptr)},
                            {"block_seconds", c.blockSeconds},
                            {"file_write_errors", c.fileWriteErrors},
                            {"catalogue_errors", c.catalogueErrors},
                            {"samples_stored", c.samples},
                            {"blocks_stored", c.blocks},
                            {"bytes_written", c.bytes},
                            {"file_mode", modeName(c.mode)}});
    // An explicit object gives {} and not null when no error was seen. The codes become strings
    // because JSON keys must be.
    nlohmann::json errors = nlohmann::json::object();
    for (const auto& [code, count] : f.protocolErrors)
        errors[std::to_string(code)] = count;
    return {{"version", TARVIK_VERSION_TEXT},
            {"server", f.server},
            {"state", serviceStateName(f.state)},
            {"last_error",
             f.lastError.text.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.lastError.text)},
            {"last_error_time", timeOrNull(f.lastError.time)},
            {"connected", f.connected},
            {"connections", f.connections},
            {"reconnects", f.reconnects},
            {"reloads", f.reloads},
            {"file_failures", f.fileFailures},
            {"refusals", f.refusals},
            {"protocol_errors", errors},
            {"catalogue_failures", f.catalogueFailures},
            {"log_lines_unwritten", f.logLinesUnwritten},
            {"worker_last_progress_time", f.lastProgress},
            {"resume_time_writes", f.resumeTimeWrites},
            {"uptime_seconds", f.uptime},
            {"time", f.now},
            {"channels", channels}};
}

// Takes the whole text or nothing: from_chars stops at the first foreign character, so 9100x ends
// early and is refused, as are a leading space or plus sign and a number too large for int. A
// minus sign does parse, hence the lower bound. port can be changed even when the answer is false,
// as with 70000.
bool parsePort(std::string_view text, int& port) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc{} && end == text.data() + text.size() && port >= 0 && port <= 65535;
}

// The page runs only its own script and style and talks only to this server: an operator opens it
// on a station's network, where nothing from elsewhere may be reachable or trusted.
constexpr const char* pagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// text is called for each request and returns a view, so its size is passed along and the bytes
// need not end in a null. The handler keeps the contentType pointer beyond this call, so it must
// be a literal or live as long as the server.
void servePageFile(httplib::Server& server, const char* path, std::string_view (*text)(),
                   const char* contentType) {
    server.Get(path, [text, contentType](const httplib::Request&, httplib::Response& response) {
        const std::string_view body = text();
        response.set_content(body.data(), body.size(), contentType);
        response.set_header("Content-Security-Policy", pagePolicy);
        response.set_header("X-Content-Type-Options", "nosniff");
    });
}

} // namespace

std::string metricsText() {
    return prometheus::TextSerializer{}.Serialize(families(takeFigures()));
}

std::string statusJson() {
    return statusOf(takeFigures()).dump();
}

bool parseMetricsAddress(const std::string& text, MetricsAddress& address) {
    const std::size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Without brackets, ::1:9100 could be an address alone or one with a port, so it is refused.
    // text.front() is reached only when host holds one of these characters, so text is not empty
    // there.
    if (host.find_first_of(":[]") != std::string::npos && text.front() != '[')
        return false;
    MetricsAddress parsed;
    if (!host.empty())
        parsed.host = host;
    if (port.empty() || !parsePort(port, parsed.port))
        return false;
    address = parsed;
    return true;
}

bool startMetricsServer(MetricsAddress& address, std::string& error) {
    // Outlives the call because the detached listener keeps using it. It is set only after a
    // successful bind, so a failed start can be repeated, while a second start after a success is
    // refused.
    static std::unique_ptr<httplib::Server> server;
    if (server) {
        error = "the metrics are served already";
        return false;
    }
    auto made = std::make_unique<httplib::Server>();
    // httplib calls this when listening starts and deletes the queue itself, which is why a raw
    // new is returned.
    made->new_task_queue = [] {
        return new ConnectionWorkers(standingConnectionThreads, mostConnectionThreads);
    };
    // An idle connection gives its thread up soon: a scraper that keeps one open asks again
    // within its interval, and one that sends nothing only costs a thread for that second.
    made->set_keep_alive_timeout(idleConnectionSeconds);
    made->set_read_timeout(requestReadSeconds);
    made->Get("/metrics", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    });
    made->Get("/status", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(statusJson(), "application/json");
        response.set_header("Cache-Control", "no-store");
    });
    // Script and style have paths of their own because the page policy lets no inline ones run.
    servePageFile(*made, "/", statusPageHtml, "text/html; charset=utf-8");
    servePageFile(*made, "/status.js", statusPageScript, "text/javascript; charset=utf-8");
    servePageFile(*made, "/status.css", statusPageStyle, "text/css; charset=utf-8");
    // Binding is split from listening so that a port in use is reported to the caller and not lost
    // in the thread. For port 0 the system chooses, and bind_to_any_port returns the choice or a
    // negative number; bind_to_port only says whether it worked, so the port is taken from
    // address.
    const int port = address.port == 0
                         ? made->bind_to_any_port(address.host)
                         : (made->bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        error = "cannot listen on " + address.host + ":" + std::to_string(address.port);
        return false;
    }
    address.port = port;
    // Must come before the thread starts: its lambda captures nothing and reads the static server.
    server = std::move(made);
    std::thread([] { server->listen_after_bind(); }).detach();
    return true;
}
