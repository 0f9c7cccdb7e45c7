#include "tools/nrts-sim/sim_encoding.h"

#include "nrts/wire.h"
#include "tools/nrts-sim/sim_avx2.h"

#include <array>
#include <bit>
#include <climits>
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

// A data message's fields before its data, by offset: the kind, then those of kind 1 only,
// then the data length.
constexpr std::size_t stationAt = 2;
constexpr std::size_t channelAt = 4;
constexpr std::size_t secondsAt = 6;
constexpr std::size_t microsecondsAt = 10;
constexpr std::size_t compressionAt = 16; // after a 16-bit 0
constexpr std::size_t countAt = 18;
constexpr std::size_t lengthAt(std::uint16_t kind) {
    return kind == 1 ? 22 : 2;
}

// Everything of the message but its data, written in place: a message costs no more than its
// samples.
void appendDataHeader(const SimDataMessage& m, std::int32_t length,
                      std::vector<unsigned char>& out) {
    const std::size_t start = out.size();
    out.resize(start + lengthAt(m.kind) + 4);
    unsigned char* const at = out.data() + start;
    wire::put16(at, m.kind);
    if (m.kind == 1) {
        std::int32_t seconds = 0;
        std::uint32_t microseconds = 0;
        encodeTime(m.firstSampleTime, seconds, microseconds);
        wire::put16(at + stationAt, m.stationIndex);
        wire::put16(at + channelAt, m.channelIndex);
        wire::put32(at + secondsAt, static_cast<std::uint32_t>(seconds));
        wire::put32(at + microsecondsAt, m.overrideMicroseconds ? m.microseconds : microseconds);
        wire::put16(at + compressionAt, m.compression);
        wire::put32(at + countAt, static_cast<std::uint32_t>(m.sampleCount));
    }
    wire::put32(at + lengthAt(m.kind), static_cast<std::uint32_t>(length));
}

void appendDataMessage(const SimDataMessage& m, std::vector<unsigned char>& out) {
    appendDataHeader(
        m, m.overrideDataLength ? m.dataLength : static_cast<std::int32_t>(m.data.size()), out);
    out.insert(out.end(), m.data.begin(), m.data.end());
}

// Where a framed kind-1 message's sample count, data length and data stand in its frame.
constexpr std::size_t framedCountAt = 4 + countAt;
constexpr std::size_t framedDataLengthAt = 4 + lengthAt(1);
constexpr std::size_t framedDataAt = framedDataLengthAt + 4;

} // namespace

void packDifferences32(std::span<const std::int32_t> samples, std::vector<unsigned char>& out) {
    std::int64_t previous = 0;
    for (const std::int32_t sample : samples) {
        appendSigned(std::int64_t{sample} - previous, out);
        previous = sample;
    }
}

