/*
 * Runs an HTTP server that answers the FDSN dataselect, availability and station routes, and
 * /metrics. serveFdsn sets up the log, signals, thread pool, routes and port, then blocks until
 * the server stops. A query goes through serve, which takes a place within the request limit, gets
 * the worker thread's catalogue, runs the handler, counts the status and sends the answer.
 * Availability and station answers are built whole in memory, while dataselect is planned first
 * and then streamed, keeping its place until the stream is over. The workers share one Server
 * object, whose counters are atomic or locked.
 */
#include "tools/tyxws/ws_server.h"

#include "common/build_settings.h"
#include "dblib/data_source.h"
#include "tools/tyxws/availability.h"
#include "tools/tyxws/station.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

namespace {

// The services' versions as their version routes tell them.
const char* const dataselectVersion = "1.1.0";
const char* const availabilityVersion = "1.0.0";
const char* const stationVersion = "1.1.0";

// Threads beyond the limit only ever answer 503, so that a refusal never waits for a busy worker.
constexpr std::size_t refusingThreads = 2;

// Shared by the route handlers, which hold it by reference, so it must outlive the HTTP server.
// The settings and the connector are references too and belong to the caller of serveFdsn.
struct Server {
    const ServerSettings& settings;
    DataSourceConnector& connector;
    WsCounters counters;
    std::FILE* accessLog = stderr;
    std::mutex accessLock;
};

// Rebuilt from the parameters httplib has already parsed and decoded, so it can differ from the
// text the client sent. With net=XX and sta=ABC the first gets a question mark and the second an
// ampersand: ?net=XX&sta=ABC.
std::string requestLine(const httplib::Request& req) {
    std::string query;
    for (const auto& [name, value] : req.params)
        query += (query.empty() ? "?" : "&") + name + "=" + value;
    return req.path + query;
}

void writeAccessLine(Server& s, const httplib::Request& req, const httplib::Response& res) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &parts);
    // A dash stands for an empty body. That covers 204 and also streamed dataselect answers, whose
    // bytes do not pass through res.body; their volume is in the bytesSent counter.
    const std::string size = res.body.empty() ? "-" : std::to_string(res.body.size());
    // Held over the print and the flush, so that lines of different workers do not mix.
    const std::lock_guard guard(s.accessLock);
    std::fprintf(s.accessLog, "%s - - [%s] \"%s %s %s\" %d %s \"%s\"\n", req.remote_addr.c_str(),
                 stamp, req.method.c_str(), requestLine(req).c_str(), req.version.c_str(),
                 res.status, size.c_str(), req.get_header_value("User-Agent").c_str());
    std::fflush(s.accessLog);
}

// Sends an answer: the document, nothing for 204, the FDSN error text otherwise.
void send(const WsAnswer& answer, const std::string& service, const httplib::Request& req,
          httplib::Response& res, const std::string& version) {
    res.status = answer.status;
    // A 204 gets neither body nor content type. No data asked for as 404 takes the error branch,
    // with the answer's body as the detail.
    if (answer.status == 200)
        res.set_content(answer.body, answer.contentType.c_str());
    else if (answer.status != 204)
        res.set_content(fdsnErrorText(answer.status, answer.body, "/fdsnws/" + service + "/1/",
                                      requestLine(req), version),
                        "text/plain");
}

// Copies each name and value pair as it comes, so a parameter given twice arrives twice and the
// parser decides what to make of it.
FdsnParameters queryParameters(const httplib::Request& req) {
    FdsnParameters parameters;
    for (const auto& [name, value] : req.params)
        parameters.emplace_back(name, value);
    return parameters;
}

// A POST is read from its body alone; its URL parameters are not passed on. Failures come back in
// the request's error text, which the callers test before using the rest.
FdsnRequest parsed(const httplib::Request& req, const AllowedNames& allowed) {
    return req.method == "POST" ? parsePostBody(req.body, allowed)
                                : parseQuery(queryParameters(req), allowed);
}

// Holds a place among the requests at once, or refuses with 503; the place goes when the last
// owner (a streamed answer's provider among them) lets go.
std::shared_ptr<void> takePlace(Server& s) {
    // Counts first and compares after, in one atomic step, so two requests cannot both take the
    // last place. With a limit of 10 and 9 in flight, two arriving together get 10 and 11: the
    // first stays, the second takes its count back and is refused.
    if (++s.counters.inFlight > static_cast<std::int64_t>(s.settings.maxRequests)) {
        --s.counters.inFlight;
        ++s.counters.refused;
        return nullptr;
    }
    // The pointer owns nothing; it is there to be non-null, which serve tests, and to carry a
    // deleter that lowers the count once, when the last copy goes.
    return std::shared_ptr<void>(&s.counters, [&s](void*) { --s.counters.inFlight; });
}

