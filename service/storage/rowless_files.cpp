#include "service/storage/rowless_files.h"

#include "common/activity_log.h"
#include "common/time_utils.h"
#include "dblib/data_source.h"
#include "service/storage/catalogue.h"
#include "service/storage/waveform_file.h"

#include <cctype>
#include <cmath>
#include <dirent.h>
#include <map>
#include <string_view>
#include <unistd.h>

namespace {

// A segment file's name is its start, "DDMMYYYY-HHMMSS-", then its channel and station.
constexpr std::size_t startTextLength = 16;

// The part of a segment file's name after its start, as the writer names the channel's files.
std::string nameTail(const std::string& code, const std::string& station) {
    const CalendarTime any{};
    return segmentFileName(any, code, station).substr(startTextLength);
}

bool digitsAt(std::string_view name, std::size_t from, std::size_t count) {
    for (std::size_t k = from; k < from + count; ++k)
        if (std::isdigit(static_cast<unsigned char>(name[k])) == 0)
            return false;
    return true;
}

int numberAt(std::string_view name, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t k = from; k < from + count; ++k)
        value = value * 10 + (name[k] - '0');
    return value;
}

// The start of a segment file from its name; false when the name is not a segment file's.
bool startOfName(std::string_view name, double& start) {
    if (name.size() <= startTextLength || name[8] != '-' || name[15] != '-' ||
        !digitsAt(name, 0, 8) || !digitsAt(name, 9, 6))
        return false;
    start = dateToUnixSeconds(numberAt(name, 4, 4), numberAt(name, 2, 2), numberAt(name, 0, 2),
                              numberAt(name, 9, 2), numberAt(name, 11, 2), numberAt(name, 13, 2));
    return true;
}

bool isHourDirectoryName(std::string_view name) {
    return name.size() == 2 && digitsAt(name, 0, 2);
}

void removeIfRowless(const std::string& relative, const std::string& path) {
    if (findRowOfPath(relative) != Lookup::none)
        return;
    if (::unlink(path.c_str()) == 0)
        ActivityLog::write("Segment file without a catalogue row removed: '" + path + "'");
}

// The hour directory's files of the channels (by name tail) that start at or after their
// channel's resume time.
void removeInHour(const std::string& station, const std::string& hour,
                  const std::map<std::string, double>& resumeByTail) {
    const std::string relativeHour = station + "/" + hour;
    const std::string directory = dataSourceSettings().dataPath + "/" + relativeHour;
    DIR* listing = ::opendir(directory.c_str());
    if (!listing)
        return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        double start = 0;
        if (!startOfName(name, start))
            continue;
        const auto resume = resumeByTail.find(std::string(name.substr(startTextLength)));
        if (resume == resumeByTail.end() || start < std::floor(resume->second))
            continue;
        const std::string file(name);
        removeIfRowless(relativeHour + "/" + file, directory + "/" + file);
    }
    ::closedir(listing);
}

} // namespace

void removeRowlessSegmentFiles(const StationGroup& group) {
    std::map<std::string, double> resumeByTail;
    for (const ChannelRecord& c : group.channels)
        resumeByTail[nameTail(c.code, group.station)] = c.resumeTime;
    const std::string stationPath = stationDirectory(dataSourceSettings().dataPath, group.station);
    DIR* hours = ::opendir(stationPath.c_str());
    if (!hours)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(hours))
        if (isHourDirectoryName(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(hours);
    for (const std::string& hour : names)
        removeInHour(group.station, hour, resumeByTail);
}
