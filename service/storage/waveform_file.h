// Waveform files: the 512-byte text header and the names and places of segment files and
// disk-loop files below the data path. Samples follow the header as little-endian 32-bit floats.
#pragma once

#include "common/time_utils.h"

#include <array>
#include <string>

inline constexpr std::size_t headerBytes = 512;
using WaveformHeader = std::array<unsigned char, headerBytes>;

// What a disk-loop header describes: the earliest and the latest catalogued segment.
struct LoopExtent {
    std::int32_t earliestOffset = 0; // FOFF; 0 reads as 512
    double earliestStart = 0;        // TBEGIN
    double latestStart = 0;          // TBEGIN
    double latestDuration = 0;       // TQTY
};

// Header of a segment file that starts at `start` and, when written, holds `duration` seconds.
WaveformHeader segmentHeader(const std::string& station, const std::string& code, double sampleRate,
                             double start, double duration);

// Header of a disk-loop file with the given catalogue extent.
WaveformHeader loopHeader(const std::string& station, const std::string& code, double sampleRate,
                          const LoopExtent& extent);

// "<data path>/<station>"
std::string stationDirectory(const std::string& dataPath, const std::string& station);
// "%02d" of the hour of a segment file's start.
std::string hourDirectoryName(const CalendarTime& start);
// "%02d%02d%04d-%02d%02d%02d-%3s.%3s": day, month, year, hour, minute, second, code, station.
std::string segmentFileName(const CalendarTime& start, const std::string& code,
                            const std::string& station);
// "%s_%s.DAT"
std::string defaultLoopFileName(const std::string& station, const std::string& code);
// True for a name that stays inside the station directory (isPlainName).
bool isPlainFileName(const std::string& name);
