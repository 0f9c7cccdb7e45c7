// The service manager's side of the service (systemd with Type=notify), through sd_notify:
// READY=1 once the catalogue is open and the worker runs, WATCHDOG=1 while the worker makes
// progress (a worker stuck in a statement or a write stops the pings, and the manager restarts
// the service), RELOADING=1 around a reload, STOPPING=1 at the end, and a one-line STATUS= with
// the server, the channels and the last stored block. All of it is nothing when the manager set
// no NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <string>

// Once the service runs: READY=1, the thread that pings and keeps STATUS= current, and
// RELOADING=1 and READY=1 around each reload from then on (told by the service's state).
void notifyServiceReady();
void notifyServiceReloading();
void notifyServiceReloaded();
void notifyServiceStopping();

// How often STATUS= is renewed when the manager asks for no watchdog.
inline constexpr std::chrono::seconds serviceStatusInterval{5};

// The STATUS= line: server, the service's state (with its reason), channels, the start of the
// last stored block (UTC).
std::string serviceStatusLine();
