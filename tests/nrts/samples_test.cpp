#include "nrts/samples.h"

#include "tools/nrts-sim/sim_encoding.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// One station "OBN" with the channels: 0 32-bit host order, 1 32-bit swapped, 2 16-bit host
// order, 3 16-bit swapped, 4 a word size of 3.
std::unique_ptr<ServerConfig> testConfig() {
    SimStationDescription station{toWireName("OBN"), {}};
    const struct {
        const char* name;
        std::uint16_t wordSize;
        std::uint32_t order;
    } channels[] = {{"W4H", 4, HOST_ORDER_MARKER},
                    {"W4S", 4, 0x76543210},
                    {"W2H", 2, HOST_ORDER_MARKER},
                    {"W2S", 2, 0x76543210},
                    {"W3", 3, HOST_ORDER_MARKER}};
    for (const auto& c : channels) {
        SimChannelDescription d;
        d.name = toWireName(c.name);
        d.secondName = toWireName("2ND");
        d.wordSize = c.wordSize;
        d.byteOrder = c.order;
        d.intervalMicroseconds = 50000;
        station.channels.push_back(d);
    }
    auto config = std::make_unique<ServerConfig>();
    const std::vector<unsigned char> reply = encodeConfigReply({station});
    EXPECT_EQ(decodeConfig(reply.data(), reply.size(), *config), 0);
    return config;
}

SimDataMessage message(std::uint16_t channel, std::int32_t count, std::vector<unsigned char> data,
                       std::uint16_t compression = 0) {
    SimDataMessage m;
    m.channelIndex = channel;
    m.firstSampleTime = 1152271235.25;
    m.sampleCount = count;
    m.compression = compression;
    m.data = std::move(data);
    return m;
}

int decode(const ServerConfig& config, const SimDataMessage& m, RawPacket& packet) {
    const std::vector<unsigned char> payload = encodeDataMessage(m);
    return decodeDataMessage(payload.data(), payload.size(), config, packet);
}