// Runs a service's handler within the limit and on the worker's catalogue.
template <typename Handler>
void serve(Server& s, const std::string& service, const std::string& version,
           const httplib::Request& req, httplib::Response& res, Handler handle) {
    // This copy is dropped when serve returns. For a whole document that is before httplib writes
    // the body to the client; a streamed answer keeps its place longer through the copy in its
    // provider.
    std::shared_ptr<void> place = takePlace(s);
    WsAnswer answer;
    // The place is checked before the catalogue, so a refused request does not open or test a
    // database connection.
    if (!place) {
        answer = {503, "text/plain",
                  "More than " + std::to_string(s.settings.maxRequests) +
                      " requests at once; try again later"};
    } else if (const SchemaRegistry* registry = workerCatalogue(s.connector); !registry) {
        answer = {500, "text/plain", "No connection to the catalogue"};
    } else {
        answer = handle(*registry, place);
    }
    // Counted before anything is sent: a streamed answer counts as 200 here even if its connection
    // breaks off later.
    countAnswer(s.counters, service, answer.status);
    if (answer.streamed)
        return; // the handler gave the response its provider
    send(answer, service, req, res, version);
}

void serveDataselect(Server& s, const httplib::Request& req, httplib::Response& res) {
    serve(s, "dataselect", dataselectVersion, req, res,
          [&](const SchemaRegistry& registry, const std::shared_ptr<void>& place) {
              const FdsnRequest request = parsed(req, dataselectNames());
              if (!request.error.empty())
                  return badRequest(request.error);
              // Shared, because the provider runs after this handler has returned and still needs
              // the plan; httplib also stores the provider as a std::function, which must be
              // copyable.
              auto plan = std::make_shared<DataselectPlan>();
              const DataselectContext context{
                  registry,          s.settings.codes,        s.settings.dataPath,
                  s.settings.limits, s.settings.recordLength, s.counters};
              // Whatever can still be told as an error status must be found here: once streaming
              // has begun, the 200 is already on its way to the client.
              WsAnswer answer = planDataselect(request, context, *plan);
              if (answer.status != 200)
                  return answer;
              logRequestLine("dataselect " + requestLine(req) + ": " +
                             std::to_string(plan->samples) + " samples of " +
                             std::to_string(plan->channels.size()) + " channels");
              // Set here because serve returns before send when the answer is streamed.
              res.status = 200;
              // The captured place is what keeps a running download counted against the limit. It
              // is released when httplib drops the provider along with the response.
              res.set_chunked_content_provider(
                  answer.contentType, [&s, plan, place](std::size_t, httplib::DataSink& sink) {
                      // One call of the provider sends the whole plan. The writer hands back the
                      // result of sink.write, which is false once the client can no longer be
                      // written to, so streamDataselect can tell.
                      const bool whole = streamDataselect(
                          *plan,
                          [&sink](const std::string& records) {
                              return sink.write(records.data(), records.size());
                          },
                          s.counters);
                      // done() writes the closing chunk, by which the client knows that the answer
                      // is complete; it must not follow a partial stream.
                      if (whole)
                          sink.done();
                      return whole; // false: the connection closes without the last chunk
                  });
              answer.streamed = true;
              return answer;
          });
}

// The path for services whose answer is made whole in memory: parses the request against the
// allowed names and calls answerOf(request, registry) if that went well. The place is not needed
// here, as serve holds it while the answer is being made.
template <typename Answer>
void serveDocument(Server& s, const std::string& service, const std::string& version,
                   const AllowedNames& names, const httplib::Request& req, httplib::Response& res,
                   Answer answerOf) {
    serve(s, service, version, req, res,
          [&](const SchemaRegistry& registry, const std::shared_ptr<void>&) {
              const FdsnRequest request = parsed(req, names);
              return request.error.empty() ? answerOf(request, registry)
                                           : badRequest(request.error);
          });
}

