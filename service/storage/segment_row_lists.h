// The segment rows that wait in a batch: within a batch a segment file's new or extended row
// waits, and the batch's rows go to the database together, in lists, when the batch commits or
// before a statement that reads or replaces segment rows.
#pragma once

#include "service/storage/segment_rows.h"

#include <cstddef>
#include <string>

// addSegmentFileNow, which within a batch waits, as an extension does (below).
bool addSegmentFile(const SegmentRow& row);

// extendSegmentFileNow, which within a batch waits: the batch's segment rows go to the database
// together, in one UPDATE for up to segmentRowsPerStatement of them, when the batch commits, or
// before a statement that reads or replaces segment rows. Then true says only that the change
// waits; a failure when it goes makes the batch's commit fail, and the batch is taken back.
bool extendSegmentFile(const SegmentRow& row);
// Its prepared statements keep memory for each parameter for good: 4096 channels in lists of
// 1024 made the service's peak about 2 to 3 MB higher than lists of 256 do, for no speed.
inline constexpr std::size_t segmentRowsPerStatement = 256;

// For the batch: sends the segment rows that wait (true when there are none); forgets them
// (the batch is taken back).
bool sendWaitingSegmentRows();
void forgetWaitingSegmentRows();

// Whether segment rows of the station wait in the batch.
bool rowsOfStationWait(const std::string& station);
