/*
 * Runs queued jobs on detached threads that share one queue and the counts of running and idle
 * threads, all under one mutex. enqueue() wakes a waiting thread or starts an extra one, and each
 * thread loops in serve(). shutdown() lets the queue drain and waits until the last thread has
 * counted itself out.
 */
#include "service/metrics/connection_workers.h"

#include <chrono>
#include <thread>

namespace {
// A thread started for a burst of connections ends after this long without one.
constexpr auto extraThreadLinger = std::chrono::seconds(5);
} // namespace

ConnectionWorkers::ConnectionWorkers(std::size_t standing, std::size_t most)
    : standing_(standing), most_(most < standing ? standing : most) {
    std::lock_guard guard(lock_);
    for (std::size_t k = 0; k < standing_; ++k) {
        ++threads_;
        std::thread([this] { serve(true); }).detach();
    }
}

ConnectionWorkers::~ConnectionWorkers() {
    shutdown();
}

void ConnectionWorkers::enqueue(std::function<void()> job) {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    // The new job is counted already: with 8 threads busy, idle_ 0 is below size 1, so a ninth
    // starts unless most_ is reached.
    if (idle_ >= jobs_.size() || threads_ >= most_) {
        work_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { serve(false); }).detach();
}

void ConnectionWorkers::shutdown() {
    std::unique_lock guard(lock_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(guard, [this] { return threads_ == 0; });
}

void ConnectionWorkers::serve(bool standing) {
    std::unique_lock guard(lock_);
    for (;;) {
        ++idle_;
        const auto ready = [this] { return stopping_ || !jobs_.empty(); };
        const bool woken = standing ? (work_.wait(guard, ready), true)
                                    : work_.wait_for(guard, extraThreadLinger, ready);
        --idle_;
        if (jobs_.empty() && (stopping_ || !woken))
            break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        guard.lock();
    }
    --threads_;
    ended_.notify_all();
}
