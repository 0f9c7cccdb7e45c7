// What the service is doing, as the operator sees it in the status text, the tray's tooltip,
// /status and the service manager's STATUS= line: one state, worked out from what the worker,
// the writer, the reload and the editor report, and the last error with its time.
//
// Every reporter is on its own thread (the worker, the reload's thread, the window's); each sets
// only its own fact, so no report overwrites another's: an editor's pause shows as such even
// while the worker, not yet parked, still finishes a connection.
#pragma once

#include <string>

enum class ServiceState {
    starting,            // before the first connection attempt
    connecting,          // an attempt under way
    connected,           // data flows and is stored
    cannotConnect,       // the last attempt failed
    storingFails,        // connected, but blocks are not stored
    waitingForCatalogue, // a call to the catalogue has waited longer than a statement should
    pausedForEditing,    // the configuration editor is open: acquisition is parked
    reloading,           // the configuration is read again
};

inline constexpr ServiceState allServiceStates[] = {
    ServiceState::starting,      ServiceState::connecting,         ServiceState::connected,
    ServiceState::cannotConnect, ServiceState::storingFails,       ServiceState::pausedForEditing,
    ServiceState::reloading,     ServiceState::waitingForCatalogue};

// "starting", "connecting", "connected", "cannot connect", "storing fails", "paused for
// editing", "reloading", "waiting for the catalogue".
const char* serviceStateName(ServiceState state);

ServiceState serviceState();
// The state is "waiting for the catalogue", and the call has not yet waited past the most its
// bounds allow: it will fail or end by itself, so it is no hang.
bool waitingForCatalogueWithinItsBound();

// The worker's side: the connection's progress, and whether blocks fail to store.
enum class LinkState { starting, connecting, connected, cannotConnect };
void setLinkState(LinkState state);
void setStoringFails(bool failing);
// The reload's and the editors' side: each editor open pauses acquisition until it ends.
void setReloading(bool reloading);
// Told when a reload begins and ends, by setReloading (the service manager's word to its
// manager); nullptr: nobody. The worker's reload need not know who listens.
using ReloadObserver = void (*)(bool reloading);
void setReloadObserver(ReloadObserver observer);
void beginEditing();
void endEditing();

// The last failure the service met (a connection, a file, a statement), with its time.
struct ServiceError {
    std::string text;
    double time = 0; // Unix seconds; 0: none yet
};
void noteServiceError(const std::string& text);
ServiceError lastServiceError();

// "connected", or the state with its reason where it has one, e.g. "cannot connect: Cannot
// connect to server host:14002: Connection refused", or "waiting for the catalogue for 12 s",
// for the status text, the tooltip and STATUS=.
std::string serviceStateText();
