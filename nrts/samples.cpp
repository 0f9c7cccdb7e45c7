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

// Values of one to three bytes, nearly all of seismic data and of louder channels, are decoded
// eight data bytes (a chunk) at a time, where the byte-wise loop above pays a mispredicted branch
// for about every third value. The continuation bits of the chunk and of the byte before it pick a
// shuffle that puts the first two bytes of each value starting in the chunk into a 16-bit lane;
// a value's third byte, two bytes further on, counts where both bytes before it go on. The lanes
// are decoded and summed side by side. A chunk's address does not hang on its data, so one chunk's
// loads start before the last one is summed. The shuffle needs SSSE3, which the x86-64 baseline
// lacks: the bulk decoder is compiled for it alone and chosen at run time. Longer values, the last
// bytes (from a chunk's reach before the end) and the last eight values go the byte-wise way.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVIK_BULK_UNPACK 1
#define TARVIK_SSSE3 __attribute__((target("ssse3")))

// Per pattern of continuation bits (bit 0 for the byte before the chunk, bits 1 to 8 for its
// bytes): the shuffle of the sixteen bytes loaded from the byte before the chunk that gives lane n
// the first byte of the n-th value starting in the chunk (low) and its second byte where the first
// goes on (high), zero to the lanes past them, and the number of those values.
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
            if (pattern >> (byte - 1) & 1)
                continue; // the byte before goes on
            shuffle[2 * lane] = static_cast<std::uint8_t>(byte);
            if (pattern >> byte & 1)
                shuffle[2 * lane + 1] = static_cast<std::uint8_t>(byte + 1);
            ++lane;
        }
        layouts.valueCounts[pattern] = static_cast<std::uint8_t>(lane);
    }
    return layouts;
}

constexpr ChunkLayouts chunkLayouts = makeChunkLayouts();

// A chunk at p reads from p[-1] on: its own values, and far enough on to know that the values
// starting in the next chunk (and, for values of three bytes, in the one after it) have at most
// `longest` bytes, so up to p[17] or p[25].
constexpr std::ptrdiff_t chunkBytes = 8;
template <unsigned longest> constexpr std::ptrdiff_t chunkReach = longest == 2 ? 18 : 26;

// Bit b: byte p[b - 1] has a byte of its value after it, for p[-1] to the chunk's reach. `bytes`
// gets p[-1] to p[14].
template <unsigned longest>
TARVIK_SSSE3 inline unsigned continuationBits(const unsigned char* p, __m128i& bytes) {
    bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
    const __m128i* const ahead = reinterpret_cast<const __m128i*>(p + 10);
    const int further =
        _mm_movemask_epi8(longest == 2 ? _mm_loadl_epi64(ahead) : _mm_loadu_si128(ahead));
    return static_cast<unsigned>(_mm_movemask_epi8(bytes)) | static_cast<unsigned>(further) << 11;
}

// Bit b where the value that p[b - 1] belongs to has more than `longest` bytes from p[b - 1] on,
// for values of two or three bytes at most. Runs from bits 1 to 8 start in the chunk, from 9 to 16
// in the next one, from 17 to 24 in the one after it.
template <unsigned longest> constexpr unsigned longRuns(unsigned continued) {
    if constexpr (longest == 2)
        return continued & continued >> 1;
    else
        return continued & continued >> 1 & continued >> 2;
}
constexpr unsigned runsInChunk = 0xFFu << 1;
constexpr unsigned runsInNextChunk = 0xFFu << 9;
constexpr unsigned runsInChunkAfterNext = 0xFFu << 17;

// The differences of the values starting in the chunk, one per 16-bit lane and zero past them,
// as low + 8192 x high: low with the sign and the thirteen magnitude bits of the first two bytes,
// high with the sign and the seven of the third (zero where values end within two bytes).
struct ChunkDifferences {
    __m128i low;
    __m128i high;
};

template <unsigned longest>
TARVIK_SSSE3 inline ChunkDifferences chunkDifferences(__m128i bytes, unsigned pattern) {
    const __m128i layout =
        _mm_load_si128(reinterpret_cast<const __m128i*>(chunkLayouts.shuffles[pattern].data()));
    const __m128i lanes = _mm_shuffle_epi8(bytes, layout);
    // Twice the low magnitude in one multiply-add: the first byte's six magnitude bits where they
    // are, plus 128 times the second byte's seven.
    const __m128i twiceLow =
        _mm_maddubs_epi16(_mm_set1_epi16(0x8001), _mm_and_si128(lanes, _mm_set1_epi16(0x7F7E)));
    // The sign bit at the top of the lane, and a 1 so that a positive value is kept, not zeroed.
    const __m128i sign = _mm_or_si128(_mm_slli_epi16(lanes, 15), _mm_set1_epi16(1));
    const __m128i low = _mm_srai_epi16(_mm_sign_epi16(twiceLow, sign), 1);
    if constexpr (longest == 2) {
        return {low, _mm_setzero_si128()};
    } else {
        // The byte two after each value's first, zero in the high half and past the values. It is
        // the value's own where its second byte goes on, which puts the lane's top bit, and then
        // it ends the value: its own top bit is clear.
        const __m128i thirds =
            _mm_shuffle_epi8(_mm_srli_si128(bytes, 2), _mm_or_si128(layout, _mm_set1_epi16(-256)));
        const __m128i third = _mm_and_si128(thirds, _mm_srai_epi16(lanes, 15));
        return {low, _mm_sign_epi16(third, sign)};
    }
}