namespace {

// The compressed form of every value of one or two bytes (magnitude below 2^13), looked up
// instead of worked out: a trace's differences fall on either side of 64 at random, so a branch
// on the length would be mispredicted often, and the arithmetic costs more than the look-up.
constexpr std::int64_t shortLimit = 0x2000;
struct ShortValue {
    std::array<unsigned char, 2> bytes; // the second only counts in a value of two
    unsigned char length;
};
// Value v at v + shortLimit - 1.
const std::array<ShortValue, 2 * shortLimit - 1>& shortValues() {
    static const auto table = [] {
        std::array<ShortValue, 2 * shortLimit - 1> t{};
        for (std::int64_t v = 1 - shortLimit; v < shortLimit; ++v) {
            ShortValue& entry = t[static_cast<std::size_t>(v + shortLimit - 1)];
            entry.length =
                static_cast<unsigned char>(putSigned(v, entry.bytes.data()) - entry.bytes.data());
        }
        return t;
    }();
    return table;
}

// Packs samples[from, to) one after the other, each as the difference from the one before
// (from 0 for the first), while they fit within `limit` bytes from `begin`; returns where it
// stopped. Writes two bytes for a short value, so the room after `limit` must hold them.
template <typename Word>
std::size_t packEach(std::span<const std::int32_t> samples, std::size_t from, std::size_t to,
                     std::size_t limit, unsigned char* const begin, unsigned char*& at) {
    const auto& shorts = shortValues();
    std::int64_t previous = from == 0 ? 0 : static_cast<Word>(samples[from - 1]);
    std::size_t packed = from;
    for (; packed < to; ++packed) {
        const std::int64_t value = static_cast<Word>(samples[packed]);
        const std::int64_t difference = value - previous;
        const auto place = static_cast<std::uint64_t>(difference + shortLimit - 1);
        unsigned char* next = nullptr;
        if (place < shorts.size()) {
            const ShortValue& entry = shorts[place];
            std::memcpy(at, entry.bytes.data(), entry.bytes.size());
            next = at + entry.length;
        } else {
            next = putSigned(difference, at);
        }
        if (static_cast<std::size_t>(next - begin) > limit)
            break;
        at = next;
        previous = value;
    }
    return packed;
}

// Packs samples[from, from + stretchSamples), all as one-byte values (differences below 64
// either way) at `at`, in a loop the compiler can turn into vector instructions; false when one
// of them takes more, leaving what it wrote to be written over. The differences are taken in
// 32 bits, which hold them while no 32-bit value stands beyond 2^30 either way.
constexpr std::size_t stretchSamples = 32;
template <typename Word>
bool packOneByteStretch(std::span<const std::int32_t> samples, std::size_t from,
                        unsigned char* at) {
    std::uint32_t magnitudes = 0; // or'ed: below 64 when each is
    std::uint32_t outside = 0;    // the values plus 2^30, or'ed: the top bit tells one beyond
    for (std::size_t i = from; i < from + stretchSamples; ++i) {
        const auto value = static_cast<std::uint32_t>(static_cast<Word>(samples[i]));
        const auto before = static_cast<std::uint32_t>(static_cast<Word>(samples[i - 1]));
        const auto difference = static_cast<std::int32_t>(value - before);
        const std::int32_t sign = difference >> 31;
        const auto magnitude = static_cast<std::uint32_t>((difference ^ sign) - sign);
        magnitudes |= magnitude;
        if constexpr (sizeof(Word) == 4)
            outside |= value + 0x40000000u;
        at[i - from] =
            static_cast<unsigned char>((magnitude << 1) | (static_cast<std::uint32_t>(sign) & 1));
    }
    return magnitudes < 0x40 && (outside >> 31) == 0;
}

// The first sample on its own (most often it takes two bytes), then stretches of one-byte
// values while the room is sure to hold them, one by one where a stretch is not all such and
// at the end.
template <typename Word>
std::size_t packWithin(std::span<const std::int32_t> samples, std::size_t limit,
                       unsigned char* const begin, unsigned char*& at) {
    std::size_t packed =
        packEach<Word>(samples, 0, std::min<std::size_t>(1, samples.size()), limit, begin, at);
    if (packed == 0)
        return 0;
    while (packed + stretchSamples <= samples.size() &&
           static_cast<std::size_t>(at - begin) + stretchSamples <= limit) {
        if (packOneByteStretch<Word>(samples, packed, at)) {
            at += stretchSamples;
            packed += stretchSamples;
        } else {
            packed = packEach<Word>(samples, packed, packed + stretchSamples, limit, begin, at);
        }
    }
    return packEach<Word>(samples, packed, samples.size(), limit, begin, at);
}

#ifdef TARVIK_SIM_AVX2
// Where the processor has AVX2, sixteen values of one or two bytes are packed at a time: a
// value's two bytes go side by side into a 16-bit lane, and a shuffle picked by which values take
// two drops the second byte of the others, eight values at a time. Sixteen values of one byte
// each, what a quiet trace at 100 samples per second mostly gives, need no shuffle: they take a
// road of their own in a message that starts with them.

// Per pattern of two-byte values among eight, the shuffle that keeps of lane n's bytes the first,
// and the second where value n takes two.
struct PairShuffles {
    alignas(16) std::array<std::array<std::uint8_t, 16>, 256> bytes{};
};

constexpr PairShuffles makePairShuffles() {
    PairShuffles shuffles;
    for (unsigned pattern = 0; pattern < 256; ++pattern) {
        std::array<std::uint8_t, 16>& shuffle = shuffles.bytes[pattern];
        shuffle.fill(0x80); // an index with bit 7 set shuffles in a zero
        unsigned at = 0;
        for (unsigned value = 0; value < 8; ++value) {
            shuffle[at++] = static_cast<std::uint8_t>(2 * value);
            if (pattern >> value & 1)
                shuffle[at++] = static_cast<std::uint8_t>(2 * value + 1);
        }
    }
    return shuffles;
}

constexpr PairShuffles pairShuffles = makePairShuffles();

// The vectors of constants the packer works with, set up once for a message.
struct PackLanes {
    __m256i quarter;       // 2^30
    __m256i signs;         // the top bit
    __m256i aboveOneByte;  // the bits of a magnitude of 2^6 or more
    __m256i aboveTwoBytes; // of 2^13 or more
    __m256i lowSix;
    __m256i more; // the bit of a first byte that says a second follows
};

TARVIK_AVX2 PackLanes packLanes() {
    return {_mm256_set1_epi32(1 << 30),    _mm256_set1_epi32(INT_MIN), _mm256_set1_epi32(-(1 << 6)),
            _mm256_set1_epi32(-(1 << 13)), _mm256_set1_epi32(0x3F),    _mm256_set1_epi32(0x80)};
}

// The differences of samples [at, at + 8) from the ones before them, each taken as a Word. As
// in packOneByteStretch(), 32-bit differences hold the values' while no value stands beyond 2^30
// either way: `outside` collects the values plus 2^30, whose top bit tells one that does.
template <typename Word>
TARVIK_AVX2 __m256i eightDifferences(const std::int32_t* at, const PackLanes& c, __m256i& outside) {
    __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 1));
    if constexpr (sizeof(Word) == 2) {
        values = _mm256_srai_epi32(_mm256_slli_epi32(values, 16), 16);
        before = _mm256_srai_epi32(_mm256_slli_epi32(before, 16), 16);
    } else {
        outside = _mm256_or_si256(outside, _mm256_add_epi32(values, c.quarter));
    }
    return _mm256_sub_epi32(values, before);
}

