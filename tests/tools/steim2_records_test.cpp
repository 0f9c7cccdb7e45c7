// tyxexport's records beside the ones libmseed's own msr_pack makes of the same samples: for a
// table of sample series and record lengths they decode (msr_unpack) to the samples, hold no
// fewer samples than libmseed's encoder puts in them, and are the same bytes.
#include "tools/tyxexport/waveform_export.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libmseed.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Series {
    const char* name;
    std::vector<float> samples;
};

struct Packed {
    std::vector<std::string> records;
    std::vector<std::int64_t> counts; // decoded samples of each record
    std::vector<double> samples;      // all of them, decoded
    std::vector<char> encodings;      // the sample type of each record, 'i' or 'f'
};

struct Layout {
    int recordLength;
    double rate;
    double start;
};

void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.recordLength << "-byte records at " << layout.rate << " sps";
}

ExportRequest requestOf(int recordLength) {
    ExportRequest request;
    request.station = "ABC";
    request.network = "TX";
    request.location = "00";
    request.recordLength = recordLength;
    return request;
}

// Every record through libmseed's reading.
void decode(Packed& packed, int recordLength) {
    for (std::string& record : packed.records) {
        MSRecord* msr = nullptr;
        ASSERT_EQ(msr_unpack(record.data(), recordLength, &msr, 1, 0), MS_NOERROR);
        packed.counts.push_back(msr->numsamples);
        packed.encodings.push_back(msr->sampletype);
        for (int64_t k = 0; k < msr->numsamples; ++k)
            packed.samples.push_back(msr->sampletype == 'i'
                                         ? static_cast<const std::int32_t*>(msr->datasamples)[k]
                                         : static_cast<const float*>(msr->datasamples)[k]);
        msr_free(&msr);
    }
}

void keepRecord(char* record, int length, void* records) {
    static_cast<std::vector<std::string>*>(records)->emplace_back(record,
                                                                  static_cast<std::size_t>(length));
}

// What libmseed's own encoder makes of the series, chosen the way the export chooses: Steim-2
// when every sample is a whole number and every difference within +-(2^29 - 1), with a
// Blockette 1001 for the start times' microseconds.
Packed byLibmseed(const std::vector<float>& samples, const Layout& layout) {
    std::vector<std::int32_t> whole;
    bool steim = true;
    for (std::size_t k = 0; k < samples.size() && steim; ++k) {
        const float v = samples[k];
        steim = std::fabs(v) <= 2147483520.0f && std::trunc(v) == v;
        if (steim)
            whole.push_back(static_cast<std::int32_t>(v));
        if (steim && k > 0)
            steim = std::llabs(static_cast<long long>(whole[k]) - whole[k - 1]) <= 536870911;
    }
    std::vector<float> writable = samples;
    MSRecord* msr = msr_init(nullptr);
    const ExportRequest request = requestOf(layout.recordLength);
    std::snprintf(msr->network, sizeof msr->network, "%s", request.network.c_str());
    std::snprintf(msr->station, sizeof msr->station, "%s", request.station.c_str());
    std::snprintf(msr->location, sizeof msr->location, "%s", request.location.c_str());
    std::snprintf(msr->channel, sizeof msr->channel, "BHZ");
    msr->dataquality = 'D';
    msr->reclen = layout.recordLength;
    msr->byteorder = 1;
    msr->samprate = layout.rate;
    msr->starttime = std::llround(layout.start * HPTMODULUS);
    blkt_1001_s timing{};
    EXPECT_TRUE(msr_addblockette(msr, reinterpret_cast<char*>(&timing), sizeof timing, 1001, 0));
    msr->encoding = steim ? DE_STEIM2 : DE_FLOAT32;
    msr->sampletype = steim ? 'i' : 'f';
    msr->datasamples = steim ? static_cast<void*>(whole.data()) : writable.data();
    msr->numsamples = static_cast<int64_t>(samples.size());
    Packed packed;
    int64_t done = 0;
    EXPECT_GT(msr_pack(msr, &keepRecord, &packed.records, &done, 1, 0), 0);
    msr->datasamples = nullptr;
    msr_free(&msr);
    return packed;
}

Packed byExport(const std::vector<float>& samples, const Layout& layout) {
    ChannelSamples stored;
    stored.samples.assign(samples.begin(), samples.end());
    stored.runs.push_back({layout.start, layout.rate, 0, samples.size()});
    PackBuffers buffers;
    EXPECT_TRUE(packRun(stored, stored.runs.front(), requestOf(layout.recordLength), "BHZ", false,
                        buffers));
    Packed packed;
    const auto length = static_cast<std::size_t>(layout.recordLength);
    EXPECT_EQ(buffers.records.size() % length, 0u);
    numberRecords(buffers.records, length); // as a channel's records are numbered
    for (std::size_t at = 0; at < buffers.records.size(); at += length)
        packed.records.push_back(buffers.records.substr(at, length));
    return packed;
}

std::vector<float> asFloats(const std::vector<long long>& values) {
    return {values.begin(), values.end()};
}

// `count` samples drawn from [low, high].
std::vector<float> drawn(std::size_t count, long long low, long long high, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> value(low, high);
    std::vector<long long> values(count);
    for (long long& v : values)
        v = value(random);
    return asFloats(values);
}

// a, b, a, b, ...
std::vector<float> alternating(std::size_t count, long long a, long long b) {
    std::vector<long long> values(count);
    for (std::size_t k = 0; k < count; ++k)
        values[k] = k % 2 ? b : a;
    return asFloats(values);
}

