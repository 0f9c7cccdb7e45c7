#include "service/storage/catalogue.h"
#include "service/storage/kept_files.h"
#include "service/storage/store_batch.h"

#include "common/activity_log.h"
#include "common/message_box.h"
#include "dblib/data_source.h"
#include "dblib/prepared_statement.h"
#include "dblib/schema_registry.h"
#include "dblib/sql_statement.h"
#include "dblib/transaction.h"
#include "service/core/counters.h"
#include "service/core/service_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct WarningBox {
    const char* title;
    const char* firstLine;
};
const WarningBox updateBox = {"Обновление информации в базе данных",
                              "При попытке обновления информации в базе произошла ошибка:\r\n"};
const WarningBox addBox = {"Добавление информации в базу данных",
                           "При попытке добавления информации в базу произошла ошибка:\r\n"};
const WarningBox loopDeleteBox = {"Удаление информации из базы данных",
                                  "При попытке удаления информации из базы произошла ошибка:\r\n"};
const WarningBox fileDeleteBox = {"Удаление информации из базы данных",
                                  "При попытке удаления из базы произошла ошибка:\r\n"};
const WarningBox writeBox = {"Запись информации в базу данных",
                             "При попытке записи в базу произошла ошибка:\r\n"};

// One hour of four-byte samples: the stretch of a loop file after a new segment's position
// whose older rows it is about to overwrite.
constexpr double loopDeleteWindowFactor = 3600.0 * 4;

void warn(const WarningBox& box, const SqlStatementBase& statement) {
    showMessageBox(std::string(box.firstLine) + statement.diagnostic(), box.title,
                   MessageIcon::warning);
}

// The value that the catalogue has always received as text with `decimals` decimals, rounded as
// printf rounds; charconv does it several times faster, for every row of every batch.
double asPrinted(double value, int decimals) {
    char text[400]; // the fixed form of the largest double, with its decimals
    const std::to_chars_result printed =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    double read = value;
    if (printed.ec == std::errc{})
        std::from_chars(text, printed.ptr, read);
    return read;
}
double sixDecimals(double value) {
    return asPrinted(value, 6);
}

const std::string& table() {
    return schemaRegistry().tableName("FILELIST");
}
const std::string& column(const char* name) {
    return schemaRegistry().columnName("FILELIST", name);
}

// Every row of one CPATH: a segment file's row before its new one, or a trimmed file's.
PreparedStatement& deleteByPathStatement() {
    static PreparedStatement s([] {
        return sqlText("DELETE FROM %s WHERE %s=?", {table(), column("CPATH")});
    });
    return s;
}

// The values of one row of the INSERT, bound by bindRow.
constexpr const char* insertedRowValues = "(?,?,?,?,?,?,?,?,?,?,?,?,?)";

// The INSERT of one row, of either mode; every value is a parameter.
std::string insertText() {
    return sqlText("INSERT INTO %s(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) VALUES ",
                   {table(), column("STA"), column("TBEGIN"), column("TQTY"), column("SPS"),
                    column("GAIN"), column("CPATH"), column("CH"), column("DATATYPE"),
                    column("CREATER"), column("CALIB"), column("CALPER"), column("LDDATE"),
                    column("FOFF")}) +
           insertedRowValues;
}
PreparedStatement& insertStatement() {
    static PreparedStatement s(insertText);
    return s;
}

void bindRow(SqlStatementBase& s, const std::string& station, double start, double duration,
             double rate, const std::string& path, const std::string& code, double calib,
             double calper, std::int32_t offset) {
    s.bindText(station);
    s.bindDouble(start);
    s.bindDouble(sixDecimals(duration));
    s.bindDouble(sixDecimals(rate));
    s.bindInteger(1); // GAIN
    s.bindText(path);
    s.bindText(code);
    s.bindInteger(3); // DATATYPE: float samples
    s.bindText(catalogueCreator);
    s.bindDouble(sixDecimals(calib));
    s.bindDouble(sixDecimals(calper));
    s.bindTimestamp(std::time(nullptr));
    s.bindInteger(offset);
}

void bindSegmentRow(SqlStatementBase& s, const SegmentRow& row) {
    bindRow(s, row.station, sixDecimals(row.start), row.duration, row.rate, row.relativePath,
            row.code, row.calib, row.calper, static_cast<std::int32_t>(headerBytes));
}

