#include "service/storage/channel_writer.h"

#include "common/activity_log.h"
#include "common/file_io.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "service/core/configuration.h"
#include "service/storage/catalogue.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(float) == 4, "samples are stored as 32-bit floats");

namespace {

constexpr int loopSizeSearchSections = 256;
constexpr double continuityIntervals = 1.5;

void noChannelFile(int, std::string_view) {}
std::atomic<ChannelFileHook> channelFileHook{&noChannelFile};

std::string section(int number) {
    return "GROUP" + std::to_string(number);
}

std::string sectionStation(int number) {
    return readProfileString(configurationFile, section(number), "STATION", "", 7);
}

// A FILE_ value that would leave the station directory is refused; each is logged once.
void reportRefusedName(const std::string& station, const std::string& code,
                       const std::string& name) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard guard(lock);
    if (reported.insert(station + "/" + code + "/" + name).second)
        ActivityLog::write("FILE_" + code + " of station " + station +
                           " is not a plain file name, stored in segment files: '" + name + "'");
}

// The block continues the segment when it starts within 1.5 sample intervals of its end.
bool continuesSegment(const ChannelRecord& c) {
    const double end = c.segmentStart + c.segmentLength;
    return std::abs(c.blockStart - end) <= continuityIntervals / c.sampleRate;
}

std::int32_t resumeSecondsOf(const ChannelRecord& c) {
    return static_cast<std::int32_t>(c.segmentStart + c.segmentLength);
}

bool closeChecked(int fd) {
    return ::close(fd) == 0;
}

std::size_t blockBytes(const ChannelRecord& c) {
    return static_cast<std::size_t>(c.blockCount) * sizeof(float);
}

void clearBlock(ChannelRecord& c) {
    c.blockStart = 0;
    c.blockLength = 0;
    c.blockCount = 0;
}

// The SIZEMB section of the station for the loop size: the first group section with the
// station. Sections without STATION are passed over (the search used to stop at them and drop
// the block); without a match GROUP256 serves.
int loopSizeSection(const std::string& station) {
    for (int s = 1; s <= loopSizeSearchSections; ++s)
        if (equalsIgnoringCase(sectionStation(s), station))
            return s;
    return loopSizeSearchSections;
}

void writeLoopBlock(int position, int channel, const std::string& name) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    const std::string directory = stationDirectory(dataSourceSettings().dataPath, group.station);
    const std::string path = directory + (directory.ends_with('/') ? "" : "/") + name;

    double rate = 0;
    double duration = 0;
    const std::int32_t offset = findLatestLoopSegment(group.station, c.code, path, rate, duration);
    const WaveformHeader header = buildLoopHeader(position, channel, path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ActivityLog::write("File open error '" + path + "'");
        return;
    }
    if (!writeFullyAt(fd, header.data(), header.size(), 0)) {
        ::close(fd);
        ActivityLog::write("File write error '" + path + "'");
        return;
    }
    const double limit =
        static_cast<double>(readProfileInt(configurationFile,
                                           section(loopSizeSection(group.station)), "SIZEMB", 0)) *
        1048576.0;
    bool wrapped = false;
    off_t writePosition = static_cast<off_t>(headerBytes);
    if (offset != 0) {
        const double x = duration * rate * 4 + offset;
        if (x > limit) {
            wrapped = true;
            loopWrapped() = true;
        } else {
            writePosition = static_cast<off_t>(x);
        }
    }
    const bool written = writeFullyAt(fd, c.blockSamples.data(), blockBytes(c), writePosition);
    if (!closeChecked(fd) || !written) {
        ActivityLog::write("File write error '" + path + "'");
        return; // nothing is catalogued for samples that did not reach the file
    }
    ActivityLog::write("", true);

    if (!wrapped && offset > 0 && continuesSegment(c)) {
        c.segmentLength += c.blockLength;
        if (extendLoopSegment(group.station, c.code, path, offset, c.segmentLength)) {
            writeResumeTime(position, channel, resumeSecondsOf(c));
            showChannelFile(name, group.station, c.code);
            if (c.segmentLength > group.segmentMinutes * 60 - 1) {
                c.segmentStart = 0;
                c.segmentLength = 0;
            }
        }
        return;
    }
    c.segmentStart = c.blockStart;
    c.segmentLength = c.blockLength;
    if (addLoopSegment(group.station, c.code, path, c.segmentStart, c.segmentLength, c.sampleRate,
                       c.calib, c.calper, static_cast<std::int32_t>(writePosition))) {
        writeResumeTime(position, channel, resumeSecondsOf(c));
        showChannelFile(name, group.station, c.code);
    }
}

// Appends the block to the segment's file. False when the file cannot be opened (it may have
// been trimmed away); the caller then starts a new file with the block.
bool appendToSegment(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    const std::string path = dataSourceSettings().dataPath + "/" + c.segmentFile;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ActivityLog::write("File open error '" + path + "'");
        return false;
    }
    const bool written =
        ::lseek(fd, 0, SEEK_END) >= 0 && writeFully(fd, c.blockSamples.data(), blockBytes(c));
    if (!closeChecked(fd) || !written) {
        ActivityLog::write("File write error '" + path + "'");
        return true; // the block is lost, the segment goes on after a gap
    }
    c.segmentLength += c.blockLength;
    extendSegmentFile(c.segmentFile, group.station, c.code, c.segmentStart, c.segmentLength);
    writeResumeTime(position, channel, resumeSecondsOf(c));
    showChannelFile(c.segmentFile, group.station, c.code);
    if (c.segmentLength > group.segmentMinutes * 60 - 1) {
        c.segmentStart = 0;
        c.segmentLength = 0;
    }
    ActivityLog::write("", true);
    return true;
}

