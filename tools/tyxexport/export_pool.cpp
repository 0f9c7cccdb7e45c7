#include "tools/tyxexport/export_pool.h"

#include <algorithm>
#include <sched.h>
#include <system_error>

namespace {

// The samples of the channels packed and not yet delivered: their records wait in memory (and the
// samples too of a channel whose files must be read whole first), for 32 Mi samples up to 128 MiB.
constexpr std::int64_t samplesBudget = std::int64_t{32} << 20;

// Beyond a few threads the channels wait on the catalogue and the file writes of the main thread,
// and every thread costs the fresh memory of its buffers.
constexpr std::size_t mostWorkers = 4;

std::size_t processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

ExportPool::ExportPool(const ExportRequest& request, std::vector<ChannelExport>& channels,
                       std::size_t workers)
    : request_(request), channels_(channels), planned_(channels.size(), 0),
      packed_(channels.size(), 0),
      share_(samplesBudget / static_cast<std::int64_t>(std::max<std::size_t>(workers, 1))) {
    routeLibmseedMessages();
    try {
        for (std::size_t k = 0; k < workers; ++k)
            threads_.emplace_back(&ExportPool::work, this);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: those started pack, or take() when none did.
    }
}

ExportPool::~ExportPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void ExportPool::submit(std::size_t index) {
    const std::int64_t planned = plannedSamples(request_, channels_[index]);
    {
        const std::lock_guard lock(mutex_);
        planned_[index] = planned;
        submitted_ = index + 1;
    }
    changed_.notify_all();
}

ChannelExport& ExportPool::take(std::size_t index) {
    if (threads_.empty()) {
        {
            const std::lock_guard lock(mutex_);
            giveSpareRecords(channels_[index]);
        }
        packChannel(request_, channels_[index], scratch_);
        return channels_[index];
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, index] { return packed_[index] != 0; });
    return channels_[index];
}

void ExportPool::release(std::size_t index) {
    {
        const std::lock_guard lock(mutex_);
        if (!threads_.empty())
            inFlight_ -= planned_[index];
        spareRecords_.push_back(std::move(channels_[index].records));
    }
    changed_.notify_all();
}

// In order, and within the budget unless nothing else is in memory.
bool ExportPool::claimable() const {
    return claimed_ < submitted_ &&
           (inFlight_ == 0 || inFlight_ + planned_[claimed_] <= samplesBudget);
}

void ExportPool::giveSpareRecords(ChannelExport& channel) {
    if (spareRecords_.empty())
        return;
    channel.records = std::move(spareRecords_.back());
    spareRecords_.pop_back();
}

void ExportPool::work() {
    PackScratch scratch;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || claimable(); });
        if (stopping_)
            return;
        const std::size_t index = claimed_++;
        const std::int64_t planned = planned_[index];
        inFlight_ += planned;
        giveSpareRecords(channels_[index]);
        lock.unlock();
        packChannel(request_, channels_[index], scratch);
        if (planned > share_)
            scratch = PackScratch{};
        lock.lock();
        packed_[index] = 1;
        changed_.notify_all();
    }
}

std::size_t exportWorkers(std::size_t channels) {
    const std::size_t usable = processors();
    return usable < 2 ? 0 : std::min({channels, usable, mostWorkers});
}
