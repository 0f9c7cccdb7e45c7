// Fast runs of the service with a fault in each, each run starting from what the one before
// left, and the oracle over the three channels they store.
#pragma once

#include "e2e/e2e_fixture.h"
#include "e2e/oracle.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

// Waits for `condition` with a generous deadline; the result is the condition's last answer.
inline bool waitFor(const std::function<bool()>& condition,
                    Clock::duration poll = std::chrono::milliseconds(100),
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// The fixed seed of the random moments, unless TARVIK_FAULT_SEED names another (to explore).
inline unsigned faultSeed() {
    const char* text = std::getenv("TARVIK_FAULT_SEED");
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20240611u;
}

inline std::string programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "/usr/bin:/bin");
    for (std::string directory; std::getline(directories, directory, ':');)
        if (!directory.empty() && ::access((directory + "/" + name).c_str(), X_OK) == 0)
            return directory + "/" + name;
    return "";
}

// strace lets SIGTERM pass it by and leaves its tracee running when killed itself; it ends
// with its tracee, so that is what gets `signal`. SIGKILL ends strace itself when the tracee
// has not ended it within a while.
inline void endTracees(pid_t strace, int& status, int signal = SIGKILL) {
    const std::string pid = std::to_string(strace);
    std::istringstream children(readFile("/proc/" + pid + "/task/" + pid + "/children"));
    for (pid_t child = 0; children >> child;)
        ::kill(child, signal);
    if (!waitFor([&] { return ::waitpid(strace, &status, WNOHANG) != 0; },
                 std::chrono::milliseconds(20), std::chrono::seconds(10))) {
        ::kill(strace, SIGKILL);
        ::waitpid(strace, &status, 0);
    }
}

// The end-to-end fixture with a loop size that neither wraps the disk-loop file nor trims a
// segment file within these runs, so every row the runs leave is still there for the oracle.
class FaultRuns : public EndToEnd {
  protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        config("GROUP1", "SIZEMB", "16");
        config("GROUP2", "SIZEMB", "16");
    }

    // Where each fast run's data ends: ten more blocks than the run before, so that every run
    // has work in hand when its fault comes.
    static double stretchEnd(int run) { return begin + (run + 1) * 10 * blockSeconds; }

    // What the oracle expects of the three channels once the data up to `end` is stored.
    static std::vector<Expectation> expectationsUpTo(double end) {
        auto fromBegin = [](const Channel& c, bool inLoopFile, double to) {
            return Expectation{c.station, c.code, c.rate, inLoopFile, begin, to};
        };
        return {fromBegin(segmentChannel, false, blocksEnd(end)),
                fromBegin(loopChannel, true, blocksEnd(end)),
                fromBegin(slowChannel, false, slowEnd(end))};
    }

    void expectOracleUpTo(double end) {
        expectOracle(expectationsUpTo(end), rows(), dataPath(), work.path(), log());
    }

    // Starts the service against a simulator that serves up to `end`, waits for its first
    // resume-time write (the data flows from then on), lets `delay` pass and hands the service
    // to `interrupt`; then stops it. Returns the exit status (-1 when a signal ended it).
    int interruptedRun(double end, std::chrono::microseconds delay,
                       const std::function<void(ServiceProcess&)>& interrupt) {
        SimProcess sim(simOptions(end));
        const std::string before = readFile(configurationFile);
        ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port())});
        EXPECT_TRUE(waitFor([&] { return readFile(configurationFile) != before; },
                            std::chrono::microseconds(200)))
            << log();
        std::this_thread::sleep_for(delay);
        interrupt(service);
        return service.stop();
    }
};
