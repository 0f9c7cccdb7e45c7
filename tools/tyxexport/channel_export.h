// One channel's export in two halves: packing its records (on any thread) and delivering them
// (on the main thread, channel after channel), so that the channels of an export can be packed
// side by side while the file, the archive and the streams get what exporting one channel after
// the other gives them, byte for byte and message for message.
#pragma once

#include "tools/tyxexport/waveform_export.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// A channel of the export: its rows as the main thread read them from the catalogue, then what
// packing made of them.
struct ChannelExport {
    std::string channel;
    bool catalogueRead = false;
    std::vector<StoredRow> rows; // in time order
    std::string records;         // one record after the other, as the file takes them
    ExportNotes notes;           // in the order a single-threaded export tells them
    bool packed = false;         // every run packed: the records are all there
    bool filesRead = false;      // every row's samples read
};

// What packing keeps from one channel to the next on the same thread.
struct PackScratch {
    ChannelPieces planned;
    ChannelSamples stored; // for a channel whose files do not all hold their rows' samples
    PackBuffers buffers;
};

// How many samples packing the channel reads (what its memory grows with).
std::int64_t plannedSamples(const ExportRequest& request, const ChannelExport& channel);

// Reads the samples of the channel's rows and packs their records, keeping what it has to tell
// (libmseed's messages among it) in channel.notes. Touches nothing but `channel` and `scratch`.
void packChannel(const ExportRequest& request, ChannelExport& channel, PackScratch& scratch);

// Writes the packed records into `out` or, without it, merges them into the archive, tells the
// notes and adds the channel's samples to `done`, telling the count at every millionth. True when
// the channel was exported whole.
bool deliverChannel(const ExportRequest& request, const ChannelExport& channel, std::ofstream* out,
                    std::int64_t& done);
