// The samples the simulator serves: a fixed function of the channel and the sample's index, so
// that any stretch can be served again identically and a test can compute what it must store.
// What depends on the channel alone is worked out once, in its SimWave, so that a sample costs
// arithmetic only: the simulator must cost its client far less than the client's own work.
#include "tools/nrts-sim/sim_avx2.h"
#include "tools/nrts-sim/sim_config.h"
#include "tools/nrts-sim/simulator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double pi = 3.14159265358979323846;

// The two swings' periods in seconds.
constexpr double slowPeriod = 20.0;
constexpr double fastPeriod = 1.7;

// The noise's hash, splitmix64: its increment, then two rounds of a shift, an exclusive or and a
// product, and a last shift and exclusive or.
constexpr std::uint64_t splitmixIncrement = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t splitmixFactor1 = 0xBF58476D1CE4E5B9ull;
constexpr std::uint64_t splitmixFactor2 = 0x94D049BB133111EBull;
constexpr int splitmixShift1 = 30;
constexpr int splitmixShift2 = 27;
constexpr int splitmixShift3 = 31;
std::uint64_t splitmix(std::uint64_t x) {
    x += splitmixIncrement;
    x = (x ^ (x >> splitmixShift1)) * splitmixFactor1;
    x = (x ^ (x >> splitmixShift2)) * splitmixFactor2;
    return x ^ (x >> splitmixShift3);
}

std::uint64_t nameHash(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// The noise of sample k is its draw less this: -20 to 20.
constexpr std::int64_t noiseOffset = 20;
constexpr std::uint64_t noiseDraws = 2 * noiseOffset + 1;

// One period of a sine at each swing's amplitude, so that a sample costs two table look-ups
// instead of two sin() calls and their products; and the same in whole units of 2^-32 (each
// value's floor), for runs of samples, which add them up without rounding. The slow swing's
// units come with the offsets of a run's sum (see sumOffset), so that a sum is two look-ups.
constexpr int sineSteps = 4096;
constexpr int unitBits = 32;
struct SwingTables {
    std::array<double, sineSteps> slow;
    std::array<double, sineSteps> fast;
    std::array<std::int64_t, sineSteps> slowSums;
    std::array<std::int64_t, sineSteps> fastUnits;
    bool sumsClearOfHalves = false; // see sumsClearOfHalves()
};

// A run's sample is the sum of its swings' units, its noise and half a unit of the sample (the
// last two as the noise's draw and an offset): the floor of that sum is the sample rounded half
// away from zero, as sampleOf() rounds it, when the sum stands more than 2^-30 from a whole
// number. The units are low by less than 2^-31 together, and sampleOf()'s two sums round by
// less than 2^-41, so neither can carry the sum across a whole number, nor make it a half.
constexpr std::int64_t sampleUnit = std::int64_t{1} << unitBits;
// The half of a sample and the noise's offset, in units.
constexpr std::int64_t sumOffset = sampleUnit / 2 - noiseOffset * sampleUnit;
constexpr std::uint32_t roundingMargin = 4;
bool nearHalf(std::int64_t sum) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum) + roundingMargin) <=
           2 * roundingMargin;
}

// Whether no sum of a slow and a fast unit comes near a whole number, the half added with the
// slow one (the noise does not move the fraction): then no sample of a run needs its sum looked
// at. With glibc's sin() the nearest stands 189 units off.
bool sumsClearOfHalves(const SwingTables& t) {
    std::array<std::uint32_t, sineSteps> fastFractions{};
    for (std::size_t i = 0; i < sineSteps; ++i)
        fastFractions[i] = static_cast<std::uint32_t>(t.fastUnits[i]);
    std::sort(fastFractions.begin(), fastFractions.end());
    for (const std::int64_t slowSum : t.slowSums) {
        const auto fraction = static_cast<std::uint32_t>(slowSum);
        const std::uint32_t lowest = 0u - fraction - roundingMargin;
        const auto found = std::lower_bound(fastFractions.begin(), fastFractions.end(), lowest);
        const std::uint32_t nearest = found == fastFractions.end() ? fastFractions.front() : *found;
        if (static_cast<std::uint32_t>(nearest - lowest) <= 2 * roundingMargin)
            return false;
    }
    return true;
}

