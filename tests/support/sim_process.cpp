/*
 * Starts the simulator on port 0, so the system picks a free port, and learns the number from the
 * first line the child prints into a pipe. The constructor waits for that line, so port() is
 * usable as soon as it returns.
 */
#include "support/sim_process.h"

#include "support/child_process.h"

#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

std::string nrtsSimPath() {
    return NRTS_SIM_PATH;
}

SimProcess::SimProcess(const std::vector<std::string>& options) {
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {nrtsSimPath(), "--host", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
    pid_ = spawnChild(args, "", out[1]);
    ::close(out[1]);
    // The parent's write end is closed by now; left open, it would keep fgets waiting after a
    // child that died silently.
    FILE* lines = ::fdopen(out[0], "r");
    char line[256] = {};
    char host[64] = {};
    const bool listening = std::fgets(line, sizeof line, lines) &&
                           std::sscanf(line, "LISTENING %63s %d", host, &port_) == 2;
    std::fclose(lines);
    if (!listening) {
        // A constructor that throws gets no destructor call, so the child is ended here.
        stop();
        throw std::runtime_error("nrts-sim did not start: " + std::string(line));
    }
}

SimProcess::~SimProcess() {
    stop();
}

void SimProcess::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}
