#include "service/storage/trimming.h"

#include "common/activity_log.h"
#include "dblib/data_source.h"
#include "service/storage/catalogue_statements.h"
#include "service/storage/kept_files.h"
#include "service/storage/segment_row_lists.h"
#include "service/storage/station_sizes.h"
#include "service/storage/store_batch.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The kept sum and the database's add the same row sizes in different orders; their difference
// stays far below this, which is far below one block.
constexpr double roundingAllowance = 1024;

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether `path` lies below `directory` once both are resolved ("..", symbolic links).
bool liesBelow(const std::string& path, const std::string& directory) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::weakly_canonical(directory, error);
    if (error)
        return false;
    const std::filesystem::path full = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    if (!base.has_filename())
        base = base.parent_path();
    const auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    return b == base.end() && f != full.end();
}

// stationLoopBytes' query. False (and the kept size forgotten) when it fails.
bool sumStationBytes(const std::string& station, double& sum) {
    if (rowsOfStationWait(station) && !sendWaitingSegmentRows()) {
        forgetStationLoopBytes(station);
        return false;
    }
    SqlStatement s;
    s.bindText(catalogueCreator);
    s.bindText(station);
    bindSegmentRowsOnly(s);
    bool isNull = true;
    sum = 0;
    if (!ranQuery(s, "SELECT SUM(" + storedBytesSql() + ") AS DLSIZE" +
                         sqlText(" FROM %s WHERE %s=? AND %s>0. AND %s=?",
                                 {filelistTable(), filelistColumn("CREATER"),
                                  filelistColumn("TQTY"), filelistColumn("STA")}) +
                         segmentRowsOnly())) {
        forgetStationLoopBytes(station);
        return false;
    }
    s.columnDouble(1, sum, isNull);
    if (noted(station, fetchOne(s)) == Lookup::failed)
        return false;
    if (isNull)
        sum = 0;
    return true;
}

// The sum asked of the database and kept.
bool loadStationBytes(const std::string& station, double& sum) {
    if (!sumStationBytes(station, sum))
        return false;
    keepStationLoopBytes(station, sum);
    return true;
}

// A sum as stationLoopBytes reports it: whole bytes, 0 for none.
std::uint64_t wholeBytes(double sum) {
    if (!(sum > 0))
        return 0;
    constexpr double largest = 9e18; // below 2^63, whatever a careless row says
    return static_cast<std::uint64_t>(std::min(sum, largest));
}

// Deletes every row of a CPATH. False (after a log line) when it fails.
bool deleteRowsOfPath(const std::string& cpath, std::int64_t& deleted) {
    ensureDatabaseConnected();
    deleted = 0;
    if (!sendWaitingSegmentRows())
        return false;
    PreparedStatement& s = deleteByPathStatement();
    s.bindText(cpath);
    const SqlResult result = run(s, toLog);
    deleted = result == SqlResult::ok ? s.rowCount() : 0;
    return result != SqlResult::error;
}

// The oldest segment files of the station and their rows go while its size, `total` bytes, is
// at or above `limit`.
void deleteOldestSegmentFiles(const std::string& station, std::int64_t total, std::int64_t limit) {
    struct Row {
        std::string cpath;
        double rate;
        double duration;
    };
    std::vector<Row> rows;
    {
        SqlStatement s;
        s.bindText(catalogueCreator);
        s.bindText(station);
        bindSegmentRowsOnly(s);
        if (!ranQuery(
                s, sqlText("SELECT %s,%s,%s FROM %s WHERE %s=? AND %s=?",
                           {filelistColumn("CPATH"), filelistColumn("SPS"), filelistColumn("TQTY"),
                            filelistTable(), filelistColumn("CREATER"), filelistColumn("STA")}) +
                       segmentRowsOnly() + sqlText("  ORDER BY %s", {filelistColumn("TBEGIN")})))
            return;
        char cpath[256];
        double rate = 0;
        double duration = 0;
        s.columnText(1, cpath, sizeof cpath);
        s.columnDouble(2, rate);
        s.columnDouble(3, duration);
        while (s.fetch() == SqlResult::ok)
            rows.push_back({cpath, rate, duration});
    }
    const std::string& dataPath = dataSourceSettings().dataPath;
    std::int64_t deleted = 0;
    for (const Row& row : rows) {
        const std::string full = dataPath + "/" + row.cpath;
        if (!liesBelow(full, dataPath)) {
            // Whoever may write FILELIST must not be able to make the service delete any file.
            if (!deleteRowsOfPath(row.cpath, deleted))
                continue;
            ActivityLog::write("Catalogue row outside the data directory removed, its file left "
                               "alone: '" +
                               row.cpath + "'");
        } else if (fileExists(full)) {
            closeKeptFile(full);
            if (::unlink(full.c_str()) == 0) {
                ActivityLog::write("Deleted file '" + full + "'");
                if (!deleteRowsOfPath(row.cpath, deleted))
                    continue;
            }
        } else if (!deleteRowsOfPath(row.cpath, deleted)) {
            continue;
        }
        total -= static_cast<std::int64_t>(storedBytes(row.rate, row.duration));
        if (total < limit)
            return;
    }
}

} // namespace

std::uint64_t stationLoopBytes(const std::string& station) {
    ensureDatabaseConnected();
    double sum = 0;
    return sumStationBytes(station, sum) ? wholeBytes(sum) : 0;
}

std::uint64_t keptStationLoopBytes(const std::string& station) {
    if (double known = 0; knownStationLoopBytes(station, known))
        return wholeBytes(known);
    ensureDatabaseConnected();
    double sum = 0;
    return loadStationBytes(station, sum) ? wholeBytes(sum) : 0;
}

bool deleteCatalogueRow(const std::string& cpath) {
    std::int64_t deleted = 0;
    const bool done = deleteRowsOfPath(cpath, deleted);
    if (!done || deleted != 0) // of whichever stations
        forgetEveryKeptSum();
    return done;
}

// The kept size decides only when it is clearly below the limit; nearer, the database's sum does,
// as it always has. Without a connection the sum is asked for as before, to fail as before.
void trimStationLoop(const std::string& station, std::uint64_t limit) {
    ensureDatabaseConnected();
    if (double known = 0; knownStationLoopBytes(station, known) &&
                          dataSourceConnection().connected &&
                          known + roundingAllowance < static_cast<double>(limit))
        return;
    double sum = 0;
    const auto total =
        static_cast<std::int64_t>(loadStationBytes(station, sum) ? wholeBytes(sum) : 0);
    if (total < static_cast<std::int64_t>(limit))
        return;
    // Files deleted cannot come back with their rows: the rows go for good.
    if (!reachCommitPoint())
        return;
    deleteOldestSegmentFiles(station, total, static_cast<std::int64_t>(limit));
    forgetStationLoopBytes(
        station); // the deletes took rows whose sizes only the database's sum knew
}
