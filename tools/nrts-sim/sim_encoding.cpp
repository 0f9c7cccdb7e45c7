#include "tools/nrts-sim/sim_encoding.h"

#include "nrts/wire.h"

#include <cstring>

namespace {

// Room for the longest value, that of a 64-bit magnitude.
constexpr std::size_t maxValueBytes = 10;

// Writes the compressed form of one value at `at`; returns the place after it.
unsigned char* putSigned(std::int64_t value, unsigned char* at) {
    const bool negative = value < 0;
    auto magnitude = static_cast<std::uint64_t>(negative ? -value : value);
    const auto first = static_cast<unsigned char>(((magnitude & 0x3F) << 1) | (negative ? 1 : 0));
    magnitude >>= 6;
    if (magnitude == 0) {
        *at++ = first;
        return at;
    }
    *at++ = first | 0x80;
    while (magnitude > 0x7F) {
        *at++ = static_cast<unsigned char>((magnitude & 0x7F) | 0x80);
        magnitude >>= 7;
    }
    *at++ = static_cast<unsigned char>(magnitude);
    return at;
}

void appendSigned(std::int64_t value, std::vector<unsigned char>& out) {
    unsigned char bytes[maxValueBytes];
    const unsigned char* const end = putSigned(value, bytes);
    for (const unsigned char* b = bytes; b != end; ++b)
        out.push_back(*b);
}

// Byte by byte: GCC 12 at -O3 mistakes vector::insert of a small array for an overflow.
void put16(std::vector<unsigned char>& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v);
}

void putName(std::vector<unsigned char>& out, const WireName& name) {
    for (const char c : name)
        out.push_back(static_cast<unsigned char>(c));
}

void putTime(std::vector<unsigned char>& out, double time) {
    std::int32_t seconds = 0;
    std::uint32_t microseconds = 0;
    encodeTime(time, seconds, microseconds);
    put32(out, static_cast<std::uint32_t>(seconds));
    put32(out, microseconds);
}

void appendDataMessage(const SimDataMessage& m, std::vector<unsigned char>& out) {
    put16(out, m.kind);
    const std::int32_t length =
        m.overrideDataLength ? m.dataLength : static_cast<std::int32_t>(m.data.size());
    if (m.kind == 1) {
        put16(out, m.stationIndex);
        put16(out, m.channelIndex);
        putTime(out, m.firstSampleTime);
        if (m.overrideMicroseconds) {
            out.resize(out.size() - 4);
            put32(out, m.microseconds);
        }
        put16(out, 0);
        put16(out, m.compression);
        put32(out, static_cast<std::uint32_t>(m.sampleCount));
    }
    put32(out, static_cast<std::uint32_t>(length));
    out.insert(out.end(), m.data.begin(), m.data.end());
}

} // namespace

void packDifferences32(std::span<const std::int32_t> samples, std::vector<unsigned char>& out) {
    std::int64_t previous = 0;
    for (const std::int32_t sample : samples) {
        appendSigned(std::int64_t{sample} - previous, out);
        previous = sample;
    }
}

std::size_t packDifferencesWithin(std::span<const std::int32_t> samples, int wordSize,
                                  std::size_t limit, std::vector<unsigned char>& out) {
    const std::size_t start = out.size();
    out.resize(start + limit + maxValueBytes);
    unsigned char* const begin = out.data() + start;
    unsigned char* at = begin;
    std::int64_t previous = 0;
    std::size_t packed = 0;
    for (; packed < samples.size(); ++packed) {
        const std::int64_t value =
            wordSize == 2 ? static_cast<std::int16_t>(samples[packed]) : samples[packed];
        unsigned char* const next = putSigned(value - previous, at);
        if (static_cast<std::size_t>(next - begin) > limit)
            break;
        at = next;
        previous = value;
    }
    out.resize(start + static_cast<std::size_t>(at - begin));
    return packed;
}

