#include "service/storage/catalogue.h"

#include "common/activity_log.h"
#include "common/message_box.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "dblib/sql_error.h"
#include "dblib/sql_statement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

} // namespace

std::int32_t findLatestLoopSegment(const std::string& station, const std::string& code,
                                   const std::string& path, double& rate, double& duration) {
    ensureDatabaseConnected();
    SqlStatement s;
    if (!s.allocated())
        return 0;
    bindLoopFile(s, station, code, path);
    if (s.execute(sqlText("select %s,%s,%s from %s where %s=? and %s=? and %s=? order by %s desc",
                          {column("FOFF"), column("SPS"), column("TQTY"), table(), column("STA"),
                           column("CH"), column("CPATH"), column("TBEGIN")})) == SQL_ERROR) {
        s.closeCursor();
        return 0;
    }
    std::int32_t offset = 0;
    s.columnInteger(1, offset);
    s.columnDouble(2, rate);
    s.columnDouble(3, duration);
    if (!SQL_SUCCEEDED(s.fetch()))
        offset = 0;
    s.closeCursor();
    return offset;
}

bool findLoopExtent(const std::string& station, const std::string& code, const std::string& path,
                    LoopExtent& extent) {
    ensureDatabaseConnected();
    {
        SqlStatement s;
        bindLoopFile(s, station, code, path);
        if (!s.allocated() ||
            s.execute(sqlText("select %s,%s from %s where %s=? and %s=? and %s=? order by %s",
                              {column("FOFF"), column("TBEGIN"), table(), column("STA"),
                               column("CH"), column("CPATH"), column("TBEGIN")})) == SQL_ERROR)
            return false;
        s.columnInteger(1, extent.earliestOffset);
        s.columnDouble(2, extent.earliestStart);
        const bool found = SQL_SUCCEEDED(s.fetch());
        s.closeCursor();
        if (!found)
            return false;
        if (extent.earliestOffset == 0)
            extent.earliestOffset = static_cast<std::int32_t>(headerBytes);
    }
    ensureDatabaseConnected();
    SqlStatement s;
    bindLoopFile(s, station, code, path);
    if (!s.allocated() ||
        s.execute(sqlText("select %s,%s from %s where %s=? and %s=? and %s=? order by %s desc",
                          {column("TQTY"), column("TBEGIN"), table(), column("STA"), column("CH"),
                           column("CPATH"), column("TBEGIN")})) == SQL_ERROR)
        return false;
    s.columnDouble(1, extent.latestDuration);
    s.columnDouble(2, extent.latestStart);
    const bool found = SQL_SUCCEEDED(s.fetch());
    s.closeCursor();
    return found;
}

bool extendLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                       std::int32_t offset, double duration) {
    ensureDatabaseConnected();
    SqlStatement s;
    if (!s.allocated())
        return false;
    s.bindDouble(sixDecimals(duration));
    s.bindTimestamp(std::time(nullptr));
    bindLoopFile(s, station, code, path);
    s.bindInteger(offset);
    if (s.execute(sqlText("update %s set %s=?,%s=? where %s=? and %s=? and %s=? and %s=?",
                          {table(), column("TQTY"), column("LDDATE"), column("STA"), column("CH"),
                           column("CPATH"), column("FOFF")})) == SQL_ERROR) {
        warn(updateBox, s);
        return false;
    }
    return true;
}

bool addLoopSegment(const std::string& station, const std::string& code, const std::string& path,
                    double start, double duration, double rate, double calib, double calper,
                    std::int32_t position) {
    ensureDatabaseConnected();
    {
        SqlStatement s;
        if (!s.allocated())
            return false;
        const auto end = static_cast<std::int32_t>(rate * loopDeleteWindowFactor + position);
        bindLoopFile(s, station, code, path);
        s.bindInteger(position);
        s.bindInteger(end);
        if (s.execute(sqlText("delete from %s where %s=? and %s=? and %s=? and %s>=? and %s<?",
                              {table(), column("STA"), column("CH"), column("CPATH"),
                               column("FOFF"), column("FOFF")})) == SQL_ERROR) {
            warn(loopDeleteBox, s);
            return false;
        }
    }
    SqlStatement s;
    if (!s.allocated())
        return false;
    // Loop rows have always carried their start with four decimals.
    bindRow(s, station, asPrinted(start, 4), duration, rate, path, code, calib, calper, position);
    if (s.execute(insertText()) == SQL_ERROR) {
        warn(addBox, s);
        return false;
    }
    return true;
}