const SwingTables& swingTables() {
    static const SwingTables tables = [] {
        SwingTables t{};
        const auto units = [](double v) {
            return static_cast<std::int64_t>(std::floor(std::ldexp(v, unitBits)));
        };
        for (std::size_t i = 0; i < sineSteps; ++i) {
            const double sine = std::sin(2 * pi * static_cast<double>(i) / sineSteps);
            t.slow[i] = 1500.0 * sine;
            t.fast[i] = 300.0 * sine;
            t.slowSums[i] = units(t.slow[i]) + sumOffset;
            t.fastUnits[i] = units(t.fast[i]);
        }
        t.sumsClearOfHalves = sumsClearOfHalves(t);
        return t;
    }();
    return tables;
}

// floor() and lround() without the library calls, and without branches: a sample's fraction
// is as likely to round up as down, so a branch on it is mispredicted half the time. Exact for
// the values a sample gives; x - trunc(x) is exact.
std::int64_t floorToInt(double x) {
    // From 2^62 on a double is a whole number, and a step only counts by its place in the table;
    // the conversion below would leave the range of int64.
    constexpr double wholeFrom = 4611686018427387904.0; // 2^62
    if (!(std::abs(x) < wholeFrom)) [[unlikely]]
        return static_cast<std::int64_t>(std::fmod(x, static_cast<double>(sineSteps)));
    const auto whole = static_cast<std::int64_t>(x);
    return whole - static_cast<std::int64_t>(static_cast<double>(whole) > x);
}

// Halves away from zero, as lround().
std::int32_t roundToInt(double x) {
    const auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return static_cast<std::int32_t>(whole + static_cast<std::int64_t>(fraction >= 0.5) -
                                     static_cast<std::int64_t>(fraction <= -0.5));
}

std::uint64_t noiseDraw(std::uint64_t seed, std::int64_t k) {
    return splitmix(seed ^ static_cast<std::uint64_t>(k)) % noiseDraws;
}

std::size_t tableIndex(std::int64_t step) {
    return static_cast<std::size_t>(step & (sineSteps - 1));
}

// The table steps of the two swings at sample k.
struct Steps {
    std::int64_t slow;
    std::int64_t fast;
};
Steps exactSteps(const SimWave& w, std::int64_t k) {
    const double t = static_cast<double>(k) / w.samplesPerSecond;
    return {floorToInt((t / slowPeriod + w.phase) * sineSteps),
            floorToInt((t / fastPeriod + w.phase * 0.5) * sineSteps)};
}

// A slow swing of 20 s, a faster one of 1.7 s and a little noise: differences of one or two
// bytes in the compressed form, like a quiet seismic trace. This is what a sample is; a run of
// samples reaches the same values by way of the swings' lines.
std::int32_t sampleOf(const SimWave& w, std::int64_t k) {
    const SwingTables& tables = swingTables();
    const Steps steps = exactSteps(w, k);
    return roundToInt(
        tables.slow[tableIndex(steps.slow)] + tables.fast[tableIndex(steps.fast)] +
        static_cast<double>(static_cast<std::int64_t>(noiseDraw(w.seed, k)) - noiseOffset));
}

// A line's place: the table step in the top 12 bits, the fraction of a step in the 52 below.
constexpr int fractionBits = 52;
constexpr int stepBits = 64 - fractionBits;
static_assert(sineSteps == 1 << stepBits);

// The top 64 bits of the 128-bit product.
std::uint64_t mulHigh(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t low32 = 0xFFFFFFFFu;
    const std::uint64_t lows = (a & low32) * (b & low32);
    const std::uint64_t aHighB = (a >> 32) * (b & low32);
    const std::uint64_t bHighA = (a & low32) * (b >> 32);
    const std::uint64_t middle = (lows >> 32) + (aHighB & low32) + bHighA;
    return (a >> 32) * (b >> 32) + (aHighB >> 32) + (middle >> 32);
}

