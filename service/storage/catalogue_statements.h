// The catalogue FILELIST: one row per stored segment (station, channel, start, duration, rate,
// file, byte offset). Here is what its statements share: the table's and columns' names (from
// the SchemaRegistry), how a statement runs and reports its failure, how its results are read,
// and the row as both modes insert it. Every operation first makes sure the connection works,
// and binds every value as a parameter. Failed updates, inserts and deletes of the channel
// writer show a warning box (U, A, D1, D2, W); trimming writes the driver's message to the log.
//
// The statements of every block are prepared once per connection (PreparedStatement). These
// functions run on the worker's thread, or on another while the worker is parked.
#pragma once

#include "dblib/prepared_statement.h"
#include "dblib/sql_statement.h"

#include <cstdint>
#include <string>

// Rows the service writes carry this CREATER.
inline constexpr const char* catalogueCreator = "VIVEDEDEZUVE";

// What a query found. A query that fails is never read as "no rows": the writer stores nothing
// on what it cannot see.
enum class Lookup { found, none, failed };

// What an UPDATE did: changed the row, found no row to change, or failed.
enum class Change { done, noRow, failed };

// A warning box of a failed statement: its title and the line before the driver's message.
struct WarningBox {
    const char* title;
    const char* firstLine;
};
// The boxes of the segment files' rows (U, D1, W); the loop rows have two of their own.
inline constexpr WarningBox updateBox = {
    "Обновление информации в базе данных",
    "При попытке обновления информации в базе произошла ошибка:\r\n"};
inline constexpr WarningBox fileDeleteBox = {"Удаление информации из базы данных",
                                             "При попытке удаления из базы произошла ошибка:\r\n"};
inline constexpr WarningBox writeBox = {"Запись информации в базу данных",
                                        "При попытке записи в базу произошла ошибка:\r\n"};

// How a failed statement is reported: the driver's message in the log, in a warning box, or
// both. A statement that could not even be allocated always logs the connection's message.
struct Report {
    const WarningBox* box = nullptr;
    bool logged = true;
};
inline constexpr Report toLog{};
inline Report inBox(const WarningBox& box) {
    return {&box, false};
}
inline Report inBoxAndLog(const WarningBox& box) {
    return {&box, true};
}

// Every statement of the catalogue reports its failure here: the failure counted, the service's
// last error, then the report.
SqlResult reported(const SqlStatementBase& s, SqlResult result, Report report);
SqlResult run(SqlStatement& s, const std::string& text, Report report);
SqlResult run(PreparedStatement& s, Report report);
// A query that ran (its failure in the log).
bool ranQuery(SqlStatement& s, const std::string& text);
bool ranQuery(PreparedStatement& s);

// The outcome of a query's single fetch; a failed fetch goes to the log.
Lookup fetchOne(SqlStatementBase& s);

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
Change changeOf(SqlStatementBase& s, SqlResult result);

// The value that the catalogue has always received as text with `decimals` decimals.
double asPrinted(double value, int decimals);
double sixDecimals(double value);

// FILELIST and its columns as the database names them.
const std::string& filelistTable();
const std::string& filelistColumn(const char* name);

// The values of one row of the INSERT, bound by bindRow.
inline constexpr const char* insertedRowValues = "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The INSERT of one row, of either mode; every value is a parameter.
std::string insertText();
PreparedStatement& insertStatement();
void bindRow(SqlStatementBase& s, const std::string& station, double start, double duration,
             double rate, const std::string& path, const std::string& code, double calib,
             double calper, std::int32_t offset);

// Every row of one CPATH: a segment file's row before its new one, or a trimmed file's.
PreparedStatement& deleteByPathStatement();

// Segment files are catalogued by their path below the data path, disk-loop files by their full
// path: a row is a segment file's unless its CPATH is absolute or starts with the data path. The
// condition's text and its binding go together.
std::string segmentRowsOnly();
void bindSegmentRowsOnly(SqlStatementBase& s);