void packDifferences16(std::span<const std::int16_t> samples, std::vector<unsigned char>& out) {
    std::int32_t previous = 0;
    for (const std::int16_t sample : samples) {
        appendSigned(std::int32_t{sample} - previous, out);
        previous = sample;
    }
}

std::vector<unsigned char> encodeConfigReply(const std::vector<SimStationDescription>& stations) {
    std::vector<unsigned char> out;
    put16(out, 1);
    put32(out, 0);
    put16(out, static_cast<std::uint32_t>(stations.size()));
    for (const SimStationDescription& station : stations) {
        putName(out, station.name);
        for (int k = 0; k < 4; ++k)
            put32(out, 0);
        put16(out, static_cast<std::uint32_t>(station.channels.size()));
        for (const SimChannelDescription& c : station.channels) {
            putName(out, c.name);
            putName(out, c.secondName);
            put16(out, c.wordSize);
            put32(out, c.byteOrder);
            put32(out, c.intervalMicroseconds);
            put32(out, c.calibDivisor);
            put32(out, c.calibDividend);
            put32(out, c.calperUnits);
            put32(out, 0);
            put32(out, 0);
            putTime(out, 0);
            putTime(out, 0);
        }
    }
    return out;
}

std::vector<unsigned char> encodeDataMessage(const SimDataMessage& m) {
    std::vector<unsigned char> out;
    appendDataMessage(m, out);
    return out;
}

void appendFramedDataMessage(const SimDataMessage& m, std::vector<unsigned char>& out) {
    const std::size_t at = out.size();
    put32(out, 0);
    appendDataMessage(m, out);
    wire::put32(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4));
}

void appendPlainSamples(std::span<const std::int32_t> samples, int wordSize, bool hostOrder,
                        std::vector<unsigned char>& out) {
    for (const std::int32_t sample : samples) {
        unsigned char b[4];
        const auto v = static_cast<std::uint32_t>(sample);
        if (wordSize == 2) {
            wire::put16(b, v);
            if (hostOrder)
                std::swap(b[0], b[1]);
        } else {
            wire::put32(b, v);
            if (hostOrder) {
                std::swap(b[0], b[3]);
                std::swap(b[1], b[2]);
            }
        }
        for (int i = 0; i < wordSize; ++i)
            out.push_back(b[i]);
    }
}

std::vector<unsigned char> frame(const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> out;
    appendFrame(payload, out);
    return out;
}

void appendFrame(const std::vector<unsigned char>& payload, std::vector<unsigned char>& out) {
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

bool decodeRequest(const unsigned char* payload, std::size_t length, DataRequest& request) {
    wire::Reader in(payload, length);
    request.protocolLevel = in.u16();
    request.requestType = in.s32();
    request.timeout = in.u16();
    request.sendBufferSize = in.s32();
    request.receiveBufferSize = in.s32();
    request.clientProcessId = in.s32();
    request.clientFlags = in.u16();
    if (!in.ok() || request.protocolLevel != 1 || request.requestType != 2)
        return false;
    request.option1 = in.u16();
    request.option2 = in.u16();
    request.option3 = in.u16();
    request.stationCount = in.u16();
    if (!in.ok() || request.stationCount > maxStations)
        return false;
    for (int s = 0; s < request.stationCount; ++s) {
        RequestStation& station = request.stations[s];
        in.bytes(station.name.data(), nameFieldBytes);
        station.name.back() = '\0';
        station.channelCount = in.u16();
        if (!in.ok() || station.channelCount > maxChannels)
            return false;
        for (int c = 0; c < station.channelCount; ++c) {
            RequestChannel& channel = station.channels[c];
            in.bytes(channel.name.data(), nameFieldBytes);
            channel.name.back() = '\0';
            const auto beginSeconds = in.s32();
            const auto beginMicro = in.u32();
            const auto endSeconds = in.s32();
            const auto endMicro = in.u32();
            channel.beginTime = decodeTime(beginSeconds, beginMicro);
            channel.endTime = decodeTime(endSeconds, endMicro);
        }
    }
    return in.ok();
}
