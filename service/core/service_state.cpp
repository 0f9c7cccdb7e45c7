/*
 * Keeps the facts reported by several threads apart and works out one state from them each time it
 * is asked, so no combined state can go stale. The setters each change one fact; serviceState
 * reads them in order of rank, together with how long a catalogue call has waited, and
 * serviceStateText adds the reason or the waiting time. The facts are read one after another, not
 * as a snapshot, so a report arriving in between may already count.
 */
#include "service/core/service_state.h"

#include "dblib/connection.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

// The flags stand alone and can be atomics; the error's text and time must match, so a mutex
// guards the pair.
struct StateFacts {
    std::atomic<LinkState> link{LinkState::starting};
    std::atomic<bool> storingFails{false};
    std::atomic<bool> reloading{false};
    // A count, not a flag: when one of two open editors ends, 1 remains and the state stays
    // paused.
    std::atomic<int> editors{0};
    std::atomic<ReloadObserver> reloadObserver{nullptr};
    std::mutex errorLock;
    ServiceError error;
};

// A statement of a block, or a commit, takes milliseconds; one that waits this long waits for a
// server that does not answer, until its bounds (CatalogueBounds) end it.
constexpr auto catalogueWaitShown = std::chrono::seconds(2);

bool waitingForCatalogue() {
    return catalogueCallWaiting() >= catalogueWaitShown;
}

StateFacts& facts() {
    static StateFacts state;
    return state;
}

ServiceState linkServiceState(LinkState link) {
    switch (link) {
    case LinkState::starting:
        return ServiceState::starting;
    case LinkState::connecting:
        return ServiceState::connecting;
    case LinkState::connected:
        return ServiceState::connected;
    // Leaves the switch for the final return, which also gives any value outside the enumeration a
    // result.
    case LinkState::cannotConnect:
        break;
    }
    return ServiceState::cannotConnect;
}

} // namespace

const char* serviceStateName(ServiceState state) {
    switch (state) {
    case ServiceState::starting:
        return "starting";
    case ServiceState::connecting:
        return "connecting";
    case ServiceState::connected:
        return "connected";
    case ServiceState::cannotConnect:
        return "cannot connect";
    case ServiceState::storingFails:
        return "storing fails";
    case ServiceState::pausedForEditing:
        return "paused for editing";
    case ServiceState::waitingForCatalogue:
        return "waiting for the catalogue";
    case ServiceState::reloading:
        break;
    }
    return "reloading";
}

// The editor's pause outranks the reload that ends it, and both outrank what the parked worker
// last reported; a call that hangs outranks what the worker reported before it; a failing store
// outranks the connection it happens on.
ServiceState serviceState() {
    const StateFacts& f = facts();
    if (f.editors > 0)
        return ServiceState::pausedForEditing;
    if (f.reloading)
        return ServiceState::reloading;
    if (waitingForCatalogue())
        return ServiceState::waitingForCatalogue;
    if (f.storingFails)
        return ServiceState::storingFails;
    return linkServiceState(f.link);
}

// False while an editor or a reload outranks the wait, even if a call is hanging;
// keepManagerInformed then goes by the worker's progress alone.
bool waitingForCatalogueWithinItsBound() {
    return serviceState() == ServiceState::waitingForCatalogue &&
           catalogueCallWaiting() < catalogueCallBound();
}

void setLinkState(LinkState state) {
    facts().link = state;
}

void setStoringFails(bool failing) {
    facts().storingFails = failing;
}

void setReloading(bool reloading) {
    // Set before the observer runs, because the observer may build a status line that reads this
    // fact. It runs on the caller's thread.
    facts().reloading = reloading;
    if (const ReloadObserver observer = facts().reloadObserver.load())
        observer(reloading);
}

void setReloadObserver(ReloadObserver observer) {
    facts().reloadObserver = observer;
}

void beginEditing() {
    ++facts().editors;
}

// Must pair with one beginEditing: a surplus call takes the count below zero, and the next editor
// would not show as a pause.
void endEditing() {
    --facts().editors;
}

void noteServiceError(const std::string& text) {
    StateFacts& f = facts();
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard guard(f.errorLock);
    f.error = {text, now};
}

// Returns a copy made under the lock, so a later error cannot change the text while the caller
// uses it.
ServiceError lastServiceError() {
    StateFacts& f = facts();
    std::lock_guard guard(f.errorLock);
    return f.error;
}

std::string serviceStateText() {
    const ServiceState state = serviceState();
    const std::string name = serviceStateName(state);
    // The last error is not cleared on recovery, so it is shown only in the two failing states.
    const bool hasReason =
        state == ServiceState::cannotConnect || state == ServiceState::storingFails;
    // The wait is measured afresh here and cut to whole seconds: 12.9 s reads "12 s".
    if (state == ServiceState::waitingForCatalogue)
        return name + " for " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(catalogueCallWaiting())
                       .count()) +
               " s";
    const ServiceError error = lastServiceError();
    return hasReason && !error.text.empty() ? name + ": " + error.text : name;
}