// The six selection parameters are written first and the service's own names after them; a name
// found in both would be listed twice.
std::string wadlOf(const std::string& service, const AllowedNames& names) {
    std::string params;
    for (const char* common : {"net", "sta", "loc", "cha", "starttime", "endtime"})
        params += "    <param name=\"" + std::string(common) +
                  "\" style=\"query\" type=\"xs:string\"/>\n";
    for (const std::string& name : names)
        params += "    <param name=\"" + name + "\" style=\"query\" type=\"xs:string\"/>\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<application xmlns=\"http://wadl.dev.java.net/2009/02\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n"
           " <resources base=\"/fdsnws/" +
           service +
           "/1/\">\n  <resource path=\"query\">\n   <method name=\"GET\">\n    <request>\n" +
           params +
           "    </request>\n   </method>\n   <method name=\"POST\"/>\n  </resource>\n"
           "  <resource path=\"version\"><method name=\"GET\"/></resource>\n"
           "  <resource path=\"application.wadl\"><method name=\"GET\"/></resource>\n"
           " </resources>\n</application>\n";
}

// Adds the version, WADL and usage routes of a service. Their texts are made once and copied into
// the handlers, but version is kept as a bare pointer, so it must point to a string that outlives
// the server, as the constants above do. These routes bypass serve: they take no place, need no
// database and are not in the request counts.
void addDescriptions(httplib::Server& http, const std::string& service, const char* version,
                     const AllowedNames& names, const std::string& resources) {
    const std::string base = "/fdsnws/" + service + "/1/";
    http.Get(base + "version", [version](const httplib::Request&, httplib::Response& res) {
        res.set_content(version, "text/plain");
    });
    const std::string wadl = wadlOf(service, names);
    http.Get(base + "application.wadl", [wadl](const httplib::Request&, httplib::Response& res) {
        res.set_content(wadl, "application/xml");
    });
    const std::string usage = "tyxws: the FDSN " + service + " service, version " + version +
                              ".\nResources: " + resources + ", version, application.wadl.\n";
    http.Get(base, [usage](const httplib::Request&, httplib::Response& res) {
        res.set_content(usage, "text/plain");
    });
}

std::string metricsText(Server& s) {
    std::string text =
        "# HELP tyxws_requests_total Requests answered, by service and HTTP status.\n"
        "# TYPE tyxws_requests_total counter\n";
    {
        // The map is the one figure that needs the lock. The atomics below are read one after
        // another, so the text is not a snapshot of a single moment.
        const std::lock_guard guard(s.counters.answersLock);
        for (const auto& [key, count] : s.counters.answers)
            text += "tyxws_requests_total{service=\"" + key.first + "\",code=\"" +
                    std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    }
    // Writes the three lines of a figure: help, type and value. A value of 5 for
    // tyxws_samples_total ends in the line "tyxws_samples_total 5".
    auto figure = [&text](const char* name, const char* type, const char* help,
                          std::uint64_t value) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type +
                "\n" + name + " " + std::to_string(value) + "\n";
    };
    // The count is signed and the figure unsigned: without the lower bound of 0, a count of -1
    // would show as 18446744073709551615.
    figure("tyxws_requests_in_flight", "gauge", "Requests being answered now.",
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.counters.inFlight.load())));
    figure("tyxws_requests_refused_total", "counter",
           "Requests refused with 503 beyond the limit of requests at once.",
           s.counters.refused.load());
    figure("tyxws_miniseed_bytes_total", "counter", "miniSEED bytes sent by dataselect.",
           s.counters.bytesSent.load());
    figure("tyxws_samples_total", "counter", "Samples sent by dataselect.",
           s.counters.samplesSent.load());
    figure("tyxws_segment_file_errors_total", "counter",
           "Segment files missing, short or outside the data directory when read.",
           s.counters.fileErrors.load());
    return text;
}

void addRoutes(httplib::Server& http, Server& s) {
    const ServerSettings& st = s.settings;
    auto dataselect = [&s](const httplib::Request& req, httplib::Response& res) {
        serveDataselect(s, req, res);
    };
    http.Get("/fdsnws/dataselect/1/query", dataselect);
    http.Post("/fdsnws/dataselect/1/query", dataselect);
    addDescriptions(http, "dataselect", dataselectVersion, dataselectNames(), "query");
    // The two availability routes differ in the extent flag alone, which picks the allowed names
    // and the form of the answer. It is captured by value, since the loop variable is gone by the
    // time a request comes.
    for (const bool extent : {false, true}) {
        auto availability = [&s, &st, extent](const httplib::Request& req, httplib::Response& res) {
            serveDocument(s, "availability", availabilityVersion, availabilityNames(extent), req,
                          res, [&](const FdsnRequest& request, const SchemaRegistry& registry) {
                              return answerAvailability(request, extent, registry, st.codes);
                          });
        };
        const std::string path =
            extent ? "/fdsnws/availability/1/extent" : "/fdsnws/availability/1/query";
        http.Get(path, availability);
        http.Post(path, availability);
    }
    addDescriptions(http, "availability", availabilityVersion, availabilityNames(false),
                    "query, extent");
    auto station = [&s, &st](const httplib::Request& req, httplib::Response& res) {
        serveDocument(s, "station", stationVersion, stationNames(), req, res,
                      [&](const FdsnRequest& request, const SchemaRegistry& registry) {
                          return answerStation(request, registry, st.codes, stationVersion);
                      });
    };
    http.Get("/fdsnws/station/1/query", station);
    http.Post("/fdsnws/station/1/query", station);
    addDescriptions(http, "station", stationVersion, stationNames(), "query");
    // Does not go through serve, so the figures can be read while queries are being refused at the
    // limit.
    http.Get("/metrics", [&s](const httplib::Request&, httplib::Response& res) {
        res.set_content(metricsText(s), "text/plain; version=0.0.4");
    });
}

