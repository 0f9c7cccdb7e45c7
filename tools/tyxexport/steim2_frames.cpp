#include "tools/tyxexport/steim2_frames.h"

#include <array>
#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace {

constexpr std::size_t wordsPerFrame = steim2FrameBytes / 4;
constexpr std::size_t mostDifferences = steim2MostPerWord;

// Entries after the last sample: the seven differences a word looks at, and room for the word
// sizes found sixteen at a time.
constexpr std::size_t padding = 32;

// A padding difference is too wide for any word of two or more, so no word reaches past the
// last sample.
constexpr std::int32_t paddingDifference = 1 << 29;

// A word's differences as lanes: the seven it may take and an eighth always masked off, so that
// where the processor has AVX2 a word is made in one pass over eight lanes.
constexpr std::size_t formLanes = 8;

// How a word of k differences is laid out: the width of each, the decode bits of the word's
// top two bits and the control bits that stand for it in the frame's first word.
struct WordForm {
    alignas(32) std::array<std::uint32_t, formLanes> masks{}; // zero past the k-th difference
    alignas(32) std::array<std::uint32_t, formLanes> shifts{};
    std::uint32_t decode = 0;
    std::uint32_t control = 0;
};

constexpr WordForm formOf(std::size_t k, std::uint32_t bits, std::uint32_t decode,
                          std::uint32_t control) {
    WordForm form;
    for (std::size_t j = 0; j < k; ++j) {
        form.masks[j] = (1u << bits) - 1;
        form.shifts[j] = bits * static_cast<std::uint32_t>(k - 1 - j);
    }
    form.decode = decode << 30;
    form.control = control;
    return form;
}

// By the number of differences in the word (SEED 2.4, appendix B).
constexpr std::array<WordForm, mostDifferences + 1> wordForms = {
    WordForm{},         formOf(1, 30, 1, 2), formOf(2, 15, 2, 2), formOf(3, 10, 3, 2),
    formOf(4, 8, 0, 1), formOf(5, 6, 0, 3),  formOf(6, 5, 1, 3),  formOf(7, 4, 2, 3),
};

void storeBigEndian(unsigned char* at, std::uint32_t word) {
    word = __builtin_bswap32(word);
    std::memcpy(at, &word, sizeof word);
}

// How many of the forms of two to seven differences a difference fits: a signed value fits b
// bits when its magnitude below the sign lies under 2^(b-1), so under 2^14 for two differences
// of 15 bits, ..., under 2^3 for seven of 4 bits.
std::uint8_t widthOf(std::int32_t difference) {
    const std::int32_t magnitude = difference ^ (difference >> 31);
    // Saturated to 16 bits the comparisons run on twice the samples at a time.
    const auto m = static_cast<std::int16_t>(magnitude < 32767 ? magnitude : 32767);
    return static_cast<std::uint8_t>((m < (1 << 14)) + (m < (1 << 9)) + (m < (1 << 7)) +
                                     (m < (1 << 5)) + (m < (1 << 4)) + (m < (1 << 3)));
}

// The passes over the series have no early way out and no aliasing (__restrict), so that the
// compiler runs them on vectors of samples at a time; where the processor has AVX2 the loader
// picks a version of each that takes twice the samples at a time (the same results: whole-number
// and byte arithmetic, the same conversions).
// ThreadSanitizer cannot run the loader's choice (it comes before the sanitizer is set up).
#if defined(__SANITIZE_THREAD__)
#define TYXEXPORT_WIDE
#else
#define TYXEXPORT_WIDE __attribute__((target_clones("avx2", "default")))
#endif
TYXEXPORT_WIDE bool asWholeSamples(const float* __restrict samples, std::size_t count,
                                   std::int32_t* __restrict whole) {
    constexpr float largest = 2147483520.0f;
    std::uint32_t fractional = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const float v = samples[k];
        // Out of range (or not a number) v becomes 0, which then differs from it.
        const auto value = static_cast<std::int32_t>(std::fabs(v) <= largest ? v : 0.0f);
        fractional |= static_cast<std::uint32_t>(static_cast<float>(value) != v);
        whole[k] = value;
    }
    return fractional == 0;
}

TYXEXPORT_WIDE bool withDifferences(const std::int32_t* __restrict samples, std::size_t count,
                                    std::int32_t* __restrict differences,
                                    std::uint8_t* __restrict widths) {
    std::uint32_t outside = 0;
    constexpr auto largest = static_cast<std::uint32_t>(steim2LargestDifference);
    for (std::size_t k = 1; k < count; ++k) {
        const auto now = static_cast<std::uint32_t>(samples[k]);
        const auto before = static_cast<std::uint32_t>(samples[k - 1]);
        const std::uint32_t difference = now - before;
        // The sign bit of `overflow` is set when the true difference needs more than 32 bits.
        const std::uint32_t overflow = (now ^ before) & (now ^ difference);
        outside |=
            (overflow >> 31) | static_cast<std::uint32_t>(difference + largest > 2 * largest);
        differences[k] = static_cast<std::int32_t>(difference);
        widths[k] = widthOf(static_cast<std::int32_t>(difference));
    }
    differences[0] = 0;
    widths[0] = widthOf(0);
    for (std::size_t k = count; k < count + padding; ++k) {
        differences[k] = paddingDifference;
        widths[k] = widthOf(paddingDifference);
    }
    return outside == 0;
}

