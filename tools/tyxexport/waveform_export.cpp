#include "tools/tyxexport/waveform_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <libmseed.h>
#include <map>

namespace {

constexpr double secondsPerDay = 86400;

hptime_t hptimeOf(double t) {
    return static_cast<hptime_t>(std::llround(t * HPTMODULUS));
}

// Steim-2 carries differences of up to 30 bits; samples that are all whole numbers keeping
// their differences within that go so (into `whole`), anything else as FLOAT32.
bool asSteimSamples(const float* samples, std::size_t count, std::vector<std::int32_t>& whole) {
    constexpr std::int64_t limit = 536870911; // 2^29 - 1
    constexpr float largest = 2147483520.0f;  // the largest float below 2^31
    whole.resize(count);
    std::int64_t previous = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const float v = samples[k];
        if (!(std::abs(v) <= largest))
            return false;
        const auto value = static_cast<std::int32_t>(v);
        if (static_cast<float>(value) != v || (k > 0 && std::abs(value - previous) > limit))
            return false;
        whole[k] = value;
        previous = value;
    }
    return true;
}

void copyCode(char* field, std::size_t size, const std::string& value) {
    std::snprintf(field, size, "%s", value.c_str());
}

void passRecord(char* record, int length, void* sink) {
    (*static_cast<const RecordSink*>(sink))(record, length);
}

// Packs samples [first, first + count) of the run into records.
bool packPiece(const SampleRun& run, std::size_t first, std::size_t count,
               const ExportRequest& request, const std::string& channel, const RecordSink& sink) {
    MSRecord* msr = msr_init(nullptr);
    if (!msr)
        return false;
    copyCode(msr->network, sizeof msr->network, request.network);
    copyCode(msr->station, sizeof msr->station, request.station);
    copyCode(msr->location, sizeof msr->location, request.location);
    copyCode(msr->channel, sizeof msr->channel, channel);
    msr->dataquality = 'D';
    msr->reclen = request.recordLength;
    msr->byteorder = 1;
    msr->samprate = run.rate;
    msr->starttime = hptimeOf(run.start + static_cast<double>(first) / run.rate);
    const float* piece = run.samples.data() + first;
    std::vector<std::int32_t> whole;
    std::vector<float> fractional; // libmseed wants its samples writable
    if (asSteimSamples(piece, count, whole)) {
        msr->encoding = DE_STEIM2;
        msr->sampletype = 'i';
        msr->datasamples = whole.data();
    } else {
        fractional.assign(piece, piece + count);
        msr->encoding = DE_FLOAT32;
        msr->sampletype = 'f';
        msr->datasamples = fractional.data();
    }
    msr->numsamples = static_cast<int64_t>(count);
    int64_t packed = 0;
    const int made = msr_pack(msr, &passRecord, const_cast<RecordSink*>(&sink), &packed, 1, 0);
    msr->datasamples = nullptr; // the vectors own them
    msr_free(&msr);
    return made >= 0 && packed == static_cast<int64_t>(count);
}

std::string twoDigits(int value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, value);
    return text;
}

struct DayRecord {
    double start;
    std::int64_t samples;
    std::string bytes;
};

std::vector<DayRecord> readDayFile(const std::string& path, std::size_t recordLength) {
    std::vector<DayRecord> records;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at + recordLength <= bytes.size(); at += recordLength) {
        DayRecord r{0, 0, bytes.substr(at, recordLength)};
        if (recordTimes(r.bytes, r.start, r.samples))
            records.push_back(std::move(r));
    }
    return records;
}

} // namespace