// The differences of sixteen samples from the ones before them and their magnitudes; `anyBits`
// has every bit of a magnitude and the top one of a value that stands outside.
struct Sixteen {
    __m256i low;
    __m256i high;
    __m256i lowMagnitudes;
    __m256i highMagnitudes;
    __m256i anyBits;
};

template <typename Word>
TARVIK_AVX2 Sixteen sixteenDifferences(const std::int32_t* at, const PackLanes& c) {
    __m256i outside = _mm256_setzero_si256();
    Sixteen d;
    d.low = eightDifferences<Word>(at, c, outside);
    d.high = eightDifferences<Word>(at + 8, c, outside);
    d.lowMagnitudes = _mm256_abs_epi32(d.low);
    d.highMagnitudes = _mm256_abs_epi32(d.high);
    d.anyBits = _mm256_or_si256(_mm256_or_si256(d.lowMagnitudes, d.highMagnitudes),
                                _mm256_and_si256(outside, c.signs));
    return d;
}

// Each value's first byte without its bit of a second one: the magnitude's low six bits, then
// the sign.
TARVIK_AVX2 __m256i firstBytes(__m256i differences, __m256i magnitudes, const PackLanes& c) {
    return _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(magnitudes, c.lowSix), 1),
                           _mm256_srli_epi32(differences, 31));
}

// Each value's one or two bytes in the low 16 bits of its lane: the first byte, with bit 7 set
// where a second follows, and that second, the magnitude above its low six bits.
TARVIK_AVX2 __m256i bytePairs(__m256i differences, __m256i magnitudes, __m256i twoBytes,
                              const PackLanes& c) {
    const __m256i above = _mm256_andnot_si256(c.lowSix, magnitudes);
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi32(_mm256_add_epi32(magnitudes, above), 1),
                        _mm256_srli_epi32(differences, 31)),
        _mm256_and_si256(twoBytes, c.more));
}