// A loop file's rows: the channel's rows of that CPATH. The text and its binding go together.
std::string loopFileRows() {
    return sqlText(" where %s=? and %s=? and %s=?", {column("STA"), column("CH"), column("CPATH")});
}
void bindLoopFile(SqlStatementBase& s, const std::string& station, const std::string& code,
                  const std::string& path) {
    s.bindText(station);
    s.bindText(code);
    s.bindText(path);
}

// The bytes of a segment file from its row: the header and four bytes a sample. The trimming
// sums them in SQL and subtracts them in C++; both say it here.
constexpr int bytesPerSample = sizeof(float);
std::string storedBytesSql() {
    return sqlText("%s*%s*", {column("SPS"), column("TQTY")}) + std::to_string(bytesPerSample) +
           "+" + std::to_string(headerBytes);
}
double storedBytes(double rate, double duration) {
    return duration * rate * bytesPerSample + static_cast<double>(headerBytes);
}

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

// Segment files are catalogued by their path below the data path, disk-loop files by their full
// path: a row is a segment file's unless its CPATH is absolute or starts with the data path.
std::string segmentRowsOnly() {
    return sqlText(" AND substr(%s,1,1)<>'/' AND substr(%s,1,?)<>?",
                   {column("CPATH"), column("CPATH")});
}

