// tarvik: the NRTS acquisition service. Start-up, run, and shutdown in that order.
#include "common/activity_log.h"
#include "nrts/connection.h"
#include "service/core/acquisition.h"
#include "service/core/lifecycle.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

const char* const usage =
    "usage: tarvik [--headless] [--nrts-port P] [ODBC=dsn [USER=u [PASSWORD=p [DATA=dir]]]]\n"
    "The NRTS acquisition service. It works on ./tarvik.ini in the working directory: it\n"
    "connects to the NRTS server of [SYSTEM] SERVER, stores every configured channel below\n"
    "the TYX data directory, catalogues it in FILELIST and keeps an activity log.\n"
    "\n"
    "  --headless      run without a window (also when no display is available)\n"
    "  --nrts-port P   the NRTS server's port (default 14002)\n"
    "  --wait-limit S  seconds without data before a connection is given up (default 60)\n"
    "  ODBC=... USER=... PASSWORD=... DATA=...  data-source overrides, in this order\n"
    "  --help, --version\n"
    "Signals: SIGTERM and SIGINT end the service (\"TARVIK stopped...\"); SIGHUP reloads\n"
    "tarvik.ini, as after the configuration editor.\n";

struct Options {
    bool headless = false;
    int port = 14002;
    int waitLimit = 60;
};

bool parseNumber(const char* text, int lowest, int highest, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || end == text || value < lowest || value > highest)
        return false;
    out = static_cast<int>(value);
    return true;
}

// Returns -1 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::puts("TARVIK Version 1.0");
            return 0;
        }
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--nrts-port" || arg == "--wait-limit") {
            const bool port = arg == "--nrts-port";
            if (i + 1 >= argc || !parseNumber(argv[++i], 1, port ? 65535 : 86400,
                                              port ? options.port : options.waitLimit)) {
                std::fprintf(stderr, "tarvik: %s needs a number\n%s", arg.c_str(), usage);
                return 2;
            }
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr, "tarvik: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
        // Anything else belongs to the data-source overrides, read from the command line.
    }
    return -1;
}

// The signals are taken by the main thread alone; every other thread inherits the block.
sigset_t serviceSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

int runHeadless() {
    const sigset_t signals = serviceSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    if (!startService())
        return 1;
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            continue;
        if (received == SIGHUP) {
            startConfigReload();
            continue;
        }
        stopService();
        std::fflush(nullptr);
        std::_Exit(0); // nothing waits for the worker; buffered blocks are requested again
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parseOptions(argc, argv, options); status >= 0)
        return status;
    acquisitionSettings().port = options.port;
    receptionTiming().waitLimitSeconds = options.waitLimit;
    // The window arrives with the window programs; until then the service always runs headless.
    return runHeadless();
}
