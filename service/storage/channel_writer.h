// The channel writer: puts a channel's block of samples into its disk-loop file or its segment
// file, keeps FILELIST up to date, stores the resume time and shows the file in the window.
//
// A channel is in disk-loop mode while the file its FILE_ key names exists below the station
// directory; otherwise each continuous segment gets a file of its own below
// <data path>/<station>/<hour>/, and the station's files are trimmed to its loop size.
#pragma once

#include "service/core/group_table.h"
#include "service/storage/waveform_file.h"

#include <string>
#include <string_view>

// True from the first time a disk-loop write position goes back to 512 until the program ends.
bool& loopWrapped();

// Writes the block of channel `channel` of the group at `position` (see the header comment); a
// block that ran on from a full one (blockMayRunOn) goes in one write and one row change with it.
// True when the block is stored: in its file, catalogued, and its resume time written (a resume
// time that cannot be written is logged; the next start finds the catalogue's end). False when
// the file write or a catalogue statement failed (logged or shown): then nothing of the block
// is catalogued, no catalogued sample is overwritten, and the caller must ask for the block
// again. An empty block is true. The block fields are cleared in segment-file mode.
bool writeBlock(int position, int channel);

// Whether the channel's full block may wait for its next one and go with it: it continues the
// channel's segment file, and the segment is not yet past its FILELENGTH(MIN) with it (the two
// then lengthen a segment past its limit by one block at most, as a single block does).
bool blockMayRunOn(const StationGroup& group, const ChannelRecord& c);

// At start and after a reload, for the channels of a group whose resumeTime has just been read
// (the catalogue is asked once for the whole station): the trimming asks for the station's stored
// size again, a segment file longer than its catalogue row by at most one write (the process
// ended between the append and the row's update) is cut back to the row, and a catalogue that
// ends after resumeTime by at most one write (ended between the catalogue change and the
// resume-time write) moves resumeTime to its end; so does a catalogue that holds at most one
// write of a channel whose resumeTime is 0 (ended before its first resume time was written). A
// write is one block, or up to blocksPerWrite joined. A resume time moved back further, or 0 for
// a channel with more catalogued, is left alone. Then the channels' segment files without a row
// from their resume times on go (rowless_files.h).
void reconcileStoredGroup(int position);

// Creates one directory level. A new directory's name goes to the disk with the next sync of the
// written files. Result: 0 when the directory was made or a name of that path is there already,
// otherwise the errno of the failure (the caller decides whether it matters).
int makeDirectory(const std::string& path);
// The log line of a directory that makeDirectory could not make, with its errno's reason.
std::string directoryNotMade(const std::string& path, int error);

// Shows `text` (with " (DL)" in disk-loop mode) as the file of the channel's row.
void showChannelFile(const std::string& text, const std::string& station, const std::string& code);

WaveformHeader buildSegmentHeader(int position, int channel);
// The loop file's header from its catalogue extent, 512 zero bytes without a segment. False when
// the catalogue could not be read.
bool buildLoopHeader(int position, int channel, const std::string& path, WaveformHeader& header);
