// What both forms of the service program share: the command line, the signals, the metrics,
// and the run without a window. tarvik runs without Qt; a window is tarvik-window's, which tarvik
// starts in its place (the same process) when one is asked for and a display is there.
#pragma once

#include "nrts/connection.h"

#include <csignal>
#include <string>

struct ServiceOptions {
    bool headless = false;
    bool checkConfig = false; // only tarvik --check-config's report
    std::string metrics;      // the address given on the command line
    int port = nrtsPort;
    int waitLimit = 60;
};

// Reads the command line; returns -1 to go on, else the exit status (after --help, --version or
// an error, which it has printed).
int parseServiceOptions(int argc, char** argv, ServiceOptions& options);

// Before any thread: the settings the options carry, SIGTERM, SIGINT and SIGHUP blocked for
// sigwait, SIGPIPE ignored. Returns the blocked set.
sigset_t prepareServiceProcess(const ServiceOptions& options);

// `name` in the directory of this process's executable (just `name` when that is not known):
// tarvik starts tarvik-window from there, whose settings are those of the tarvik there.
std::string programBesideThis(const std::string& name);

// Whether a window could be shown.
bool displayAvailable();

// The metrics, where the command line or [SYSTEM] METRICS asks for them; a failure is logged and
// acquisition goes on without them.
void startMetrics(const std::string& given);

// The service without a window until SIGTERM or SIGINT; SIGHUP reloads. Returns only when the
// start fails.
int runHeadless(const sigset_t& handledSignals, const std::string& metrics);
