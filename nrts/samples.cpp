#include "nrts/samples.h"

#include "nrts/wire.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "HOST_ORDER_MARKER stands for little-endian sample data");

namespace {

int fail(std::int32_t code) {
    nrtsError = code;
    return -1;
}

constexpr std::uint32_t microsecondsPerSecond = 1000000;

// The data length of a message: 0 to 1024 bytes, all of them present in the payload.
int readDataLength(wire::Reader& in, std::int32_t& length) {
    length = in.s32();
    if (!in.ok())
        return fail(nrtsBadFormat);
    if (length > maxDataBytes)
        return fail(nrtsOverLimit);
    if (length < 0)
        return fail(nrtsOutOfRange);
    if (in.remaining() < static_cast<std::size_t>(length))
        return fail(nrtsBadFormat);
    return 0;
}

// Decompression area: decoded samples land here before they are copied back into the packet.
union DecompressionArea {
    std::int32_t words32[dataAreaBytes / 4];
    std::int16_t words16[dataAreaBytes / 2];
} decompressionArea;

// One encoded value at p, bounds checked against end. Returns the byte after it, or nullptr when
// the data ends inside the value or the value is longer than five bytes.
inline const unsigned char* readValueChecked(const unsigned char* p, const unsigned char* end,
                                             std::uint32_t& magnitude, std::uint32_t& negative) {
    if (p == end)
        return nullptr;
    std::uint32_t b = *p++;
    negative = b & 1;
    magnitude = (b >> 1) & 0x3F;
    for (unsigned shift = 6; b & 0x80; shift += 7) {
        if (shift > 27 || p == end)
            return nullptr;
        b = *p++;
        magnitude |= (b & 0x7F) << shift;
    }
    return p;
}

// The same without bounds checks, for the stretch where at least five bytes remain: any value
// that starts there ends inside the data or is too long.
inline const unsigned char* readValueFast(const unsigned char* p, std::uint32_t& magnitude,
                                          std::uint32_t& negative) {
    std::uint32_t b = *p++;
    negative = b & 1;
    magnitude = (b >> 1) & 0x3F;
    if (!(b & 0x80))
        return p;
    b = *p++;
    magnitude |= (b & 0x7F) << 6;
    if (!(b & 0x80))
        return p;
    b = *p++;
    magnitude |= (b & 0x7F) << 13;
    if (!(b & 0x80))
        return p;
    b = *p++;
    magnitude |= (b & 0x7F) << 20;
    if (!(b & 0x80))
        return p;
    b = *p++;
    magnitude |= (b & 0x7F) << 27;
    return (b & 0x80) ? nullptr : p;
}

// Word: the unsigned type whose wrap-around the sums follow (32 or 16 bits).
template <typename Word, typename Sample>
int unpack(Sample* out, const unsigned char* bytes, std::size_t byteCount, std::int32_t count) {
    const unsigned char* p = bytes;
    const unsigned char* const end = bytes + byteCount;
    const unsigned char* const fastEnd =
        byteCount >= maxEncodedValueBytes ? end - maxEncodedValueBytes : bytes;
    Word sum = 0;
    std::int32_t k = 0;
    std::uint32_t magnitude = 0;
    std::uint32_t negative = 0;
    for (; k < count && p < fastEnd; ++k) {
        p = readValueFast(p, magnitude, negative);
        if (!p)
            return -1;
        const auto m = static_cast<Word>(magnitude);
        sum = static_cast<Word>(
            sum + static_cast<Word>((m ^ static_cast<Word>(0 - negative)) + negative));
        out[k] = static_cast<Sample>(sum);
    }
    for (; k < count; ++k) {
        p = readValueChecked(p, end, magnitude, negative);
        if (!p)
            return -1;
        const auto m = static_cast<Word>(magnitude);
        sum = static_cast<Word>(
            sum + static_cast<Word>((m ^ static_cast<Word>(0 - negative)) + negative));
        out[k] = static_cast<Sample>(sum);
    }
    return 0;
}

} // namespace

int unpackDifferences32(std::int32_t* out, const unsigned char* bytes, std::size_t byteCount,
                        std::int32_t count) {
    return unpack<std::uint32_t>(out, bytes, byteCount, count);
}

int unpackDifferences16(std::int16_t* out, const unsigned char* bytes, std::size_t byteCount,
                        std::int32_t count) {
    return unpack<std::uint16_t>(out, bytes, byteCount, count);
}

