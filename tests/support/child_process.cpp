/*
 * Starts a child by fork and execv; the parent returns at once, leaving the wait to the caller.
 */
#include "support/child_process.h"

#include <unistd.h>

pid_t spawnChild(std::vector<std::string> args, const std::string& directory, int stdoutFd) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Changing directory before execv makes a relative program path resolve there; failure exits
    // with 126, a failed execv with 127.
    if (!directory.empty() && ::chdir(directory.c_str()) != 0)
        ::_exit(126);
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO) {
        ::dup2(stdoutFd, STDOUT_FILENO);
        ::close(stdoutFd);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}