// Where `line` stands at sample k: k times the 128-bit advance, of which the top 64 bits count
// (taken around 2^128, where a negative k's advances wrap to the same place), and the place
// at 0.
std::uint64_t lineAt(const SimSwingLine& line, std::int64_t k) {
    const auto whole = static_cast<std::uint64_t>(k);
    const std::uint64_t borrow = k < 0 ? line.advanceBelow : 0;
    return whole * line.advance + mulHigh(whole, line.advanceBelow) - borrow + line.atZero;
}

// The fraction of a step by which a line, over `count` samples from k = first, may stand on the
// other side of a whole step from the exact place; one for both swings, the larger. The exact
// place rounds three times (k / sps, / period, + phase), each by half a unit in the last place
// of a value of at most |place| + sineSteps steps: 1.5 units together, taken as 4 here. The
// line is as near as a long double's stepsPerSample (three roundings), and each sample's
// advance is short by less than 2^-52 steps. At 0.25 step or more (or past 2^52, near where k
// itself rounds): none, there the exact place must do.
struct Margin {
    bool usable = false;
    std::uint64_t low = 0;   // in 2^-52 steps
    std::uint64_t above = 0; // twice that, and one
};
Margin marginOf(const SimWave& wave, std::int64_t first, std::size_t count) {
    const double from = std::abs(static_cast<double>(first));
    const double to = std::abs(static_cast<double>(first + static_cast<std::int64_t>(count) - 1));
    const double perSample = std::max(wave.slow.stepsPerSample, wave.fast.stepsPerSample);
    const double largest = std::max(from, to) * perSample + 2 * sineSteps;
    const double perUnit = 4 * 0x1p-53 + 16 * std::numeric_limits<long double>::epsilon();
    const double steps = largest * perUnit + static_cast<double>(count + 1) * 0x1p-51 + 0x1p-40;
    Margin m;
    m.usable = steps < 0.25 && std::max(from, to) < 0x1p52;
    if (!m.usable)
        return m;
    m.low = static_cast<std::uint64_t>(std::ceil(steps * 0x1p52));
    m.above = 2 * m.low + 1;
    return m;
}

// A run of samples carries its lines' places the margin ahead, so that a place clear of the
// margin on both sides of a whole step keeps its step and has a fraction of at least `above`;
// shifted past the step, the two fractions are tested with one comparison.
bool eitherNear(std::uint64_t slowAhead, std::uint64_t fastAhead, std::uint64_t aboveShifted) {
    return std::min(slowAhead << stepBits, fastAhead << stepBits) < aboveShifted;
}

void exactSamples(const SimWave& wave, std::int64_t first, std::span<std::int32_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = sampleOf(wave, first + static_cast<std::int64_t>(i));
}

// A sample's sum in units: its swings at their steps, its noise's draw and the offsets.
std::int64_t unitSum(const SwingTables& tables, Steps steps, std::uint64_t draw) {
    return tables.slowSums[tableIndex(steps.slow)] + tables.fastUnits[tableIndex(steps.fast)] +
           static_cast<std::int64_t>(draw << unitBits);
}

Steps lineSteps(std::uint64_t slowAhead, std::uint64_t fastAhead) {
    return {static_cast<std::int64_t>(slowAhead >> fractionBits),
            static_cast<std::int64_t>(fastAhead >> fractionBits)};
}

// A run of samples, each swing's step from its line, but the exact step where a line comes
// within its margin of a whole step. That happens to a few in a thousand samples, and to one
// in 125 at 100 samples per second, where the slow swing's steps fall on whole numbers. `slow`
// and `fast` are the lines' places at `first`, the margin ahead.
template <bool halvesLookedAt>
void lineSamplesFrom(const SimWave& wave, std::int64_t first, const Margin& margin,
                     std::uint64_t slow, std::uint64_t fast, std::span<std::int32_t> out) {
    const SwingTables& tables = swingTables();
    const std::uint64_t aboveShifted = margin.above << stepBits;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t k = first + static_cast<std::int64_t>(i);
        Steps steps = lineSteps(slow, fast);
        if (eitherNear(slow, fast, aboveShifted)) [[unlikely]]
            steps = exactSteps(wave, k);
        const std::int64_t sum = unitSum(tables, steps, noiseDraw(wave.seed, k));
        out[i] = static_cast<std::int32_t>(sum >> unitBits);
        if (halvesLookedAt && nearHalf(sum)) [[unlikely]]
            out[i] = sampleOf(wave, k);
        slow += wave.slow.advance;
        fast += wave.fast.advance;
    }
}

