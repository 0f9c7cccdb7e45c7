// What the simulator sent, per channel over all connections: the file of --summary, which the
// demo shows and the end-to-end tests compare with what was stored.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Every session adds to one summary; the listener writes it.
class SimSummary {
    struct Tally {
        double first = 0;
        double last = 0;
        std::int64_t count = 0;
    };

  public:
    // Channel `key`'s place in the summary, found once so that adding to it looks nothing up;
    // it stays valid as long as the summary. A channel has no line until samples are added.
    using Channel = Tally*;
    Channel channel(const std::string& key);

    // Counts `count` samples of `channel` sent from time `first` to `last`.
    void add(Channel channel, double first, double last, std::int64_t count);

    // Replaces `path` (nothing when empty) with one line per channel, "STA.CHA first last
    // count", when anything changed since the last write; the first write makes an empty file.
    void write(const std::string& path);

  private:
    std::mutex lock_;
    std::map<std::string, Tally> tallies_;
    bool dirty_ = true;
};