// Eight lanes of each of two vectors of 32 bits as sixteen of 16 bits, `low`'s in the low half
// and in order: packing works within halves, so the quarters are put back in order after.
TARVIK_AVX2 __m256i sixteenWords(__m256i low, __m256i high) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
}

// Sixteen values of one byte each.
TARVIK_AVX2 unsigned char* packSixteenOneByte(__m256i low, __m256i lowMagnitudes, __m256i high,
                                              __m256i highMagnitudes, const PackLanes& c,
                                              unsigned char* at) {
    const __m256i words =
        sixteenWords(firstBytes(low, lowMagnitudes, c), firstBytes(high, highMagnitudes, c));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(bytes));
    return at + 16;
}

// Sixteen values of one or two bytes: each half of the vector shuffled by its own pattern.
TARVIK_AVX2 unsigned char* packSixteenShort(__m256i low, __m256i lowMagnitudes, __m256i high,
                                            __m256i highMagnitudes, const PackLanes& c,
                                            unsigned char* at) {
    const __m256i lowTwo = _mm256_cmpgt_epi32(lowMagnitudes, c.lowSix);
    const __m256i highTwo = _mm256_cmpgt_epi32(highMagnitudes, c.lowSix);
    const __m256i pairs = sixteenWords(bytePairs(low, lowMagnitudes, lowTwo, c),
                                       bytePairs(high, highMagnitudes, highTwo, c));
    const auto lowPattern = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lowTwo)));
    const auto highPattern =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(highTwo)));
    const __m256i shuffles = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_load_si128(
            reinterpret_cast<const __m128i*>(pairShuffles.bytes[lowPattern].data()))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(pairShuffles.bytes[highPattern].data())),
        1);
    const __m256i packed = _mm256_shuffle_epi8(pairs, shuffles);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
    at += 8 + std::popcount(lowPattern);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_extracti128_si256(packed, 1));
    return at + 8 + std::popcount(highPattern);
}

// Sixteen values from samples[at] on, packed at `to` where each takes one or two bytes (the
// room holds 32); false, with nothing packed, where one takes more. With `oneByteFirst`, sixteen
// of one byte each are packed without the shuffle, at the cost of a branch on it: worth it where
// nearly all are, mispredicted too often where they come and go.
template <typename Word, bool oneByteFirst>
TARVIK_AVX2 bool packSixteen(const std::int32_t* at, const PackLanes& c, unsigned char*& to) {
    const Sixteen d = sixteenDifferences<Word>(at, c);
    if (oneByteFirst && _mm256_testz_si256(d.anyBits, c.aboveOneByte))
        to = packSixteenOneByte(d.low, d.lowMagnitudes, d.high, d.highMagnitudes, c, to);
    else if (_mm256_testz_si256(d.anyBits, c.aboveTwoBytes))
        to = packSixteenShort(d.low, d.lowMagnitudes, d.high, d.highMagnitudes, c, to);
    else
        return false;
    return true;
}

// Sixteen at a time from samples[packed] on while the room is sure to hold them (32 bytes), one
// by one where one of sixteen takes three bytes or more. `at` is a variable of the loop's own,
// whose address nothing takes: the bytes written through it may alias anything else, which the
// compiler would read back from memory after each store.
template <typename Word, bool oneByteFirst>
TARVIK_AVX2 std::size_t packSixteens(std::span<const std::int32_t> samples, std::size_t packed,
                                     std::size_t limit, const PackLanes& c,
                                     unsigned char* const begin, unsigned char*& end) {
    unsigned char* at = end;
    while (packed + 16 <= samples.size() && static_cast<std::size_t>(at - begin) + 32 <= limit) {
        if (packSixteen<Word, oneByteFirst>(samples.data() + packed, c, at)) {
            packed += 16;
        } else {
            unsigned char* to = at;
            packed = packEach<Word>(samples, packed, packed + 16, limit, begin, to);
            at = to;
        }
    }
    end = at;
    return packed;
}