template <bool halvesLookedAt>
void lineSamples(const SimWave& wave, std::int64_t first, const Margin& margin,
                 std::span<std::int32_t> out) {
    lineSamplesFrom<halvesLookedAt>(wave, first, margin, lineAt(wave.slow, first) + margin.low,
                                    lineAt(wave.fast, first) + margin.low, out);
}

constexpr std::size_t runSamples = 512;

#ifdef TARVIK_SIM_AVX2
// A run of samples four at a time where the processor has AVX2: the noise's hash, most of what a
// sample costs, is worked out in the four 64-bit lanes of a vector, while the swings' table
// look-ups, which a vector does no faster, go on in the integer unit beside it. The lanes also
// mark the samples whose lines come within the margin, and those take the exact road after the
// loop, which so has no branch on the data.

// The places at, at + step, at + 2 step and at + 3 step.
TARVIK_AVX2 __m256i fourPlaces(std::uint64_t at, std::uint64_t step) {
    return _mm256_setr_epi64x(static_cast<long long>(at), static_cast<long long>(at + step),
                              static_cast<long long>(at + 2 * step),
                              static_cast<long long>(at + 3 * step));
}

TARVIK_AVX2 __m256i lanesOf(std::uint64_t value) {
    return _mm256_set1_epi64x(static_cast<long long>(value));
}

// The low 64 bits of each lane's product with `factor`. The products of one's high half with
// the other's low half count only in the high half of the result, where one 32-bit product of
// the lanes with the factor's halves swapped gives both, and a byte shift adds them up (sparing
// the shifter, which the hash keeps busy).
TARVIK_AVX2 __m256i timesLanes(__m256i x, std::uint64_t factor) {
    const __m256i cross = _mm256_mullo_epi32(x, lanesOf(factor << 32 | factor >> 32));
    const __m256i crossSums = _mm256_add_epi32(cross, _mm256_bslli_epi128(cross, 4));
    return _mm256_add_epi64(_mm256_mul_epu32(x, lanesOf(factor)),
                            _mm256_and_si256(crossSums, lanesOf(0xFFFFFFFF00000000ull)));
}

TARVIK_AVX2 __m256i splitmixLanes(__m256i x) {
    x = _mm256_add_epi64(x, lanesOf(splitmixIncrement));
    x = timesLanes(_mm256_xor_si256(x, _mm256_srli_epi64(x, splitmixShift1)), splitmixFactor1);
    x = timesLanes(_mm256_xor_si256(x, _mm256_srli_epi64(x, splitmixShift2)), splitmixFactor2);
    return _mm256_xor_si256(x, _mm256_srli_epi64(x, splitmixShift3));
}

// Each lane's hash modulo 41, in its high half, without the division no vector instruction has:
// 2^8 is 10 modulo 41, so the hash's bytes weighted with 256^j modulo 41 add up to a number below
// 2^15 of the same remainder (in pairs, then fours, then the two halves of the lane). Its
// remainder is then the top half of the product of 41 and the low half of its product with the
// reciprocal (Lemire, Kaser and Kurz), exact while 32 bits hold the 15 of the number and the 6 of
// 41.
constexpr std::uint64_t byteWeight(int byte) {
    std::uint64_t weight = 1;
    for (int j = 0; j < byte; ++j)
        weight = weight * 256 % noiseDraws;
    return weight;
}
constexpr std::uint64_t byteWeights = [] {
    std::uint64_t weights = 0;
    for (int j = 0; j < 8; ++j)
        weights |= byteWeight(j) << 8 * j;
    return weights;
}();
// Every weight goes into a signed byte, and all eight weighted bytes into 15 bits.
constexpr std::uint64_t weightSum = [] {
    std::uint64_t sum = 0;
    for (int j = 0; j < 8; ++j)
        sum += byteWeight(j);
    return sum;
}();
static_assert(noiseDraws < 1u << 6 && 255 * weightSum < 1u << 15 && 15 + 6 <= 32);
constexpr std::uint64_t noiseReciprocal = ((std::uint64_t{1} << 32) + noiseDraws - 1) / noiseDraws;
TARVIK_AVX2 __m256i noiseDrawLanes(__m256i hash) {
    const __m256i pairs = _mm256_maddubs_epi16(hash, lanesOf(byteWeights));
    const __m256i fours = _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
    // The byte shift puts each lane's high four on its low four, where the products read.
    const __m256i sums = _mm256_add_epi32(fours, _mm256_bsrli_epi128(fours, 4));
    const __m256i fraction = _mm256_mul_epu32(sums, lanesOf(noiseReciprocal));
    return _mm256_mul_epu32(fraction, lanesOf(noiseDraws));
}

