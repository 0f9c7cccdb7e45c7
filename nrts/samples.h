// NRTS sample data: decompression, byte order, and the WaveformPacket handed to acquisition.
//
// Compressed format: each value is a variable-length sign-magnitude integer. First byte: bit 7
// another byte follows, bits 6-1 the six lowest magnitude bits, bit 0 the sign (1 negative).
// Each further byte: bit 7 another byte follows, bits 6-0 the next seven magnitude bits. The
// first value is the first sample, every further value the difference to the previous sample.
#pragma once

#include "nrts/records.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Longest encoded value: five bytes carry 6 + 4 x 7 = 34 magnitude bits.
inline constexpr std::size_t maxEncodedValueBytes = 5;

// Decodes `count` values from `bytes` (of which `byteCount` are valid) into 32-bit samples.
// Returns 0, or -1 when the data ends before `count` values or a value is longer than five
// bytes. Sums wrap modulo 2^32.
int unpackDifferences32(std::int32_t* out, const unsigned char* bytes, std::size_t byteCount,
                        std::int32_t count);

// The same for 16-bit samples: all arithmetic modulo 2^16, magnitude bits above bit 15 dropped.
int unpackDifferences16(std::int16_t* out, const unsigned char* bytes, std::size_t byteCount,
                        std::int32_t count);

// The byte-wise decoder the two above use where the processor cannot run their bulk decoder
// (x86-64 without SSSE3, other architectures): the same results, more slowly. Tests and the
// benchmarks hold the two side by side.
int unpackDifferences32Portable(std::int32_t* out, const unsigned char* bytes,
                                std::size_t byteCount, std::int32_t count);
int unpackDifferences16Portable(std::int16_t* out, const unsigned char* bytes,
                                std::size_t byteCount, std::int32_t count);

// Puts a kind-1 packet's samples into host order in its own data area: compressed samples are
// unpacked, plain samples of another byte order reversed. Afterwards compression is 0 and the
// data length sampleCount x word size. Kind 3 needs nothing. Returns 0, or -1 with nrtsError 3
// (format not 1, index outside the configuration, compressed data that ends early or holds a
// value over five bytes, plain data shorter than its samples), 10 (more samples than the data
// area holds) or 11 (word size not 2 or 4, compression not 0 or 1, negative sample count).
int decodeSamples(const ServerConfig& config, RawPacket& packet);

// Fills `packet` from a data message and decodes its samples (decodeSamples). Returns 0, or -1
// with nrtsError 3 (kind other than 1 and 3, a station or channel index outside `config`, a
// payload shorter than announced, a first-sample time before 1970 or with a microseconds field
// of 1000000 or more, or compressed data that ends early), 10 (more than 1024 data
// bytes, or more samples than the 4096-byte data area holds) or 11 (negative length or sample
// count, a word size other than 2 and 4, compression other than 0 and 1).
int decodeDataMessage(const unsigned char* payload, std::size_t length, const ServerConfig& config,
                      RawPacket& packet);

// Room for the 16-bit samples of one message widened to 32 bits: a 4096-byte data area holds at
// most 2048 of them, and the record has always kept 4100.
inline constexpr std::size_t ownSampleCapacity = 4100;

struct WaveformPacket {
    WireName station{};
    WireName channel{};
    WireName secondName{};
    double sampleInterval = 0;
    float calib = 0;
    float calper = 0;
    double firstSampleTime = 0;
    double lastSampleTime = 0;
    std::int32_t sampleCount = 0;
    // Word size 4: the RawPacket's data (valid until the next message); word size 2: ownSamples.
    std::span<const std::int32_t> samples;
    std::array<std::int32_t, ownSampleCapacity> ownSamples{};
};

// Converts a decoded kind-1 packet. Returns 0, or -1 (and leaves `out` untouched) for another
// kind or a word size other than 2 and 4.
int toWaveformPacket(const ServerConfig& config, const RawPacket& packet, WaveformPacket& out);