void startSegmentFile(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    CalendarTime start;
    splitCalendar(c.blockStart, start);
    const std::string directory = stationDirectory(dataSourceSettings().dataPath, group.station);
    makeDirectory(directory);
    const std::string hour = hourDirectoryName(start);
    makeDirectory(directory + "/" + hour);
    const std::string name = segmentFileName(start, c.code, group.station);
    const std::string full = directory + "/" + hour + "/" + name;
    const std::string relative = group.station + "/" + hour + "/" + name;
    const WaveformHeader header = buildSegmentHeader(position, channel);
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ActivityLog::write("File create error '" + full + "'");
        return;
    }
    const bool written =
        writeFullyAt(fd, header.data(), header.size(), 0) &&
        writeFullyAt(fd, c.blockSamples.data(), blockBytes(c), static_cast<off_t>(headerBytes));
    if (!closeChecked(fd) || !written) {
        ActivityLog::write("File write error '" + full + "'");
        ::unlink(full.c_str()); // a file without its samples would be catalogued as whole
        return;
    }
    c.segmentFile = relative;
    c.segmentStart = c.blockStart;
    c.segmentLength = c.blockLength;
    addSegmentFile(c.segmentFile, group.station, c.blockStart, c.blockLength, c.sampleRate, c.code,
                   c.calib, c.calper);
    writeResumeTime(position, channel, resumeSecondsOf(c));
    showChannelFile(c.segmentFile, group.station, c.code);
    ActivityLog::write("", true);
}

void writeSegmentBlock(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    trimStationLoop(group.station, static_cast<std::uint32_t>(group.loopSize));
    const bool appended =
        !c.segmentFile.empty() && continuesSegment(c) && appendToSegment(position, channel);
    if (!appended)
        startSegmentFile(position, channel);
    clearBlock(c);
}

} // namespace

bool& loopWrapped() {
    static bool wrapped = false;
    return wrapped;
}

void makeDirectory(const std::string& path) {
    ::mkdir(path.c_str(), 0777);
}

void setChannelFileHook(ChannelFileHook hook) {
    channelFileHook = hook ? hook : &noChannelFile;
}

std::string loopFileName(const std::string& station, const std::string& code) {
    const int sections = readProfileInt(configurationFile, "SYSTEM", "GROUPS", 0);
    std::string name;
    for (int s = 1; s <= sections; ++s)
        if (equalsIgnoringCase(sectionStation(s), station))
            name = readProfileString(configurationFile, section(s), "FILE_" + upperCased(code),
                                     defaultLoopFileName(station, code), 127);
    if (!name.empty() && !isPlainFileName(name)) {
        reportRefusedName(station, code, name);
        return "";
    }
    return name;
}

bool isDiskLoopFilePresent(const std::string& station, const std::string& code) {
    const int sections = readProfileInt(configurationFile, "SYSTEM", "GROUPS", 0);
    if (sections < 1)
        return true;
    int first = 0;
    for (int s = 1; s <= sections && first == 0; ++s)
        if (equalsIgnoringCase(sectionStation(s), station))
            first = s;
    if (first == 0)
        return true;
    const std::string name =
        readProfileString(configurationFile, section(first), "FILE_" + upperCased(code), "", 127);
    if (name.empty())
        return false;
    if (!isPlainFileName(name)) {
        reportRefusedName(station, code, name);
        return false;
    }
    const std::string dir = readProfileString(configurationFile, "DATA", "DIR", "", 511);
    struct stat st {};
    return ::stat((dir + "/" + station + "/" + name).c_str(), &st) == 0;
}

void showChannelFile(const std::string& text, const std::string& station, const std::string& code) {
    const ChannelFileHook hook = channelFileHook.load();
    if (hook == &noChannelFile)
        return; // nothing shows it: spare the configuration file's reads
    for (const StationGroup& group : groupTable().groups) {
        if (!equalsIgnoringCase(group.station, station))
            continue;
        for (const ChannelRecord& c : group.channels)
            if (equalsIgnoringCase(c.code, code)) {
                const std::string cell =
                    isDiskLoopFilePresent(station, code) ? text + " (DL)" : text;
                hook(c.listRow, cell);
                return;
            }
    }
}

WaveformHeader buildSegmentHeader(int position, int channel) {
    const StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    const ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    // The header is written once, with the file's first block: its duration is that block's.
    return segmentHeader(group.station, c.code, c.sampleRate, c.blockStart, c.blockLength);
}

WaveformHeader buildLoopHeader(int position, int channel, const std::string& path) {
    const StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    const ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    LoopExtent extent;
    if (!findLoopExtent(group.station, c.code, path, extent)) {
        WaveformHeader empty{};
        return empty;
    }
    return loopHeader(group.station, c.code, c.sampleRate, extent);
}

void writeBlock(int position, int channel) {
    StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    ChannelRecord& c = group.channels[static_cast<std::size_t>(channel)];
    if (c.blockCount <= 0)
        return;
    makeDirectory(stationDirectory(dataSourceSettings().dataPath, group.station));
    if (isDiskLoopFilePresent(group.station, c.code)) {
        const std::string name = loopFileName(group.station, c.code);
        if (!name.empty()) {
            writeLoopBlock(position, channel, name);
            return;
        }
    }
    writeSegmentBlock(position, channel);
}
