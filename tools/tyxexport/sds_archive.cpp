#include "tools/tyxexport/sds_archive.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

std::string twoDigits(int value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

struct DayRecord {
    RecordTimes times;
    std::string bytes;
};

// The records of a day file (none when there is none yet). False when it cannot be read or holds
// anything but whole records of `recordLength` bytes: a file written in its place would lose
// what the records read back do not hold.
bool readDayFile(const std::string& path, std::size_t recordLength,
                 std::vector<DayRecord>& records) {
    std::error_code unknown;
    if (!std::filesystem::exists(path, unknown))
        return !unknown;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad() || bytes.size() % recordLength != 0)
        return false;
    for (std::size_t at = 0; at < bytes.size(); at += recordLength) {
        DayRecord r{{}, bytes.substr(at, recordLength)};
        if (!recordTimes(r.bytes, r.times))
            return false;
        records.push_back(std::move(r));
    }
    return true;
}

// A stretch of samples [first, last) of a run.
struct IndexSpan {
    std::size_t first = 0;
    std::size_t last = 0;
};

// The samples of the run that the records hold: those whose time lies in a record's
// [start, end) moved back by half a sample, so that a sample a little off a record's grid still
// counts as the one it holds.
std::vector<IndexSpan> heldSamples(const SampleRun& run, const std::vector<RecordTimes>& records) {
    std::vector<IndexSpan> held;
    const double half = 0.5 / run.rate;
    auto index = [&run, half](double t) {
        const double k = std::ceil((t - half - run.start) * run.rate - 1e-6);
        return static_cast<std::size_t>(std::clamp(k, 0.0, static_cast<double>(run.count)));
    };
    for (const RecordTimes& r : records) {
        const IndexSpan span{index(r.start), index(r.end())};
        if (span.last > span.first)
            held.push_back(span);
    }
    std::sort(held.begin(), held.end(),
              [](const IndexSpan& a, const IndexSpan& b) { return a.first < b.first; });
    return held;
}

// The records' times of each day file read so far, by path.
using ArchivedDays = std::map<std::string, std::vector<RecordTimes>>;

// The records of the day files that the run reaches into.
std::vector<RecordTimes> archivedAround(const ExportRequest& request, const std::string& channel,
                                        const SampleRun& run, ArchivedDays& days) {
    std::vector<RecordTimes> all;
    const double end = run.start + static_cast<double>(run.count) / run.rate;
    for (double day = std::floor(run.start / secondsPerDay); day * secondsPerDay < end; ++day) {
        const std::string path = sdsFilePath(request, channel, day * secondsPerDay);
        auto known = days.find(path);
        if (known == days.end()) {
            std::vector<DayRecord> records;
            if (!readDayFile(path, static_cast<std::size_t>(request.recordLength), records))
                records.clear();
            std::vector<RecordTimes>& times = days[path];
            for (const DayRecord& r : records)
                times.push_back(r.times);
            known = days.find(path);
        }
        all.insert(all.end(), known->second.begin(), known->second.end());
    }
    return all;
}

} // namespace

std::string sdsFilePath(const ExportRequest& request, const std::string& channel, double start) {
    const auto whole = static_cast<std::time_t>(std::floor(start));
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    const std::string year = std::to_string(utc.tm_year + 1900);
    return request.sdsDirectory + "/" + year + "/" + request.network + "/" + request.station + "/" +
           channel + ".D/" + request.network + "." + request.station + "." + request.location +
           "." + channel + ".D." + year + "." + twoDigits(utc.tm_yday + 1, 3);
}

bool mergeIntoSds(const ExportRequest& request, const std::string& channel,
                  const std::string& records, std::string& error) {
    const auto length = static_cast<std::size_t>(request.recordLength);
    std::map<std::string, std::vector<DayRecord>> byFile;
    for (std::size_t at = 0; at + length <= records.size(); at += length) {
        DayRecord r{{}, records.substr(at, length)};
        if (!recordTimes(r.bytes, r.times)) {
            error = "a packed record cannot be read back";
            return false;
        }
        byFile[sdsFilePath(request, channel, r.times.start)].push_back(std::move(r));
    }
    for (auto& [path, fresh] : byFile) {
        std::vector<DayRecord> day;
        if (!readDayFile(path, length, day)) {
            error = "'" + path + "' holds what cannot be read back as records of " +
                    std::to_string(length) + " bytes: it is left as it is";
            return false;
        }
        for (DayRecord& r : fresh) {
            const bool known = std::any_of(day.begin(), day.end(), [&r](const DayRecord& d) {
                return std::llround(d.times.start * 1e6) == std::llround(r.times.start * 1e6) &&
                       d.times.samples == r.times.samples;
            });
            if (!known)
                day.push_back(std::move(r));
        }
        std::stable_sort(day.begin(), day.end(), [](const DayRecord& a, const DayRecord& b) {
            return a.times.start < b.times.start;
        });
        std::error_code made;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
        const std::string temporary = path + ".part";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            std::string bytes;
            bytes.reserve(day.size() * length);
            for (const DayRecord& r : day)
                bytes += r.bytes;
            numberRecords(bytes, length);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // The last records leave the stream's buffer only now; a day file that did not
            // take them all must not replace the one there.
            out.close();
            if (!out) {
                error = "cannot write '" + temporary + "'";
                std::filesystem::remove(temporary, made); // a half-written copy helps nobody
                return false;
            }
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            error = "cannot replace '" + path + "': " + std::strerror(errno);
            std::filesystem::remove(temporary, made);
            return false;
        }
    }
    return true;
}

std::vector<SampleRun> runsNotArchived(const ExportRequest& request, const std::string& channel,
                                       const std::vector<SampleRun>& runs) {
    std::vector<SampleRun> fresh;
    ArchivedDays days;
    for (const SampleRun& run : runs) {
        std::size_t next = 0; // the first sample not yet given out or found held
        auto keep = [&](std::size_t upTo) {
            if (upTo > next)
                fresh.push_back({run.start + static_cast<double>(next) / run.rate, run.rate,
                                 run.first + next, upTo - next});
        };
        for (const IndexSpan& held :
             heldSamples(run, archivedAround(request, channel, run, days))) {
            keep(held.first);
            next = std::max(next, held.last);
        }
        keep(run.count);
    }
    return fresh;
}
