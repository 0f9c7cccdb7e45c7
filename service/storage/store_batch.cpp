#include "service/storage/store_batch.h"

#include "common/activity_log.h"
#include "dblib/connection.h"
#include "dblib/transaction.h"
#include "service/core/configuration.h"
#include "service/core/counters.h"
#include "service/core/group_table.h"
#include "service/core/service_state.h"
#include "service/storage/durable_commits.h"
#include "service/storage/kept_files.h"
#include "service/storage/segment_row_lists.h"
#include "service/storage/station_sizes.h"
#include "service/storage/written_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

// A segment file as it was before the batch: its length, or none (the batch began it).
struct FileBefore {
    std::string path;
    off_t length = 0;
    bool created = false;
};

// A channel as it was before its block of the batch.
struct ChannelBefore {
    int position = 0;
    int channel = 0;
    std::string segmentFile;
    double segmentStart = 0;
    double segmentLength = 0;
    double blockStart = 0;
    double writtenBefore = 0;        // the channel's last written sample before the block
    std::int32_t storedSamples = -1; // the block's, once it went in
    std::int32_t storedBlocks = 0;   // the blocks it held (joined by a channel catching up)
    double lastSample = 0;           // the block's last sample time, once it went in
};

struct StoredBatch {
    std::vector<FileBefore> files;
    std::vector<ChannelBefore> channels;
};

StoredBatch& storedBatch() {
    static StoredBatch batch;
    return batch;
}

void forgetBatch() {
    storedBatch().files.clear();
    storedBatch().channels.clear();
}

// Whether the last commit held; reachCommitPoint reads it after its flush.
bool lastCommitHeld = true;

std::atomic<bool>& abandoned() {
    static std::atomic<bool> flag{false};
    return flag;
}

void takeBackFiles() {
    std::vector<FileBefore>& files = storedBatch().files;
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        if (file->created)
            closeKeptFile(file->path);
        const int failed = file->created ? ::unlink(file->path.c_str())
                                         : ::truncate(file->path.c_str(), file->length);
        if (failed != 0 && errno != ENOENT)
            ActivityLog::write("Segment file not taken back to its catalogue row '" + file->path +
                               "': " + std::strerror(errno));
    }
    files.clear();
}

ChannelRecord& channelOf(const ChannelBefore& before) {
    return groupTable()
        .groups[static_cast<std::size_t>(before.position)]
        .channels[static_cast<std::size_t>(before.channel)];
}

// Where a batch failed: its files (written or synced) or its catalogue (rows or commit).
enum class BatchFault { files, catalogue };

// The channels go back to their segments before the batch and wait, held, for the connection
// that asks for their blocks again; their blocks in memory go with the data after them.
void takeBackChannels(BatchFault fault) {
    std::vector<ChannelBefore>& channels = storedBatch().channels;
    for (auto before = channels.rbegin(); before != channels.rend(); ++before) {
        ChannelRecord& c = channelOf(*before);
        c.segmentFile = before->segmentFile;
        c.segmentStart = before->segmentStart;
        c.segmentLength = before->segmentLength;
        c.resumeTime = before->blockStart;
        clearBlock(c);
        c.held = true;
        if (before->storedSamples < 0)
            continue;
        uncountStoredBlocks(*c.counters, before->storedSamples, before->storedBlocks);
        c.counters->lastWrittenTime = before->writtenBefore;
        (fault == BatchFault::files ? c.counters->fileWriteErrors : c.counters->catalogueErrors)
            .fetch_add(1, std::memory_order_relaxed);
    }
    channels.clear();
}

constexpr const char* batchNotStoredText =
    "Catalogue batch not stored; its blocks are asked for again";

void takeBack(BatchFault fault) {
    forgetWaitingSegmentRows();
    rollbackTransaction();
    takeBackFiles();
    takeBackChannels(fault);
    forgetAllStationLoopBytes(); // the kept sizes counted the rows that went
    abandoned() = true;
    ActivityLog::write(batchNotStoredText);
    if (fault == BatchFault::catalogue)
        noteServiceError(batchNotStoredText);
}

