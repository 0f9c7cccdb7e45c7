// Segment files that no catalogue row describes. A kill or a power cut between a new segment
// file's samples and the commit of its row leaves such a file: its samples are asked for again
// from the channel's resume time, so a file that starts at or after that time holds nothing the
// catalogue will not get anew, and nobody who reads the catalogue would ever find it. The start
// removes those; a file without a row from before the resume time is left as it is.
#pragma once

#include "service/core/group_table.h"

// For the group's channels, with their resume times as the start has settled them: removes
// their segment files below the station directory that start at or after the resume time and
// have no row (each logged). A file whose row cannot be looked up stays.
void removeRowlessSegmentFiles(const StationGroup& group);