int decodeSamples(const ServerConfig& config, RawPacket& packet) {
    if (packet.kind == otherDataPacketKind)
        return 0;
    if (config.format != 1 || packet.stationIndex < 0 || packet.channelIndex < 0 ||
        packet.stationIndex >= config.stationCount ||
        packet.channelIndex >= config.stations[packet.stationIndex].channelCount)
        return fail(nrtsBadFormat);
    const ChannelConfig& channel =
        config.stations[packet.stationIndex].channels[packet.channelIndex];
    const std::int32_t wordSize = channel.wordSize;
    if (wordSize != 2 && wordSize != 4)
        return fail(nrtsOutOfRange);
    if (packet.compression != 0 && packet.compression != 1)
        return fail(nrtsOutOfRange);
    if (packet.sampleCount < 0)
        return fail(nrtsOutOfRange);
    if (packet.sampleCount > dataAreaBytes / wordSize)
        return fail(nrtsOverLimit);
    const auto sampleBytes = static_cast<std::size_t>(packet.sampleCount) * wordSize;

    if (packet.compression == 0) {
        if (sampleBytes > static_cast<std::size_t>(packet.dataLength))
            return fail(nrtsBadFormat);
        if (channel.byteOrder != HOST_ORDER_MARKER) {
            if (wordSize == 4)
                swapBytes32(packet.dataBytes(), static_cast<std::size_t>(packet.sampleCount));
            else
                swapBytes16(packet.dataBytes(), static_cast<std::size_t>(packet.sampleCount));
        }
    } else {
        const auto dataBytes = static_cast<std::size_t>(packet.dataLength);
        const int rc = wordSize == 4
                           ? unpackDifferences32(decompressionArea.words32, packet.dataBytes(),
                                                 dataBytes, packet.sampleCount)
                           : unpackDifferences16(decompressionArea.words16, packet.dataBytes(),
                                                 dataBytes, packet.sampleCount);
        if (rc != 0)
            return fail(nrtsBadFormat);
        std::memcpy(packet.dataBytes(), &decompressionArea, sampleBytes);
    }
    packet.compression = 0;
    packet.dataLength = static_cast<std::int32_t>(sampleBytes);
    return 0;
}

int toWaveformPacket(const ServerConfig& config, const RawPacket& packet, WaveformPacket& out) {
    if (packet.kind != waveformPacketKind)
        return -1;
    const ChannelConfig& channel =
        config.stations[packet.stationIndex].channels[packet.channelIndex];
    if (channel.wordSize != 2 && channel.wordSize != 4)
        return -1;
    const StationConfig& station = config.stations[packet.stationIndex];
    out.station = station.name;
    out.channel = channel.name;
    out.secondName = channel.secondName;
    out.sampleInterval = channel.sampleInterval;
    out.calib = channel.calib;
    out.calper = channel.calper;
    out.firstSampleTime = packet.firstSampleTime;
    out.sampleCount = packet.sampleCount;
    out.lastSampleTime = (packet.sampleCount - 1) * channel.sampleInterval + packet.firstSampleTime;
    const auto count = static_cast<std::size_t>(packet.sampleCount);
    if (channel.wordSize == 4) {
        out.samples = std::span<const std::int32_t>(packet.data.data(), count);
    } else {
        const unsigned char* bytes = packet.dataBytes();
        for (std::size_t k = 0; k < count; ++k) {
            std::int16_t sample = 0;
            std::memcpy(&sample, bytes + 2 * k, sizeof sample);
            out.ownSamples[k] = sample;
        }
        out.samples = std::span<const std::int32_t>(out.ownSamples.data(), count);
    }
    return 0;
}

int decodeDataMessage(const unsigned char* payload, std::size_t length, const ServerConfig& config,
                      RawPacket& packet) {
    wire::Reader in(payload, length);
    packet.kind = in.u16();
    if (!in.ok())
        return fail(nrtsBadFormat);
    if (packet.kind == otherDataPacketKind) {
        if (readDataLength(in, packet.dataLength) != 0)
            return -1;
        in.bytes(packet.dataBytes(), static_cast<std::size_t>(packet.dataLength));
        return 0;
    }
    if (packet.kind != waveformPacketKind)
        return fail(nrtsBadFormat);
    packet.stationIndex = in.u16();
    packet.channelIndex = in.u16();
    const std::int32_t seconds = in.s32();
    const std::uint32_t microseconds = in.u32();
    packet.firstSampleTime = decodeTime(seconds, microseconds);
    packet.spareWord = in.u16();
    packet.compression = in.u16();
    packet.sampleCount = in.s32();
    if (readDataLength(in, packet.dataLength) != 0)
        return -1;
    in.bytes(packet.dataBytes(), static_cast<std::size_t>(packet.dataLength));
    // A time before 1970 or a second of a million microseconds or more is no time a server
    // means; stored, it would become the channel's resume time.
    if (seconds < 0 || microseconds >= microsecondsPerSecond)
        return fail(nrtsBadFormat);
    if (packet.stationIndex >= config.stationCount ||
        packet.channelIndex >= config.stations[packet.stationIndex].channelCount)
        return fail(nrtsBadFormat);
    return decodeSamples(config, packet);
}
