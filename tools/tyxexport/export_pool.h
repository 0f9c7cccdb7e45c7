// The channels of an export packed on worker threads and handed back to the main thread in their
// order, with no more samples in memory at once than a budget allows (a channel beyond it is
// packed alone).
#pragma once

#include "tools/tyxexport/channel_export.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Who holds what: a channel belongs to the main thread until it is submitted, then to the one
// thread that packs it, and to the main thread again once take() has returned it. The pool's own
// fields are read and written under its mutex alone, and libmseed is made to hand its messages to
// the export (routeLibmseedMessages) before any worker starts.
class ExportPool {
  public:
    // `workers` threads (none: take() packs on the calling thread) for `channels`, which must
    // neither move nor change their number while the pool lives.
    ExportPool(const ExportRequest& request, std::vector<ChannelExport>& channels,
               std::size_t workers);
    // Lets the channels being packed finish, leaves the others and joins the threads.
    ~ExportPool();
    ExportPool(const ExportPool&) = delete;
    ExportPool& operator=(const ExportPool&) = delete;

    // The channel's rows are read: it may be packed. Channel after channel, from the first.
    void submit(std::size_t index);
    // Waits until the submitted channel is packed and returns it.
    ChannelExport& take(std::size_t index);
    // The taken channel is delivered: its samples no longer count against the budget, and the
    // memory of its records goes to a channel yet to be packed.
    void release(std::size_t index);

  private:
    bool claimable() const;
    void giveSpareRecords(ChannelExport& channel);
    void work();

    const ExportRequest& request_;
    std::vector<ChannelExport>& channels_;
    PackScratch scratch_; // the calling thread's, when there are no workers
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> planned_; // each submitted channel's samples
    std::vector<char> packed_;
    std::size_t submitted_ = 0; // channels [0, submitted_) may be packed
    std::size_t claimed_ = 0;   // and [0, claimed_) are being or have been packed
    std::int64_t inFlight_ = 0; // samples of the channels claimed and not yet released
    bool stopping_ = false;
    // The records' memory of delivered channels, for the next ones to pack into.
    std::vector<std::string> spareRecords_;
    // A worker lets go of the memory of a channel beyond its share of the budget, so that the
    // workers keep no more than the budget from one channel to the next.
    const std::int64_t share_;
    std::vector<std::thread> threads_;
};

// The workers for an export of `channels` channels: one a channel, as many as the processors
// this process may run on, at most four; none on a single processor.
std::size_t exportWorkers(std::size_t channels);