// The first sample on its own, then sixteen at a time, and one by one at the end. Whether the
// message's first sixteen after the first sample take one byte each tells which way of packing
// sixteen suits it.
template <typename Word>
TARVIK_AVX2 std::size_t packWithinAvx2(std::span<const std::int32_t> samples, std::size_t limit,
                                       unsigned char* const begin, unsigned char*& end) {
    std::size_t packed =
        packEach<Word>(samples, 0, std::min<std::size_t>(1, samples.size()), limit, begin, end);
    if (packed == 0)
        return 0;
    const PackLanes c = packLanes();
    const bool quiet =
        packed + 16 <= samples.size() &&
        _mm256_testz_si256(sixteenDifferences<Word>(samples.data() + packed, c).anyBits,
                           c.aboveOneByte);
    packed = quiet ? packSixteens<Word, true>(samples, packed, limit, c, begin, end)
                   : packSixteens<Word, false>(samples, packed, limit, c, begin, end);
    return packEach<Word>(samples, packed, samples.size(), limit, begin, end);
}
#endif

std::size_t packWithinRoom(std::span<const std::int32_t> samples, int wordSize, std::size_t limit,
                           std::vector<unsigned char>& out, [[maybe_unused]] bool vectors) {
    const std::size_t start = out.size();
    out.resize(start + limit + maxValueBytes);
    unsigned char* const begin = out.data() + start;
    unsigned char* at = begin;
    std::size_t packed = 0;
#ifdef TARVIK_SIM_AVX2
    if (vectors && simRunsAvx2())
        packed = wordSize == 2 ? packWithinAvx2<std::int16_t>(samples, limit, begin, at)
                               : packWithinAvx2<std::int32_t>(samples, limit, begin, at);
    else
#endif
        packed = wordSize == 2 ? packWithin<std::int16_t>(samples, limit, begin, at)
                               : packWithin<std::int32_t>(samples, limit, begin, at);
    out.resize(start + static_cast<std::size_t>(at - begin));
    return packed;
}

} // namespace

std::size_t packDifferencesWithin(std::span<const std::int32_t> samples, int wordSize,
                                  std::size_t limit, std::vector<unsigned char>& out) {
    return packWithinRoom(samples, wordSize, limit, out, true);
}

std::size_t packDifferencesWithinPortable(std::span<const std::int32_t> samples, int wordSize,
                                          std::size_t limit, std::vector<unsigned char>& out) {
    return packWithinRoom(samples, wordSize, limit, out, false);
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

std::size_t openFramedDataMessage(const SimDataMessage& m, std::vector<unsigned char>& out) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    appendDataHeader(m, 0, out);
    return at;
}

void closeFramedDataMessage(std::size_t frame, std::int32_t sampleCount,
                            std::vector<unsigned char>& out) {
    unsigned char* const at = out.data() + frame;
    const std::size_t data = out.size() - frame - framedDataAt;
    wire::put32(at, static_cast<std::uint32_t>(out.size() - frame - 4));
    wire::put32(at + framedCountAt, static_cast<std::uint32_t>(sampleCount));
    wire::put32(at + framedDataLengthAt, static_cast<std::uint32_t>(data));
}

void appendPlainSamples(std::span<const std::int32_t> samples, int wordSize, bool hostOrder,
                        std::vector<unsigned char>& out) {
    const std::size_t start = out.size();
    out.resize(start + samples.size() * static_cast<std::size_t>(wordSize));
    unsigned char* at = out.data() + start;
    for (const std::int32_t sample : samples) {
        const auto v = static_cast<std::uint32_t>(sample);
        if (wordSize == 2) {
            wire::put16(at, v);
            if (hostOrder)
                std::swap(at[0], at[1]);
        } else {
            wire::put32(at, v);
            if (hostOrder) {
                std::swap(at[0], at[3]);
                std::swap(at[1], at[2]);
            }
        }
        at += wordSize;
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