// a up to the middle, b from there.
std::vector<float> stepping(std::size_t count, long long a, long long b) {
    std::vector<float> values(count, static_cast<float>(a));
    std::fill(values.begin() + static_cast<std::ptrdiff_t>(count / 2), values.end(),
              static_cast<float>(b));
    return values;
}

std::vector<Series> seriesTable() {
    std::vector<Series> table;
    table.push_back({"constant", std::vector<float>(3000, 42.0f)});
    std::vector<long long> up(5000);
    std::vector<long long> down(5000);
    for (std::size_t k = 0; k < up.size(); ++k) {
        up[k] = static_cast<long long>(k) * 3;
        down[k] = 1000000 - static_cast<long long>(k) * 77;
    }
    table.push_back({"ramp up", asFloats(up)});
    table.push_back({"ramp down", asFloats(down)});
    // Differences of every width a word takes, at their edges (+(2^(w-1) - 1) is the widest
    // difference of w bits, -2^(w-1) and +2^(w-1) straddle w and w + 1) and drawn within it.
    for (const int bits : {4, 5, 6, 8, 10, 15, 16}) {
        const long long edge = 1LL << (bits - 1);
        table.push_back({"widest", alternating(4000, 0, edge - 1)});
        table.push_back({"straddling", alternating(4000, 0, -edge)});
        table.push_back({"drawn", drawn(4000, 0, edge - 1, static_cast<unsigned>(bits))});
    }
    // 30 bits: floats this large step by 64, so the widest difference is -63 to 2^29 - 64.
    table.push_back({"widest 30 bits", alternating(2000, -63, (1LL << 29) - 64)});
    table.push_back({"drawn 30 bits", drawn(2000, 0, (1LL << 28) - 1, 30)});
    table.push_back(
        {"near the 30-bit limit", alternating(2000, -(1LL << 28) + 16, (1LL << 28) - 16)});
    table.push_back({"random", drawn(20000, -(1LL << 23), 1LL << 23, 1)});
    // Long enough for the export's blocks of samples to end within records.
    std::vector<float> noisy = drawn(100000, -40, 40, 2);
    for (std::size_t k = 500; k < noisy.size(); k += 1733)
        noisy[k] = static_cast<float>(k % 2 ? 1 << 22 : -(1 << 21)); // spikes in a quiet trace
    table.push_back({"noise with spikes", noisy});
    table.push_back(
        {"large samples, small steps", alternating(3000, 2147483520LL, 2147483520LL - 128 * 5)});
    // The lengths around a frame: 91 samples of 4 bits fill a first frame's 13 words exactly.
    for (const std::size_t count : {1, 2, 3, 6, 7, 8, 13, 90, 91, 92, 106, 1001})
        table.push_back({"short", drawn(count, -7, 0, static_cast<unsigned>(count))});
    // FLOAT32 stays: one step beyond 2^29 - 1 (also one of -2^29, which 30 bits would hold), a
    // difference that overflows 32 bits, and fractions.
    table.push_back({"step of 2^29", stepping(100, -64, (1LL << 29) - 64)});
    table.push_back({"step of -2^29", stepping(100, 0, -(1LL << 29))});
    table.push_back({"difference beyond 32 bits", stepping(100, 2147483520LL, -2147483520LL)});
    table.push_back({"fractions", {0.5f, 1.25f, -3.75f, 8.0f}});
    std::vector<float> lateFraction = drawn(80000, -1000, 1000, 3);
    lateFraction[70000] = 0.5f;
    table.push_back({"a fraction after many whole samples", lateFraction});
    return table;
}

class Steim2Records : public ::testing::TestWithParam<Layout> {};

TEST_P(Steim2Records, DecodeToTheSamplesAndMatchLibmseedsOwnRecords) {
    const Layout layout = GetParam();
    for (const Series& series : seriesTable()) {
        SCOPED_TRACE(std::string(series.name) + ", " + std::to_string(series.samples.size()) +
                     " samples");
        Packed ours = byExport(series.samples, layout);
        Packed theirs = byLibmseed(series.samples, layout);
        decode(ours, layout.recordLength);
        decode(theirs, layout.recordLength);
        ASSERT_EQ(ours.samples, std::vector<double>(series.samples.begin(), series.samples.end()));
        ASSERT_EQ(ours.encodings.front(), theirs.encodings.front());
        // Up to each record, ours hold at least as many samples as libmseed's.
        std::int64_t oursSoFar = 0;
        std::int64_t theirsSoFar = 0;
        for (std::size_t r = 0; r < ours.counts.size(); ++r) {
            oursSoFar += ours.counts[r];
            theirsSoFar += r < theirs.counts.size() ? theirs.counts[r] : 0;
            EXPECT_GE(oursSoFar, std::min<std::int64_t>(theirsSoFar, ours.samples.size()))
                << "record " << r;
        }
        ASSERT_EQ(ours.records.size(), theirs.records.size());
        for (std::size_t r = 0; r < ours.records.size(); ++r)
            ASSERT_EQ(ours.records[r], theirs.records[r]) << "record " << r;
    }
}

// 128 bytes leave one frame for the data; at 3 sps and from a start between two 100-us steps
// the record times fall between the steps of the header's time, and 40 us before midnight
// the first one rounds into the next day.
INSTANTIATE_TEST_SUITE_P(Layouts, Steim2Records,
                         ::testing::Values(Layout{128, 100, 1152000000.25},
                                           Layout{512, 100, 1152000000.25},
                                           Layout{4096, 40, 1152143999},
                                           Layout{512, 3, 1152000000.123456},
                                           Layout{4096, 7, 1152143999.99996}),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return "Record" + std::to_string(info.param.recordLength) + "At" +
                                    std::to_string(static_cast<int>(info.param.rate)) + "sps";
                         });

} // namespace
