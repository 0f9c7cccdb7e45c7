/*
 * Reads the command line, prepares the process and runs the service without a window. The order
 * matters: parseServiceOptions() fills the options, prepareServiceProcess() stores them in the
 * shared settings and blocks the signals while there is still one thread, and runHeadless() then
 * starts the service and its metrics and waits in sigwait(). From there SIGHUP starts a reload,
 * while SIGTERM or SIGINT stops the service and ends the process.
 */
#include "service/program.h"

#include "common/activity_log.h"
#include "common/build_settings.h"
#include "common/configuration_file.h"
#include "common/profile.h"
#include "dblib/data_source.h"
#include "nrts/connection.h"
#include "service/core/acquisition.h"
#include "service/core/lifecycle.h"
#include "service/metrics/metrics_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

const char* const usage =
    "usage: tarvik [--headless] [--check-config] [--nrts-port P] [--metrics HOST:PORT]\n"
    "              [ODBC=dsn [USER=u [PASSWORD=p [DATA=dir]]]]\n"
    "The NRTS acquisition service. It works on ./tarvik.ini in the working directory: it\n"
    "connects to the NRTS server of [SYSTEM] SERVER, stores every configured channel below\n"
    "the TYX data directory, catalogues it in FILELIST and keeps an activity log.\n"
    "\n"
    "  --headless      run without a window (also when no display is available)\n"
    "  --check-config  print what tarvik.ini and SITECHAN would have acquired and every\n"
    "                  mistake found (\"error:\" or \"warning:\"), then end; changes nothing.\n"
    "                  Exit status 1 when an error was found, else 0\n"
    "  --nrts-port P   the NRTS server's port (default 14002)\n"
    "  --wait-limit S  seconds without data before a connection is given up (default 60)\n"
    "  --metrics HOST:PORT  serve /metrics (Prometheus), /status (JSON) and the status\n"
    "                  page / there; also [SYSTEM] METRICS; a bare PORT is on 127.0.0.1;\n"
    "                  none: no metrics\n"
    "  ODBC=... USER=... PASSWORD=... DATA=...  data-source overrides, in this order\n"
    "                  (the keys in any case, the values as typed)\n"
    "  --help, --version\n"
    "Signals: SIGTERM and SIGINT end the service (\"TARVIK stopped...\"); SIGHUP reloads\n"
    "tarvik.ini, as after the configuration editor.\n";
static_assert(nrtsPort == 14002, "the usage text names the default port");

// strtol stops at the first foreign character, so "80x" leaves end on the x and is refused, as is
// an empty text, where end equals text. Too large a number comes back as the limit of long, which
// the range test refuses. out changes only on success.
bool parseNumber(const char* text, int lowest, int highest, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || end == text || value < lowest || value > highest)
        return false;
    out = static_cast<int>(value);
    return true;
}

// The signals are taken by one thread alone; every other thread inherits the block.
sigset_t serviceSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

int parseServiceOptions(int argc, char** argv, ServiceOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts(TARVIK_VERSION_TEXT);
            return 0;
        }
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--check-config") {
            options.checkConfig = true;
        } else if (arg == "--nrts-port" || arg == "--wait-limit") {
            const bool port = arg == "--nrts-port";
            // Both choices are int members, so the reference parameter binds to the chosen option
            // itself. ++i takes the value, which the loop then passes over. A port may be 1 to
            // 65535, a wait limit 1 to 86400 seconds, which is a day.
            if (i + 1 >= argc || !parseNumber(argv[++i], 1, port ? 65535 : 86400,
                                              port ? options.port : options.waitLimit)) {
                std::fprintf(stderr, "tarvik: %s needs a number\n%s", arg.c_str(), usage);
                return 2;
            }
        } else if (arg == "--metrics") {
            // Parsed here only to refuse a bad address at once; the text is kept, and
            // startMetrics() parses it again.
            MetricsAddress address;
            if (i + 1 >= argc || !parseMetricsAddress(argv[i + 1], address)) {
                std::fprintf(stderr, "tarvik: --metrics needs HOST:PORT\n%s", usage);
                return 2;
            }
            options.metrics = argv[++i];
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr, "tarvik: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
        // Anything else belongs to the data-source overrides, read from the command line.
    }
    return -1;
}

void startMetrics(const std::string& given) {
    const std::string text = given.empty()
                                 ? readProfileString(configurationFile, systemSection, metricsKey,
                                                     "", metricsAddressCapacity)
                                 : given;
    if (text.empty())
        return;
    MetricsAddress address;
    // Set beforehand because parseMetricsAddress() gives no reason; a failed start replaces it
    // with its own.
    std::string error = "not HOST:PORT: '" + text + "'";
    if (parseMetricsAddress(text, address) && startMetricsServer(address, error))
        ActivityLog::write("Metrics on http://" + address.host + ":" +
                           std::to_string(address.port) + "/metrics and /status");
    else
        ActivityLog::write("Metrics not served: " + error);
}

std::string programBesideThis(const std::string& name) {
    const std::string self = processExecutable();
    // The slash is kept: "/usr/bin/tarvik" gives "/usr/bin/" plus name. Without a slash rfind
    // returns npos, npos + 1 wraps to 0, and name stands alone.
    return self.substr(0, self.rfind('/') + 1) + name;
}

bool displayAvailable() {
    // A variable set to an empty text counts as unset.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value)
            return true;
    return false;
}

sigset_t prepareServiceProcess(const ServiceOptions& options) {
    acquisitionSettings().port = options.port;
    receptionTiming().waitLimitSeconds = options.waitLimit;
    const sigset_t handledSignals = serviceSignals();
    pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr); // before any thread exists
    // A write to a peer that has gone then fails with EPIPE and does not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return handledSignals;
}

int runHeadless(const sigset_t& handledSignals, const std::string& metrics) {
    if (!startService())
        return 1;
    startMetrics(metrics);
    for (;;) {
        int received = 0;
        // sigwait() needs these signals blocked in every thread; otherwise one could be delivered
        // to another thread and end the process by its default action.
        if (sigwait(&handledSignals, &received) != 0)
            continue;
        if (received == SIGHUP) {
            startConfigReload();
            continue;
        }
        stopService();
        // _Exit() flushes no streams and runs no destructors: the streams are therefore flushed
        // here, and detached threads still running do not meet statics already destroyed.
        std::fflush(nullptr);
        std::_Exit(0); // nothing waits for the worker; buffered blocks are requested again
    }
}
