// The samples the simulator serves: a fixed function of the channel and the sample's index, so
// that any stretch can be served again identically and a test can compute what it must store.
// What depends on the channel alone is worked out once, in its SimWave, so that a sample costs
// arithmetic only: the simulator must cost its client far less than the client's own work.
#include "tools/nrts-sim/sim_config.h"
#include "tools/nrts-sim/simulator.h"

#include <array>
#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::uint64_t nameHash(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// One period of a sine, so that a sample costs two table look-ups instead of two sin() calls.
constexpr int sineSteps = 4096;
const std::array<double, sineSteps>& sineTable() {
    static const std::array<double, sineSteps> table = [] {
        std::array<double, sineSteps> t{};
        for (int i = 0; i < sineSteps; ++i)
            t[static_cast<std::size_t>(i)] = std::sin(2 * pi * i / sineSteps);
        return t;
    }();
    return table;
}

// floor() and lround() without the library calls, and without branches: a sample's fraction
// is as likely to round up as down, so a branch on it is mispredicted half the time. Exact for
// the values a sample gives; x - trunc(x) is exact.
std::int64_t floorToInt(double x) {
    const auto whole = static_cast<std::int64_t>(x);
    return whole - static_cast<std::int64_t>(static_cast<double>(whole) > x);
}

// Halves away from zero, as lround().
std::int32_t roundToInt(double x) {
    const auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return static_cast<std::int32_t>(whole + static_cast<std::int64_t>(fraction >= 0.5) -
                                     static_cast<std::int64_t>(fraction <= -0.5));
}

double sineAt(double cycles) {
    const std::int64_t step = floorToInt(cycles * sineSteps);
    return sineTable()[static_cast<std::size_t>(step & (sineSteps - 1))];
}

// A slow swing of 20 s, a faster one of 1.7 s and a little noise: differences of one or two
// bytes in the compressed form, like a quiet seismic trace.
std::int32_t sampleOf(const SimWave& w, std::int64_t k) {
    const double t = static_cast<double>(k) / w.samplesPerSecond;
    const double slow = 1500.0 * sineAt(t / 20.0 + w.phase);
    const double fast = 300.0 * sineAt(t / 1.7 + w.phase * 0.5);
    const auto noise =
        static_cast<double>(splitmix(w.seed ^ static_cast<std::uint64_t>(k)) % 41) - 20.0;
    return roundToInt(slow + fast + noise);
}

} // namespace

SimWave simWave(const SimChannel& c) {
    SimWave w;
    w.seed = nameHash(channelKey(c));
    w.phase = static_cast<double>(w.seed % 1000) / 1000.0;
    w.samplesPerSecond = c.samplesPerSecond;
    return w;
}

std::int32_t simulatedSample(const SimChannel& c, std::int64_t k) {
    return sampleOf(simWave(c), k);
}

void simulatedSamples(const SimWave& wave, std::int64_t first, std::span<std::int32_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = sampleOf(wave, first + static_cast<std::int64_t>(i));
}
