#include "service/storage/catalogue.h"

#include "common/activity_log.h"
#include "common/message_box.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "dblib/sql_error.h"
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

void warn(const WarningBox& box, const SqlStatement& statement) {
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
std::string deleteByPathText() {
    return sqlText("DELETE FROM %s WHERE %s=?", {table(), column("CPATH")});
}

// The INSERT of one row; every value is a parameter.
std::string insertText() {
    return sqlText("INSERT INTO %s(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) VALUES "
                   "(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                   {table(), column("STA"), column("TBEGIN"), column("TQTY"), column("SPS"),
                    column("GAIN"), column("CPATH"), column("CH"), column("DATATYPE"),
                    column("CREATER"), column("CALIB"), column("CALPER"), column("LDDATE"),
                    column("FOFF")});
}

void bindRow(SqlStatement& s, const std::string& station, double start, double duration,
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

void bindLoopFile(SqlStatement& s, const std::string& station, const std::string& code,
                  const std::string& path) {
    s.bindText(station);
    s.bindText(code);
    s.bindText(path);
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

void bindSegmentRowsOnly(SqlStatement& s) {
    const std::string loopPrefix = dataSourceSettings().dataPath + "/";
    s.bindInteger(characterCount(loopPrefix));
    s.bindText(loopPrefix);
}

// The outcome of a query's single fetch; a failed execution or fetch goes to the log.
Lookup fetchOne(SqlStatement& s) {
    const SQLRETURN rc = s.fetch();
    if (rc == SQL_NO_DATA)
        return Lookup::none;
    if (!SQL_SUCCEEDED(rc)) {
        logSqlError(s.handle());
        return Lookup::failed;
    }
    return Lookup::found;
}

bool executed(SqlStatement& s, const std::string& text) {
    if (!s.allocated()) {
        logSqlError(SQL_NULL_HSTMT, dataSourceConnection().environment,
                    dataSourceConnection().connection);
        return false;
    }
    if (!SQL_SUCCEEDED(s.execute(text))) {
        logSqlError(s.handle());
        return false;
    }
    return true;
}

// An UPDATE's outcome: SQL_NO_DATA or no changed row means the row is gone.
Change changeOf(SqlStatement& s, SQLRETURN rc, const WarningBox& box) {
    if (rc == SQL_NO_DATA)
        return Change::noRow;
    if (!SQL_SUCCEEDED(rc)) {
        if (s.allocated())
            warn(box, s);
        return Change::failed;
    }
    return s.rowCount() == 0 ? Change::noRow : Change::done;
}

} // namespace

Lookup findLatestLoopSegment(const std::string& station, const std::string& code,
                             const std::string& path, std::int32_t& offset, double& rate,
                             double& duration) {
    ensureDatabaseConnected();
    SqlStatement s;
    bindLoopFile(s, station, code, path);
    if (!executed(s,
                  sqlText("select %s,%s,%s from %s where %s=? and %s=? and %s=? order by %s desc",
                          {column("FOFF"), column("SPS"), column("TQTY"), table(), column("STA"),
                           column("CH"), column("CPATH"), column("TBEGIN")})))
        return Lookup::failed;
    s.columnInteger(1, offset);
    s.columnDouble(2, rate);
    s.columnDouble(3, duration);
    const Lookup found = fetchOne(s);
    s.closeCursor();
    return found;
}

Lookup findLoopExtent(const std::string& station, const std::string& code, const std::string& path,
                      LoopExtent& extent) {
    ensureDatabaseConnected();
    {
        SqlStatement s;
        bindLoopFile(s, station, code, path);
        if (!executed(s, sqlText("select %s,%s from %s where %s=? and %s=? and %s=? order by %s",
                                 {column("FOFF"), column("TBEGIN"), table(), column("STA"),
                                  column("CH"), column("CPATH"), column("TBEGIN")})))
            return Lookup::failed;
        s.columnInteger(1, extent.earliestOffset);
        s.columnDouble(2, extent.earliestStart);
        const Lookup found = fetchOne(s);
        s.closeCursor();
        if (found != Lookup::found)
            return found;
        if (extent.earliestOffset == 0)
            extent.earliestOffset = static_cast<std::int32_t>(headerBytes);
    }
    ensureDatabaseConnected();
    SqlStatement s;
    bindLoopFile(s, station, code, path);
    if (!executed(s, sqlText("select %s,%s from %s where %s=? and %s=? and %s=? order by %s desc",
                             {column("TQTY"), column("TBEGIN"), table(), column("STA"),
                              column("CH"), column("CPATH"), column("TBEGIN")})))
        return Lookup::failed;
    s.columnDouble(1, extent.latestDuration);
    s.columnDouble(2, extent.latestStart);
    const Lookup found = fetchOne(s);
    s.closeCursor();
    // The first query saw a row: none now means it went in between, which is no answer either.
    return found == Lookup::found ? found : Lookup::failed;
}

Change extendLoopSegment(const std::string& station, const std::string& code,
                         const std::string& path, std::int32_t offset, double duration) {
    ensureDatabaseConnected();
    SqlStatement s;
    s.bindDouble(sixDecimals(duration));
    s.bindTimestamp(std::time(nullptr));
    bindLoopFile(s, station, code, path);
    s.bindInteger(offset);
    const SQLRETURN rc =
        s.execute(sqlText("update %s set %s=?,%s=? where %s=? and %s=? and %s=? and %s=?",
                          {table(), column("TQTY"), column("LDDATE"), column("STA"), column("CH"),
                           column("CPATH"), column("FOFF")}));
    return changeOf(s, rc, updateBox);
}

bool deleteOverwrittenLoopRows(const std::string& station, const std::string& code,
                               const std::string& path, double rate, std::int32_t position) {
    ensureDatabaseConnected();
    SqlStatement s;
    if (!s.allocated())
        return false;
    const auto end = static_cast<std::int32_t>(rate * loopDeleteWindowFactor + position);
    bindLoopFile(s, station, code, path);
    s.bindInteger(position);
    s.bindInteger(end);
    const SQLRETURN rc = s.execute(sqlText(
        "delete from %s where %s=? and %s=? and %s=? and %s>=? and %s<?",
        {table(), column("STA"), column("CH"), column("CPATH"), column("FOFF"), column("FOFF")}));
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
        warn(loopDeleteBox, s);
        return false;
    }
    return true;
}

