// nrts-sim as a child process for a test: started with the given options on a free port of
// 127.0.0.1, stopped with SIGTERM afterwards.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& options);
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess();

    int port() const { return port_; }
    // Ends the simulator and waits for it, so that its summary is complete.
    void stop();

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

std::string nrtsSimPath();