RowRead readRow(const StoredRow& row, const std::string& dataPath, double from, double to,
                std::vector<SampleRun>& runs) {
    const std::string path = row.path.starts_with('/') ? row.path : dataPath + "/" + row.path;
    const auto count = static_cast<std::int64_t>(std::llround(row.duration * row.rate));
    std::int64_t first = 0;
    std::int64_t last = count; // past the end
    if (from > row.start)
        first = std::min(
            count, static_cast<std::int64_t>(std::ceil((from - row.start) * row.rate - 1e-6)));
    if (to < row.start + row.duration)
        last = std::max(first,
                        static_cast<std::int64_t>(std::ceil((to - row.start) * row.rate - 1e-6)));
    if (last <= first)
        return RowRead::ok;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return RowRead::fileMissing;
    std::vector<float> samples(static_cast<std::size_t>(last - first));
    in.seekg(row.offset + 4 * first);
    in.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (in.gcount() != static_cast<std::streamsize>(samples.size() * sizeof(float)))
        return RowRead::fileShort;
    const double start = row.start + static_cast<double>(first) / row.rate;
    if (!runs.empty()) {
        SampleRun& run = runs.back();
        const double end = run.start + static_cast<double>(run.samples.size()) / run.rate;
        if (run.rate == row.rate && std::abs(end - start) < 0.5 / row.rate) {
            run.samples.insert(run.samples.end(), samples.begin(), samples.end());
            return RowRead::ok;
        }
    }
    runs.push_back({start, row.rate, std::move(samples)});
    return RowRead::ok;
}

bool packRun(const SampleRun& run, const ExportRequest& request, const std::string& channel,
             bool byDay, const RecordSink& sink) {
    std::size_t first = 0;
    while (first < run.samples.size()) {
        std::size_t count = run.samples.size() - first;
        if (byDay) {
            const double at = run.start + static_cast<double>(first) / run.rate;
            const double midnight = (std::floor(at / secondsPerDay + 1e-9) + 1) * secondsPerDay;
            const auto beforeMidnight =
                static_cast<std::size_t>(std::ceil((midnight - run.start) * run.rate - 1e-6));
            count = std::min(count, beforeMidnight - first);
        }
        if (!packPiece(run, first, count, request, channel, sink))
            return false;
        first += count;
    }
    return true;
}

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
                  const std::vector<std::string>& records, std::string& error) {
    std::map<std::string, std::vector<DayRecord>> byFile;
    for (const std::string& bytes : records) {
        DayRecord r{0, 0, bytes};
        if (!recordTimes(bytes, r.start, r.samples)) {
            error = "a packed record cannot be read back";
            return false;
        }
        byFile[sdsFilePath(request, channel, r.start)].push_back(std::move(r));
    }
    for (auto& [path, fresh] : byFile) {
        std::vector<DayRecord> day =
            readDayFile(path, static_cast<std::size_t>(request.recordLength));
        for (DayRecord& r : fresh) {
            const bool known = std::any_of(day.begin(), day.end(), [&r](const DayRecord& d) {
                return std::llround(d.start * HPTMODULUS) == std::llround(r.start * HPTMODULUS) &&
                       d.samples == r.samples;
            });
            if (!known)
                day.push_back(std::move(r));
        }
        std::stable_sort(day.begin(), day.end(),
                         [](const DayRecord& a, const DayRecord& b) { return a.start < b.start; });
        std::error_code made;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
        const std::string temporary = path + ".part";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            for (const DayRecord& r : day)
                out.write(r.bytes.data(), static_cast<std::streamsize>(r.bytes.size()));
            if (!out) {
                error = "cannot write '" + temporary + "'";
                return false;
            }
        }
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            error = "cannot replace '" + path + "': " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool recordTimes(const std::string& record, double& start, std::int64_t& samples) {
    MSRecord* msr = nullptr;
    std::string copy = record;
    if (msr_parse(copy.data(), static_cast<int>(copy.size()), &msr, static_cast<int>(copy.size()),
                  0, 0) != MS_NOERROR ||
        !msr)
        return false;
    start = static_cast<double>(msr->starttime) / HPTMODULUS;
    samples = msr->samplecnt;
    msr_free(&msr);
    return true;
}
