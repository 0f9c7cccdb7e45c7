#include "nrts/samples.h"

#include "nrts/wire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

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
template <typename Word>
inline Word addDifference(Word sum, std::uint32_t magnitude, std::uint32_t negative) {
    const auto m = static_cast<Word>(magnitude);
    return static_cast<Word>(sum +
                             static_cast<Word>((m ^ static_cast<Word>(0 - negative)) + negative));
}

// Decodes values k to count - 1 byte-wise from p on, with the sums so far in sum: the whole of
// the portable decoder, and the end of the bulk one.
template <typename Word, typename Sample>
int unpackByteWise(Sample* out, std::int32_t k, std::int32_t count, const unsigned char* p,
                   const unsigned char* end, Word sum) {
    const unsigned char* const fastEnd = end - p > static_cast<std::ptrdiff_t>(maxEncodedValueBytes)
                                             ? end - maxEncodedValueBytes
                                             : p;
    std::uint32_t magnitude = 0;
    std::uint32_t negative = 0;
    for (; k < count && p < fastEnd; ++k) {
        p = readValueFast(p, magnitude, negative);
        if (!p)
            return -1;
        sum = addDifference(sum, magnitude, negative);
        out[k] = static_cast<Sample>(sum);
    }
    for (; k < count; ++k) {
        p = readValueChecked(p, end, magnitude, negative);
        if (!p)
            return -1;
        sum = addDifference(sum, magnitude, negative);
        out[k] = static_cast<Sample>(sum);
    }
    return 0;
}

template <typename Word, typename Sample>
int unpackPortable(Sample* out, const unsigned char* bytes, std::size_t byteCount,
                   std::int32_t count) {
    return unpackByteWise(out, 0, count, bytes, bytes + byteCount, Word{0});
}

// Values of one or two bytes, nearly all of seismic data, are decoded eight data bytes (a chunk)
// at a time, where the byte-wise loop above pays a mispredicted branch for about every third
// value. The continuation bits of the chunk and of the byte before it pick a shuffle that puts
// each value ending in the chunk into a 16-bit lane; the lanes are decoded and summed side by
// side. A chunk's address does not hang on its data, so one chunk's loads start before the last
// one is summed. The shuffle needs SSSE3, which the x86-64 baseline lacks: the bulk decoder is
// compiled for it alone and chosen at run time. Longer values, the last sixteen bytes and the
// last eight values go the byte-wise way.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVIK_BULK_UNPACK 1
#define TARVIK_SSSE3 __attribute__((target("ssse3")))

// Per pattern of continuation bits (bit 0 for the byte before the chunk, bits 1 to 8 for its
// bytes): the shuffle of the sixteen bytes loaded from the byte before the chunk that gives lane n
// the n-th value ending in the chunk (its first byte low, its second, if any, high) and zero to
// the lanes past them, and the number of those values. A pattern with two continuation bits in a
// row is never looked up.
struct ChunkLayouts {
    alignas(16) std::array<std::array<std::uint8_t, 16>, 512> shuffles{};
    std::array<std::uint8_t, 512> valueCounts{};
};

constexpr ChunkLayouts makeChunkLayouts() {
    ChunkLayouts layouts;
    for (unsigned pattern = 0; pattern < 512; ++pattern) {
        std::array<std::uint8_t, 16>& shuffle = layouts.shuffles[pattern];
        shuffle.fill(0x80); // an index with bit 7 set shuffles in a zero
        unsigned lane = 0;
        for (unsigned byte = 1; byte <= 8; ++byte) {
            if (pattern >> byte & 1)
                continue; // the value goes on
            const bool twoBytes = pattern >> (byte - 1) & 1;
            shuffle[2 * lane] = static_cast<std::uint8_t>(twoBytes ? byte - 1 : byte);
            if (twoBytes)
                shuffle[2 * lane + 1] = static_cast<std::uint8_t>(byte);
            ++lane;
        }
        layouts.valueCounts[pattern] = static_cast<std::uint8_t>(lane);
    }
    return layouts;
}

