/*
 * Serves stored samples as miniSEED in two steps. planDataselect checks the options, matches the
 * selections against the catalogue and lists each channel's file pieces and runs without reading
 * samples; bad options, limits and the lack of data are settled there, with a status for each.
 * streamDataselect then works through the plan, a slice at a time, and hands the records to the
 * sink. It can report trouble only by returning false, for instance when a file has become shorter
 * since it was planned.
 */
#include "tools/tyxws/dataselect.h"

#include "tools/tyxexport/stored_rows.h"

#include <algorithm>
#include <filesystem>

namespace {

// At most this many samples are packed before their records go out: a few megabytes of records,
// whatever the span asked for.
constexpr std::size_t sliceSamples = std::size_t{1} << 20;

struct DataselectOptions {
    int nodata = 204;
    // In seconds of a run, not in samples.
    double minimumLength = 0;
    bool longestOnly = false;
    bool anyQuality = true; // the store's samples are all of quality D
};

bool parseOptions(const FdsnParameters& options, DataselectOptions& o, std::string& error) {
    const std::string format = optionValue(options, "format", "miniseed");
    if (format != "miniseed" && format != "mseed") {
        error = "Unsupported format '" + format + "'";
        return false;
    }
    const std::string nodata = optionValue(options, "nodata", "204");
    if (nodata != "204" && nodata != "404") {
        error = "nodata is 204 or 404, not '" + nodata + "'";
        return false;
    }
    // The check above leaves only two texts, both of them numbers, so stoi cannot throw here.
    o.nodata = std::stoi(nodata);
    const std::string quality = optionValue(options, "quality", "B");
    if (quality.size() != 1 || std::string("DRQMB*?").find(quality[0]) == std::string::npos) {
        error = "Invalid quality '" + quality + "'";
        return false;
    }
    o.anyQuality = std::string("DB*?").find(quality[0]) != std::string::npos;
    const std::string length = optionValue(options, "minimumlength", "0");
    try {
        std::size_t used = 0;
        // stod throws when no number leads the text or it is out of range, but it ignores what
        // follows the number: "5s" gives 5 with `used` at 1 of 2 characters. The throw below
        // brings that case to the same message.
        o.minimumLength = std::stod(length, &used);
        if (used != length.size() || o.minimumLength < 0)
            throw std::invalid_argument(length);
    } catch (const std::exception&) {
        error = "Invalid minimumlength '" + length + "'";
        return false;
    }
    if (!parseBoolean(optionValue(options, "longestonly", "false"), o.longestOnly)) {
        error = "longestonly is true or false";
        return false;
    }
    return true;
}

// A row's file as the catalogue names it, when it lies below the data directory: nothing a
// request says ever reaches the file system but through such a row.
bool belowDataDirectory(const StoredRow& row, const std::string& dataPath) {
    namespace fs = std::filesystem;
    // Works on the text of the paths alone, so it can judge a file that does not exist.
    // Normalising folds "a/../b" into "b" first, so the comparison sees where the path really
    // leads by name.
    const fs::path data = fs::path(dataPath).lexically_normal();
    const fs::path file =
        (row.path.starts_with('/') ? fs::path(row.path) : data / row.path).lexically_normal();
    // Compared name by name, not by character: with the data in /data, the file /data2/x is not
    // below it. A row "../x" becomes /x and differs at the second name.
    const auto [end, at] = std::mismatch(data.begin(), data.end(), file.begin(), file.end());
    // Something has to follow the directory's own names, and it may not be "..". That can remain
    // when the data path is itself "..": a row "../x" then gives "../../x".
    return !dataPath.empty() && end == data.end() && at != file.end() && *at != fs::path("..");
}

// The minimum is applied first, then the choice of the longest. 1000 samples at 100 a second last
// 10 s and pass a minimum of 10.
void keepRuns(const DataselectOptions& o, std::vector<SampleRun>& runs) {
    std::erase_if(runs, [&o](const SampleRun& r) {
        return static_cast<double>(r.count) / r.rate < o.minimumLength;
    });
    if (o.longestOnly && runs.size() > 1) {
        const auto longest =
            std::max_element(runs.begin(), runs.end(), [](const SampleRun& a, const SampleRun& b) {
                // Compared by duration, since rates may differ: 1500 samples at 100 a second (15
                // s) win over 2000 at 200 (10 s). Of equally long runs the first stays.
                return static_cast<double>(a.count) / a.rate <
                       static_cast<double>(b.count) / b.rate;
            });
        // The braces copy the run before the vector gives up its elements, so assigning from one
        // of its own is fine.
        runs = {*longest};
    }
}

// Plans one channel of one selection; false when its catalogue rows cannot be read. A row whose
// file is missing, short or outside the data is logged and left out: the rest is served.
bool planChannel(const ChannelSelection& s, const StoredChannel& stored, const DataselectContext& c,
                 const DataselectOptions& o, PlannedChannel& p, std::size_t& failedRows) {
    p.request.station = stored.station;
    p.request.channels = {stored.channel};
    p.request.network = c.codes.network;
    p.request.location = c.codes.location;
    p.request.recordLength = c.recordLength;
    p.request.dataPath = c.dataPath;
    p.request.from = s.start;
    p.request.to = s.end;
    p.channel = stored.channel;
    std::vector<StoredRow> rows;
    if (!readStoredRows(c.registry, stored.station, stored.channel, rows, s.start, s.end))
        return false;
    for (const StoredRow& row : rows) {
        // Tested before planRow, which is then not called for a file outside the directory.
        const bool inside = belowDataDirectory(row, c.dataPath);
        if (inside && planRow(row, c.dataPath, s.start, s.end, p.planned))
            continue;
        ++failedRows;
        ++c.counters.fileErrors;
        logRequestLine(std::string(inside ? "segment file missing or shorter than its row"
                                          : "segment file outside the data directory") +
                       ": '" + row.path + "'");
    }
    // The filter works on a copy, because a run's `first` counts through the samples of all the
    // pieces and `planned` must stay whole. It has to wait for the last row, as several rows may
    // join into one run.
    p.runs = p.planned.runs;
    keepRuns(o, p.runs);
    return true;
}

} // namespace

