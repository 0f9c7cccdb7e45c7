#include "service/storage/channel_writer.h"

#include "common/activity_log.h"
#include "common/file_io.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "dblib/transaction.h"
#include "service/core/configuration.h"
#include "service/core/front_end.h"
#include "service/core/service_state.h"
#include "service/storage/catalogue.h"
#include "service/storage/data_directory.h"
#include "service/storage/kept_files.h"
#include "service/storage/loop_file_names.h"
#include "service/storage/loop_rows.h"
#include "service/storage/reserved_space.h"
#include "service/storage/rowless_files.h"
#include "service/storage/segment_row_lists.h"
#include "service/storage/station_sizes.h"
#include "service/storage/store_batch.h"
#include "service/storage/trimming.h"
#include "service/storage/written_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(float) == 4, "samples are stored as 32-bit floats");

namespace {

constexpr double continuityIntervals = 1.5;

// The block continues the segment when it starts within 1.5 sample intervals of its end. The
// interval is the server's: a SITECHAN rate that disagrees with it would bridge real gaps.
bool continuesSegment(const ChannelRecord& c) {
    const double interval = c.sampleInterval > 0 ? c.sampleInterval : 1.0 / c.sampleRate;
    const double end = c.segmentStart + c.segmentLength;
    return std::abs(c.blockStart - end) <= continuityIntervals * interval;
}

std::int32_t resumeSecondsOf(const ChannelRecord& c) {
    return static_cast<std::int32_t>(c.segmentStart + c.segmentLength);
}

std::size_t blockBytes(const ChannelRecord& c) {
    return static_cast<std::size_t>(c.blockCount) * sizeof(float);
}

std::string withReason(const std::string& line) {
    return line + ": " + std::strerror(errno);
}

// A segment file's full path from its catalogue path; kept files go by it.
std::string segmentPath(const std::string& relative) {
    return dataSourceSettings().dataPath + "/" + relative;
}

// The stored resume time is the end of the catalogued segment; it goes to the file with its
// batch. A resume time that cannot be written lags behind the catalogue, which the next start
// makes good (reconcileStoredGroup).
void storeResumeTime(int position, int channel) {
    const ChannelRecord& c = groupTable()
                                 .groups[static_cast<std::size_t>(position)]
                                 .channels[static_cast<std::size_t>(channel)];
    noteResumeTime(position, channel, resumeSecondsOf(c));
}

void closeSegmentIfLong(ChannelRecord& c, const StationGroup& group) {
    if (c.segmentLength > group.segmentMinutes * 60 - 1) {
        if (!c.segmentFile.empty())
            closeKeptFile(segmentPath(c.segmentFile));
        c.segmentStart = 0;
        c.segmentLength = 0;
    }
}

// The SIZEMB section of the station for the loop size: the first group section with the
// station. Sections without STATION are passed over (the search used to stop at them and drop
// the block); without a match GROUP256 serves.
int loopSizeSection(const std::string& station) {
    const int first = firstSectionOfStation(station, maxGroupSections);
    return first != 0 ? first : maxGroupSections;
}

// A loop file's header from its rows; 512 zero bytes while it has none.
WaveformHeader loopHeaderOf(const StationGroup& group, const ChannelRecord& c, bool rowsFound,
                            const LoopSegments& segments) {
    return rowsFound ? loopHeader(group.station, c.code, storedSampleRate(c), segments.extent)
                     : WaveformHeader{};
}

// Where the next block of a loop file goes, worked out from its latest catalogued segment.
struct LoopPlacement {
    bool rowsFound = false;        // the file has rows: its header tells their extent
    std::int32_t latestOffset = 0; // 0: the file has no segment yet
    off_t position = static_cast<off_t>(headerBytes);
    bool wrapped = false;
};

bool placeLoopBlock(const StationGroup& group, const ChannelRecord& c, const std::string& path,
                    LoopSegments& segments, LoopPlacement& place) {
    const Lookup latest = findLoopExtent(group.station, c.code, path, segments);
    if (latest == Lookup::failed)
        return false;
    if (latest == Lookup::none)
        return true;
    place.rowsFound = true;
    const std::int32_t offset = segments.latestOffset;
    if (offset == 0)
        return true;
    place.latestOffset = offset;
    // A SIZEMB that the loader refuses may still stand in the station's first section.
    const std::int64_t megabytes = std::clamp<std::int64_t>(
        configurationSnapshot().readInt(groupSection(loopSizeSection(group.station)),
                                        sizeMegabytesKey, 0),
        0, maxLoopMegabytes);
    const auto limit = static_cast<double>(megabytes * bytesPerMegabyte);
    const double x = segments.extent.latestDuration * segments.rate * 4 + offset;
    if (x > limit)
        place.wrapped = true;
    else
        place.position = static_cast<off_t>(x);
    return true;
}

// A write on a kept file failed: logged with its reason, and the file closed.
bool writeFailed(const std::string& path) {
    reportStorageFailure(withReason("File write error '" + path + "'"));
    closeKeptFile(path);
    return false;
}

// Writes the header and the block's samples into the loop file. False when either write fails.
bool writeLoopFile(const std::string& path, const WaveformHeader& header, const ChannelRecord& c,
                   off_t position) {
    off_t length = 0;
    dev_t device = 0;
    const int fd = keptFileForWriting(path, length, device);
    if (fd < 0) {
        reportStorageFailure(withReason("File open error '" + path + "'"));
        return false;
    }
    const bool written = writeFullyAt(fd, header.data(), header.size(), 0) &&
                         writeFullyAt(fd, c.blockSamples.get(), blockBytes(c), position) &&
                         noteFileWritten(fd, device, path, header.size() + blockBytes(c));
    return written || writeFailed(path);
}

// A block goes into the loop file only when the catalogue could be read: a failed query read
// as "no segment" would put it at byte 512 over catalogued samples. A new segment first deletes
// the rows whose samples it is about to overwrite; the segment fields move only once the
// catalogue has taken the block.
bool writeLoopBlock(int position, int channel, const std::string& name) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    const std::string directory = stationDirectory(dataSourceSettings().dataPath, group.station);
    const std::string path = directory + (directory.ends_with('/') ? "" : "/") + name;

