#include "service/storage/catalogue.h"

#include "common/activity_log.h"
#include "common/message_box.h"
#include "dblib/data_source.h"
#include "dblib/prepared_statement.h"
#include "dblib/schema_registry.h"
#include "dblib/sql_statement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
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

// The value that the catalogue has always received as text with `decimals` decimals.
double asPrinted(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return std::strtod(text, nullptr);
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

// The INSERT of one row, of either mode; every value is a parameter.
PreparedStatement& insertStatement() {
    static PreparedStatement s([] {
        return sqlText("INSERT INTO %s(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) VALUES "
                       "(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       {table(), column("STA"), column("TBEGIN"), column("TQTY"), column("SPS"),
                        column("GAIN"), column("CPATH"), column("CH"), column("DATATYPE"),
                        column("CREATER"), column("CALIB"), column("CALPER"), column("LDDATE"),
                        column("FOFF")});
    });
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

// An UPDATE's outcome: no data or no changed row means the row is gone.
Change changeOf(SqlStatementBase& s, SqlResult result) {
    if (result == SqlResult::noData)
        return Change::noRow;
    if (result == SqlResult::error)
        return Change::failed;
    return s.rowCount() == 0 ? Change::noRow : Change::done;
}

} // namespace

Lookup findLatestLoopSegment(const std::string& station, const std::string& code,
                             const std::string& path, std::int32_t& offset, double& rate,
                             double& duration) {
    ensureDatabaseConnected();
    static PreparedStatement s([] {
        return sqlText("select %s,%s,%s from %s",
                       {column("FOFF"), column("SPS"), column("TQTY"), table()}) +
               loopFileRows() + sqlText(" order by %s desc", {column("TBEGIN")});
    });
    bindLoopFile(s, station, code, path);
    if (!ranQuery(s))
        return Lookup::failed;
    s.columnInteger(1, offset);
    s.columnDouble(2, rate);
    s.columnDouble(3, duration);
    return fetchOne(s);
}

Lookup findLoopExtent(const std::string& station, const std::string& code, const std::string& path,
                      LoopExtent& extent) {
    ensureDatabaseConnected();
    static PreparedStatement earliest([] {
        return sqlText("select %s,%s from %s", {column("FOFF"), column("TBEGIN"), table()}) +
               loopFileRows() + sqlText(" order by %s", {column("TBEGIN")});
    });
    bindLoopFile(earliest, station, code, path);
    if (!ranQuery(earliest))
        return Lookup::failed;
    earliest.columnInteger(1, extent.earliestOffset);
    earliest.columnDouble(2, extent.earliestStart);
    const Lookup first = fetchOne(earliest);
    if (first != Lookup::found)
        return first;
    if (extent.earliestOffset == 0)
        extent.earliestOffset = static_cast<std::int32_t>(headerBytes);

    ensureDatabaseConnected();
    static PreparedStatement latest([] {
        return sqlText("select %s,%s from %s", {column("TQTY"), column("TBEGIN"), table()}) +
               loopFileRows() + sqlText(" order by %s desc", {column("TBEGIN")});
    });
    bindLoopFile(latest, station, code, path);
    if (!ranQuery(latest))
        return Lookup::failed;
    latest.columnDouble(1, extent.latestDuration);
    latest.columnDouble(2, extent.latestStart);
    const Lookup found = fetchOne(latest);
    // The first query saw a row: none now means it went in between, which is no answer either.
    return found == Lookup::found ? found : Lookup::failed;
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
    return changeOf(s, run(s, inBox(updateBox)));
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
    return run(s, inBox(loopDeleteBox)) != SqlResult::error;
}

bool addLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                    double start, double duration, double rate, double calib, double calper,
                    std::int32_t position) {
    ensureDatabaseConnected();
    PreparedStatement& s = insertStatement();
    // Loop rows have always carried their start with four decimals.
    bindRow(s, station, asPrinted(start, 4), duration, rate, path, code, calib, calper, position);
    return run(s, inBox(addBox)) == SqlResult::ok;
}

bool addSegmentFile(const std::string& relativePath, const std::string& station, double start,
                    double duration, double rate, const std::string& code, double calib,
                    double calper) {
    ensureDatabaseConnected();
    PreparedStatement& replaced = deleteByPathStatement();
    replaced.bindText(relativePath);
    if (run(replaced, inBoxAndLog(fileDeleteBox)) == SqlResult::error)
        return false;
    PreparedStatement& s = insertStatement();
    bindRow(s, station, sixDecimals(start), duration, rate, relativePath, code, calib, calper,
            static_cast<std::int32_t>(headerBytes));
    return run(s, inBoxAndLog(writeBox)) == SqlResult::ok;
}

