/*
 * Checks the wire layout of requests and configuration replies, and the time and byte-order
 * helpers beneath them. Requests are compared with bytes written out by hand, while replies are
 * built by the simulator's encoder, sometimes patched or cut, and then passed to decodeConfig.
 * Failures show as a negative result with the reason in nrtsError, so a test has to read that code
 * before the next call can replace it.
 */
#include "nrts/records.h"

#include "nrts/samples.h"
#include "nrts/wire.h"
#include "tools/nrts-sim/sim_encoding.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

std::vector<unsigned char> encoded(const DataRequest& request) {
    // The buffer has the maximum size because the length is known only after encoding. A negative
    // length becomes an empty vector, which is how the tests below recognise a refused request.
    std::vector<unsigned char> out(maxRequestBytes);
    const int length = encodeRequest(request, out.data());
    out.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
    return out;
}

TEST(EncodeRequest, LaysOutOneStationWithBeginMinusOne) {
    auto request = std::make_unique<DataRequest>();
    request->sendBufferSize = 16384;
    request->receiveBufferSize = 16384;
    request->clientProcessId = 4242;
    request->stationCount = 1;
    request->stations[0].name = toWireName("OBN");
    request->stations[0].channelCount = 1;
    request->stations[0].channels[0] = {toWireName("BHZ"), -1.0, -1.0};
    const std::vector<unsigned char> bytes = encoded(*request);
    // 30 bytes up to and including the station count, 10 for the station (name 8, channel count 2)
    // and 24 for the channel (name 8, begin 8, end 8) make 64. Protocol level, request type and
    // timeout are not set above, so the expected bytes also pin their defaults.
    ASSERT_EQ(bytes.size(), 64u);
    const std::vector<unsigned char> expected = {
        0x00, 0x01,                                     // protocol level
        0x00, 0x00, 0x00, 0x02,                         // request type
        0x01, 0x04,                                     // timeout 260
        0x00, 0x00, 0x40, 0x00,                         // send buffer
        0x00, 0x00, 0x40, 0x00,                         // receive buffer
        0x00, 0x00, 0x10, 0x92,                         // process id
        0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, // flag, options
        0x00, 0x01,                                     // station count
        'O',  'B',  'N',  0,    0,    0,    0,    0,    0x00, 0x01, 'B', 'H', 'Z',
        0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0,    0,   0,   0, // begin -1.0
        0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,                             // end -1.0
    };
    EXPECT_EQ(bytes, expected);
}

TEST(EncodeRequest, ChecksLevelAndType) {
    auto request = std::make_unique<DataRequest>();
    request->requestType = 1;
    // Type 1 ends before any station list: 22 bytes, against 30 before the first station in the
    // layout above.
    EXPECT_EQ(encoded(*request).size(), 22u);
    request->requestType = 3;
    EXPECT_TRUE(encoded(*request).empty());
    EXPECT_EQ(nrtsError, nrtsBadRequestType);
    // The type is still the invalid 3 here, yet the level error is reported, so the level has to
    // be checked before the type.
    request->protocolLevel = 2;
    EXPECT_TRUE(encoded(*request).empty());
    EXPECT_EQ(nrtsError, nrtsBadProtocolLevel);
}

std::vector<SimStationDescription> stations(int count, int channels) {
    std::vector<SimStationDescription> out(static_cast<std::size_t>(count));
    for (int s = 0; s < count; ++s) {
        // Numbered names, S0, S1 and C0, C1 onwards, let a test tell by name whether the last
        // entry landed in its place.
        out[s].name = toWireName("S" + std::to_string(s));
        out[s].channels.resize(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c)
            out[s].channels[c].name = toWireName("C" + std::to_string(c));
    }
    return out;
}

TEST(DecodeConfig, AcceptsTheLimitsAndRejectsWhatIsBeyond) {
    auto config = std::make_unique<ServerConfig>();
    std::vector<unsigned char> reply = encodeConfigReply(stations(64, 64));
    ASSERT_EQ(decodeConfig(reply.data(), reply.size(), *config), 0);
    EXPECT_EQ(config->stationCount, 64);
    EXPECT_EQ(config->stations[63].channelCount, 64);
    EXPECT_EQ(nameText(config->stations[63].channels[63].name), "C63");

    // 65 stations: refused from the count alone, before any station is read.
    reply = encodeConfigReply({});
    // The station count sits at byte 6 of the reply. No station data follows, so a decoder that
    // read on before checking the count would report a bad format instead of the limit.
    wire::put16(reply.data() + 6, 65);
    EXPECT_EQ(decodeConfig(reply.data(), reply.size(), *config), -1);
    EXPECT_EQ(nrtsError, nrtsOverLimit);

    // Here the 65 channels are really present, so only the limit can be the cause of the refusal.
    reply = encodeConfigReply(stations(1, 65));
    EXPECT_EQ(decodeConfig(reply.data(), reply.size(), *config), -1);
    EXPECT_EQ(nrtsError, nrtsOverLimit);

    reply = encodeConfigReply(stations(0, 0));
    // A server without stations is valid; the same reply is then refused once its first two bytes
    // hold 2.
    EXPECT_EQ(decodeConfig(reply.data(), reply.size(), *config), 0);
    wire::put16(reply.data(), 2);
    EXPECT_EQ(decodeConfig(reply.data(), reply.size(), *config), -1);
    EXPECT_EQ(nrtsError, nrtsBadFormat);

    // Every cut of a reply short of its end is a format error.
    reply = encodeConfigReply(stations(2, 3));
    // Runs from the empty reply to one byte short, so the cut falls inside every field once.
    for (std::size_t cut = 0; cut < reply.size(); ++cut) {
        ASSERT_EQ(decodeConfig(reply.data(), cut, *config), -1) << cut;
        ASSERT_EQ(nrtsError, nrtsBadFormat) << cut;
    }
}