const AllowedNames& dataselectNames() {
    static const AllowedNames names{"quality", "minimumlength", "longestonly", "format", "nodata"};
    return names;
}

// The totals and channels are added to `plan`, so it has to come in empty. After any status but
// 200 it may be partly filled.
WsAnswer planDataselect(const FdsnRequest& request, const DataselectContext& context,
                        DataselectPlan& plan) {
    DataselectOptions o;
    std::string error;
    if (!parseOptions(request.options, o, error))
        return badRequest(error);
    std::vector<StoredChannel> stored;
    if (!readStoredChannels(context.registry, stored, false))
        return {500, "text/plain", "The catalogue cannot be read"};
    std::size_t failedRows = 0;
    double seconds = 0;
    for (const ChannelSelection& s : request.selections) {
        if (!o.anyQuality || !anyCodeMatches(s.networks, context.codes.network) ||
            !anyCodeMatches(s.locations, context.codes.location))
            continue;
        for (const StoredChannel& channel : stored) {
            if (!anyCodeMatches(s.stations, channel.station) ||
                !anyCodeMatches(s.channels, channel.channel) || channel.latest <= s.start ||
                channel.earliest >= s.end)
                continue;
            PlannedChannel p;
            if (!planChannel(s, channel, context, o, p, failedRows))
                return {500, "text/plain", "The catalogue cannot be read"};
            // Only runs that passed the filter count towards the limits. Seconds add up over
            // channels: three channels of a full day make 259200 s.
            for (const SampleRun& run : p.runs) {
                plan.samples += static_cast<std::int64_t>(run.count);
                seconds += static_cast<double>(run.count) / run.rate;
            }
            if (!p.runs.empty())
                plan.channels.push_back(std::move(p));
        }
    }
    if (plan.samples > context.limits.samples || seconds > context.limits.seconds)
        return {413, "text/plain",
                "The request asks for " + std::to_string(plan.samples) + " samples; at most " +
                    std::to_string(context.limits.samples) + " samples and " +
                    std::to_string(static_cast<long long>(context.limits.seconds)) +
                    " s of data are served at once"};
    // With nothing left to serve, rows that failed make this an error, so that unreadable files
    // are not reported as missing data. If other runs remain, they are served and the failures
    // show only in the log and the counter.
    if (plan.channels.empty())
        return failedRows > 0 ? WsAnswer{500, "text/plain",
                                         "The segment files of the selection cannot be read"}
                              : noDataAnswer(o.nodata);
    return {200, "application/vnd.fdsn.mseed", {}};
}

// True when every channel went out whole; at the first one that did not, the rest is given up.
bool streamDataselect(const DataselectPlan& plan, const RecordSink& take, WsCounters& counters) {
    // Shared by all channels, so that its memory is used again from one to the next.
    PackBuffers buffers;
    for (const PlannedChannel& p : plan.channels) {
        const StreamEnd end =
            streamPlannedRuns(p.planned, p.runs, p.request, p.channel, sliceSamples, buffers,
                              [&](const std::string& records) {
                                  counters.bytesSent += records.size();
                                  return take(records);
                              });
        // An end by stopping is neither logged nor counted as a file error, unlike the failures
        // below.
        if (end == StreamEnd::stopped)
            return false;
        if (end != StreamEnd::done) {
            ++counters.fileErrors;
            logRequestLine((end == StreamEnd::refused ? "libmseed could not pack "
                                                      : "segment file shorter than planned: ") +
                           p.request.station + " " + p.channel);
            return false;
        }
        // Reached only after the whole channel has gone out: one that breaks off halfway adds
        // nothing here, though its bytes were counted slice by slice.
        for (const SampleRun& run : p.runs)
            counters.samplesSent += run.count;
    }
    return true;
}
