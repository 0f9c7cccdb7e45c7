#include "support/service_process.h"

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

ServiceProcess::ServiceProcess(const std::string& directory,
                               const std::vector<std::string>& options) {
    std::vector<std::string> args = {TARVIK_PATH, "--headless"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (::chdir(directory.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

ServiceProcess::~ServiceProcess() {
    stop();
}

void ServiceProcess::signal(int number) const {
    if (pid_ > 0)
        ::kill(pid_, number);
}

bool ServiceProcess::running() const {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

int ServiceProcess::stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
