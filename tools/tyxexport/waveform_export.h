// The stored segments of channels as miniSEED 2: the rows of FILELIST, the samples from their
// segment files and disk-loop files, and records of them (Steim-2 where every sample is a whole
// number that it can carry, steim2_frames' frames under headers that libmseed packs; FLOAT32
// otherwise, packed by libmseed), for one file or for an SDS archive (sds_archive.h).
#pragma once

#include "tools/tyxexport/steim2_frames.h"
#include "tools/tyxexport/uninitialised_vector.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

// A UTC day, which an SDS day file holds.
inline constexpr double secondsPerDay = 86400;

struct ExportRequest {
    std::string station;
    std::vector<std::string> channels;
    double from = -std::numeric_limits<double>::infinity(); // Unix seconds; [from, to)
    double to = std::numeric_limits<double>::infinity();
    std::string network = "XX";
    std::string location;
    std::string outFile; // one file, or
    std::string sdsDirectory;
    int recordLength = 512;
    std::string dataPath; // where relative catalogue paths lie
};

// A catalogue row as the export reads it.
struct StoredRow {
    double start = 0;
    double duration = 0;
    double rate = 0;
    std::string path; // relative below the data path, or absolute (a loop file)
    std::int32_t offset = 0;
};

// Samples that follow each other without gap or overlap: `count` of a channel's samples from
// index `first` on.
struct SampleRun {
    double start = 0;
    double rate = 0;
    std::size_t first = 0;
    std::size_t count = 0;
};

// A channel's stored samples, run after run. Cleared and filled again for the next channel, it
// keeps its memory.
struct ChannelSamples {
    UninitialisedVector<float> samples;
    std::vector<SampleRun> runs;
};

// What an export has to tell, kept to be told in its turn: a text for a stream (stderr, or stdout
// for libmseed's log), or with no stream a run of `samples` packed (for the count so far).
struct ExportNote {
    std::FILE* stream = nullptr;
    std::string text;
    std::size_t samples = 0;
};
using ExportNotes = std::vector<ExportNote>;

// Makes libmseed hand its messages to this module, which prints them as libmseed would or keeps
// them (keepLibmseedMessagesIn). Once, on the main thread, before other threads use libmseed.
void routeLibmseedMessages();

// From now on libmseed's messages on the calling thread go into `notes`; null: to their streams.
void keepLibmseedMessagesIn(ExportNotes* notes);

// The samples of a row within [from, to): those readRow reads of it.
std::int64_t samplesWithin(const StoredRow& row, double from, double to);

// What a row's file gave.
enum class RowRead { ok, fileMissing, fileShort };

// The row's samples within [from, to) from its file (offset FOFF, four bytes each), appended to
// the runs: to the last one when they follow it within half a sample, else as a new run.
RowRead readRow(const StoredRow& row, const std::string& dataPath, double from, double to,
                ChannelSamples& stored);

// Where samples of a channel lie in a row's file: `count` of them from byte `offset` on, the
// channel's samples from index `first` on.
struct FilePiece {
    std::string path;
    std::int64_t offset = 0;
    std::size_t first = 0;
    std::size_t count = 0;
};

// A channel's samples left in their files, piece after piece, with the runs they make: packing
// reads them a block at a time instead of all at once.
struct ChannelPieces {
    std::vector<FilePiece> pieces;
    std::vector<SampleRun> runs;
    std::size_t count = 0; // samples of all the pieces
};

// As readRow, from the size of the row's file alone. False, with nothing added, when the file
// is missing, no plain file or shorter than the row: only reading the row tells then what
// readRow would.
bool planRow(const StoredRow& row, const std::string& dataPath, double from, double to,
             ChannelPieces& planned);

// What packing keeps from one run to the next: samples read from their files, a block of them
// made ready for Steim-2, and the packed records.
struct PackBuffers {
    UninitialisedVector<float> samples;
    Steim2Series block;
    std::string records; // one record after the other, each request.recordLength bytes
};

// Appends the records of a run to buffers.records, cut at the ends of UTC days when `byDay` (a
// day file holds its day). False when libmseed refuses. Like packPlannedRun, mergeIntoSds
// (sds_archive.h) and recordTimes it may run on several threads at once, each with buffers of its
// own: the calls into libmseed take turns.
bool packRun(const ChannelSamples& stored, const SampleRun& run, const ExportRequest& request,
             const std::string& channel, bool byDay, PackBuffers& buffers);

enum class RunPacking { packed, refused, unreadable };

// As packRun, the run's samples read from the files of `planned` as packing goes: unreadable
// when a file gives fewer samples than its size promised (the records made until then are the
// caller's to take back).
RunPacking packPlannedRun(const ChannelPieces& planned, const SampleRun& run,
                          const ExportRequest& request, const std::string& channel, bool byDay,
                          PackBuffers& buffers);

// Numbers the records (each `length` bytes) on from `first`, as a reader expects them of one
// channel and file: through the channel's gaps, from 999999 on to 1 again. Returns the number
// the next record takes, for records that follow in a later call.
int numberRecords(std::string& records, std::size_t length, int first = 1);

// A record's start time (Unix seconds, the microseconds of Blockette 1001 included), sample count
// and rate.
struct RecordTimes {
    double start = 0;
    std::int64_t samples = 0;
    double rate = 0;
    double end() const { return rate > 0 ? start + static_cast<double>(samples) / rate : start; }
};

// False for no record, or one of another length than `record` has.
bool recordTimes(const std::string& record, RecordTimes& times);
