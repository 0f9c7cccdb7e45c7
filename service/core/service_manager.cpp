#include "service/core/service_manager.h"

#include "common/time_utils.h"
#include "service/core/acquisition.h"
#include "service/core/configuration.h"
#include "service/core/group_table.h"
#include "service/core/service_state.h"

#include <cstdlib>
#include <mutex>
#include <systemd/sd-daemon.h>
#include <thread>

namespace {

bool managerListens() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

void notify(const std::string& state) {
    (void)sd_notify(0, state.c_str());
}

struct Configured {
    std::string server;
    std::size_t channels = 0;
};

// The server and the number of channels, as the table of the moment has them.
Configured configured() {
    // One lock covers the name and the count, so a reload cannot pair one configuration's server
    // with another's channels.
    std::lock_guard guard(groupTableLock());
    Configured now{serverName(), 0};
    for (const StationGroup& group : groupTable().groups)
        now.channels += group.channels.size();
    return now;
}

// Pings at half the watchdog interval while the worker has progressed within the interval, or
// waits for the catalogue within the bounds of its calls (such a call fails by itself, and the
// worker goes on); the manager acts when a whole interval passes without one.
void keepManagerInformed() {
    std::uint64_t watchdogMicroseconds = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdogMicroseconds) > 0;
    const std::chrono::microseconds interval{watchdogMicroseconds};
    const auto pause =
        watchdog ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval / 2)
                 : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       serviceStatusInterval);
    for (;;) {
        const bool progressing = AcquisitionWorker::instance().progressedWithin(interval) ||
                                 waitingForCatalogueWithinItsBound();
        std::string state = "STATUS=" + serviceStatusLine();
        if (watchdog && progressing)
            state += "\nWATCHDOG=1";
        notify(state);
        std::this_thread::sleep_for(pause);
    }
}

} // namespace

std::string serviceStatusLine() {
    const AcquisitionWorker& worker = AcquisitionWorker::instance();
    const double last = worker.lastStoredBlock();
    const Configured now = configured();
    return now.server + " " + serviceStateText() + ", " + std::to_string(now.channels) +
           " channels, last block " +
           (last > 0 ? util_dttostr(last, 0) + " UTC" : std::string("none yet"));
}

void notifyServiceReady() {
    if (!managerListens())
        return;
    setReloadObserver([](bool reloading) {
        if (reloading)
            notifyServiceReloading();
        else
            notifyServiceReloaded();
    });
    notify("READY=1\nSTATUS=" + serviceStatusLine());
    static const bool started = (std::thread(keepManagerInformed).detach(), true);
    (void)started;
}

void notifyServiceReloading() {
    if (managerListens())
        notify("RELOADING=1");
}

void notifyServiceReloaded() {
    // READY=1 also ends the state that RELOADING=1 began.
    if (managerListens())
        notify("READY=1\nSTATUS=" + serviceStatusLine());
}

void notifyServiceStopping() {
    if (managerListens())
        notify("STOPPING=1");
}
