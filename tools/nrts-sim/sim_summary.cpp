/*
 * Keeps one running tally per channel for all sessions and turns the lot into the summary file;
 * one mutex guards all three operations, since sessions add from their own threads while the
 * listener writes.
 */
#include "tools/nrts-sim/sim_summary.h"

#include <cstdio>
#include <fstream>

SimSummary::Channel SimSummary::channel(const std::string& key) {
    std::lock_guard guard(lock_);
    // Map nodes stay put when other keys are inserted, so this address survives later calls.
    return &tallies_[key];
}

void SimSummary::add(Channel channel, double first, double last, std::int64_t count) {
    std::lock_guard guard(lock_);
    Tally& t = *channel;
    if (t.count == 0 || first < t.first)
        t.first = first;
    if (t.count == 0 || last > t.last)
        t.last = last;
    t.count += count;
    dirty_ = true;
}

// Through a temporary file, so that a reader never sees half a summary.
void SimSummary::write(const std::string& path) {
    std::lock_guard guard(lock_);
    if (path.empty() || !dirty_)
        return;
    const std::string temporary = path + ".tmp";
    {
        // The inner block closes the stream, so the text is flushed before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [key, t] : tallies_) {
            if (t.count == 0)
                continue;
            char line[160];
            std::snprintf(line, sizeof line, "%s %.6f %.6f %lld\n", key.c_str(), t.first, t.last,
                          static_cast<long long>(t.count));
            out << line;
        }
    }
    std::rename(temporary.c_str(), path.c_str());
    dirty_ = false;
}