// Waits for SIGTERM or SIGINT (blocked in every thread, this one's included) and stops the server.
void stopOnSignal(httplib::Server& http, const sigset_t& signals) {
    // sigwait takes a pending signal only reliably when it is blocked, which serveFdsn sees to
    // before it starts any thread. http.stop() then makes the listening call in serveFdsn return.
    int signal = 0;
    sigwait(&signals, &signal);
    (void)sd_notify(0, "STOPPING=1");
    http.stop();
}

} // namespace

// Returns 1 when the access log cannot be opened or the port cannot be bound; otherwise it returns
// 0 after the server has stopped.
int serveFdsn(const ServerSettings& settings, DataSourceConnector& connector) {
    // Declared before the HTTP server and so destroyed after it, as the handlers refer to it. The
    // counters are built in place, since atomics and mutexes cannot be copied.
    Server s{settings, connector, {}, stderr, {}};
    if (!settings.accessLog.empty()) {
        s.accessLog = std::fopen(settings.accessLog.c_str(), "a");
        if (!s.accessLog) {
            std::fprintf(stderr, "tyxws: cannot open the access log '%s'\n",
                         settings.accessLog.c_str());
            return 1;
        }
    }
    // New threads inherit the mask, so it must be set before the stopper and the pool start. A
    // thread with SIGTERM unblocked could receive it and end the process at once, without the
    // orderly stop.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    httplib::Server http;
    // With a limit of 10 the pool has 12 threads: 10 may be busy with queries while 2 are left to
    // refuse. httplib takes ownership of the pool made here.
    const std::size_t threads = settings.maxRequests + refusingThreads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A client that keeps its connection holds a thread: it gets a few requests on it, not all.
    http.set_keep_alive_max_count(20);
    // An idle connection gives its thread back after two seconds.
    http.set_keep_alive_timeout(2);
    http.set_payload_max_length(std::size_t{1} << 20); // POST bodies of selection lines
    addRoutes(http, s);
    // httplib calls this from the worker threads, also for routes that do not pass through serve,
    // which is why writeAccessLine takes a lock.
    http.set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
        writeAccessLine(s, req, res);
    });
    // Port 0: one the system picks, told in the listening line.
    const int port = settings.port == 0 ? http.bind_to_any_port(settings.host.c_str())
                     : http.bind_to_port(settings.host.c_str(), settings.port) ? settings.port
                                                                               : -1;
    // Both ways of binding report failure as a value that is not positive.
    if (port <= 0) {
        std::fprintf(stderr, "tyxws: cannot listen on %s:%d\n", settings.host.c_str(),
                     settings.port);
        return 1;
    }
    // Started only once the port is bound: the returns above would otherwise destroy a joinable
    // std::thread, which terminates the process.
    std::thread stopper([&http, &signals] { stopOnSignal(http, signals); });
    logRequestLine("listening on http://" + settings.host + ":" + std::to_string(port) +
                   "/fdsnws/, data in '" + settings.dataPath + "'");
    (void)sd_notify(0, "READY=1");
    http.listen_after_bind();
    // The server may also end on its own; the signal lets the waiting thread go then.
    ::kill(::getpid(), SIGTERM);
    // If a signal caused the stop, the waiting thread has already taken it, and the extra SIGTERM
    // just stays pending because it is blocked.
    if (stopper.joinable())
        stopper.join();
    // httplib joins its workers before the listening call returns, so no access line is still
    // being written when the file is closed.
    if (s.accessLog != stderr)
        std::fclose(s.accessLog);
    return 0;
}
