// The simulator's packer of compressed samples takes roads of its own (stretches of one-byte
// values at a time, short values looked up; with AVX2, eight or sixteen values of one or two
// bytes at a time), so the bytes of each road are held to those of the plain packer, value by
// value, for every length a value can take, and it must stop at the last sample that fits its
// limit.
#include "tools/nrts-sim/sim_encoding.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// The plain packer's bytes for the first n samples, each taken as a word of `wordSize` bytes.
std::vector<unsigned char> plainPacking(const std::vector<std::int32_t>& samples, std::size_t n,
                                        int wordSize) {
    std::vector<unsigned char> out;
    if (wordSize == 4) {
        packDifferences32(std::span(samples).first(n), out);
    } else {
        std::vector<std::int16_t> narrow(samples.begin(), samples.begin() + n);
        packDifferences16(narrow, out);
    }
    return out;
}

struct Series {
    const char* what;
    std::size_t count;
    std::int64_t (*step)(std::mt19937_64&, std::size_t); // the difference to sample i
    bool wrapping = false; // a step of 1 or 0 takes sample i to the 32-bit end of that sign
};

std::int64_t within(std::mt19937_64& draw, std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(draw() % static_cast<std::uint64_t>(high - low + 1));
}

TEST(PackDifferencesWithin, PacksAsThePlainPackerAndStopsAtTheLimit) {
    const Series series[] = {
        {"one byte each", 1024, [](std::mt19937_64& d, std::size_t) { return within(d, -63, 63); }},
        {"a stretch and one", 33,
         [](std::mt19937_64& d, std::size_t) { return within(d, -63, 63); }},
        {"64 now and then", 450,
         [](std::mt19937_64& d, std::size_t i) {
             return i % 37 == 5 ? (i % 2 ? 64 : -64) : within(d, -63, 63);
         }},
        {"0 and 64 only", 100,
         [](std::mt19937_64&, std::size_t i) -> std::int64_t { return i % 2 ? 64 : 0; }},
        {"two bytes at the edge", 300,
         [](std::mt19937_64& d, std::size_t i) {
             const std::int64_t edges[] = {8191, -8191, 8192, -8192, 63, -63, 64, -64};
             return i % 3 == 0 ? edges[(i / 3) % 8] : within(d, -20, 20);
         }},
        {"any length", 700,
         [](std::mt19937_64& d, std::size_t) {
             return within(d, -2147483647, 2147483647) >> within(d, 0, 30);
         }},
        {"from one 32-bit end to the other", 100,
         [](std::mt19937_64&, std::size_t i) -> std::int64_t { return i % 2; }, true},
        {"two bytes each, cut short", 1024,
         [](std::mt19937_64& d, std::size_t i) { return (i % 2 ? 1 : -1) * within(d, 64, 300); }},
        {"one byte each at first, two now and then later", 450,
         [](std::mt19937_64& d, std::size_t i) {
             return i < 40 || i % 7 ? within(d, -63, 63) : (i % 2 ? 1 : -1) * within(d, 64, 8191);
         }},
        {"eights of one byte and of two in turn", 600,
         [](std::mt19937_64& d, std::size_t i) {
             return i / 8 % 3 == 2 ? within(d, -8191, 8191) : within(d, -63, 63);
         }},
    };
    std::mt19937_64 draw(1152000000);
    for (const Series& s : series)
        for (const int wordSize : {4, 2})
            // 33 and 34: a stretch of one-byte values after a first value of two or three
            // would pass the limit by one byte.
            for (const std::size_t limit : {1024, 0, 1, 33, 34, 37, 500}) {
                SCOPED_TRACE(std::string(s.what) + ", word " + std::to_string(wordSize) +
                             ", limit " + std::to_string(limit));
                std::vector<std::int32_t> samples(s.count);
                std::int64_t value = within(draw, -40000, 40000);
                for (std::size_t i = 0; i < s.count; ++i) {
                    const std::int64_t step = s.step(draw, i);
                    value = s.wrapping ? (step ? INT32_MAX : INT32_MIN) : value + step;
                    samples[i] = static_cast<std::int32_t>(value);
                }
                std::size_t fits = 0;
                while (fits < s.count && plainPacking(samples, fits + 1, wordSize).size() <= limit)
                    ++fits;
                std::vector<unsigned char> expected = {0xA5, 0x5A};
                const std::vector<unsigned char> packed = plainPacking(samples, fits, wordSize);
                expected.insert(expected.end(), packed.begin(), packed.end());
                for (const auto road : {packDifferencesWithin, packDifferencesWithinPortable}) {
                    SCOPED_TRACE(road == packDifferencesWithin ? "" : "portable");
                    std::vector<unsigned char> out = {0xA5, 0x5A};
                    EXPECT_EQ(road(samples, wordSize, limit, out), fits);
                    EXPECT_EQ(out, expected);
                }
            }
}

} // namespace