bool addLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                    double start, double duration, double rate, double calib, double calper,
                    std::int32_t position) {
    ensureDatabaseConnected();
    SqlStatement s;
    if (!s.allocated())
        return false;
    // Loop rows have always carried their start with four decimals.
    bindRow(s, station, asPrinted(start, 4), duration, rate, path, code, calib, calper, position);
    if (!SQL_SUCCEEDED(s.execute(insertText()))) {
        warn(addBox, s);
        return false;
    }
    return true;
}

bool addSegmentFile(const std::string& relativePath, const std::string& station, double start,
                    double duration, double rate, const std::string& code, double calib,
                    double calper) {
    ensureDatabaseConnected();
    {
        SqlStatement s;
        s.bindText(relativePath);
        const SQLRETURN rc = s.execute(deleteByPathText());
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
            if (s.allocated()) {
                warn(fileDeleteBox, s);
                logSqlError(s.handle());
            }
            return false;
        }
    }
    SqlStatement s;
    if (!s.allocated())
        return false;
    bindRow(s, station, sixDecimals(start), duration, rate, relativePath, code, calib, calper,
            static_cast<std::int32_t>(headerBytes));
    if (!SQL_SUCCEEDED(s.execute(insertText()))) {
        warn(writeBox, s);
        logSqlError(s.handle());
        return false;
    }
    return true;
}

