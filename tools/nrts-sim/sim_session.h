// One client of the simulator: its request, the configuration reply (or a refusal), then the
// requested channels in real time or all at once, with the faults of the options.
#pragma once

#include "tools/nrts-sim/sim_config.h"
#include "tools/nrts-sim/sim_summary.h"
#include "tools/nrts-sim/simulator.h"

#include <atomic>

// How long a waiting session or the listener goes without looking at the stop flag.
constexpr int simPollMilliseconds = 200;

// Serves the client on `fd`, the connection numbered `number` from 0, until the session is done,
// the client has gone or `stopping` is set. Adds what it sends to `summary`; the caller closes
// fd.
void serveClient(int fd, int number, const SimOptions& options, const SimLayout& layout,
                 SimSummary& summary, const std::atomic<bool>& stopping);