TEST(DecodeConfig, ConvertsTheChannelFields) {
    std::vector<SimStationDescription> description = stations(1, 3);
    SimChannelDescription& c = description[0].channels[0];
    c.secondName = toWireName("SECOND");
    c.wordSize = 2;
    c.byteOrder = 0x12345678;
    // 24999 microseconds round to 25 ms, hence 0.025 s below. The calibration is dividend over
    // divisor, 10 / 4 = 2.5, and 150000 period units become 1.5, a scale of 100000.
    c.intervalMicroseconds = 24999;
    c.calibDivisor = 4;
    c.calibDividend = 10;
    c.calperUnits = 150000;
    description[0].channels[1].intervalMicroseconds = 1000;
    description[0].channels[2].intervalMicroseconds = 1000000;
    const std::vector<unsigned char> reply = encodeConfigReply(description);
    auto config = std::make_unique<ServerConfig>();
    ASSERT_EQ(decodeConfig(reply.data(), reply.size(), *config), 0);
    const ChannelConfig& decoded = config->stations[0].channels[0];
    EXPECT_EQ(nameText(decoded.secondName), "SECOND");
    EXPECT_EQ(decoded.wordSize, 2);
    EXPECT_EQ(decoded.byteOrder, 0x12345678u);
    EXPECT_DOUBLE_EQ(decoded.sampleInterval, 0.025);
    EXPECT_FLOAT_EQ(decoded.calib, 2.5f);
    EXPECT_FLOAT_EQ(decoded.calper, 1.5f);
    EXPECT_DOUBLE_EQ(config->stations[0].channels[1].sampleInterval, 0.001);
    EXPECT_DOUBLE_EQ(config->stations[0].channels[2].sampleInterval, 1.0);

    // An interval that is 0 ms once rounded can place no sample after another.
    for (const std::uint32_t microseconds : {0u, 499u}) {
        description[0].channels[1].intervalMicroseconds = microseconds;
        const std::vector<unsigned char> zero = encodeConfigReply(description);
        EXPECT_EQ(decodeConfig(zero.data(), zero.size(), *config), -1) << microseconds;
        EXPECT_EQ(nrtsError, nrtsBadFormat) << microseconds;
    }
}

TEST(TimeFields, RoundAndSplit) {
    const struct {
        double in, out;
    } rounding[] = {{0.024999, 0.025}, {0.0244999, 0.024}, {0.001, 0.001}, {1.0, 1.0}, {0.0, 0.0}};
    for (const auto& r : rounding)
        EXPECT_DOUBLE_EQ(roundToMilliseconds(r.in), r.out) << r.in;

    std::int32_t seconds = 0;
    std::uint32_t micro = 0;
    // -1.0 must survive as the pair -1 and 0, the same bytes the request layout above expects for
    // begin and end.
    encodeTime(-1.0, seconds, micro);
    EXPECT_EQ(seconds, -1);
    EXPECT_EQ(micro, 0u);
    // The fractions .5 and .25 are exact in binary, so these comparisons do not depend on
    // rounding.
    encodeTime(1152000000.5, seconds, micro);
    EXPECT_EQ(seconds, 1152000000);
    EXPECT_EQ(micro, 500000u);
    EXPECT_DOUBLE_EQ(decodeTime(1152000000, 250000), 1152000000.25);
    encodeTime(1e12, seconds, micro); // beyond the field: pinned, no overflow
    EXPECT_EQ(seconds, 2147483647);
}

TEST(SwapBytes, ReversesEachWord) {
    unsigned char words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The second argument counts words, not bytes: 2 words of 4 bytes here, 4 words of 2 bytes
    // below. The second swap works on the result of the first, so 4 3 2 1 becomes 3 4 1 2.
    swapBytes32(words, 2);
    EXPECT_EQ(std::vector<unsigned char>(words, words + 8),
              (std::vector<unsigned char>{4, 3, 2, 1, 8, 7, 6, 5}));
    swapBytes16(words, 4);
    EXPECT_EQ(std::vector<unsigned char>(words, words + 8),
              (std::vector<unsigned char>{3, 4, 1, 2, 7, 8, 5, 6}));
}

} // namespace
