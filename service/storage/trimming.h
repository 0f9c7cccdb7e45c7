// The station's stored size in segment files and the trimming that keeps it below the station's
// loop size: the oldest segment files and their rows go first. The trimming runs at a commit
// point of its own (files deleted cannot come back with their rows).
#pragma once

#include <cstdint>
#include <string>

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

// Deletes every row of a CPATH. False (after a log line) when it fails.
bool deleteCatalogueRow(const std::string& cpath);

// Deletes the station's oldest segment files and their rows while its stored size is at or
// above `limit` bytes. Disk-loop rows are left alone. The kept size only spares the database's
// sum while it is clearly below the limit: whether to trim, and how far, is decided on the sum
// as the database gives it.
void trimStationLoop(const std::string& station, std::uint64_t limit);
