// The HTTP server's threads. A connection holds a thread from its accept until it ends: one that
// sends nothing must not keep a scrape waiting behind it, so a few threads always stand and more
// start while connections wait, up to a limit; past the limit, connections wait for a thread,
// which the oldest idle ones give up first (their wait for a request is short).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <httplib.h>
#include <mutex>

class ConnectionWorkers : public httplib::TaskQueue {
  public:
    // `standing` threads stay; up to `most` run while connections come faster than they end.
    ConnectionWorkers(std::size_t standing, std::size_t most);
    ~ConnectionWorkers() override;

    // One accepted connection, served on a free thread, a new one, or the first that frees.
    void enqueue(std::function<void()> job) override;
    // Lets every thread end once the connections queued are served; returns when they have.
    void shutdown() override;

  private:
    void serve(bool standing);

    std::size_t standing_;
    std::size_t most_;
    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};
