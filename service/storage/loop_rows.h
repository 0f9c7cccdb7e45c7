// The rows of disk-loop files in FILELIST: a loop file's extent as its rows give it, and the
// changes of the loop writer (a segment extended, added, the rows it overwrites deleted). Each
// failed change shows its warning box and makes the trimming ask for the station's size again.
#pragma once

#include "service/storage/catalogue_statements.h"
#include "service/storage/waveform_file.h"

#include <cstdint>
#include <string>

// What a loop file's rows say about it: its latest (by TBEGIN) segment's FOFF and SPS, and the
// extent of its segments (the latest's TBEGIN and TQTY among them).
struct LoopSegments {
    std::int32_t latestOffset = 0;
    double rate = 0;
    LoopExtent extent;
};

// The latest and the earliest segment of a loop file, one row each. A file whose latest row is
// found and whose earliest is not any more (it went in between) is no answer either.
Lookup findLoopExtent(const std::string& station, const std::string& code, const std::string& path,
                      LoopSegments& found);

// Sets the duration of the loop segment at `offset`. Shows box U when the statement fails.
Change extendLoopSegment(const std::string& station, const std::string& code,
                         const std::string& path, std::int32_t offset, double duration);

// Deletes the rows of a loop file that start within one hour of samples from `position`: their
// data is about to be overwritten by the new segment that starts there. Runs before the samples
// are written, so no row ever describes overwritten samples. False (after box D2) when it fails.
bool deleteOverwrittenLoopRows(const std::string& station, const std::string& code,
                               const std::string& path, double rate, std::int32_t position);

// Inserts the row of a new loop segment at `position`. False (after box A) when it fails.
bool addLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                    double start, double duration, double rate, double calib, double calper,
                    std::int32_t position);
