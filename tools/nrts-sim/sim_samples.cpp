// The samples the simulator serves: a fixed function of the channel and the sample's index, so
// that any stretch can be served again identically and a test can compute what it must store.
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

double sineAt(double cycles) {
    const auto step = static_cast<std::int64_t>(std::floor(cycles * sineSteps));
    return sineTable()[static_cast<std::size_t>(((step % sineSteps) + sineSteps) % sineSteps)];
}

} // namespace

// A slow swing of 20 s, a faster one of 1.7 s and a little noise: differences of one or two
// bytes in the compressed form, like a quiet seismic trace.
std::int32_t simulatedSample(const SimChannel& c, std::int64_t k) {
    const std::uint64_t seed = nameHash(channelKey(c));
    const double t = static_cast<double>(k) / c.samplesPerSecond;
    const double phase = static_cast<double>(seed % 1000) / 1000.0;
    const double slow = 1500.0 * sineAt(t / 20.0 + phase);
    const double fast = 300.0 * sineAt(t / 1.7 + phase * 0.5);
    const auto noise =
        static_cast<double>(splitmix(seed ^ static_cast<std::uint64_t>(k)) % 41) - 20.0;
    return static_cast<std::int32_t>(std::lround(slow + fast + noise));
}
