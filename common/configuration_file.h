// Where every program of the suite finds the service's configuration file.
#pragma once

#include "common/profile.h"

#include <algorithm>
#include <cstdint>

// In the working directory, in this one spelling, so that the service, the editor and inifill
// meet in one file.
inline constexpr const char* configurationFile = "./tarvik.ini";

// The most group sections any program reads: the writer's loop-size search has always gone to
// GROUP256, and [SYSTEM] GROUPS is bounded by it wherever it is read, so that a careless value
// cannot make every loop over the sections read the file a hundred million times.
inline constexpr int maxGroupSections = 256;

// [SYSTEM] GROUPS, bounded to 0..maxGroupSections.
inline int configuredGroupCount() {
    return std::clamp(readProfileInt(configurationFile, "SYSTEM", "GROUPS", 0), 0,
                      maxGroupSections);
}

// The largest SIZEMB: FILELIST.FOFF is a 32-bit integer, and a loop file's offsets reach its
// size, so 2048 MiB or more could not be catalogued.
inline constexpr std::int64_t maxLoopMegabytes = 2047;
inline constexpr std::int64_t bytesPerMegabyte = 1048576;