constexpr ChunkLayouts chunkLayouts = makeChunkLayouts();

// The differences of the values ending in the chunk, one per 16-bit lane, zero past them.
TARVIK_SSSE3 inline __m128i chunkDifferences(__m128i bytes, unsigned pattern) {
    const __m128i lanes = _mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                      chunkLayouts.shuffles[pattern].data())));
    // Twice the magnitude in one multiply-add: the first byte's six magnitude bits where they
    // are, plus 128 times the second byte's seven.
    const __m128i twiceMagnitude =
        _mm_maddubs_epi16(_mm_set1_epi16(0x8001), _mm_and_si128(lanes, _mm_set1_epi16(0x7F7E)));
    // The sign bit at the top of the lane, and a 1 so that a positive value is kept, not zeroed.
    const __m128i sign = _mm_or_si128(_mm_slli_epi16(lanes, 15), _mm_set1_epi16(1));
    return _mm_srai_epi16(_mm_sign_epi16(twiceMagnitude, sign), 1);
}

// Stores the running sums after each of the eight differences and returns the last in every lane.
TARVIK_SSSE3 inline __m128i storeSums(std::int32_t* out, __m128i differences, __m128i carry) {
    // A difference here has at most 13 magnitude bits, so a sum of four still fits a 16-bit
    // lane: the first two of the three prefix-sum steps run there.
    __m128i s = _mm_add_epi16(differences, _mm_slli_si128(differences, 2));
    s = _mm_add_epi16(s, _mm_slli_si128(s, 4));
    const __m128i low = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16), carry);
    const __m128i high = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), high);
    return _mm_shuffle_epi32(high, 0xFF);
}

TARVIK_SSSE3 inline __m128i storeSums(std::int16_t* out, __m128i differences, __m128i carry) {
    // 16-bit samples wrap as 16-bit lanes do.
    __m128i s = _mm_add_epi16(differences, _mm_slli_si128(differences, 2));
    s = _mm_add_epi16(s, _mm_slli_si128(s, 4));
    s = _mm_add_epi16(s, _mm_slli_si128(s, 8));
    s = _mm_add_epi16(s, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
    return _mm_shuffle_epi8(s, _mm_set1_epi16(0x0F0E));
}

TARVIK_SSSE3 inline __m128i inEveryLane(std::uint32_t sum) {
    return _mm_set1_epi32(static_cast<int>(sum));
}

TARVIK_SSSE3 inline __m128i inEveryLane(std::uint16_t sum) {
    return _mm_set1_epi16(static_cast<short>(sum));
}

// Where the first chunk of a try holds a longer value, the next try waits some bytes more: the
// first below at first, twice as many after each try that fails so (up to the second), half as
// many after each that decodes chunks. Data full of long values would otherwise pay a failed
// try, two mispredicted branches, every few values.
constexpr std::ptrdiff_t chunkTryBackoff = 64;
constexpr std::ptrdiff_t maxChunkTryBackoff = 1024;

// Decodes the chunks from p, the start of the value to be stored at o, while sixteen bytes remain
// before end, o is at most lastSlot (eight values are still wanted) and the chunk holds only
// values of one or two bytes. The stores write eight lanes, and so sums into the slots of up to
// four values past the chunk's last. While the next chunk holds only short values too, those
// values are sure to fill the slots next; otherwise only the chunk's own slots are written. So a
// stream that fails further on leaves the slots past its last good value as they were. Returns
// the start of the first value not decoded; where a longer value stopped the chunks, sets
// nextChunk past its second continued byte, so that the byte-wise decoder gets past it first.
template <typename Word, typename Sample>
TARVIK_SSSE3 inline const unsigned char*
unpackChunks(const unsigned char* p, const unsigned char* end, Sample*& o, Sample* lastSlot,
             Word& sum, const unsigned char*& nextChunk) {
    const unsigned char* const lastChunk = end - 16;
    __m128i carry = inEveryLane(sum);
    do {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
        const __m128i next = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8));
        // Bit b: byte p[b - 1] has a byte of its value after it, for p[-1] to p[15].
        const unsigned continued = static_cast<unsigned>(_mm_movemask_epi8(bytes)) |
                                   static_cast<unsigned>(_mm_movemask_epi8(next)) << 9;
        const unsigned pattern = continued & 0x1FF;
        if (const unsigned longValue = continued & continued >> 1) {
            nextChunk = p + std::bit_width(longValue);
            if (pattern & pattern >> 1)
                break;
            alignas(16) Sample slots[8];
            carry = storeSums(slots, chunkDifferences(bytes, pattern), carry);
            o = std::copy_n(slots, chunkLayouts.valueCounts[pattern], o);
            p += 8;
            break;
        }
        carry = storeSums(o, chunkDifferences(bytes, pattern), carry);
        o += chunkLayouts.valueCounts[pattern];
        p += 8;
    } while (p <= lastChunk && o <= lastSlot);
    sum = static_cast<Word>(_mm_cvtsi128_si32(carry));
    return p - (p[-1] >> 7); // the chunk may end inside a two-byte value
}