std::int32_t characterCount(const std::string& text) {
    std::int32_t count = 0;
    for (const unsigned char c : text)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

void bindSegmentRowsOnly(SqlStatementBase& s) {
    const std::string loopPrefix = dataSourceSettings().dataPath + "/";
    s.bindInteger(characterCount(loopPrefix));
    s.bindText(loopPrefix);
}

// How a failed statement is reported: the driver's message in the log, in a warning box, or
// both. A statement that could not even be allocated always logs the connection's message.
struct Report {
    const WarningBox* box = nullptr;
    bool logged = true;
};
constexpr Report toLog{};
Report inBox(const WarningBox& box) {
    return {&box, false};
}
Report inBoxAndLog(const WarningBox& box) {
    return {&box, true};
}

// Every statement of the catalogue reports its failure here.
SqlResult reported(const SqlStatementBase& s, SqlResult result, Report report) {
    if (result != SqlResult::error)
        return result;
    serviceCounters().catalogueFailures.fetch_add(1, std::memory_order_relaxed);
    noteServiceError("Catalogue statement failed: " +
                     (s.allocated() ? s.diagnostic() : std::string("no connection")));
    if (report.box && s.allocated())
        warn(*report.box, s);
    if (report.logged || !s.allocated())
        s.logError();
    return result;
}
SqlResult run(SqlStatement& s, const std::string& text, Report report) {
    return reported(s, s.execute(text), report);
}
SqlResult run(PreparedStatement& s, Report report) {
    return reported(s, s.execute(), report);
}

bool ranQuery(SqlStatement& s, const std::string& text) {
    return run(s, text, toLog) == SqlResult::ok;
}
bool ranQuery(PreparedStatement& s) {
    return run(s, toLog) == SqlResult::ok;
}

// The outcome of a query's single fetch; a failed fetch goes to the log.
Lookup fetchOne(SqlStatementBase& s) {
    const SqlResult result = s.fetch();
    if (result == SqlResult::error)
        s.logError();
    s.closeCursor();
    switch (result) {
    case SqlResult::ok:
        return Lookup::found;
    case SqlResult::noData:
        return Lookup::none;
    case SqlResult::error:
        break;
    }
    return Lookup::failed;
}

// Hands each row of a query's result to `onRow`; false (logged) when a fetch failed.
template <typename OnRow> bool fetchEveryRow(SqlStatementBase& s, OnRow onRow) {
    SqlResult fetched = SqlResult::ok;
    while ((fetched = s.fetch()) == SqlResult::ok)
        onRow();
    s.closeCursor();
    if (fetched == SqlResult::error)
        s.logError();
    return fetched != SqlResult::error;
}

// An UPDATE's outcome: no data or no changed row means the row is gone.
Change changeOf(SqlStatementBase& s, SqlResult result) {
    if (result == SqlResult::noData)
        return Change::noRow;
    if (result == SqlResult::error)
        return Change::failed;
    return s.rowCount() == 0 ? Change::noRow : Change::done;
}

// Whether segment rows of the station wait in the batch (below).
bool rowsOfStationWait(const std::string& station);

// ---- the stored size that the trimming keeps ----
//
// The trimming compares a station's stored size with its loop size before every block. The sum
// is asked of the database once and then kept: moved by the size of every row the service adds
// or extends, with the same formula on the same rounded values the database holds, and forgotten
// (to be asked again) wherever it may no longer be the database's: a failed statement of the
// station, a row of unknown size deleted, a trimming, a new connection, a reload. Another
// program's rows go unseen until then, so the trimming asks again before it trims.

// The kept sum and the database's add the same row sizes in different orders; their difference
// stays far below this, which is far below one block.
constexpr double roundingAllowance = 1024;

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

void forgetSize(const std::string& station) {
    keptSizes().bytes.erase(station);
}

// A change of the station's rows failed: whether it took effect is not known.
void changeFailed(const std::string& station) {
    forgetSize(station);
    forgetDurations(keptSizes(), &station);
}

// A query of the station failed: the connection may be in trouble, the size is asked again.
Lookup noted(const std::string& station, Lookup found) {
    if (found == Lookup::failed)
        forgetSize(station);
    return found;
}

// What a row adds to stationLoopBytes' sum (the service's rows carry its CREATER): a segment
// file's row with samples. The same test as segmentRowsOnly and "TQTY>0.".
double sizeInSum(const std::string& path, double rate, double duration) {
    const std::string loopPrefix = dataSourceSettings().dataPath + "/";
    const bool segmentRow = !path.starts_with('/') && !path.starts_with(loopPrefix);
    return segmentRow && duration > 0 ? storedBytes(rate, duration) : 0;
}

// A row that a loop statement changed would count only in a data path of its own making; then
// the size is asked again.
void loopRowChanged(const std::string& station, const std::string& path) {
    if (sizeInSum(path, 1, 1) != 0)
        forgetSize(station);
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

// stationLoopBytes' query. False (and the kept size forgotten) when it fails.
bool sumStationBytes(const std::string& station, double& sum) {
    if (rowsOfStationWait(station) && !sendWaitingSegmentRows()) {
        forgetSize(station);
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
                                 {table(), column("CREATER"), column("TQTY"), column("STA")}) +
                         segmentRowsOnly())) {
        forgetSize(station);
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
    keptSizes().bytes[station] = sum;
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
        if (!ranQuery(s, sqlText("SELECT %s,%s,%s FROM %s WHERE %s=? AND %s=?",
                                 {column("CPATH"), column("SPS"), column("TQTY"), table(),
                                  column("CREATER"), column("STA")}) +
                             segmentRowsOnly() + sqlText("  ORDER BY %s", {column("TBEGIN")})))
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

Lookup findLoopExtent(const std::string& station, const std::string& code, const std::string& path,
                      LoopSegments& found) {
    ensureDatabaseConnected();
    static PreparedStatement latest([] {
        return sqlText("select %s,%s,%s,%s from %s",
                       {column("FOFF"), column("SPS"), column("TQTY"), column("TBEGIN"), table()}) +
               loopFileRows() + sqlText(" order by %s desc limit 1", {column("TBEGIN")});
    });
    bindLoopFile(latest, station, code, path);
    if (!ranQuery(latest))
        return noted(station, Lookup::failed);
    latest.columnInteger(1, found.latestOffset);
    latest.columnDouble(2, found.rate);
    latest.columnDouble(3, found.extent.latestDuration);
    latest.columnDouble(4, found.extent.latestStart);
    const Lookup last = noted(station, fetchOne(latest));
    if (last != Lookup::found)
        return last;

    ensureDatabaseConnected();
    static PreparedStatement earliest([] {
        return sqlText("select %s,%s from %s", {column("FOFF"), column("TBEGIN"), table()}) +
               loopFileRows() + sqlText(" order by %s limit 1", {column("TBEGIN")});
    });
    bindLoopFile(earliest, station, code, path);
    if (!ranQuery(earliest))
        return noted(station, Lookup::failed);
    earliest.columnInteger(1, found.extent.earliestOffset);
    earliest.columnDouble(2, found.extent.earliestStart);
    const Lookup first = noted(station, fetchOne(earliest));
    if (found.extent.earliestOffset == 0)
        found.extent.earliestOffset = static_cast<std::int32_t>(headerBytes);
    return first == Lookup::found ? first : Lookup::failed;
}

Change extendLoopSegment(const std::string& station, const std::string& code,
                         const std::string& path, std::int32_t offset, double duration) {
    ensureDatabaseConnected();
    static PreparedStatement s([] {
        return sqlText("update %s set %s=?,%s=?", {table(), column("TQTY"), column("LDDATE")}) +
               loopFileRows() + sqlText(" and %s=?", {column("FOFF")});
    });
    s.bindDouble(sixDecimals(duration));
    s.bindTimestamp(std::time(nullptr));
    bindLoopFile(s, station, code, path);
    s.bindInteger(offset);
    const Change change = changeOf(s, run(s, inBox(updateBox)));
    if (change == Change::failed)
        changeFailed(station);
    else if (change == Change::done)
        loopRowChanged(station, path);
    return change;
}

bool deleteOverwrittenLoopRows(const std::string& station, const std::string& code,
                               const std::string& path, double rate, std::int32_t position) {
    ensureDatabaseConnected();
    static PreparedStatement s([] {
        return sqlText("delete from %s", {table()}) + loopFileRows() +
               sqlText(" and %s>=? and %s<?", {column("FOFF"), column("FOFF")});
    });
    const auto end = static_cast<std::int32_t>(rate * loopDeleteWindowFactor + position);
    bindLoopFile(s, station, code, path);
    s.bindInteger(position);
    s.bindInteger(end);
    if (run(s, inBox(loopDeleteBox)) == SqlResult::error) {
        changeFailed(station);
        return false;
    }
    loopRowChanged(station, path);
    return true;
}

bool addLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                    double start, double duration, double rate, double calib, double calper,
                    std::int32_t position) {
    ensureDatabaseConnected();
    PreparedStatement& s = insertStatement();
    // Loop rows have always carried their start with four decimals.
    bindRow(s, station, asPrinted(start, 4), duration, rate, path, code, calib, calper, position);
    if (run(s, inBox(addBox)) != SqlResult::ok) {
        changeFailed(station);
        return false;
    }
    loopRowChanged(station, path);
    return true;
}

namespace {

bool addSegmentFileNow(const SegmentRow& row) {
    ensureDatabaseConnected();
    PreparedStatement& replaced = deleteByPathStatement();
    replaced.bindText(row.relativePath);
    const SqlResult deleted = run(replaced, inBoxAndLog(fileDeleteBox));
    if (deleted == SqlResult::error) {
        changeFailed(row.station);
        return false;
    }
    if (deleted == SqlResult::ok && replaced.rowCount() != 0)
        forgetSize(row.station); // a row of a size nobody kept went
    PreparedStatement& s = insertStatement();
    bindSegmentRow(s, row);
    if (run(s, inBoxAndLog(writeBox)) != SqlResult::ok) {
        changeFailed(row.station);
        return false;
    }
    segmentRowAdded(row.station, row.code, row.relativePath, sixDecimals(row.rate),
                    sixDecimals(row.duration));
    return true;
}

// The UPDATE of a segment's row with every block: only its duration and load date change, so the
// row's start and offset are conditions, not new values (no index holds what it sets). A row
// whose start or offset is not what the writer keeps gets both with the full UPDATE.
SqlResult extendDuration(const SegmentRow& row, std::int64_t& rows) {
    static PreparedStatement s([] {
        return sqlText("update %s set %s=?,%s=? where %s=? and %s=? and %s=? and %s=? and %s=?",
                       {table(), column("TQTY"), column("LDDATE"), column("CPATH"), column("STA"),
                        column("CH"), column("TBEGIN"), column("FOFF")});
    });
    s.bindDouble(sixDecimals(row.duration));
    s.bindTimestamp(std::time(nullptr));
    s.bindText(row.relativePath);
    s.bindText(row.station);
    s.bindText(row.code);
    s.bindDouble(sixDecimals(row.start));
    s.bindInteger(static_cast<std::int32_t>(headerBytes));
    const SqlResult result = run(s, inBox(updateBox));
    rows = result == SqlResult::ok ? s.rowCount() : 0;
    return result == SqlResult::ok && rows == 0 ? SqlResult::noData : result;
}

PreparedStatement& extendRowStatement() {
    static PreparedStatement s([] {
        return sqlText("update %s set %s=?,%s=?,%s=?,%s=? where %s=? and %s=? and %s=?",
                       {table(), column("TBEGIN"), column("TQTY"), column("LDDATE"), column("FOFF"),
                        column("CPATH"), column("STA"), column("CH")});
    });
    return s;
}

Change extendWholeRow(const SegmentRow& row) {
    PreparedStatement& s = extendRowStatement();
    s.bindDouble(sixDecimals(row.start));
    s.bindDouble(sixDecimals(row.duration));
    s.bindTimestamp(std::time(nullptr));
    s.bindInteger(static_cast<std::int32_t>(headerBytes));
    s.bindText(row.relativePath);
    s.bindText(row.station);
    s.bindText(row.code);
    const Change change = changeOf(s, run(s, inBox(updateBox)));
    if (change == Change::failed)
        changeFailed(row.station);
    else if (change == Change::done)
        segmentRowExtended(row.station, row.code, row.relativePath, sixDecimals(row.duration),
                           s.rowCount() == 1);
    return change;
}

bool extendSegmentFileNow(const SegmentRow& row) {
    ensureDatabaseConnected();
    std::int64_t rows = 0;
    const SqlResult quick = extendDuration(row, rows);
    if (quick == SqlResult::ok) {
        segmentRowExtended(row.station, row.code, row.relativePath, sixDecimals(row.duration),
                           rows == 1);
        return true;
    }
    if (quick == SqlResult::error) {
        changeFailed(row.station);
        return false;
    }
    const Change change = extendWholeRow(row);
    // Its row was never written or went away: the whole file's row.
    return change == Change::noRow ? addSegmentFileNow(row) : change == Change::done;
}

// ---- the segment rows that wait in a batch ----
//
// A batch writes each channel's segment row at most once (a channel's second block writes the
// batch first), so its rows go together when it commits: the rows of files it began first, as
// addSegmentFileNow writes them (a DELETE of their paths, then multi-row INSERTs), then the
// extensions, in one UPDATE that joins them, as a VALUES list, to their rows under the same
// conditions as extendDuration's. The extensions are all in the database when each found its own
// row: the paths of the rows the UPDATE changed are as many as it carried, none twice. The UPDATE
// returns those paths; where the driver does not hand them on (SQLite's), the UPDATE's row count
// and a second query that counts the extensions whose row is there prove the same. Otherwise
// each goes again on its own, through extendSegmentFileNow, which also writes rows that are gone.
// The lists of the UPDATE, its count and the DELETE are padded to a power of two with copies of
// their last row, so that few texts are ever prepared (a row that joins several copies is changed
// once); INSERTs go in lists of powers of two.

struct WaitingRows {
    std::vector<SegmentRow> added;
    std::vector<SegmentRow> extended;
    std::map<std::string, std::pair<bool, std::size_t>> byPath; // added?, its index
    std::set<std::string> stations;
};

WaitingRows& waitingRows() {
    static WaitingRows waiting;
    return waiting;
}

bool rowsOfStationWait(const std::string& station) {
    return waitingRows().stations.contains(station);
}

std::string valuesList(std::size_t rows) {
    // The first row's casts give the list its types where a driver leaves parameters untyped.
    std::string text = " (values (cast(? as varchar),cast(? as varchar),cast(? as varchar),"
                       "cast(? as double precision),cast(? as double precision))";
    for (std::size_t i = 1; i < rows; ++i)
        text += ",(?,?,?,?,?)";
    return text + ") as v";
}

std::string rowOfValues() {
    return sqlText("%s.%s=v.column1 and %s.%s=v.column2 and %s.%s=v.column3 and %s.%s=v.column4 "
                   "and %s.%s=?",
                   {table(), column("CPATH"), table(), column("STA"), table(), column("CH"),
                    table(), column("TBEGIN"), table(), column("FOFF")});
}

std::string extendRowsText(std::size_t rows) {
    return sqlText("update %s set %s=v.column5,%s=? from",
                   {table(), column("TQTY"), column("LDDATE")}) +
           valuesList(rows) + " where " + rowOfValues() +
           sqlText(" returning %s", {column("CPATH")});
}

std::string countFoundRowsText(std::size_t rows) {
    return "select count(*) from" + valuesList(rows) +
           sqlText(" where exists (select 1 from %s where ", {table()}) + rowOfValues() + ")";
}

std::string deletePathsText(std::size_t rows) {
    std::string text = sqlText("DELETE FROM %s WHERE %s IN (?", {table(), column("CPATH")});
    for (std::size_t i = 1; i < rows; ++i)
        text += ",?";
    return text + ")";
}

std::string insertRowsText(std::size_t rows) {
    std::string text = insertText();
    for (std::size_t i = 1; i < rows; ++i)
        text += std::string(",") + insertedRowValues;
    return text;
}

// One statement of each kind per power of two up to segmentRowsPerStatement.
constexpr std::size_t rowListSizes = std::bit_width(segmentRowsPerStatement);

template <std::string (*Text)(std::size_t), std::size_t Exponent> std::string listTextOf() {
    return Text(std::size_t{1} << Exponent);
}
template <std::string (*Text)(std::size_t), std::size_t... Exponents>
std::array<PreparedStatement, rowListSizes> listStatements(std::index_sequence<Exponents...>) {
    return {PreparedStatement(&listTextOf<Text, Exponents>)...};
}
// The statement of the text for 2^exponent rows.
template <std::string (*Text)(std::size_t)> PreparedStatement& listStatement(std::size_t exponent) {
    static std::array<PreparedStatement, rowListSizes> statements =
        listStatements<Text>(std::make_index_sequence<rowListSizes>());
    return statements[exponent];
}

void bindRowList(SqlStatementBase& s, const SegmentRow* rows, std::size_t count,
                 std::size_t padded) {
    for (std::size_t i = 0; i < padded; ++i) {
        const SegmentRow& row = rows[std::min(i, count - 1)];
        s.bindText(row.relativePath);
        s.bindText(row.station);
        s.bindText(row.code);
        s.bindDouble(sixDecimals(row.start));
        s.bindDouble(sixDecimals(row.duration));
    }
}

enum class Sent { all, notAll, failed };

void bindExtensionList(PreparedStatement& s, const SegmentRow* rows, std::size_t count,
                       std::size_t padded) {
    bindRowList(s, rows, count, padded);
    s.bindInteger(static_cast<std::int32_t>(headerBytes));
}

// Whether the paths of the rows an UPDATE returned are the list's, each once: each changed row
// carries one of the list's paths, and those differ.
Sent eachPathOnce(PreparedStatement& update, std::size_t count) {
    char path[256];
    update.columnText(1, path, sizeof path);
    std::vector<std::string> paths;
    if (!fetchEveryRow(update, [&] { paths.emplace_back(path); }))
        return Sent::failed;
    std::ranges::sort(paths);
    return paths.size() == count && std::ranges::adjacent_find(paths) == paths.end() ? Sent::all
                                                                                     : Sent::notAll;
}

// The same from the UPDATE's row count and a count of the extensions whose row is there.
Sent eachRowCounted(PreparedStatement& update, const SegmentRow* rows, std::size_t count,
                    std::size_t exponent) {
    if (update.rowCount() != static_cast<std::int64_t>(count))
        return Sent::notAll;
    const std::size_t padded = std::size_t{1} << exponent;
    PreparedStatement& found = listStatement<countFoundRowsText>(exponent);
    bindExtensionList(found, rows, count, padded);
    if (!ranQuery(found))
        return Sent::failed;
    std::int32_t foundRows = 0;
    found.columnInteger(1, foundRows);
    const Lookup counted = fetchOne(found);
    if (counted == Lookup::failed)
        return Sent::failed;
    return counted == Lookup::found && foundRows == static_cast<std::int32_t>(padded)
               ? Sent::all
               : Sent::notAll;
}

// One list of extensions (at most segmentRowsPerStatement) in one UPDATE, and whether each found
// its row once.
Sent sendExtensionList(const SegmentRow* rows, std::size_t count) {
    const std::size_t exponent = std::bit_width(count - 1);
    PreparedStatement& update = listStatement<extendRowsText>(exponent);
    update.bindTimestamp(std::time(nullptr));
    bindExtensionList(update, rows, count, std::size_t{1} << exponent);
    const SqlResult updated = run(update, inBox(updateBox));
    if (updated == SqlResult::error)
        return Sent::failed;
    if (updated == SqlResult::noData)
        return Sent::notAll;
    return update.hasResultColumns() ? eachPathOnce(update, count)
                                     : eachRowCounted(update, rows, count, exponent);
}

// The extensions a list did not store exactly: each on its own, the sizes kept for their
// stations asked again.
bool sendOneByOne(const SegmentRow* rows, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        changeFailed(rows[i].station);
    bool stored = true;
    for (std::size_t i = 0; i < count && stored; ++i)
        stored = extendSegmentFileNow(rows[i]);
    return stored;
}

bool sendExtensions(const std::vector<SegmentRow>& rows) {
    for (std::size_t first = 0; first < rows.size(); first += segmentRowsPerStatement) {
        const std::size_t count = std::min(segmentRowsPerStatement, rows.size() - first);
        const Sent sent = sendExtensionList(&rows[first], count);
        if (sent == Sent::failed || (sent == Sent::notAll && !sendOneByOne(&rows[first], count)))
            return false;
    }
    return true;
}

// The rows of the files a batch began: what rows their paths had go first, as with
// addSegmentFileNow.
bool deleteAddedPaths(const SegmentRow* rows, std::size_t count) {
    const std::size_t exponent = std::bit_width(count - 1);
    PreparedStatement& s = listStatement<deletePathsText>(exponent);
    for (std::size_t i = 0; i < (std::size_t{1} << exponent); ++i)
        s.bindText(rows[std::min(i, count - 1)].relativePath);
    const SqlResult deleted = run(s, inBoxAndLog(fileDeleteBox));
    if (deleted == SqlResult::ok && s.rowCount() != 0)
        for (std::size_t i = 0; i < count; ++i)
            forgetSize(rows[i].station); // rows of sizes nobody kept went
    return deleted != SqlResult::error;
}

// libpq takes a statement's description of its parameters only up to 30000 bytes, four bytes a
// parameter: an INSERT carries 13 a row. A prepared statement keeps memory for each of its
// parameters in the driver and the database for as long as it lives, so the lists stay short
// where that costs no speed.
constexpr std::size_t insertRowsPerStatement = 128;

bool insertAddedRows(const SegmentRow* rows, std::size_t count) {
    for (std::size_t exponent = std::bit_width(insertRowsPerStatement); exponent-- > 0;) {
        const std::size_t size = std::size_t{1} << exponent;
        for (; count >= size; count -= size, rows += size) {
            PreparedStatement& s = listStatement<insertRowsText>(exponent);
            for (std::size_t i = 0; i < size; ++i)
                bindSegmentRow(s, rows[i]);
            if (run(s, inBoxAndLog(writeBox)) != SqlResult::ok)
                return false;
        }
    }
    return true;
}

bool sendAddedRows(const std::vector<SegmentRow>& rows) {
    for (std::size_t first = 0; first < rows.size(); first += segmentRowsPerStatement) {
        const std::size_t count = std::min(segmentRowsPerStatement, rows.size() - first);
        if (!deleteAddedPaths(&rows[first], count) || !insertAddedRows(&rows[first], count))
            return false;
    }
    return true;
}

// Keeps a row for the batch's commit; a later one of the same path takes its place (a file's
// row that the batch adds stays an added one). A file's row added while an extension of its
// path waits replaces a row that must be in the database first. False when that fails.
bool keepWaiting(const SegmentRow& row, bool added) {
    WaitingRows& waiting = waitingRows();
    if (const auto waits = waiting.byPath.find(row.relativePath);
        added && waits != waiting.byPath.end() && !waits->second.first && !sendWaitingSegmentRows())
        return false;
    std::vector<SegmentRow>& list = added ? waiting.added : waiting.extended;
    const auto [at, fresh] = waiting.byPath.try_emplace(row.relativePath, added, list.size());
    if (fresh) {
        list.push_back(row);
        waiting.stations.insert(row.station);
    } else
        (at->second.first ? waiting.added : waiting.extended)[at->second.second] = row;
    return true;
}

bool waitsInBatch() {
    return transactionOpen() && !transactionFailed();
}

} // namespace

bool sendWaitingSegmentRows() {
    WaitingRows& waiting = waitingRows();
    if (waiting.byPath.empty())
        return true;
    WaitingRows sending;
    std::swap(sending, waiting);
    ensureDatabaseConnected();
    if (sendAddedRows(sending.added) && sendExtensions(sending.extended))
        return true;
    for (const auto* list : {&sending.added, &sending.extended})
        for (const SegmentRow& row : *list)
            changeFailed(row.station);
    // The rows are no longer kept anywhere: the batch must not commit without them.
    noteFailureInTransaction();
    return false;
}

void forgetWaitingSegmentRows() {
    waitingRows() = {};
}

bool addSegmentFile(const SegmentRow& row) {
    if (!waitsInBatch())
        return addSegmentFileNow(row);
    if (!keepWaiting(row, true))
        return false;
    segmentRowAdded(row.station, row.code, row.relativePath, sixDecimals(row.rate),
                    sixDecimals(row.duration));
    return true;
}

bool extendSegmentFile(const SegmentRow& row) {
    if (!waitsInBatch())
        return extendSegmentFileNow(row);
    (void)keepWaiting(row, false); // an extension never waits on a row before it
    // Kept as if stored: the trimming's next check counts it. A batch taken back forgets it.
    segmentRowExtended(row.station, row.code, row.relativePath, sixDecimals(row.duration), true);
    return true;
}

std::uint64_t stationLoopBytes(const std::string& station) {
    ensureDatabaseConnected();
    double sum = 0;
    return sumStationBytes(station, sum) ? wholeBytes(sum) : 0;
}

std::uint64_t keptStationLoopBytes(const std::string& station) {
    KeptSizes& kept = keptSizes();
    if (const auto known = kept.bytes.find(station); known != kept.bytes.end())
        return wholeBytes(known->second);
    ensureDatabaseConnected();
    double sum = 0;
    return loadStationBytes(station, sum) ? wholeBytes(sum) : 0;
}

void forgetStationLoopBytes(const std::string& station) {
    forgetSize(station);
}

void forgetAllStationLoopBytes() {
    keptSizes().bytes.clear();
    forgetDurations(keptSizes(), nullptr);
}

bool deleteCatalogueRow(const std::string& cpath) {
    std::int64_t deleted = 0;
    const bool done = deleteRowsOfPath(cpath, deleted);
    if (!done || deleted != 0) // of whichever stations
        keptSizes().bytes.clear();
    return done;
}

// The kept size decides only when it is clearly below the limit; nearer, the database's sum does,
// as it always has. Without a connection the sum is asked for as before, to fail as before.
void trimStationLoop(const std::string& station, std::uint64_t limit) {
    ensureDatabaseConnected();
    KeptSizes& kept = keptSizes();
    if (const auto known = kept.bytes.find(station);
        known != kept.bytes.end() && dataSourceConnection().connected &&
        known->second + roundingAllowance < static_cast<double>(limit))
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
    forgetSize(station); // the deletes took rows whose sizes only the database's sum knew
}

Lookup findCataloguedSpans(const std::string& station,
                           std::map<std::string, CataloguedSpan>& spans) {
    ensureDatabaseConnected();
    spans.clear();
    if (!sendWaitingSegmentRows())
        return noted(station, Lookup::failed);
    // Asked for every station at the start.
    static PreparedStatement s([] {
        return sqlText(
            "select %s,min(%s),max(%s+%s) from %s where %s=? and %s=? and %s>0. group by "
            "%s",
            {column("CH"), column("TBEGIN"), column("TBEGIN"), column("TQTY"), table(),
             column("STA"), column("CREATER"), column("TQTY"), column("CH")});
    });
    s.bindText(station);
    s.bindText(catalogueCreator);
    if (!ranQuery(s))
        return noted(station, Lookup::failed);
    char code[256];
    CataloguedSpan span;
    bool isNull = true;
    s.columnText(1, code, sizeof code);
    s.columnDouble(2, span.start);
    s.columnDouble(3, span.end, isNull);
    if (!fetchEveryRow(s, [&] {
            if (!isNull)
                spans.emplace(code, span);
        })) {
        spans.clear();
        return noted(station, Lookup::failed);
    }
    return Lookup::found;
}

Lookup findLatestSegmentFile(const std::string& station, const std::string& code,
                             std::string& relativePath, double& rate, double& duration) {
    ensureDatabaseConnected();
    if (!sendWaitingSegmentRows())
        return noted(station, Lookup::failed);
    // Asked for every channel at the start; only the latest row is read.
    static PreparedStatement s([] {
        return sqlText("select %s,%s,%s from %s where %s=? and %s=? and %s=?",
                       {column("CPATH"), column("SPS"), column("TQTY"), table(), column("STA"),
                        column("CH"), column("CREATER")}) +
               segmentRowsOnly() + sqlText(" order by %s desc limit 1", {column("TBEGIN")});
    });
    s.bindText(station);
    s.bindText(code);
    s.bindText(catalogueCreator);
    bindSegmentRowsOnly(s);
    if (!ranQuery(s))
        return noted(station, Lookup::failed);
    char cpath[256];
    s.columnText(1, cpath, sizeof cpath);
    s.columnDouble(2, rate);
    s.columnDouble(3, duration);
    const Lookup found = noted(station, fetchOne(s));
    if (found == Lookup::found)
        relativePath = cpath;
    return found;
}

Lookup findRowOfPath(const std::string& cpath) {
    ensureDatabaseConnected();
    if (!sendWaitingSegmentRows())
        return Lookup::failed;
    static PreparedStatement s([] {
        return sqlText("select %s from %s where %s=? limit 1",
                       {column("CPATH"), table(), column("CPATH")});
    });
    s.bindText(cpath);
    if (!ranQuery(s))
        return Lookup::failed;
    char found[256];
    s.columnText(1, found, sizeof found);
    return fetchOne(s);
}
