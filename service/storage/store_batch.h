// The catalogue rows of the blocks stored between two writes of the resume times go into the
// database as one transaction, committed just before those times are written (the resume-time
// batch asks commitStoredBatch first). The database then commits once per batch instead of once
// per statement, and the order that keeps a crash or a power cut harmless stands: samples in
// their files, then their rows, then their resume times, each on the disk before the next is
// written (the files synced, the commit durable, the resume-time file synced with its directory).
//
// A batch whose statement fails or whose commit fails is taken back whole: its rows are rolled
// back, the segment files it appended to are cut back to their length before it and the files it
// began are removed, its resume times are dropped, and each channel that stored a block in it
// goes back to its segment as it was before the batch and is held, to be asked for again from
// that block's start with the next connection, as a channel whose own block failed is. After a
// kill the start's reconcile finds what it always found: at most one write per channel (a block,
// or the ones it joins) in a segment file beyond its row, since a channel's second write in a batch
// writes the batch first.
//
// Statements that must not wait for the batch run at a commit point of their own: deleting rows
// before their loop samples are overwritten, replacing an existing segment file, trimming.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// Before the block of a channel (the group at `position`, its channel `channel`) makes any
// change: opens the batch's transaction when none is open and keeps what taking the block back
// would restore.
void beginBatchedBlock(int position, int channel);

// The block begun last went in (its samples, the blocks it held, the time of its last sample);
// taking the batch back takes its figures back, and its commit counts it as committed. False
// when no batch holds it: its row committed by itself.
bool noteBatchedBlockStored(std::int32_t samples, std::int32_t blocks, double lastSample);

// What the batch did to segment files, for taking it back.
void noteAppendedFile(const std::string& path, off_t lengthBefore);
void noteCreatedFile(const std::string& path);

// Before a row change that commits by itself (no batch could be opened): the samples it
// describes go to the disk first. False (logged) when they cannot; the block then fails.
bool samplesOnDiskBeforeTheirRow();

// Ends the batch here: commits its rows and writes the kept resume times. False when the batch
// had to be taken back.
bool reachCommitPoint();

// Takes the open batch back (see the header comment); nothing when none is open.
void abandonStoredBatch();

// True from a batch taken back until the worker has heard of it (its held channels wait for the
// next connection).
bool storedBatchAbandoned();
void clearAbandonedBatch();
