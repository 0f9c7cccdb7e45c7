// The catalogue FILELIST: one row per stored segment (station, channel, start, duration, rate,
// file, byte offset). Every operation first makes sure the connection works, and binds every
// value as a parameter; table and column names come from the SchemaRegistry. Failed updates,
// inserts and deletes of the channel writer show a warning box (U, A, D1, D2, W); trimming
// writes the driver's message to the log.
#pragma once

#include "service/storage/waveform_file.h"

#include <cstdint>
#include <string>

// Rows the service writes carry this CREATER.
inline constexpr const char* catalogueCreator = "VIVEDEDEZUVE";

// FOFF of the latest (by TBEGIN) segment of a loop file, 0 when there is none; its SPS and
// TQTY go to `rate` and `duration` (left alone when there is none).
std::int32_t findLatestLoopSegment(const std::string& station, const std::string& code,
                                   const std::string& path, double& rate, double& duration);

// The earliest and the latest segment of a loop file; false when there is none.
bool findLoopExtent(const std::string& station, const std::string& code, const std::string& path,
                    LoopExtent& extent);

// Sets the duration of the loop segment at `offset`. False (after box U) when it fails.
bool extendLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                       std::int32_t offset, double duration);

// A new loop segment at `position`: first deletes the rows of the same file that start within
// one hour of samples from the position (their data is about to be overwritten), then inserts
// the row. False (after box D2 or A) when either fails.
bool addLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                    double start, double duration, double rate, double calib, double calper,
                    std::int32_t position);

// Replaces the row of a segment file (relative path) with a new one. Failures show box D1 or W
// and go to the log.
void addSegmentFile(const std::string& relativePath, const std::string& station, double start,
                    double duration, double rate, const std::string& code, double calib,
                    double calper);

// Sets start and duration of a segment file's row. A failure shows box U.
void extendSegmentFile(const std::string& relativePath, const std::string& station,
                       const std::string& code, double start, double duration);

// The station's stored size: the sum over its rows of SPS x TQTY x 4 + 512 bytes (rows with a
// TQTY above 0), cut to whole bytes; 0 when there are none or the query fails.
std::uint32_t stationLoopBytes(const std::string& station);

// Deletes every row of a CPATH. False (after a log line) when it fails.
bool deleteCatalogueRow(const std::string& cpath);

// Deletes the station's oldest segments (files and rows) while its stored size is at or above
// `limit` bytes.
void trimStationLoop(const std::string& station, std::uint32_t limit);
