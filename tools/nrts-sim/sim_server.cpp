// The listener: a thread for each client, the summary written as it grows, and an orderly end
// on SIGTERM or SIGINT.
#include "tools/nrts-sim/simulator.h"

#include "tools/nrts-sim/sim_config.h"
#include "tools/nrts-sim/sim_session.h"
#include "tools/nrts-sim/sim_summary.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Accepts IPv4 clients on one listening socket and hands each to its own detached thread, while
// the accepting thread rewrites the summary between polls. The signal handler only sets this flag;
// the accept loop tests it on each pass and sessions receive it by reference, so one store reaches
// both.
std::atomic<bool> stopping{false};
void onSignal(int) {
    stopping = true;
}

int listenOn(const SimOptions& o, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(o.port));
    // inet_pton takes a dotted IPv4 address only, so a host name such as localhost ends here with
    // -1, as a port already in use does at bind.
    if (::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    // With port 0 the kernel picks a free port, so the bound number is read back.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

int runSimulator(const SimOptions& options) {
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Writing to a client that has gone then fails with EPIPE instead of killing the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    int port = 0;
    const int listener = listenOn(options, port);
    if (listener < 0) {
        std::fprintf(stderr, "nrts-sim: cannot listen on %s port %d\n", options.host.c_str(),
                     options.port);
        return 1;
    }
    std::printf("LISTENING %s %d\n", options.host.c_str(), port);
    // Into a pipe stdout is fully buffered, and a parent waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);

    const SimLayout layout(options.channels);
    SimSummary summary;
    summary.write(options.summaryPath);
    std::atomic<int> active{0};
    int connections = 0;
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, simPollMilliseconds) > 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int number = connections++;
                // Counted before the thread starts, so the wait at shutdown cannot miss a session
                // that has yet to run.
                ++active;
                std::thread([fd, number, &options, &layout, &summary, &active] {
                    serveClient(fd, number, options, layout, summary, stopping);
                    ::close(fd);
                    --active;
                }).detach();
            }
        }
        summary.write(options.summaryPath);
    }
    // Sessions notice `stopping` within one poll interval.
    for (int waited = 0; active > 0 && waited < 50; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(simPollMilliseconds / 4));
    // Picks up what sessions added after the loop's last write.
    summary.write(options.summaryPath);
    ::close(listener);
    return 0;
}
