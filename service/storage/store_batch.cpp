#include "service/storage/store_batch.h"

#include "common/activity_log.h"
#include "dblib/transaction.h"
#include "service/core/configuration.h"
#include "service/core/group_table.h"
#include "service/storage/catalogue.h"
#include "service/storage/durable_commits.h"
#include "service/storage/kept_files.h"
#include "service/storage/written_files.h"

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
    std::int32_t storedSamples = -1; // the block's, once it went in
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

// The channels go back to their segments before the batch and wait, held, for the connection
// that asks for their blocks again; their blocks in memory go with the data after them.
void takeBackChannels() {
    std::vector<ChannelBefore>& channels = storedBatch().channels;
    GroupTable& table = groupTable();
    for (auto before = channels.rbegin(); before != channels.rend(); ++before) {
        ChannelRecord& c = table.groups[static_cast<std::size_t>(before->position)]
                               .channels[static_cast<std::size_t>(before->channel)];
        c.segmentFile = before->segmentFile;
        c.segmentStart = before->segmentStart;
        c.segmentLength = before->segmentLength;
        c.resumeTime = before->blockStart;
        c.blockStart = 0;
        c.blockLength = 0;
        c.blockCount = 0;
        c.held = true;
        if (before->storedSamples >= 0)
            uncountStoredBlock(*c.counters, before->storedSamples);
    }
    channels.clear();
}

void takeBack() {
    forgetWaitingSegmentRows();
    rollbackTransaction();
    takeBackFiles();
    takeBackChannels();
    forgetAllStationLoopBytes(); // the kept sizes counted the rows that went
    abandoned() = true;
    ActivityLog::write("Catalogue batch not stored; its blocks are asked for again");
}

// The samples reach the disk before the commit that describes them does.
bool samplesOnDisk() {
    if (syncWrittenFiles())
        return true;
    ActivityLog::write(std::string("Waveform files not written to the disk: ") +
                       std::strerror(errno));
    return false;
}

// The resume-time batch's gate: the samples, then the rows, each on the disk before the next
// (the connection commits durably), and only then the resume times.
bool commitStoredBatch() {
    lastCommitHeld =
        (transactionFailed() || sendWaitingSegmentRows()) && samplesOnDisk() && commitTransaction();
    if (lastCommitHeld)
        forgetBatch();
    else
        takeBack();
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
    storedBatch().channels.push_back(
        {position, channel, c.segmentFile, c.segmentStart, c.segmentLength, c.blockStart});
}

void noteBatchedBlockStored(std::int32_t samples) {
    std::vector<ChannelBefore>& channels = storedBatch().channels;
    if (transactionOpen() && !channels.empty())
        channels.back().storedSamples = samples;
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
    takeBack();
}

bool storedBatchAbandoned() {
    return abandoned();
}

void clearAbandonedBatch() {
    abandoned() = false;
}
