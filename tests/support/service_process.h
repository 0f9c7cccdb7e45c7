// The tarvik service as a child process: started headless in a working directory, stopped with
// SIGTERM.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class ServiceProcess {
  public:
    ServiceProcess(const std::string& directory, const std::vector<std::string>& options);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    // Sends a signal (SIGHUP for a reload).
    void signal(int number) const;
    // SIGTERM, then waits; returns the exit status (-1 when it did not exit normally).
    int stop();
    bool running() const;

  private:
    pid_t pid_ = -1;
};