    LoopPlacement place;
    LoopSegments segments;
    if (!placeLoopBlock(group, c, path, segments, place))
        return false;
    const WaveformHeader header = loopHeaderOf(group, c, place.rowsFound, segments);

    const bool extends = !place.wrapped && place.latestOffset > 0 && continuesSegment(c);
    const auto at = static_cast<std::int32_t>(place.position);
    // The deleted rows must be gone for good before their samples are overwritten: a batch
    // taken back later would bring them back over the new samples.
    if (!extends && (!reachCommitPoint() || !deleteOverwrittenLoopRows(group.station, c.code, path,
                                                                       storedSampleRate(c), at)))
        return false;
    if (!writeLoopFile(path, header, c, place.position) || !samplesOnDiskBeforeTheirRow())
        return false;
    c.counters->bytesWritten += headerBytes;
    if (place.wrapped)
        loopWrapped() = true;
    ActivityLog::write("", true);

    if (extends) {
        const Change change = extendLoopSegment(group.station, c.code, path, place.latestOffset,
                                                c.segmentLength + c.blockLength);
        if (change != Change::done) {
            // A row that went away in between is started anew by the block asked for again.
            if (change == Change::noRow)
                c.segmentStart = c.segmentLength = 0;
            return false;
        }
        c.segmentLength += c.blockLength;
        storeResumeTime(position, channel);
        showChannelFile(name, group.station, c.code);
        closeSegmentIfLong(c, group);
        return true;
    }
    if (!addLoopSegment(group.station, c.code, path, c.blockStart, c.blockLength,
                        storedSampleRate(c), c.calib, c.calper, at))
        return false;
    c.segmentStart = c.blockStart;
    c.segmentLength = c.blockLength;
    storeResumeTime(position, channel);
    showChannelFile(name, group.station, c.code);
    return true;
}

enum class Append { stored, failed, fileGone };