Change extendSegmentFile(const std::string& relativePath, const std::string& station,
                         const std::string& code, double start, double duration) {
    ensureDatabaseConnected();
    SqlStatement s;
    s.bindDouble(sixDecimals(start));
    s.bindDouble(sixDecimals(duration));
    s.bindTimestamp(std::time(nullptr));
    s.bindInteger(static_cast<std::int32_t>(headerBytes));
    s.bindText(relativePath);
    s.bindText(station);
    s.bindText(code);
    const SQLRETURN rc =
        s.execute(sqlText("update %s set %s=?,%s=?,%s=?,%s=? where %s=? and %s=? and %s=?",
                          {table(), column("TBEGIN"), column("TQTY"), column("LDDATE"),
                           column("FOFF"), column("CPATH"), column("STA"), column("CH")}));
    return changeOf(s, rc, updateBox);
}

std::uint64_t stationLoopBytes(const std::string& station) {
    ensureDatabaseConnected();
    SqlStatement s;
    if (!s.allocated()) {
        logSqlError(SQL_NULL_HSTMT, dataSourceConnection().environment,
                    dataSourceConnection().connection);
        return 0;
    }
    s.bindText(catalogueCreator);
    s.bindText(station);
    bindSegmentRowsOnly(s);
    if (!SQL_SUCCEEDED(s.execute(
            sqlText("SELECT SUM(%s*%s*4+512) AS DLSIZE FROM %s WHERE %s=? AND %s>0. AND %s=?",
                    {column("SPS"), column("TQTY"), table(), column("CREATER"), column("TQTY"),
                     column("STA")}) +
            segmentRowsOnly()))) {
        logSqlError(s.handle());
        return 0;
    }
    double sum = 0;
    bool isNull = true;
    s.columnDouble(1, sum, isNull);
    if (s.fetch() != SQL_SUCCESS || isNull || !(sum > 0))
        return 0;
    constexpr double largest = 9e18; // below 2^63, whatever a careless row says
    return static_cast<std::uint64_t>(std::min(sum, largest));
}

bool deleteCatalogueRow(const std::string& cpath) {
    ensureDatabaseConnected();
    SqlStatement s;
    s.bindText(cpath);
    if (!SQL_SUCCEEDED(s.execute(deleteByPathText()))) {
        if (s.allocated())
            logSqlError(s.handle());
        return false;
    }
    return true;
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
        if (!SQL_SUCCEEDED(s.execute(sqlText("SELECT %s,%s,%s FROM %s WHERE %s=? AND %s=?",
                                             {column("CPATH"), column("SPS"), column("TQTY"),
                                              table(), column("CREATER"), column("STA")}) +
                                     segmentRowsOnly() +
                                     sqlText("  ORDER BY %s", {column("TBEGIN")})))) {
            if (s.allocated())
                logSqlError(s.handle());
            return;
        }
        char cpath[256];
        double rate = 0;
        double duration = 0;
        s.columnText(1, cpath, sizeof cpath);
        s.columnDouble(2, rate);
        s.columnDouble(3, duration);
        while (SQL_SUCCEEDED(s.fetch()))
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
        total -= static_cast<std::int64_t>(row.duration * row.rate * 4 + 512);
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
    if (!executed(s, sqlText("select max(%s+%s) from %s where %s=? and %s=? and %s=? and %s>0.",
                             {column("TBEGIN"), column("TQTY"), table(), column("STA"),
                              column("CH"), column("CREATER"), column("TQTY")})))
        return Lookup::failed;
    bool isNull = true;
    s.columnDouble(1, end, isNull);
    const Lookup found = fetchOne(s);
    s.closeCursor();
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
    if (!executed(s, sqlText("select %s,%s,%s from %s where %s=? and %s=? and %s=?",
                             {column("CPATH"), column("SPS"), column("TQTY"), table(),
                              column("STA"), column("CH"), column("CREATER")}) +
                         segmentRowsOnly() + sqlText(" order by %s desc", {column("TBEGIN")})))
        return Lookup::failed;
    char cpath[256];
    s.columnText(1, cpath, sizeof cpath);
    s.columnDouble(2, rate);
    s.columnDouble(3, duration);
    const Lookup found = fetchOne(s);
    s.closeCursor();
    if (found == Lookup::found)
        relativePath = cpath;
    return found;
}