void addSegmentFile(const std::string& relativePath, const std::string& station, double start,
                    double duration, double rate, const std::string& code, double calib,
                    double calper) {
    ensureDatabaseConnected();
    {
        SqlStatement s;
        s.bindText(relativePath);
        if (s.execute(sqlText("DELETE FROM %s WHERE %s=?", {table(), column("CPATH")})) ==
            SQL_ERROR) {
            if (s.allocated()) {
                warn(fileDeleteBox, s);
                logSqlError(s.handle());
            }
            return;
        }
    }
    SqlStatement s;
    if (!s.allocated())
        return;
    bindRow(s, station, sixDecimals(start), duration, rate, relativePath, code, calib, calper,
            static_cast<std::int32_t>(headerBytes));
    if (s.execute(insertText()) == SQL_ERROR) {
        warn(writeBox, s);
        logSqlError(s.handle());
    }
}

void extendSegmentFile(const std::string& relativePath, const std::string& station,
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
    if (s.execute(sqlText("update %s set %s=?,%s=?,%s=?,%s=? where %s=? and %s=? and %s=?",
                          {table(), column("TBEGIN"), column("TQTY"), column("LDDATE"),
                           column("FOFF"), column("CPATH"), column("STA"), column("CH")})) ==
            SQL_ERROR &&
        s.allocated())
        warn(updateBox, s);
}

std::uint32_t stationLoopBytes(const std::string& station) {
    ensureDatabaseConnected();
    SqlStatement s;
    if (!s.allocated()) {
        logSqlError(SQL_NULL_HSTMT, dataSourceConnection().environment,
                    dataSourceConnection().connection);
        return 0;
    }
    s.bindText(catalogueCreator);
    s.bindText(station);
    if (!SQL_SUCCEEDED(s.execute(
            sqlText("SELECT SUM(%s*%s*4+512) AS DLSIZE FROM %s WHERE %s=? AND %s>0. AND %s=?",
                    {column("SPS"), column("TQTY"), table(), column("CREATER"), column("TQTY"),
                     column("STA")})))) {
        logSqlError(s.handle());
        return 0;
    }
    double sum = 0;
    bool isNull = true;
    s.columnDouble(1, sum, isNull);
    if (s.fetch() != SQL_SUCCESS || isNull || !(sum > 0))
        return 0;
    constexpr double largest = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::min(sum, largest));
}

bool deleteCatalogueRow(const std::string& cpath) {
    ensureDatabaseConnected();
    SqlStatement s;
    s.bindText(cpath);
    if (!SQL_SUCCEEDED(
            s.execute(sqlText("DELETE FROM %s WHERE %s=?", {table(), column("CPATH")})))) {
        if (s.allocated())
            logSqlError(s.handle());
        return false;
    }
    return true;
}

void trimStationLoop(const std::string& station, std::uint32_t limit) {
    std::int64_t total = stationLoopBytes(station);
    if (total < limit)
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
        if (!SQL_SUCCEEDED(
                s.execute(sqlText("SELECT %s,%s,%s FROM %s WHERE %s=? AND %s=?  ORDER BY %s",
                                  {column("CPATH"), column("SPS"), column("TQTY"), table(),
                                   column("CREATER"), column("STA"), column("TBEGIN")})))) {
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
        if (fileExists(full)) {
            if (::unlink(full.c_str()) == 0) {
                ActivityLog::write("Deleted file '" + full + "'");
                if (!deleteCatalogueRow(row.cpath))
                    continue;
            }
        } else if (!deleteCatalogueRow(row.cpath)) {
            continue;
        }
        total -= static_cast<std::int64_t>(row.duration * row.rate * 4 + 512);
        if (total < limit)
            return;
    }
}
