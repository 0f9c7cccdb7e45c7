// Steim-2 data frames of whole-number samples, for miniSEED records whose headers libmseed
// packs. The words go big-endian (the records' byte order 1), and each word takes as many
// differences as fit, seven of 4 bits first, then six of 5, five of 6, four of 8, three of 10,
// two of 15, one of 30: the choice libmseed's own encoder makes, so a record holds as many
// samples as libmseed would put in it.
#pragma once

#include "tools/tyxexport/uninitialised_vector.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t steim2FrameBytes = 64;

// No word holds more differences, nor looks further ahead to choose its form.
constexpr std::size_t steim2MostPerWord = 7;

// The differences a word may carry lie within +-(2^29 - 1); the 30-bit form would also hold
// -2^29, which the export has always sent as FLOAT32 and keeps so.
constexpr std::int32_t steim2LargestDifference = 536870911;

// A series of samples made ready for frames: each sample as a whole number, its difference from
// the one before (0 for the first) and the number of differences that a word starting with it
// takes. The entries past the last sample are padding that no word takes.
struct Steim2Series {
    UninitialisedVector<std::int32_t> whole; // one entry a sample
    UninitialisedVector<std::int32_t> differences;
    UninitialisedVector<std::uint8_t> widths; // how many of the forms each difference fits
    UninitialisedVector<std::uint8_t> wordSizes;
};

// Makes `series` the `count` samples. False when one of them is not a whole number within
// +-2147483520 (the largest float below 2^31) or a difference lies beyond
// steim2LargestDifference (also one that 32 bits cannot hold); the series is then of no use.
bool steim2Prepare(const float* samples, std::size_t count, Steim2Series& series);

// Fills `frames` frames (frames * steim2FrameBytes bytes at `out`) with the series' samples
// from `first` on. The first word of a record carries the difference of sample `first`, which
// ties the record to the sample before it (0 for the series' first), as libmseed's compression
// history does. Returns how many samples the frames hold: at least one when first lies within
// the series, none otherwise. Frames left over are zero.
std::size_t packSteim2Frames(const Steim2Series& series, std::size_t first, std::size_t frames,
                             unsigned char* out);
