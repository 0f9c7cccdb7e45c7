// Sample decoding speed: unpackDifferences (32- and 16-bit, and their portable byte-wise
// decoders) and the whole decode of a compressed data message, against a plain copy of the same
// output. Items are samples, so items_per_second reads as samples per second. allocs_per_message
// counts heap allocations inside the loop.
#include "nrts/records.h"
#include "nrts/samples.h"
#include "tools/nrts-sim/sim_encoding.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr int samplesPerMessage = 1024;

// Samples of a slow wave with noise: of ten differences, `large` are up to `largest` either way
// and the rest up to 60 (one byte); the samples stay within `bound` either way.
std::vector<std::int32_t> noisySamples(std::size_t count, int large, int largest,
                                       std::int32_t bound) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> smallStep(-60, 60);
    std::uniform_int_distribution<int> largeStep(-largest, largest);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<std::int32_t> samples(count);
    std::int32_t value = 1000;
    for (std::int32_t& s : samples) {
        value += pick(random) < 10 - large ? smallStep(random) : largeStep(random);
        value = std::clamp(value, -bound, bound);
        s = value;
    }
    return samples;
}

// Seismic-like samples: about seven differences in ten fit one byte, the rest two.
std::vector<std::int32_t> seismicSamples(std::size_t count) {
    return noisySamples(count, 3, 4000, 30000);
}

// A louder channel: one difference in ten takes three bytes, the rest one.
std::vector<std::int32_t> loudSamples(std::size_t count) {
    return noisySamples(count, 1, 100000, 10000000);
}

void setSamples(benchmark::State& state, std::size_t perIteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
}

// Unpack: unpackDifferences32 or its portable byte-wise decoder, the plain loop it is held to.
template <int (*Unpack)(std::int32_t*, const unsigned char*, std::size_t, std::int32_t),
          std::vector<std::int32_t> (*makeSamples)(std::size_t)>
void unpack32(benchmark::State& state) {
    const std::vector<std::int32_t> samples = makeSamples(samplesPerMessage);
    std::vector<unsigned char> bytes;
    packDifferences32(samples, bytes);
    std::vector<std::int32_t> out(samplesPerMessage);
    for (auto _ : state) {
        Unpack(out.data(), bytes.data(), bytes.size(), samplesPerMessage);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, samplesPerMessage);
    state.counters["bytes_per_sample"] = static_cast<double>(bytes.size()) / samplesPerMessage;
}

template <int (*Unpack)(std::int16_t*, const unsigned char*, std::size_t, std::int32_t)>
void unpack16(benchmark::State& state) {
    const std::vector<std::int32_t> wide = seismicSamples(samplesPerMessage);
    const std::vector<std::int16_t> samples(wide.begin(), wide.end());
    std::vector<unsigned char> bytes;
    packDifferences16(samples, bytes);
    std::vector<std::int16_t> out(samplesPerMessage);
    for (auto _ : state) {
        Unpack(out.data(), bytes.data(), bytes.size(), samplesPerMessage);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, samplesPerMessage);
}

BENCHMARK(unpack32<unpackDifferences32, seismicSamples>)->Name("BM_unpackDifferences32");
BENCHMARK(unpack16<unpackDifferences16>)->Name("BM_unpackDifferences16");
BENCHMARK(unpack32<unpackDifferences32Portable, seismicSamples>)
    ->Name("BM_unpackDifferences32Portable");
BENCHMARK(unpack16<unpackDifferences16Portable>)->Name("BM_unpackDifferences16Portable");
BENCHMARK(unpack32<unpackDifferences32, loudSamples>)->Name("BM_unpackDifferences32Loud");
BENCHMARK(unpack32<unpackDifferences32Portable, loudSamples>)
    ->Name("BM_unpackDifferences32LoudPortable");

// A message holds at most 1024 data bytes, so it carries as many of the samples as fit.
void BM_decodeCompressedMessage(benchmark::State& state) {
    SimStationDescription station{toWireName("OBN"), {SimChannelDescription{}}};
    station.channels[0].name = toWireName("BHZ");
    auto config = std::make_unique<ServerConfig>();
    const std::vector<unsigned char> reply = encodeConfigReply({station});
    decodeConfig(reply.data(), reply.size(), *config);

    std::vector<std::int32_t> samples = seismicSamples(samplesPerMessage);
    SimDataMessage m;
    m.compression = 1;
    m.sampleCount = static_cast<std::int32_t>(packDifferencesWithin(samples, 4, 1024, m.data));
    const std::vector<unsigned char> payload = encodeDataMessage(m);
    auto packet = std::make_unique<RawPacket>();
    auto waveform = std::make_unique<WaveformPacket>();
    const long before = allocations.load();
    for (auto _ : state) {
        decodeDataMessage(payload.data(), payload.size(), *config, *packet);
        toWaveformPacket(*config, *packet, *waveform);
        benchmark::DoNotOptimize(waveform->samples.data());
    }
    state.counters["allocs_per_message"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["samples_per_message"] = m.sampleCount;
    setSamples(state, static_cast<std::size_t>(m.sampleCount));
}
BENCHMARK(BM_decodeCompressedMessage);

// The yardstick: copying the decoded output of one message.
void BM_copyYardstick(benchmark::State& state) {
    const std::vector<std::int32_t> samples = seismicSamples(samplesPerMessage);
    // Offset from the source so that the copy does not run into 4 KiB store-to-load aliasing.
    std::vector<std::int32_t> out(samplesPerMessage + 64);
    for (auto _ : state) {
        std::memcpy(out.data() + 16, samples.data(), samples.size() * sizeof(std::int32_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, samplesPerMessage);
}
BENCHMARK(BM_copyYardstick);

} // namespace

BENCHMARK_MAIN();
