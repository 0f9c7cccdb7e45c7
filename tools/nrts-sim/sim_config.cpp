/*
 * Turns text lines into SimChannel records and arranges such records as the stations and channels
 * of a configuration reply. readSimConfig() passes each line's first word to splitCode() and the
 * key=value words after it to the number readers; a false from either ends the reading with a
 * message naming the line. SimLayout takes a list of channels and numbers them by station and by
 * position within the station, rounding rates and calibrations to the integers the reply carries.
 */
#include "tools/nrts-sim/sim_config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

// At 100 samples per second this gives 10000; at 3000000 the quotient rounds to 0 and is raised to
// 1. The rate must not be zero, which readSimConfig() ensures for its lines.
std::int64_t intervalMicros(const SimChannel& c) {
    return std::max<std::int64_t>(1, std::llround(microsPerSecond / c.samplesPerSecond));
}

std::string channelKey(const SimChannel& c) {
    return c.station + "." + c.channel;
}

// Empty text needs its own test: strtod stops at once on the terminator, which would otherwise
// pass for a full read. `value` is overwritten even when the result is false.
bool parseDouble(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0';
}

bool parseInt(const std::string& text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    value = static_cast<int>(v);
    return !text.empty() && end && *end == '\0';
}

bool splitCode(const std::string& text, SimChannel& c) {
    const std::size_t dot = text.find('.');
    // Splits at the first dot, so "A.B.C" gives station "A" and channel "B.C". The channel is left
    // unchanged on failure.
    if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size() || dot > 7 ||
        text.size() - dot - 1 > 7)
        return false;
    c.station = text.substr(0, dot);
    c.channel = text.substr(dot + 1);
    return true;
}

SimLayout::SimLayout(const std::vector<SimChannel>& channels) {
    for (const SimChannel& c : channels) {
        std::size_t s = 0;
        // Compares 7 characters at most, so longer names that agree in those share one station.
        while (s < stations.size() && nameText(stations[s].name) != c.station.substr(0, 7))
            ++s;
        if (s == stations.size())
            stations.push_back({toWireName(c.station), {}});
        SimChannelDescription d;
        d.name = toWireName(c.channel);
        d.secondName = toWireName(c.secondName.empty() ? c.channel : c.secondName);
        d.wordSize = static_cast<std::uint16_t>(c.wordSize);
        d.byteOrder = c.hostOrder ? HOST_ORDER_MARKER : 0x76543210u;
        d.intervalMicroseconds = static_cast<std::uint32_t>(intervalMicros(c));
        // Fixed point: a calib of 0.5 becomes 500000, and a calper of 1.0 below becomes 100000.
        d.calibDividend = static_cast<std::uint32_t>(std::llround(c.calib * 1000000.0));
        d.calperUnits = static_cast<std::uint32_t>(std::llround(c.calper * 100000.0));
        // Must come before the push_back, while places.size() is still the index of the place
        // about to be added; the station's channel count is used the same way below.
        byCode.emplace(std::pair(c.station.substr(0, 7), c.channel.substr(0, 7)), places.size());
        places.push_back({&c, static_cast<std::uint16_t>(s),
                          static_cast<std::uint16_t>(stations[s].channels.size())});
        stations[s].channels.push_back(d);
    }
}

bool readSimConfig(const std::string& path, std::vector<SimChannel>& channels, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Cut before parsing, so a line holding only a comment is skipped like a blank one, though
        // it still counts in the line number.
        if (const std::size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string code;
        if (!(words >> code))
            continue;
        SimChannel c;
        bool ok = splitCode(code, c);
        std::string word;
        while (ok && words >> word) {
            const std::size_t eq = word.find('=');
            const std::string key = word.substr(0, eq);
            // A word without "=" gets an empty value, which every key refuses.
            const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            int n = 0;
            // The ", true" forms store a setting only after its check has passed, and keep the
            // stored value from deciding `ok`: order=swapped stores false yet is accepted.
            if (key == "sps")
                ok = parseDouble(value, c.samplesPerSecond) && c.samplesPerSecond > 0;
            else if (key == "word")
                ok = parseInt(value, c.wordSize) && (c.wordSize == 2 || c.wordSize == 4);
            else if (key == "order")
                ok = (value == "host" || value == "swapped") &&
                     ((c.hostOrder = value == "host"), true);
            else if (key == "compress")
                ok = parseInt(value, n) && ((c.compressed = n != 0), true);
            else if (key == "second")
                ok = !value.empty() && value.size() <= 7 && ((c.secondName = value), true);
            else if (key == "calib")
                ok = parseDouble(value, c.calib);
            else if (key == "calper")
                ok = parseDouble(value, c.calper);
            else
                ok = false;
        }
        // Channels from earlier lines stay in `channels` when a later line fails.
        if (!ok) {
            error = path + ":" + std::to_string(number) + ": cannot read \"" + line + "\"";
            return false;
        }
        channels.push_back(c);
    }
    return true;
}