// The samples reach the disk before the commit that describes them does.
bool samplesOnDisk() {
    if (syncWrittenFiles())
        return true;
    const std::string text =
        std::string("Waveform files not written to the disk: ") + std::strerror(errno);
    ActivityLog::write(text);
    noteServiceError(text);
    serviceCounters().fileFailures.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// The batch's blocks are stored for good: their channels' committed times move on.
void noteBatchCommitted() {
    for (const ChannelBefore& before : storedBatch().channels)
        if (before.storedSamples >= 0) {
            std::atomic<double>& committed = channelOf(before).counters->lastCommittedTime;
            committed = std::max(committed.load(), before.lastSample);
        }
}

// A catalogue file moved away or removed under the process still takes the commit, where nobody
// at its path would see the rows (or, removed, they go with the process): the batch goes back
// to be asked for again, and the connection is opened again on what is at the path now.
bool catalogueFileInPlace() {
    if (catalogueFileAtItsPath())
        return true;
    const std::string text = catalogueFileReplacedText + dataSourceConnection().filePath;
    ActivityLog::writeRepeatable(text);
    noteServiceError(text);
    serviceCounters().catalogueFailures.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// The resume-time batch's gate: the samples, then the rows, each on the disk before the next
// (the connection commits durably), and only then the resume times; and the rows only into the
// catalogue file at the data source's path.
bool commitStoredBatch() {
    if (!catalogueFileInPlace()) {
        lastCommitHeld = false;
        takeBack(BatchFault::catalogue);
        return false;
    }
    const bool rowsSent = transactionFailed() || sendWaitingSegmentRows();
    const bool synced = rowsSent && samplesOnDisk();
    lastCommitHeld = synced && commitTransaction();
    if (lastCommitHeld) {
        noteBatchCommitted();
        forgetBatch();
    } else
        takeBack(rowsSent && !synced ? BatchFault::files : BatchFault::catalogue);
    return lastCommitHeld;
}

} // namespace

void beginBatchedBlock(int position, int channel) {
    static const bool gated =
        (setResumeBatchGate(&commitStoredBatch), keepCatalogueCommitsDurable(), true);
    (void)gated;
    if (!beginTransaction())
        return; // no connection: the block's statements fail, or commit one by one
    const ChannelRecord& c = groupTable()
                                 .groups[static_cast<std::size_t>(position)]
                                 .channels[static_cast<std::size_t>(channel)];
    storedBatch().channels.push_back({position, channel, c.segmentFile, c.segmentStart,
                                      c.segmentLength, c.blockStart,
                                      c.counters->lastWrittenTime.load()});
}

bool noteBatchedBlockStored(std::int32_t samples, std::int32_t blocks, double lastSample) {
    std::vector<ChannelBefore>& channels = storedBatch().channels;
    if (!transactionOpen() || channels.empty())
        return false;
    channels.back().storedSamples = samples;
    channels.back().storedBlocks = blocks;
    channels.back().lastSample = lastSample;
    return true;
}

void noteAppendedFile(const std::string& path, off_t lengthBefore) {
    if (transactionOpen())
        storedBatch().files.push_back({path, lengthBefore, false});
}

void noteCreatedFile(const std::string& path) {
    if (transactionOpen())
        storedBatch().files.push_back({path, 0, true});
}

bool samplesOnDiskBeforeTheirRow() {
    return transactionOpen() || samplesOnDisk();
}

bool reachCommitPoint() {
    lastCommitHeld = true;
    flushResumeTimes();
    return lastCommitHeld;
}

void abandonStoredBatch() {
    if (!transactionOpen())
        return;
    discardResumeTimes();
    takeBack(BatchFault::catalogue);
}

bool storedBatchAbandoned() {
    return abandoned();
}

void clearAbandonedBatch() {
    abandoned() = false;
}
