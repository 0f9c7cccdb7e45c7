// The server side of the NRTS wire formats, for the simulator, the tests and the benchmarks:
// the configuration reply, data messages, compressed samples, and the client's request.
#pragma once

#include "nrts/records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Appends the compressed form of `samples` (first value, then differences) to `out`.
void packDifferences32(std::span<const std::int32_t> samples, std::vector<unsigned char>& out);
void packDifferences16(std::span<const std::int16_t> samples, std::vector<unsigned char>& out);
// The same for the first of `samples` whose compressed form stays within `limit` bytes, each
// taken as a word of `wordSize` bytes (2: its low 16 bits); returns how many went in.
std::size_t packDifferencesWithin(std::span<const std::int32_t> samples, int wordSize,
                                  std::size_t limit, std::vector<unsigned char>& out);
// The same by the portable road alone, which the one above takes where the processor lacks
// AVX2; the tests hold the two side by side.
std::size_t packDifferencesWithinPortable(std::span<const std::int32_t> samples, int wordSize,
                                          std::size_t limit, std::vector<unsigned char>& out);

// One channel as the server describes it in its configuration reply.
struct SimChannelDescription {
    WireName name{};
    WireName secondName{};
    std::uint16_t wordSize = 4;
    std::uint32_t byteOrder = HOST_ORDER_MARKER;
    std::uint32_t intervalMicroseconds = 50000;
    std::uint32_t calibDivisor = 1000000;
    std::uint32_t calibDividend = 1000000;
    std::uint32_t calperUnits = 100000; // 0.00001 s each
};

struct SimStationDescription {
    WireName name{};
    std::vector<SimChannelDescription> channels;
};

// The payload of a configuration reply (format 1).
std::vector<unsigned char> encodeConfigReply(const std::vector<SimStationDescription>& stations);

struct SimDataMessage {
    std::uint16_t kind = 1;
    std::uint16_t stationIndex = 0;
    std::uint16_t channelIndex = 0;
    double firstSampleTime = 0;
    std::uint16_t compression = 0;
    std::int32_t sampleCount = 0;
    std::vector<unsigned char> data; // sample bytes as they travel
    // When set, the data-length field says this instead of data.size().
    bool overrideDataLength = false;
    std::int32_t dataLength = 0;
    // When set, the time's microseconds field says this, whatever the time's fraction is.
    bool overrideMicroseconds = false;
    std::uint32_t microseconds = 0;
};

// The payload of a data message (kind 1, or any other kind with the kind-3 layout).
std::vector<unsigned char> encodeDataMessage(const SimDataMessage& message);
// The message as it travels, its length first, appended to `out`.
void appendFramedDataMessage(const SimDataMessage& message, std::vector<unsigned char>& out);

// A kind-1 message framed straight into `out`, so that its samples need no copy: the header of
// `message` (its data, sample count and data length unread), then the data the caller appends,
// then closeFramedDataMessage() fills in the lengths and the count from what `out` holds after
// the header. Returns where the frame starts in `out`.
std::size_t openFramedDataMessage(const SimDataMessage& message, std::vector<unsigned char>& out);
void closeFramedDataMessage(std::size_t frame, std::int32_t sampleCount,
                            std::vector<unsigned char>& out);

// Plain sample bytes of a channel: little-endian for the host-order marker, else big-endian.
void appendPlainSamples(std::span<const std::int32_t> samples, int wordSize, bool hostOrder,
                        std::vector<unsigned char>& out);

// A message as it travels: its 32-bit length and the payload; or that appended to `out`.
std::vector<unsigned char> frame(const std::vector<unsigned char>& payload);
void appendFrame(const std::vector<unsigned char>& payload, std::vector<unsigned char>& out);

// The client's request, decoded. False when the payload is malformed.
bool decodeRequest(const unsigned char* payload, std::size_t length, DataRequest& request);