// Appends the block to the segment's file. A file that cannot be opened (trimming may have
// removed it) is fileGone: the caller starts a new file with the block. A write or catalogue
// failure cuts the file back to what its row holds, so the block asked for again is stored once.
Append appendToSegment(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    const std::string path = segmentPath(c.segmentFile);
    off_t end = 0;
    dev_t device = 0;
    const int fd = keptFileForWriting(path, end, device);
    if (fd < 0) {
        reportStorageFailure(withReason("File open error '" + path + "'"));
        return Append::fileGone;
    }
    noteAppendedFile(path, end);
    reserveAhead(fd, end, blockBytes(c));
    if (!writeFullyAt(fd, c.blockSamples.get(), blockBytes(c), end) ||
        !noteFileWritten(fd, device, path, blockBytes(c))) {
        writeFailed(path);
        (void)!::truncate(path.c_str(), end);
        return Append::failed;
    }
    if (!samplesOnDiskBeforeTheirRow()) {
        (void)!::truncate(path.c_str(), end);
        return Append::failed;
    }
    const double length = c.segmentLength + c.blockLength;
    if (!extendSegmentFile({c.segmentFile, group.station, c.code, c.segmentStart, length,
                            storedSampleRate(c), c.calib, c.calper})) {
        (void)!::truncate(path.c_str(), end);
        return Append::failed;
    }
    c.segmentLength = length;
    storeResumeTime(position, channel);
    showChannelFile(c.segmentFile, group.station, c.code);
    closeSegmentIfLong(c, group);
    ActivityLog::write("", true);
    return Append::stored;
}

// The hour directories that a segment file was created in: each is made once while the process
// lives, not before every file. One removed meanwhile (by an operator) is noticed by the create
// that fails in it, which makes it again.
std::set<std::string>& madeHourDirectories() {
    static std::set<std::string> made;
    return made;
}

// The data directory too: one that could not be made at the start (or was removed since) is
// made with the first file that needs it, as the start would have made it. The first level that
// cannot be made is what keeps the file out (the file's own create then only finds no
// directory): "" when every level is there, else its line with the reason.
std::string makeHourDirectory(const std::string& stationPath, const std::string& hourPath) {
    for (const std::string* level :
         {static_cast<const std::string*>(&dataSourceSettings().dataPath), &stationPath, &hourPath})
        if (const int error = makeDirectory(*level); error != 0)
            return directoryNotMade(*level, error);
    return "";
}

