// The simulator's channels: the readers of their codes and numbers (shared by the command line
// and the channel lines), and where each channel stands in the configuration reply.
#pragma once

#include "tools/nrts-sim/sim_encoding.h"
#include "tools/nrts-sim/simulator.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

constexpr std::int64_t microsPerSecond = 1000000;

// The sample interval in whole microseconds, at least 1.
std::int64_t intervalMicros(const SimChannel& channel);

// "STA.CHA", the channel's name in the summary and the seed of its samples.
std::string channelKey(const SimChannel& channel);

// The whole of `text` as a number. False when it is empty or has anything after the number.
bool parseDouble(const std::string& text, double& value);
bool parseInt(const std::string& text, int& value);

// "STA.CHA" into the channel's codes, each of 1 to 7 characters. False when it is not that.
bool splitCode(const std::string& text, SimChannel& channel);

// Stations in order of first appearance, and where each channel stands in the reply.
struct SimLayout {
    std::vector<SimStationDescription> stations;
    struct Place {
        const SimChannel* channel;
        std::uint16_t station;
        std::uint16_t index;
    };
    std::vector<Place> places;
    // Indexes into places by station and channel code as a request names them (at most 7
    // characters each), in the order of places.
    std::multimap<std::pair<std::string, std::string>, std::size_t> byCode;

    // Keeps pointers into `channels`, which must outlive the layout.
    explicit SimLayout(const std::vector<SimChannel>& channels);
};
