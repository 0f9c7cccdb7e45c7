// Steim-2 data frames of whole-number samples, for miniSEED records whose headers libmseed
// packs. The words go big-endian (the records' byte order 1), and each word takes as many
// differences as fit, seven of 4 bits first, then six of 5, five of 6, four of 8, three of 10,
// two of 15, one of 30: the choice libmseed's own encoder makes, so a record holds as many
// samples as libmseed would put in it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t steim2FrameBytes = 64;

// The differences a word may carry lie within +-(2^29 - 1); the 30-bit form would also hold
// -2^29, which the export has always sent as FLOAT32 and keeps so.
constexpr std::int32_t steim2LargestDifference = 536870911;

// Entries after the last difference that the frame packer reads but never packs.
constexpr std::size_t steim2DifferencePadding = 7;

// Writes the samples as whole numbers into `whole`; false when one of them is not a whole
// number within +-2147483520 (the largest float below 2^31), which leaves `whole` of no use.
bool steim2WholeSamples(const float* samples, std::size_t count, std::int32_t* whole);

// Writes the differences of `samples` into `differences` (count + steim2DifferencePadding
// entries): differences[0] = 0, differences[k] = samples[k] - samples[k - 1], then the padding.
// False when a difference lies beyond steim2LargestDifference (also one that 32 bits cannot
// hold); the entries are then of no use.
bool steim2Differences(const std::int32_t* samples, std::size_t count, std::int32_t* differences);

// Fills `frames` frames (frames * steim2FrameBytes bytes at `out`) with the samples from
// `first` on, where samples and differences are the whole series (count samples) and the
// differences steim2Differences made. The first word of a record carries differences[first],
// which ties the record to the sample before it (0 for the first one), as libmseed's
// compression history does. Returns how many samples the frames hold: at least one when
// first < count, none otherwise. Frames left over are zero.
std::size_t packSteim2Frames(const std::int32_t* samples, const std::int32_t* differences,
                             std::size_t first, std::size_t count, std::size_t frames,
                             unsigned char* out);