TEST(DecodeDataMessage, RejectsWhatDoesNotFit) {
    const auto config = testConfig();
    auto packet = std::make_unique<RawPacket>();
    auto withLength = [](SimDataMessage m, std::int32_t length) {
        m.overrideDataLength = true;
        m.dataLength = length;
        return m;
    };
    SimDataMessage kind2 = message(0, 0, {});
    kind2.kind = 2;
    SimDataMessage badStation = message(0, 1, std::vector<unsigned char>(4));
    badStation.stationIndex = 1;
    auto withMicroseconds = [](std::uint32_t microseconds) {
        SimDataMessage m = message(0, 1, std::vector<unsigned char>(4));
        m.overrideMicroseconds = true;
        m.microseconds = microseconds;
        return m;
    };
    SimDataMessage before1970 = message(0, 1, std::vector<unsigned char>(4));
    before1970.firstSampleTime = -1e8;
    const struct {
        const char* name;
        SimDataMessage m;
        int result;
        std::int32_t code;
    } cases[] = {
        {"data length 0", message(0, 0, {}), 0, 0},
        {"data length 1024", message(0, 256, std::vector<unsigned char>(1024)), 0, 0},
        {"data length 1025", message(0, 0, std::vector<unsigned char>(1025)), -1, nrtsOverLimit},
        {"data length -1", withLength(message(0, 0, {}), -1), -1, nrtsOutOfRange},
        {"payload shorter than its data length",
         withLength(message(0, 1, std::vector<unsigned char>(4)), 8), -1, nrtsBadFormat},
        {"kind 2", kind2, -1, nrtsBadFormat},
        {"station index outside the configuration", badStation, -1, nrtsBadFormat},
        {"channel index outside the configuration", message(5, 1, std::vector<unsigned char>(4)),
         -1, nrtsBadFormat},
        {"word size 3", message(4, 1, std::vector<unsigned char>(4)), -1, nrtsOutOfRange},
        {"compression 2", message(0, 1, std::vector<unsigned char>(4), 2), -1, nrtsOutOfRange},
        {"negative sample count", message(0, -1, {}), -1, nrtsOutOfRange},
        {"more 32-bit samples than the data area holds",
         message(0, 1025, std::vector<unsigned char>(1024), 1), -1, nrtsOverLimit},
        {"2048 16-bit samples fit", message(2, 2048, std::vector<unsigned char>(1024, 0), 1), -1,
         nrtsBadFormat}, // 1024 zero bytes are only 1024 values
        {"plain samples beyond the data", message(0, 2, std::vector<unsigned char>(4)), -1,
         nrtsBadFormat},
        {"compressed data that ends early", message(0, 3, {0x0A, 0x03}, 1), -1, nrtsBadFormat},
        {"999999 microseconds", withMicroseconds(999999), 0, 0},
        {"a million microseconds", withMicroseconds(1000000), -1, nrtsBadFormat},
        {"4e9 microseconds", withMicroseconds(4000000000u), -1, nrtsBadFormat},
        {"a time before 1970", before1970, -1, nrtsBadFormat},
        {"a compressed value of six bytes", message(0, 1, {0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, 1),
         -1, nrtsBadFormat},
    };
    for (const auto& c : cases) {
        nrtsError = 0;
        EXPECT_EQ(decode(*config, c.m, *packet), c.result) << c.name;
        EXPECT_EQ(nrtsError, c.code) << c.name;
    }

    // Every cut of a good message short of its end is a format error.
    std::vector<unsigned char> payload =
        encodeDataMessage(message(0, 3, {0x0A, 0x03, 0x80, 0x01}, 1));
    for (std::size_t cut = 0; cut < payload.size(); ++cut) {
        ASSERT_EQ(decodeDataMessage(payload.data(), cut, *config, *packet), -1) << cut;
        ASSERT_EQ(nrtsError, nrtsBadFormat) << cut;
    }
}

TEST(DecodeDataMessage, KindThreeCarriesOnlyItsData) {
    const auto config = testConfig();
    auto packet = std::make_unique<RawPacket>();
    SimDataMessage other = message(0, 0, {1, 2, 3});
    other.kind = 3;
    ASSERT_EQ(decode(*config, other, *packet), 0);
    EXPECT_EQ(packet->kind, 3);
    EXPECT_EQ(packet->dataLength, 3);
    auto waveform = std::make_unique<WaveformPacket>();
    waveform->sampleCount = 77;
    EXPECT_EQ(toWaveformPacket(*config, *packet, *waveform), -1);
    EXPECT_EQ(waveform->sampleCount, 77); // untouched
}

TEST(UnpackDifferences, DecodesTheCompressedFormat) {
    const struct {
        std::vector<unsigned char> bytes;
        std::int32_t count;
        std::vector<std::int32_t> samples;
    } cases[] = {
        {{0x0A, 0x03, 0x80, 0x01}, 3, {5, 4, 68}},
        {{0x0A, 0x03, 0x82, 0x01}, 3, {5, 4, 69}},
        {{0x0A, 0x03, 0x80, 0x01}, 1, {5}}, // trailing bytes are ignored
        {{0x01}, 1, {0}},                   // minus zero
        {{0x81, 0x80, 0x80, 0x80, 0x10}, 1, {static_cast<std::int32_t>(0x80000000u)}},
        {{0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, 1, {2147483647}},
        {{0x80, 0x80, 0x80, 0x80, 0x20}, 1, {0}}, // magnitude bits above 31 are dropped
    };
    for (const auto& c : cases) {
        std::vector<std::int32_t> out(static_cast<std::size_t>(c.count));
        ASSERT_EQ(unpackDifferences32(out.data(), c.bytes.data(), c.bytes.size(), c.count), 0);
        EXPECT_EQ(out, c.samples);
    }
    std::int32_t one = 0;
    const unsigned char sixBytes[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x00};
    EXPECT_EQ(unpackDifferences32(&one, sixBytes, sizeof sixBytes, 1), -1);
    EXPECT_EQ(unpackDifferences32(&one, sixBytes, 3, 1), -1); // ends inside a value
}

// The compressed format read one byte at a time, as the header describes it: the yardstick the
// decoders are held to, bit for bit. Decodes up to `count` values into out and returns how many
// it decoded before the data ended inside a value or a value ran over five bytes.
template <typename Sample>
std::int32_t referenceUnpack(Sample* out, std::span<const unsigned char> bytes,
                             std::int32_t count) {
    using Word = std::make_unsigned_t<Sample>;
    Word sum = 0;
    std::size_t at = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        std::uint64_t magnitude = 0;
        bool negative = false;
        for (int length = 1;; ++length) {
            if (length > 5 || at == bytes.size())
                return k;
            const unsigned char b = bytes[at++];
            if (length == 1) {
                negative = b & 1;
                magnitude = (b >> 1) & 0x3F;
            } else {
                magnitude |= std::uint64_t{b & 0x7Fu} << (6 + 7 * (length - 2));
            }
            if (!(b & 0x80))
                break;
        }
        const auto m = static_cast<Word>(magnitude);
        sum = static_cast<Word>(negative ? sum - m : sum + m);
        out[k] = static_cast<Sample>(sum);
    }
    return std::max(count, 0);
}

// One value of `length` bytes with random bits: the continuation bits say where it ends.
void appendRandomValue(std::mt19937& random, int length, std::vector<unsigned char>& out) {
    for (int k = 0; k < length; ++k) {
        const auto b = static_cast<unsigned char>(random() & 0x7F);
        out.push_back(k + 1 < length ? b | 0x80 : b);
    }
}

// Value lengths drawn from `weights` (index 0: one byte, ..., 4: five bytes).
std::vector<unsigned char> validStream(std::mt19937& random, std::size_t values,
                                       std::initializer_list<double> weights) {
    std::discrete_distribution<int> length(weights);
    std::vector<unsigned char> out;
    for (std::size_t k = 0; k < values; ++k)
        appendRandomValue(random, length(random) + 1, out);
    return out;
}

// Random bytes whose bit 7 is set with the given chance.
std::vector<unsigned char> garbage(std::mt19937& random, std::size_t size, double continuation) {
    std::bernoulli_distribution high(continuation);
    std::vector<unsigned char> out(size);
    for (unsigned char& b : out)
        b = static_cast<unsigned char>((random() & 0x7F) | (high(random) ? 0x80 : 0));
    return out;
}

// The streams the decoders meet: well-formed ones of every value length (short values, as the
// bulk of seismic data is, and long ones that wrap the sums), the same cut short or with a value
// of six bytes and more in them, and garbage.
std::vector<std::vector<unsigned char>> differentialStreams() {
    std::mt19937 random(20260717);
    std::vector<std::vector<unsigned char>> streams;
    // Weights of the value lengths, one to five bytes.
    const std::initializer_list<double> mixes[] = {
        {1},               // short values only
        {7, 3},            // as most seismic data
        {0, 1},            // two bytes each
        {1, 1, 1, 1, 1},   // every length alike
        {60, 30, 5, 3, 2}, // a long value now and then
        {9, 0, 1},         // a loud channel
        {0, 0, 1},         // three bytes each
        {0, 1, 1},         // two and three bytes
        {5, 3, 2},         // one, two and three bytes
        {1, 0, 8, 1},      // mostly three bytes, now and then four
        {0, 0, 0, 0, 1},   // sums that wrap at every value
    };
    for (int round = 0; round < 40; ++round) {
        for (const auto& mix : mixes) {
            const std::size_t values = round < 20 ? random() % 40 : random() % 900;
            std::vector<unsigned char> stream = validStream(random, values, mix);
            streams.push_back(stream);
            if (!stream.empty()) {
                std::vector<unsigned char> cut = stream;
                cut.resize(random() % stream.size());
                streams.push_back(cut);
                // A run of five to seven continuation bytes makes a value of six bytes or more.
                std::vector<unsigned char> overlong = stream;
                const auto at = overlong.begin() + static_cast<long>(random() % stream.size());
                overlong.insert(at, 5 + random() % 3, static_cast<unsigned char>(0x80 | random()));
                streams.push_back(overlong);
            }
        }
        for (const double continuation : {0.0, 0.1, 0.3, 0.5, 0.8, 1.0})
            streams.push_back(garbage(random, random() % (round < 20 ? 60 : 1100), continuation));
    }
    return streams;
}

// Every count up to a little beyond the values the stream holds where it is short; where it is
// long, the small counts, those around its end and a few between.
std::vector<std::int32_t> countsFor(std::mt19937& random, std::int32_t values) {
    std::vector<std::int32_t> counts = {-1};
    for (std::int32_t c = 0; c <= std::min(values + 3, 80); ++c)
        counts.push_back(c);
    for (std::int32_t c = std::max(values - 20, 81); c <= values + 3; ++c)
        counts.push_back(c);
    for (int k = 0; k < 40 && values > 100; ++k)
        counts.push_back(static_cast<std::int32_t>(random() % static_cast<unsigned>(values)));
    return counts;
}

// The result and the whole output area (filled with a pattern beforehand, with room to spare
// behind `count`) must be what the reference leaves: decoded samples up to where it stopped, the
// pattern after it. nrtsError stays untouched.
template <typename Sample, typename Unpack>
void expectAsReference(Unpack unpack, std::span<const unsigned char> bytes, std::int32_t count) {
    const std::size_t room = static_cast<std::size_t>(std::max(count, 0)) + 20;
    std::vector<Sample> expected(room);
    for (std::size_t k = 0; k < room; ++k)
        expected[k] = static_cast<Sample>(0x5A5A5A5Au + 977 * k);
    std::vector<Sample> actual = expected;
    const std::int32_t decoded = referenceUnpack(expected.data(), bytes, count);
    nrtsError = 4242;
    const int result = unpack(actual.data(), bytes.data(), bytes.size(), count);
    ASSERT_EQ(result, decoded < count ? -1 : 0) << "count " << count;
    ASSERT_EQ(nrtsError, 4242);
    const auto differs = std::mismatch(actual.begin(), actual.end(), expected.begin());
    ASSERT_TRUE(differs.first == actual.end())
        << "count " << count << ": sample " << differs.first - actual.begin() << " is "
        << *differs.first << ", not " << *differs.second;
}

TEST(UnpackDifferences, MatchesTheReferenceOnEveryKindOfInput) {
    std::mt19937 random(5);
    const std::vector<std::vector<unsigned char>> streams = differentialStreams();
    for (std::size_t s = 0; s < streams.size(); ++s) {
        // A copy of exactly its size, so that a read past the end is one a sanitizer sees.
        const std::vector<unsigned char> bytes = streams[s];
        SCOPED_TRACE("stream " + std::to_string(s) + " of " + std::to_string(bytes.size()) +
                     " bytes");
        std::vector<std::int32_t> all(bytes.size() + 1);
        const std::int32_t values =
            referenceUnpack(all.data(), bytes, static_cast<std::int32_t>(all.size()));
        // The bulk decoder where this processor runs it, and the portable one in any case.
        for (const std::int32_t count : countsFor(random, values)) {
            ASSERT_NO_FATAL_FAILURE(
                expectAsReference<std::int32_t>(unpackDifferences32, bytes, count));
            ASSERT_NO_FATAL_FAILURE(
                expectAsReference<std::int16_t>(unpackDifferences16, bytes, count));
            ASSERT_NO_FATAL_FAILURE(
                expectAsReference<std::int32_t>(unpackDifferences32Portable, bytes, count));
            ASSERT_NO_FATAL_FAILURE(
                expectAsReference<std::int16_t>(unpackDifferences16Portable, bytes, count));
        }
    }
}

TEST(UnpackDifferences, RoundTripsAndWrapsSixteenBitSums) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int32_t> any(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    std::vector<std::int32_t> samples(1000);
    for (std::int32_t& s : samples)
        s = any(random);
    std::vector<unsigned char> bytes;
    packDifferences32(samples, bytes);
    std::vector<std::int32_t> decoded(samples.size());
    ASSERT_EQ(unpackDifferences32(decoded.data(), bytes.data(), bytes.size(),
                                  static_cast<std::int32_t>(samples.size())),
              0);
    EXPECT_EQ(decoded, samples);

    // 32760 + 10 passes 32767 and wraps to -32766; magnitude bits above 15 are dropped.
    const std::vector<std::int16_t> passing = {32760, -32766, 32767, -32768, 0};
    bytes.clear();
    packDifferences16(passing, bytes);
    std::vector<std::int16_t> narrow(passing.size());
    ASSERT_EQ(unpackDifferences16(narrow.data(), bytes.data(), bytes.size(), 5), 0);
    EXPECT_EQ(narrow, passing);
    const unsigned char upTen[] = {0xF0, 0xFF, 0x03, 0x14}; // 32760, then +10
    ASSERT_EQ(unpackDifferences16(narrow.data(), upTen, sizeof upTen, 2), 0);
    EXPECT_EQ(narrow[0], 32760);
    EXPECT_EQ(narrow[1], -32766);
}

TEST(DecodeSamples, PutsSamplesIntoHostOrder) {
    const auto config = testConfig();
    auto packet = std::make_unique<RawPacket>();
    auto waveform = std::make_unique<WaveformPacket>();
    const std::vector<std::int32_t> samples = {1, -2, 300000, -40000};
    const std::vector<std::int32_t> narrow = {1, -2, 30000, -32768};
    const struct {
        std::uint16_t channel;
        bool hostOrder;
        const std::vector<std::int32_t>& values;
        int wordSize;
    } cases[] = {
        {0, true, samples, 4}, {1, false, samples, 4}, {2, true, narrow, 2}, {3, false, narrow, 2}};
    for (const auto& c : cases) {
        std::vector<unsigned char> plain;
        appendPlainSamples(c.values, c.wordSize, c.hostOrder, plain);
        ASSERT_EQ(decode(*config, message(c.channel, 4, plain), *packet), 0);
        EXPECT_EQ(packet->compression, 0);
        EXPECT_EQ(packet->dataLength, 4 * c.wordSize);
        ASSERT_EQ(toWaveformPacket(*config, *packet, *waveform), 0);
        EXPECT_EQ(std::vector<std::int32_t>(waveform->samples.begin(), waveform->samples.end()),
                  c.values)
            << c.channel;
    }
    // The host order marker keeps the bytes as they came.
    const std::vector<unsigned char> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(decode(*config, message(0, 2, bytes), *packet), 0);
    EXPECT_EQ(std::vector<unsigned char>(packet->dataBytes(), packet->dataBytes() + 8), bytes);
    ASSERT_EQ(decode(*config, message(1, 2, bytes), *packet), 0);
    EXPECT_EQ(std::vector<unsigned char>(packet->dataBytes(), packet->dataBytes() + 8),
              (std::vector<unsigned char>{4, 3, 2, 1, 8, 7, 6, 5}));
}

// decodeSamples over the same streams, as far as a message can carry them: on success the data
// area holds the reference's samples, on failure nrtsError is 3 and the packet is as it came.
TEST(DecodeSamples, UnpacksAsTheReference) {
    const auto config = testConfig();
    auto packet = std::make_unique<RawPacket>();
    auto before = std::make_unique<RawPacket>();
    std::mt19937 random(6);
    for (const std::vector<unsigned char>& bytes : differentialStreams()) {
        if (bytes.size() > static_cast<std::size_t>(maxDataBytes))
            continue;
        std::vector<std::int32_t> wide(bytes.size() + 1);
        std::vector<std::int16_t> narrow(bytes.size() + 1);
        const std::int32_t values =
            referenceUnpack(wide.data(), bytes, static_cast<std::int32_t>(wide.size()));
        referenceUnpack(narrow.data(), bytes, static_cast<std::int32_t>(narrow.size()));
        for (const std::int32_t count : countsFor(random, values)) {
            if (count < 0)
                continue;
            for (const std::int32_t channel : {0, 2}) {
                const std::size_t wordSize = channel == 0 ? 4 : 2;
                if (count > dataAreaBytes / static_cast<std::int32_t>(wordSize))
                    continue; // refused before any unpacking
                *packet = RawPacket{};
                packet->kind = waveformPacketKind;
                packet->channelIndex = channel;
                packet->compression = 1;
                packet->sampleCount = count;
                packet->dataLength = static_cast<std::int32_t>(bytes.size());
                std::copy(bytes.begin(), bytes.end(), packet->dataBytes());
                *before = *packet;
                nrtsError = 0;
                const int result = decodeSamples(*config, *packet);
                if (count > values) {
                    ASSERT_EQ(result, -1) << count;
                    ASSERT_EQ(nrtsError, nrtsBadFormat);
                    ASSERT_EQ(packet->data, before->data);
                    ASSERT_EQ(packet->compression, 1);
                    continue;
                }
                ASSERT_EQ(result, 0) << count;
                ASSERT_EQ(packet->compression, 0);
                ASSERT_EQ(packet->dataLength, count * static_cast<std::int32_t>(wordSize));
                const void* expected = channel == 0 ? static_cast<const void*>(wide.data())
                                                    : static_cast<const void*>(narrow.data());
                ASSERT_EQ(std::memcmp(packet->dataBytes(), expected, count * wordSize), 0) << count;
            }
        }
    }
}

TEST(ToWaveformPacket, CarriesTheChannelAndTheTimes) {
    const auto config = testConfig();
    auto packet = std::make_unique<RawPacket>();
    auto waveform = std::make_unique<WaveformPacket>();
    std::vector<unsigned char> compressed;
    const std::vector<std::int16_t> values = {-5, 32767, -32768};
    packDifferences16(values, compressed);
    ASSERT_EQ(decode(*config, message(2, 3, compressed, 1), *packet), 0);
    ASSERT_EQ(toWaveformPacket(*config, *packet, *waveform), 0);
    EXPECT_EQ(nameText(waveform->station), "OBN");
    EXPECT_EQ(nameText(waveform->channel), "W2H");
    EXPECT_EQ(nameText(waveform->secondName), "2ND");
    EXPECT_DOUBLE_EQ(waveform->sampleInterval, 0.05);
    EXPECT_DOUBLE_EQ(waveform->firstSampleTime, 1152271235.25);
    EXPECT_DOUBLE_EQ(waveform->lastSampleTime, 1152271235.35);
    EXPECT_EQ(std::vector<std::int32_t>(waveform->samples.begin(), waveform->samples.end()),
              (std::vector<std::int32_t>{-5, 32767, -32768}));
}

} // namespace
