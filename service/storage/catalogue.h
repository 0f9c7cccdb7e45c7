// The catalogue FILELIST: one row per stored segment (station, channel, start, duration, rate,
// file, byte offset). Every operation first makes sure the connection works, and binds every
// value as a parameter; table and column names come from the SchemaRegistry. Failed updates,
// inserts and deletes of the channel writer show a warning box (U, A, D1, D2, W); trimming
// writes the driver's message to the log.
//
// The statements of every block are prepared once per connection (PreparedStatement); the
// station's stored size that the trimming compares with its loop size is kept between blocks
// (keptStationLoopBytes). These functions run on the worker's thread, or on another while the
// worker is parked.
#pragma once

#include "service/storage/waveform_file.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// Rows the service writes carry this CREATER.
inline constexpr const char* catalogueCreator = "VIVEDEDEZUVE";

// What a query found. A query that fails is never read as "no rows": the writer stores nothing
// on what it cannot see.
enum class Lookup { found, none, failed };

// What an UPDATE did: changed the row, found no row to change, or failed.
enum class Change { done, noRow, failed };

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

// A segment file's row as the writer keeps it.
struct SegmentRow {
    std::string relativePath; // its CPATH
    std::string station;
    std::string code;
    double start = 0;
    double duration = 0;
    double rate = 0;
    double calib = 0;
    double calper = 0;
};

// Replaces the row of a segment file with a new one. False when the delete or the insert fails
// (box D1 or W, and the log). Within a batch it waits, as an extension does (below).
bool addSegmentFile(const SegmentRow& row);

// Sets the duration of a segment file's row; a row whose start or offset is not the writer's
// gets those too, and a file without a row (never written, or gone) gets its row anew. False
// when a statement fails (box U, or D1/W).
//
// Within a batch the change waits: the batch's segment rows go to the database together, in
// one UPDATE for up to segmentRowsPerStatement of them, when the batch commits, or before a
// statement that reads or replaces segment rows. Then true says only that the change waits; a
// failure when it goes makes the batch's commit fail, and the batch is taken back.
bool extendSegmentFile(const SegmentRow& row);
// Its prepared statements keep memory for each parameter for good: 4096 channels in lists of
// 1024 made the service's peak about 2 to 3 MB higher than lists of 256 do, for no speed.
inline constexpr std::size_t segmentRowsPerStatement = 256;

// For the batch: sends the segment rows that wait (true when there are none); forgets them
// (the batch is taken back).
bool sendWaitingSegmentRows();
void forgetWaitingSegmentRows();

// The station's stored size in segment files: the sum over their rows of SPS x TQTY x 4 + 512
// bytes (rows with a TQTY above 0), cut to whole bytes; 0 when there are none or the query
// fails. The rows of disk-loop files do not count: a loop is bounded by its own size.
std::uint64_t stationLoopBytes(const std::string& station);

// stationLoopBytes as the trimming keeps it: the sum asked of the database when it is not known,
// then moved by every row the service adds or extends (the same formula on the values the rows
// hold). It is asked again after a failed statement of the station, a delete of rows of unknown
// size, a trimming of the station, a new connection and forgetStationLoopBytes. Rows that
// another program writes are not seen until then. (stationLoopBytes itself always asks the
// database and keeps nothing of its answer.)
std::uint64_t keptStationLoopBytes(const std::string& station);

// Makes the trimming ask for the station's stored size again (at the start and after a reload).
void forgetStationLoopBytes(const std::string& station);
// The same for every station, and the written rows' sizes too (their batch was taken back).
void forgetAllStationLoopBytes();

// Deletes every row of a CPATH. False (after a log line) when it fails.
bool deleteCatalogueRow(const std::string& cpath);

// Deletes the station's oldest segment files and their rows while its stored size is at or
// above `limit` bytes. Disk-loop rows are left alone. The kept size only spares the database's
// sum while it is clearly below the limit: whether to trim, and how far, is decided on the sum
// as the database gives it.
void trimStationLoop(const std::string& station, std::uint64_t limit);

// The start of a channel's earliest and the end (TBEGIN + TQTY) of its latest catalogued data,
// in either mode: the service's rows with samples, for every channel of the station at once, by
// channel code as FILELIST holds it (a channel without such rows is not in `spans`). found, or
// failed when the query fails.
struct CataloguedSpan {
    double start = 0;
    double end = 0;
};
Lookup findCataloguedSpans(const std::string& station,
                           std::map<std::string, CataloguedSpan>& spans);

// The channel's latest segment file (by TBEGIN): its relative path, SPS and TQTY.
Lookup findLatestSegmentFile(const std::string& station, const std::string& code,
                             std::string& relativePath, double& rate, double& duration);

// Whether FILELIST holds a row of the CPATH.
Lookup findRowOfPath(const std::string& cpath);
