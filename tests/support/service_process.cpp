/*
 * Starts a program as a child and keeps its pid until stop() ends and reaps it, which the
 * destructor does too. A child can be reaped only once, so whichever of running() and suspend()
 * finds it ended stores the status, and stop() then reports that instead of waiting. A pid_ of -1
 * marks an object already stopped.
 */
#include "support/service_process.h"

#include "support/child_process.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

ServiceProcess::ServiceProcess(const std::string& directory,
                               const std::vector<std::string>& options, Form form,
                               const std::string& program) {
    std::vector<std::string> args = {program.empty() ? builtProgram() : program};
    if (form == Form::headless)
        args.push_back("--headless");
    args.insert(args.end(), options.begin(), options.end());
    pid_ = spawnChild(args, directory);
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
}

std::string ServiceProcess::builtProgram() {
    return TARVIK_PATH;
}

std::string ServiceProcess::runningProgram() const {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error)
        .filename()
        .string();
}

ServiceProcess::~ServiceProcess() {
    stop();
}

void ServiceProcess::signal(int number) const {
    // A pid of -1 would make kill() signal every process the user may signal, so nothing is sent
    // after stop().
    if (pid_ > 0)
        ::kill(pid_, number);
}

bool ServiceProcess::suspend() {
    if (!running())
        return false;
    ::kill(pid_, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped child as well as for an ended one.
    if (::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status))
        return true;
    ended_ = true;
    status_ = status;
    return false;
}

bool ServiceProcess::running() const {
    if (pid_ <= 0 || ended_)
        return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0)
        return true;
    ended_ = true;
    return false;
}

int ServiceProcess::stop() {
    if (pid_ <= 0)
        return -1;
    int status = status_;
    if (!ended_) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
