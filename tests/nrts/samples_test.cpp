#include "nrts/samples.h"

#include "tools/nrts-sim/sim_encoding.h"

#include <gtest/gtest.h>
#include <memory>
#include <random>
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
