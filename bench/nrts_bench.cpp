// Sample decoding speed: unpackDifferences (32- and 16-bit) and the whole decode of a compressed
// data message, against a plain copy of the same output. Items are samples, so items_per_second
// reads as samples per second. allocs_per_message counts heap allocations inside the loop.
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

// Seismic-like samples: a slow wave with noise; about seven differences in ten fit one byte,
// the rest two.
std::vector<std::int32_t> seismicSamples(std::size_t count) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> small(-60, 60);
    std::uniform_int_distribution<int> large(-4000, 4000);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<std::int32_t> samples(count);
    std::int32_t value = 1000;
    for (std::int32_t& s : samples) {
        value += pick(random) < 7 ? small(random) : large(random);
        value = std::clamp(value, -30000, 30000);
        s = value;
    }
    return samples;
}

void setSamples(benchmark::State& state, std::size_t perIteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
}

void BM_unpackDifferences32(benchmark::State& state) {
    const std::vector<std::int32_t> samples = seismicSamples(samplesPerMessage);
    std::vector<unsigned char> bytes;
    packDifferences32(samples, bytes);
    std::vector<std::int32_t> out(samplesPerMessage);
    for (auto _ : state) {
        unpackDifferences32(out.data(), bytes.data(), bytes.size(), samplesPerMessage);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, samplesPerMessage);
    state.counters["bytes_per_sample"] = static_cast<double>(bytes.size()) / samplesPerMessage;
}
BENCHMARK(BM_unpackDifferences32);

void BM_unpackDifferences16(benchmark::State& state) {
    const std::vector<std::int32_t> wide = seismicSamples(samplesPerMessage);
    const std::vector<std::int16_t> samples(wide.begin(), wide.end());
    std::vector<unsigned char> bytes;
    packDifferences16(samples, bytes);
    std::vector<std::int16_t> out(samplesPerMessage);
    for (auto _ : state) {
        unpackDifferences16(out.data(), bytes.data(), bytes.size(), samplesPerMessage);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setSamples(state, samplesPerMessage);
}
BENCHMARK(BM_unpackDifferences16);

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
