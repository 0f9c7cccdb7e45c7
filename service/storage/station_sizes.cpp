#include "service/storage/station_sizes.h"

#include "dblib/data_source.h"
#include "service/storage/waveform_file.h"

#include <cstdint>
#include <map>
#include <utility>

namespace {

constexpr int bytesPerSample = sizeof(float);

// The segment-file row the service last wrote for a channel, as the database holds it.
struct WrittenRow {
    std::string path;
    double rate = 0;
    double duration = 0;
    bool durationKnown = true; // false after a failed statement: either TQTY may stand
};

struct KeptSizes {
    std::uint64_t connection = 0;        // connectionsOpened() of the sums
    std::map<std::string, double> bytes; // by station
    std::map<std::pair<std::string, std::string>, WrittenRow> rows; // by station and channel
};

void forgetDurations(KeptSizes& kept, const std::string* station) {
    for (auto& [key, row] : kept.rows)
        if (!station || key.first == *station)
            row.durationKnown = false;
}

// A new connection may have lost the answer of a statement that took effect.
KeptSizes& keptSizes() {
    static KeptSizes kept;
    if (kept.connection != connectionsOpened()) {
        kept.connection = connectionsOpened();
        kept.bytes.clear();
        forgetDurations(kept, nullptr);
    }
    return kept;
}

// What a row adds to stationLoopBytes' sum (the service's rows carry its CREATER): a segment
// file's row with samples. The same test as segmentRowsOnly and "TQTY>0.".
double sizeInSum(const std::string& path, double rate, double duration) {
    const std::string& dataPath = dataSourceSettings().dataPath;
    const bool loopRow =
        path.starts_with(dataPath) && path.size() > dataPath.size() && path[dataPath.size()] == '/';
    const bool segmentRow = !path.starts_with('/') && !loopRow;
    return segmentRow && duration > 0 ? storedBytes(rate, duration) : 0;
}

} // namespace

std::string storedBytesSql() {
    return sqlText("%s*%s*", {filelistColumn("SPS"), filelistColumn("TQTY")}) +
           std::to_string(bytesPerSample) + "+" + std::to_string(headerBytes);
}
double storedBytes(double rate, double duration) {
    return duration * rate * bytesPerSample + static_cast<double>(headerBytes);
}

void forgetStationLoopBytes(const std::string& station) {
    keptSizes().bytes.erase(station);
}

// A change of the station's rows failed: whether it took effect is not known.
void forgetAllStationLoopBytes() {
    keptSizes().bytes.clear();
    forgetDurations(keptSizes(), nullptr);
}

void forgetEveryKeptSum() {
    keptSizes().bytes.clear();
}

bool knownStationLoopBytes(const std::string& station, double& bytes) {
    KeptSizes& kept = keptSizes();
    const auto known = kept.bytes.find(station);
    if (known == kept.bytes.end())
        return false;
    bytes = known->second;
    return true;
}

void keepStationLoopBytes(const std::string& station, double bytes) {
    keptSizes().bytes[station] = bytes;
}

void changeFailed(const std::string& station) {
    forgetStationLoopBytes(station);
    forgetDurations(keptSizes(), &station);
}

// A query of the station failed: the connection may be in trouble, the size is asked again.
Lookup noted(const std::string& station, Lookup found) {
    if (found == Lookup::failed)
        forgetStationLoopBytes(station);
    return found;
}

// A row that a loop statement changed would count only in a data path of its own making; then
// the size is asked again.
void loopRowChanged(const std::string& station, const std::string& path) {
    if (sizeInSum(path, 1, 1) != 0)
        forgetStationLoopBytes(station);
}

void segmentRowAdded(const std::string& station, const std::string& code, const std::string& path,
                     double rate, double duration) {
    KeptSizes& kept = keptSizes();
    if (const auto known = kept.bytes.find(station); known != kept.bytes.end())
        known->second += sizeInSum(path, rate, duration);
    kept.rows[{station, code}] = {path, rate, duration, true};
}

void segmentRowExtended(const std::string& station, const std::string& code,
                        const std::string& path, double duration, bool oneRow) {
    KeptSizes& kept = keptSizes();
    const auto row = kept.rows.find({station, code});
    const auto known = kept.bytes.find(station);
    if (row == kept.rows.end() || row->second.path != path) {
        if (known != kept.bytes.end())
            kept.bytes.erase(known);
        return;
    }
    WrittenRow& written = row->second;
    if (known != kept.bytes.end()) {
        if (oneRow && written.durationKnown)
            known->second += sizeInSum(path, written.rate, duration) -
                             sizeInSum(path, written.rate, written.duration);
        else
            kept.bytes.erase(known);
    }
    written.duration = duration;
    written.durationKnown = true;
}