// Sixteen lanes of bytes; the compiler maps them onto the processor's vectors.
using Bytes = std::uint8_t __attribute__((vector_size(16)));

Bytes bytesAt(const std::uint8_t* at) {
    Bytes bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    return bytes;
}

Bytes least(Bytes a, Bytes b) {
    return a < b ? a : b;
}

// The word that starts at a difference takes j + 1 of them when the narrowest of the j + 1
// fits the form of j + 1, and the counts that fit add up: the widths only narrow as the count
// grows, so once a count does not fit no larger one does.
TYXEXPORT_WIDE void findWordSizes(const std::uint8_t* __restrict widths, std::size_t count,
                                  std::uint8_t* __restrict sizes) {
    const Bytes one = Bytes{} + 1;
    for (std::size_t i = 0; i < count; i += sizeof(Bytes)) {
        Bytes narrowest = bytesAt(widths + i);
        Bytes size = one;
        for (std::uint8_t j = 1; j < mostDifferences; ++j) {
            narrowest = least(narrowest, bytesAt(widths + i + j));
            size -= reinterpret_cast<Bytes>(narrowest >= j); // a true lane is all ones: -1
        }
        std::memcpy(sizes + i, &size, sizeof size);
    }
}

std::uint32_t wordOf(const std::int32_t* d, const WordForm& form) {
    std::uint32_t word = form.decode;
    for (std::size_t j = 0; j < mostDifferences; ++j)
        word |= (static_cast<std::uint32_t>(d[j]) & form.masks[j]) << form.shifts[j];
    return word;
}

// The eight lanes from `d` on lie within the series: its padding follows the last sample.
__attribute__((target("avx2"))) inline std::uint32_t wideWordOf(const std::int32_t* d,
                                                                const WordForm& form) {
    const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
    const __m256i masks = _mm256_load_si256(reinterpret_cast<const __m256i*>(form.masks.data()));
    const __m256i shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(form.shifts.data()));
    const __m256i placed = _mm256_sllv_epi32(_mm256_and_si256(lanes, masks), shifts);
    __m128i word =
        _mm_or_si128(_mm256_castsi256_si128(placed), _mm256_extracti128_si256(placed, 1));
    word = _mm_or_si128(word, _mm_shuffle_epi32(word, 0x4E));
    word = _mm_or_si128(word, _mm_shuffle_epi32(word, 0xB1));
    return form.decode | static_cast<std::uint32_t>(_mm_cvtsi128_si32(word));
}

struct NarrowWord {
    std::uint32_t operator()(const std::int32_t* d, const WordForm& form) const {
        return wordOf(d, form);
    }
};

struct WideWord {
    __attribute__((target("avx2"))) std::uint32_t operator()(const std::int32_t* d,
                                                             const WordForm& form) const {
        return wideWordOf(d, form);
    }
};

template <typename MakeWord>
[[gnu::always_inline]] inline std::size_t packFrames(const Steim2Series& series, std::size_t first,
                                                     std::size_t frames, unsigned char* out,
                                                     MakeWord makeWord) {
    const std::size_t count = series.whole.size();
    std::size_t next = first;
    for (std::size_t f = 0; f < frames; ++f) {
        unsigned char* frame = out + f * steim2FrameBytes;
        std::uint32_t control = 0;
        std::size_t w = f == 0 ? 3 : 1; // the first frame keeps words 1 and 2 for X0 and Xn
        for (; w < wordsPerFrame && next < count; ++w) {
            const std::size_t k = series.wordSizes[next];
            const WordForm& form = wordForms[k];
            storeBigEndian(frame + 4 * w, makeWord(series.differences.data() + next, form));
            control |= form.control << (30 - 2 * w);
            next += k;
        }
        for (; w < wordsPerFrame; ++w)
            storeBigEndian(frame + 4 * w, 0);
        storeBigEndian(frame, control);
    }
    if (next == first) {
        std::memset(out, 0, frames * steim2FrameBytes);
        return 0;
    }
    storeBigEndian(out + 4, static_cast<std::uint32_t>(series.whole[first]));    // X0
    storeBigEndian(out + 8, static_cast<std::uint32_t>(series.whole[next - 1])); // Xn
    return next - first;
}

__attribute__((target("avx2"))) std::size_t packWideFrames(const Steim2Series& series,
                                                           std::size_t first, std::size_t frames,
                                                           unsigned char* out) {
    return packFrames(series, first, frames, out, WideWord{});
}

} // namespace

bool steim2Prepare(const float* samples, std::size_t count, Steim2Series& series) {
    series.whole.resize(count);
    series.differences.resize(count + padding);
    series.widths.resize(count + padding);
    series.wordSizes.resize(count + padding);
    if (!asWholeSamples(samples, count, series.whole.data()) ||
        !withDifferences(series.whole.data(), count, series.differences.data(),
                         series.widths.data()))
        return false;
    findWordSizes(series.widths.data(), count, series.wordSizes.data());
    return true;
}

std::size_t packSteim2Frames(const Steim2Series& series, std::size_t first, std::size_t frames,
                             unsigned char* out) {
    static const bool wide = __builtin_cpu_supports("avx2") != 0;
    return wide ? packWideFrames(series, first, frames, out)
                : packFrames(series, first, frames, out, NarrowWord{});
}