Change extendSegmentFile(const std::string& relativePath, const std::string& station,
                         const std::string& code, double start, double duration) {
    ensureDatabaseConnected();
    static PreparedStatement s([] {
        return sqlText("update %s set %s=?,%s=?,%s=?,%s=? where %s=? and %s=? and %s=?",
                       {table(), column("TBEGIN"), column("TQTY"), column("LDDATE"), column("FOFF"),
                        column("CPATH"), column("STA"), column("CH")});
    });
    s.bindDouble(sixDecimals(start));
    s.bindDouble(sixDecimals(duration));
    s.bindTimestamp(std::time(nullptr));
    s.bindInteger(static_cast<std::int32_t>(headerBytes));
    s.bindText(relativePath);
    s.bindText(station);
    s.bindText(code);
    return changeOf(s, run(s, inBox(updateBox)));
}

std::uint64_t stationLoopBytes(const std::string& station) {
    ensureDatabaseConnected();
    SqlStatement s;
    s.bindText(catalogueCreator);
    s.bindText(station);
    bindSegmentRowsOnly(s);
    if (!ranQuery(s, "SELECT SUM(" + storedBytesSql() + ") AS DLSIZE" +
                         sqlText(" FROM %s WHERE %s=? AND %s>0. AND %s=?",
                                 {table(), column("CREATER"), column("TQTY"), column("STA")}) +
                         segmentRowsOnly()))
        return 0;
    double sum = 0;
    bool isNull = true;
    s.columnDouble(1, sum, isNull);
    if (fetchOne(s) != Lookup::found || isNull || !(sum > 0))
        return 0;
    constexpr double largest = 9e18; // below 2^63, whatever a careless row says
    return static_cast<std::uint64_t>(std::min(sum, largest));
}

bool deleteCatalogueRow(const std::string& cpath) {
    ensureDatabaseConnected();
    PreparedStatement& s = deleteByPathStatement();
    s.bindText(cpath);
    return run(s, toLog) != SqlResult::error;
}

void trimStationLoop(const std::string& station, std::uint64_t limit) {
    auto total = static_cast<std::int64_t>(stationLoopBytes(station));
    if (total < static_cast<std::int64_t>(limit))
        return;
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
    for (const Row& row : rows) {
        const std::string full = dataPath + "/" + row.cpath;
        if (!liesBelow(full, dataPath)) {
            // Whoever may write FILELIST must not be able to make the service delete any file.
            if (!deleteCatalogueRow(row.cpath))
                continue;
            ActivityLog::write("Catalogue row outside the data directory removed, its file left "
                               "alone: '" +
                               row.cpath + "'");
        } else if (fileExists(full)) {
            if (::unlink(full.c_str()) == 0) {
                ActivityLog::write("Deleted file '" + full + "'");
                if (!deleteCatalogueRow(row.cpath))
                    continue;
            }
        } else if (!deleteCatalogueRow(row.cpath)) {
            continue;
        }
        total -= static_cast<std::int64_t>(storedBytes(row.rate, row.duration));
        if (total < static_cast<std::int64_t>(limit))
            return;
    }
}

Lookup findCataloguedEnd(const std::string& station, const std::string& code, double& end) {
    ensureDatabaseConnected();
    SqlStatement s;
    s.bindText(station);
    s.bindText(code);
    s.bindText(catalogueCreator);
    if (!ranQuery(s, sqlText("select max(%s+%s) from %s where %s=? and %s=? and %s=? and %s>0.",
                             {column("TBEGIN"), column("TQTY"), table(), column("STA"),
                              column("CH"), column("CREATER"), column("TQTY")})))
        return Lookup::failed;
    bool isNull = true;
    s.columnDouble(1, end, isNull);
    const Lookup found = fetchOne(s);
    return found == Lookup::found && isNull ? Lookup::none : found;
}

Lookup findLatestSegmentFile(const std::string& station, const std::string& code,
                             std::string& relativePath, double& rate, double& duration) {
    ensureDatabaseConnected();
    SqlStatement s;
    s.bindText(station);
    s.bindText(code);
    s.bindText(catalogueCreator);
    bindSegmentRowsOnly(s);
    if (!ranQuery(s, sqlText("select %s,%s,%s from %s where %s=? and %s=? and %s=?",
                             {column("CPATH"), column("SPS"), column("TQTY"), table(),
                              column("STA"), column("CH"), column("CREATER")}) +
                         segmentRowsOnly() + sqlText(" order by %s desc", {column("TBEGIN")})))
        return Lookup::failed;
    char cpath[256];
    s.columnText(1, cpath, sizeof cpath);
    s.columnDouble(2, rate);
    s.columnDouble(3, duration);
    const Lookup found = fetchOne(s);
    if (found == Lookup::found)
        relativePath = cpath;
    return found;
}