template <typename Word, typename Sample>
TARVIK_SSSE3 int unpackBulk(Sample* out, const unsigned char* bytes, std::size_t byteCount,
                            std::int32_t count) {
    const unsigned char* p = bytes;
    const unsigned char* const end = bytes + byteCount;
    // A chunk is read from the byte before it on, so the first value goes byte-wise.
    const unsigned char* nextChunk = byteCount > 0 ? bytes + 1 : end;
    std::ptrdiff_t backoff = chunkTryBackoff;
    Word sum = 0;
    std::int32_t k = 0;
    std::uint32_t magnitude = 0;
    std::uint32_t negative = 0;
    while (end - p >= 16 && count - k >= 8) {
        if (p >= nextChunk) {
            Sample* o = out + k;
            p = unpackChunks(p, end, o, out + (count - 8), sum, nextChunk);
            if (o == out + k) {
                nextChunk += std::min(backoff, end - nextChunk);
                backoff = std::min(2 * backoff, maxChunkTryBackoff);
            } else {
                backoff = std::max(backoff / 2, chunkTryBackoff);
            }
            k = static_cast<std::int32_t>(o - out);
            continue;
        }
        // Byte-wise up to the next try; values that start sixteen bytes before the end need no
        // bounds checks.
        const unsigned char* const stop = std::min(nextChunk, end - 15);
        do {
            p = readValueFast(p, magnitude, negative);
            if (!p)
                return -1;
            sum = addDifference(sum, magnitude, negative);
            out[k++] = static_cast<Sample>(sum);
        } while (p < stop && k <= count - 8);
    }
    return unpackByteWise(out, k, count, p, end, sum);
}

bool canUnpackInBulk() {
    static const bool can = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return can;
}
#endif

template <typename Word, typename Sample>
int unpack(Sample* out, const unsigned char* bytes, std::size_t byteCount, std::int32_t count) {
#ifdef TARVIK_BULK_UNPACK
    if (canUnpackInBulk())
        return unpackBulk<Word>(out, bytes, byteCount, count);
#endif
    return unpackPortable<Word>(out, bytes, byteCount, count);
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

int unpackDifferences32Portable(std::int32_t* out, const unsigned char* bytes,
                                std::size_t byteCount, std::int32_t count) {
    return unpackPortable<std::uint32_t>(out, bytes, byteCount, count);
}

int unpackDifferences16Portable(std::int16_t* out, const unsigned char* bytes,
                                std::size_t byteCount, std::int32_t count) {
    return unpackPortable<std::uint16_t>(out, bytes, byteCount, count);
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
