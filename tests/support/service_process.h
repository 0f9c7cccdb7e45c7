// The tarvik service as a child process: started headless in a working directory, stopped with
// SIGTERM.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class ServiceProcess {
  public:
    // The headless form, or the window form (the caller provides the platform, e.g. offscreen).
    enum class Form { headless, window };
    // `program` is the tarvik built with the tests unless given.
    ServiceProcess(const std::string& directory, const std::vector<std::string>& options,
                   Form form = Form::headless, const std::string& program = {});
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    // Sends a signal (SIGHUP for a reload).
    void signal(int number) const;
    // SIGSTOP, and waits until the process has stopped; false when it ended instead.
    bool suspend();
    // SIGTERM, then waits; returns the exit status (-1 when it did not exit normally).
    int stop();
    bool running() const;
    // For a helper program of a test that stops the service itself.
    pid_t pid() const { return pid_; }
    // The file name of the program the process runs now.
    std::string runningProgram() const;

    static std::string builtProgram();

  private:
    pid_t pid_ = -1;
    // The status of a process that running() found ended.
    mutable bool ended_ = false;
    mutable int status_ = 0;
};