// Each lane plus the three before it: four low differences (13 bits each) or four high ones (7
// bits) still fit a 16-bit lane when summed.
TARVIK_SSSE3 inline __m128i sumsOfFour(__m128i lanes) {
    const __m128i s = _mm_add_epi16(lanes, _mm_slli_si128(lanes, 2));
    return _mm_add_epi16(s, _mm_slli_si128(s, 4));
}

// Stores the running sums after each of the eight differences and returns the last in every lane.
template <unsigned longest>
TARVIK_SSSE3 inline __m128i storeSums(std::int32_t* out, ChunkDifferences d, __m128i carry) {
    // Lane 4 + n of the widened sums then holds differences n + 1 to n + 4, so adding the running
    // sum after difference n completes it.
    const __m128i low = sumsOfFour(d.low);
    __m128i first;
    __m128i second;
    if constexpr (longest == 2) {
        first = _mm_srai_epi32(_mm_unpacklo_epi16(low, low), 16);
        second = _mm_srai_epi32(_mm_unpackhi_epi16(low, low), 16);
    } else {
        // Widened as low + 8192 x high.
        const __m128i high = sumsOfFour(d.high);
        const __m128i weights = _mm_set1_epi32(0x20000001);
        first = _mm_madd_epi16(_mm_unpacklo_epi16(low, high), weights);
        second = _mm_madd_epi16(_mm_unpackhi_epi16(low, high), weights);
    }
    first = _mm_add_epi32(first, carry);
    second = _mm_add_epi32(second, first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), second);
    return _mm_shuffle_epi32(second, 0xFF);
}

template <unsigned longest>
TARVIK_SSSE3 inline __m128i storeSums(std::int16_t* out, ChunkDifferences d, __m128i carry) {
    // 16-bit samples wrap as 16-bit lanes do, the third byte's bits above 15 with them.
    __m128i s = longest == 2 ? d.low : _mm_add_epi16(d.low, _mm_slli_epi16(d.high, 13));
    s = _mm_add_epi16(s, _mm_slli_si128(s, 2));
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

// Decodes the chunks from p, the start of the value to be stored at o, while a chunk's reach
// stays before end, o is at most lastSlot (eight values are still wanted) and the values starting
// in the chunk have at most `longest` bytes. A store writes eight lanes, and so sums into the slots
// of up to six values past the chunk's last. It goes straight to o where the values starting in
// the next chunk and, for values of three bytes, in the one after it are short too: eight or more
// values start in two chunks of values of up to two bytes or in three of up to three, so the next
// ones fill those slots, whoever decodes them. Otherwise the store writes only the chunk's own
// slots. So a stream that fails further on leaves the slots past its last good value as they were.
// Returns the start of the first value not decoded; where a longer value stopped the chunks, sets
// nextChunk inside it, past that start.
template <unsigned longest, typename Word, typename Sample>
TARVIK_SSSE3 inline const unsigned char*
unpackChunks(const unsigned char* p, const unsigned char* end, Sample*& o, Sample* lastSlot,
             Word& sum, const unsigned char*& nextChunk) {
    const unsigned char* const lastChunk = end - chunkReach<longest>;
    __m128i bytes;
    // Each later chunk is checked by the one before it.
    if (const unsigned runs =
            longRuns<longest>(continuationBits<longest>(p, bytes)) & runsInChunk) {
        nextChunk = p + std::bit_width(runs);
        return p;
    }
    __m128i carry = inEveryLane(sum);
    for (;;) {
        const unsigned continued = continuationBits<longest>(p, bytes);
        const unsigned pattern = continued & 0x1FF;
        const ChunkDifferences differences = chunkDifferences<longest>(bytes, pattern);
        const unsigned values = chunkLayouts.valueCounts[pattern];
        const unsigned runs = longRuns<longest>(continued);
        const unsigned runsAhead =
            runs & (longest == 2 ? runsInNextChunk : runsInNextChunk | runsInChunkAfterNext);
        if (runsAhead) [[unlikely]] {
            alignas(16) Sample slots[8];
            carry = storeSums<longest>(slots, differences, carry);
            o = std::copy_n(slots, values, o);
            if (const unsigned next = runs & runsInNextChunk) {
                nextChunk = p + std::bit_width(next);
                p += chunkBytes;
                break;
            }
        } else {
            carry = storeSums<longest>(o, differences, carry);
            o += values;
        }
        p += chunkBytes;
        if (p > lastChunk || o > lastSlot)
            break;
    }
    sum = static_cast<Word>(_mm_cvtsi128_si32(carry));
    // The chunk's last value may go on into the next chunk's first two bytes.
    return p + (p[-1] >> 7) + ((p[-1] & p[0]) >> 7);
}

// Values of up to two bytes take fewer steps a chunk: they go first, and where a longer value
// stops them, those of up to three bytes take over from there.
template <typename Word, typename Sample>
TARVIK_SSSE3 inline const unsigned char*
unpackChunks(const unsigned char* p, const unsigned char* end, Sample*& o, Sample* lastSlot,
             Word& sum, const unsigned char*& nextChunk) {
    p = unpackChunks<2>(p, end, o, lastSlot, sum, nextChunk);
    if (nextChunk > p && end - p >= chunkReach<3> && o <= lastSlot)
        p = unpackChunks<3>(p, end, o, lastSlot, sum, nextChunk);
    return p;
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
    while (end - p >= chunkReach<2> && count - k >= 8) {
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