// The lines' fractions of a step for the margin's test: shifted past the step, as eitherNear()
// takes them, and their top bit flipped, so that a signed comparison orders them as unsigned.
constexpr std::uint64_t signFlip = std::uint64_t{1} << 63;
TARVIK_AVX2 __m256i fourFractions(std::uint64_t ahead, std::uint64_t advance) {
    return fourPlaces((ahead << stepBits) ^ signFlip, advance << stepBits);
}

// Per four samples, a bit for each that took the exact road; read eight bytes at a time.
using NearMarks = std::array<std::uint8_t, runSamples / 4>;
static_assert(runSamples % 32 == 0);

// The samples marked near take their swings' exact steps. What the vector wrote for one is its
// draw plus its lines' swings in whole units (the draw's units are whole), so the swings are
// swapped without the hash worked out again: `slow` and `fast` are the lines' places at `first`,
// the margin ahead.
void takeExactRoads(const SimWave& wave, std::int64_t first, std::uint64_t slow, std::uint64_t fast,
                    const NearMarks& marks, std::size_t count, std::span<std::int32_t> out) {
    const SwingTables& tables = swingTables();
    const auto swings = [&tables](Steps steps) {
        return static_cast<std::int32_t>(unitSum(tables, steps, 0) >> unitBits);
    };
    for (std::size_t at = 0; at < count / 4; at += 8) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, marks.data() + at, sizeof bits);
        for (; bits != 0; bits &= bits - 1) {
            const auto bit = static_cast<std::size_t>(std::countr_zero(bits));
            const std::size_t i = (at + bit / 8) * 4 + bit % 8;
            const Steps line =
                lineSteps(slow + i * wave.slow.advance, fast + i * wave.fast.advance);
            out[i] += swings(exactSteps(wave, first + static_cast<std::int64_t>(i))) - swings(line);
        }
    }
}

// For tables whose sums come near no half. Each sample is its noise's draw, from the vector,
// plus its swings' sum in whole units: the draw's units are whole, so they carry nothing. The
// draws of the next four are worked out while the integer unit adds up the swings of these, so
// that the hash's long chain of steps does not hold up the loop.
TARVIK_AVX2 void lineSamplesAvx2(const SimWave& wave, std::int64_t first, const Margin& margin,
                                 std::span<std::int32_t> out) {
    const SwingTables& tables = swingTables();
    const std::size_t fours = out.size() / 4 * 4;
    const std::uint64_t slowAdvance = wave.slow.advance;
    const std::uint64_t fastAdvance = wave.fast.advance;
    const std::uint64_t slowAtFirst = lineAt(wave.slow, first) + margin.low;
    const std::uint64_t fastAtFirst = lineAt(wave.fast, first) + margin.low;
    std::uint64_t slow = slowAtFirst;
    std::uint64_t fast = fastAtFirst;
    __m256i slowFractions = fourFractions(slow, slowAdvance);
    __m256i fastFractions = fourFractions(fast, fastAdvance);
    const __m256i slowStep = lanesOf(4 * slowAdvance << stepBits);
    const __m256i fastStep = lanesOf(4 * fastAdvance << stepBits);
    const __m256i above = lanesOf((margin.above << stepBits) ^ signFlip);
    const __m256i seed = lanesOf(wave.seed);
    __m256i k = fourPlaces(static_cast<std::uint64_t>(first), 1);
    __m256i draws = noiseDrawLanes(splitmixLanes(_mm256_xor_si256(seed, k)));
    const __m256i highHalves = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
    NearMarks marks{};
    for (std::size_t i = 0; i < fours; i += 4) {
        k = _mm256_add_epi64(k, lanesOf(4));
        const __m256i nextDraws = noiseDrawLanes(splitmixLanes(_mm256_xor_si256(seed, k)));
        const __m256i near = _mm256_or_si256(_mm256_cmpgt_epi64(above, slowFractions),
                                             _mm256_cmpgt_epi64(above, fastFractions));
        marks[i / 4] = static_cast<std::uint8_t>(_mm256_movemask_pd(_mm256_castsi256_pd(near)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i),
                         _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(draws, highHalves)));
        for (std::size_t j = i; j < i + 4; ++j) {
            out[j] +=
                static_cast<std::int32_t>(unitSum(tables, lineSteps(slow, fast), 0) >> unitBits);
            slow += slowAdvance;
            fast += fastAdvance;
        }
        slowFractions = _mm256_add_epi64(slowFractions, slowStep);
        fastFractions = _mm256_add_epi64(fastFractions, fastStep);
        draws = nextDraws;
    }
    takeExactRoads(wave, first, slowAtFirst, fastAtFirst, marks, fours, out);
    lineSamplesFrom<false>(wave, first + static_cast<std::int64_t>(fours), margin, slow, fast,
                           out.subspan(fours));
}
#endif