// Creates the file `full` in the hour directory `hourPath` of the station directory
// `stationPath`, with `flags` beside O_CREAT; -1 (errno set) when it cannot, with `failure`
// naming the step that failed and its reason.
int createInHourDirectory(const std::string& stationPath, const std::string& hourPath,
                          const std::string& full, int flags, std::string& failure) {
    std::set<std::string>& made = madeHourDirectories();
    const bool known = made.contains(hourPath);
    std::string directoryFailure;
    if (!known)
        directoryFailure = makeHourDirectory(stationPath, hourPath);
    int fd = ::open(full.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT && known) {
        made.erase(hourPath);
        directoryFailure = makeHourDirectory(stationPath, hourPath);
        fd = ::open(full.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
        made.insert(hourPath);
        return fd;
    }
    const int error = errno;
    failure = !directoryFailure.empty() && error == ENOENT
                  ? directoryFailure
                  : "File create error '" + full + "': " + std::strerror(error);
    errno = error;
    return fd;
}

// A segment file that cannot be created: each has a name of its own, so a data directory that
// takes no file would log a line for every block; the directory is named instead, and its line
// is counted as it repeats.
void reportCreateFailure(const std::string& fileLine) {
    const std::string fault = dataDirectoryFault(dataSourceSettings().dataPath);
    reportStorageFailure(fault.empty() ? fileLine : fault);
}

// A new segment file: `fd` its descriptor, or -1 (errno set) when it cannot be created. A file of
// that name is replaced, which no batch taken back could undo: its old row goes for good, as it
// always did, before the file does; false (no file) when that commit took the batch back. Most
// files are new, and the exclusive create tells so without a look of its own.
bool createSegmentFile(const std::string& stationPath, const std::string& hourPath,
                       const std::string& full, int& fd, std::string& failure) {
    fd = createInHourDirectory(stationPath, hourPath, full, O_EXCL, failure);
    if (fd >= 0 || errno != EEXIST)
        return true;
    if (!reachCommitPoint())
        return false;
    fd = createInHourDirectory(stationPath, hourPath, full, O_TRUNC, failure);
    return true;
}

// A new segment file with the block. The file goes again when its samples or its row cannot be
// written: a file without its row would hold samples nobody finds, and the block is asked for
// again.
bool startSegmentFile(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    CalendarTime start;
    splitCalendar(c.blockStart, start);
    const std::string directory = stationDirectory(dataSourceSettings().dataPath, group.station);
    const std::string hour = hourDirectoryName(start);
    const std::string name = segmentFileName(start, c.code, group.station);
    const std::string relative = group.station + "/" + hour + "/" + name;
    const std::string full = segmentPath(relative);
    const WaveformHeader header = buildSegmentHeader(position, channel);
    int fd = -1;
    std::string failure;
    if (!createSegmentFile(directory, directory + "/" + hour, full, fd, failure))
        return false;
    if (fd < 0) {
        reportCreateFailure(failure);
        return false;
    }
    noteCreatedFile(full);
    reserveAhead(fd, 0, header.size() + blockBytes(c));
    const bool written =
        writeFullyAt(fd, header.data(), header.size(), 0) &&
        writeFullyAt(fd, c.blockSamples.get(), blockBytes(c), static_cast<off_t>(headerBytes)) &&
        noteFileWritten(fd, full, header.size() + blockBytes(c));
    if (!written) {
        reportStorageFailure(withReason("File write error '" + full + "'"));
        ::close(fd);
        closeKeptFile(full);
        ::unlink(full.c_str());
        return false;
    }
    keepFile(full, fd);
    c.counters->bytesWritten += headerBytes;
    if (!samplesOnDiskBeforeTheirRow() ||
        !addSegmentFile({relative, group.station, c.code, c.blockStart, c.blockLength,
                         storedSampleRate(c), c.calib, c.calper})) {
        closeKeptFile(full);
        ::unlink(full.c_str());
        return false;
    }
    c.segmentFile = relative;
    c.segmentStart = c.blockStart;
    c.segmentLength = c.blockLength;
    storeResumeTime(position, channel);
    showChannelFile(c.segmentFile, group.station, c.code);
    ActivityLog::write("", true);
    return true;
}

bool writeSegmentBlock(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    const bool wasHeld = c.held;
    trimStationLoop(group.station, static_cast<std::uint64_t>(group.loopSize));
    if (c.held && !wasHeld) // taken back at the trimming's commit point
        return false;
    Append appended = Append::fileGone;
    if (!c.segmentFile.empty()) {
        if (continuesSegment(c))
            appended = appendToSegment(position, channel);
        else // left for a new file, which is all the start looks at after a kill: the old
             // one's reserve goes now, with its descriptor
            closeKeptFile(segmentPath(c.segmentFile));
    }
    const bool stored = appended == Append::fileGone ? startSegmentFile(position, channel)
                                                     : appended == Append::stored;
    clearBlock(c);
    return stored;
}

// A segment file longer than its row holds samples that were appended but never catalogued (the
// process ended in between): they are asked for again, so they go. More than one write is not
// what such an end leaves, and is left alone.
void cutBackLatestSegmentFile(const StationGroup& group, const ChannelRecord& c) {
    std::string relative;
    double rate = 0;
    double duration = 0;
    if (findLatestSegmentFile(group.station, c.code, relative, rate, duration) != Lookup::found)
        return;
    const auto samples = static_cast<off_t>(std::llround(duration * rate));
    const off_t rowBytes = static_cast<off_t>(headerBytes) + samples * 4;
    const std::string path = segmentPath(relative);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    if (st.st_size <= rowBytes || st.st_size - rowBytes > static_cast<off_t>(maxWriteSamples) * 4) {
        releaseReserve(path, st); // the file was the channel's growing one when the process ended
        return;
    }
    if (::truncate(path.c_str(), rowBytes) == 0)
        ActivityLog::write("Segment file cut back to its catalogue row: '" + path + "'");
    else
        reportStorageFailure(withReason("Segment file not cut back to its row '" + path + "'"));
}

} // namespace

bool& loopWrapped() {
    static bool wrapped = false;
    return wrapped;
}

std::string directoryNotMade(const std::string& path, int error) {
    return "Directory create error '" + path + "': " + std::strerror(error);
}

int makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) {
        (void)noteDirectoryMade(path); // a name not yet on the disk fails the file made in it
        return 0;
    }
    return errno == EEXIST ? 0 : errno;
}

bool blockMayRunOn(const StationGroup& group, const ChannelRecord& c) {
    return !c.segmentFile.empty() && continuesSegment(c) &&
           c.segmentLength + c.blockLength <= group.segmentMinutes * 60 - 1;
}

void showChannelFile(const std::string& text, const std::string& station, const std::string& code) {
    if (!frontEnd().channelFile)
        return; // nothing shows it: spare the configuration file's reads
    for (const StationGroup& group : groupTable().groups) {
        if (!equalsIgnoringCase(group.station, station))
            continue;
        for (const ChannelRecord& c : group.channels)
            if (equalsIgnoringCase(c.code, code)) {
                showChannelFileCell(c,
                                    isDiskLoopFilePresent(station, code) ? text + " (DL)" : text);
                return;
            }
    }
}