void runOfSamples(const SimWave& wave, std::int64_t first, std::span<std::int32_t> out,
                  [[maybe_unused]] bool vectors) {
    const Margin margin = marginOf(wave, first, out.size());
    if (!margin.usable)
        exactSamples(wave, first, out);
    else if (!swingTables().sumsClearOfHalves)
        lineSamples<true>(wave, first, margin, out);
#ifdef TARVIK_SIM_AVX2
    else if (vectors && simRunsAvx2())
        lineSamplesAvx2(wave, first, margin, out);
#endif
    else
        lineSamples<false>(wave, first, margin, out);
}

void runsOfSamples(const SimWave& wave, std::int64_t first, std::span<std::int32_t> out,
                   bool vectors) {
    for (std::size_t at = 0; at < out.size(); at += runSamples)
        runOfSamples(wave, first + static_cast<std::int64_t>(at),
                     out.subspan(at, std::min(runSamples, out.size() - at)), vectors);
}

// The swing of `period` seconds and `phase` cycles at 0 as a line.
SimSwingLine lineOf(double samplesPerSecond, double period, double phase) {
    const long double perSample = sineSteps / (static_cast<long double>(samplesPerSecond) * period);
    const long double around = perSample - sineSteps * std::floor(perSample / sineSteps);
    SimSwingLine line;
    line.stepsPerSample = static_cast<double>(perSample);
    const long double units = around * 0x1p52L;
    line.advance = static_cast<std::uint64_t>(units);
    line.advanceBelow =
        static_cast<std::uint64_t>((units - static_cast<long double>(line.advance)) * 0x1p64L);
    line.atZero = static_cast<std::uint64_t>(std::ldexp(phase * sineSteps, fractionBits));
    return line;
}

} // namespace

SimWave simWave(const SimChannel& c) {
    SimWave w;
    w.seed = nameHash(channelKey(c));
    w.phase = static_cast<double>(w.seed % 1000) / 1000.0;
    w.samplesPerSecond = c.samplesPerSecond;
    w.slow = lineOf(c.samplesPerSecond, slowPeriod, w.phase);
    w.fast = lineOf(c.samplesPerSecond, fastPeriod, w.phase * 0.5);
    return w;
}

std::int32_t simulatedSample(const SimChannel& c, std::int64_t k) {
    return sampleOf(simWave(c), k);
}

void simulatedSamples(const SimWave& wave, std::int64_t first, std::span<std::int32_t> out) {
    runsOfSamples(wave, first, out, true);
}

void simulatedSamplesPortable(const SimWave& wave, std::int64_t first,
                              std::span<std::int32_t> out) {
    runsOfSamples(wave, first, out, false);
}