WaveformHeader buildSegmentHeader(int position, int channel) {
    const StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    const ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    // The header is written once, with the file's first block: its duration is that block's.
    return segmentHeader(group.station, c.code, storedSampleRate(c), c.blockStart, c.blockLength);
}

bool buildLoopHeader(int position, int channel, const std::string& path, WaveformHeader& header) {
    const StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    const ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    LoopSegments segments;
    const Lookup found = findLoopExtent(group.station, c.code, path, segments);
    header = loopHeaderOf(group, c, found == Lookup::found, segments);
    return found != Lookup::failed;
}

namespace {

std::uint64_t fileFailureCount() {
    return serviceCounters().fileFailures.load(std::memory_order_relaxed);
}

// A block failed on its file when a file failed meanwhile; otherwise the catalogue refused it or
// could not say where it goes.
void countChannelFailure(ChannelCounters& c, std::uint64_t fileFailuresBefore) {
    const bool file = fileFailureCount() != fileFailuresBefore;
    (file ? c.fileWriteErrors : c.catalogueErrors).fetch_add(1, std::memory_order_relaxed);
}

} // namespace

bool writeBlock(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    if (c.blockCount <= 0)
        return true;
    const bool wasHeld = c.held;
    flushBeforeStoring(position, channel);
    if (c.held && !wasHeld)
        return false; // its last block went back with its batch: it is asked for from there
    beginBatchedBlock(position, channel);
    const std::string name =
        isDiskLoopFilePresent(group.station, c.code) ? loopFileName(group.station, c.code) : "";
    // The segment writer clears the block.
    const std::int32_t samples = c.blockCount;
    const std::int32_t blocks = 1 + c.joinedBlocks;
    const double lastSample = c.blockStart + c.blockLength - c.sampleInterval;
    const std::uint64_t fileFailuresBefore = fileFailureCount();
    const bool stored = name.empty() ? writeSegmentBlock(position, channel)
                                     : writeLoopBlock(position, channel, name);
    if (stored) {
        countStoredBlocks(*c.counters, samples, blocks);
        c.counters->fileMode = name.empty() ? FileMode::segmentFiles : FileMode::diskLoop;
        c.counters->lastWrittenTime = lastSample;
        if (!noteBatchedBlockStored(samples, blocks, lastSample))
            c.counters->lastCommittedTime = lastSample; // its row committed by itself
        return true;
    }
    countChannelFailure(*c.counters, fileFailuresBefore);
    if (transactionFailed()) {
        abandonStoredBatch();
    } else {
        // Nothing of the block went in, but what the batch holds must not wait in an open
        // transaction for blocks that may not come.
        reachCommitPoint();
    }
    return false;
}

void reconcileStoredGroup(int position) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    forgetStationLoopBytes(group.station);
    std::map<std::string, CataloguedSpan> spans;
    const bool spansFound = findCataloguedSpans(group.station, spans) == Lookup::found;
    for (std::size_t channel = 0; channel < group.channels.size(); ++channel) {
        ChannelRecord& c = group.channels[channel];
        cutBackLatestSegmentFile(group, c);
        const auto span = spans.find(c.code);
        if (!spansFound || span == spans.end())
            continue;
        const auto [start, end] = span->second;
        // The stored resume time is cut to whole seconds; one write (blocksPerWrite blocks at most)
        // is the most that a process ended between its catalogue change and its resume-time
        // write can leave. Without a stored time that is a channel whose first write is all the
        // catalogue holds of it; a channel with more is one the operator asked for from the
        // server's choice, and is left alone.
        const double oneWrite = maxWriteSamples / c.sampleRate + 1;
        const bool moves = c.resumeTime <= 0 ? end - start <= oneWrite
                                             : end > c.resumeTime && end - c.resumeTime <= oneWrite;
        if (!moves)
            continue;
        c.resumeTime = end;
        // Into the file with the next batch: a second end before this process stores the
        // channel's next block must not find the old time there, two blocks behind.
        noteResumeTime(position, static_cast<int>(channel), static_cast<std::int32_t>(end));
    }
    removeRowlessSegmentFiles(group);
}
