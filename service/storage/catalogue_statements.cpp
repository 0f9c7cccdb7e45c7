/*
 * Supplies the texts, bindings and outcome rules that the FILELIST statements share. A caller
 * binds its values, then run or ranQuery executes the statement and passes the result through
 * reported, which handles errors; fetchOne or changeOf then turns what came back into a Lookup or
 * a Change. Text and binding are separate functions that rely on the same order of parameters:
 * insertText with bindRow, and segmentRowsOnly with bindSegmentRowsOnly.
 */
#include "service/storage/catalogue_statements.h"

#include "common/message_box.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "service/core/counters.h"
#include "service/core/service_state.h"

#include <charconv>
#include <ctime>

namespace {

void warn(const WarningBox& box, const SqlStatementBase& statement) {
    showMessageBox(std::string(box.firstLine) + statement.diagnostic(), box.title,
                   MessageIcon::warning);
}

std::int32_t characterCount(const std::string& text) {
    std::int32_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: the two bytes C3 A9 count
    // as one character.
    for (const unsigned char c : text)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

} // namespace

// The value that the catalogue has always received as text with `decimals` decimals, rounded as
// printf rounds; charconv does it several times faster, for every row of every batch.
double asPrinted(double value, int decimals) {
    // A sign, 309 digits and the point leave room for 89 decimals.
    char text[400]; // the fixed form of the largest double, with its decimals
    const std::to_chars_result printed =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    // Stays the result if the text does not fit; otherwise 0.12345678 with 6 decimals is printed
    // as 0.123457 and read back as that.
    double read = value;
    if (printed.ec == std::errc{})
        std::from_chars(text, printed.ptr, read);
    return read;
}
double sixDecimals(double value) {
    return asPrinted(value, 6);
}

const std::string& filelistTable() {
    return schemaRegistry().tableName("FILELIST");
}
const std::string& filelistColumn(const char* name) {
    return schemaRegistry().columnName("FILELIST", name);
}

PreparedStatement& deleteByPathStatement() {
    static PreparedStatement s([] {
        return sqlText("DELETE FROM %s WHERE %s=?", {filelistTable(), filelistColumn("CPATH")});
    });
    return s;
}

std::string insertText() {
    // The 13 columns stand in the order in which bindRow binds them and match the 13 question
    // marks of insertedRowValues; a column added or moved here must change there too.
    return sqlText("INSERT INTO %s(%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s) VALUES ",
                   {filelistTable(), filelistColumn("STA"), filelistColumn("TBEGIN"),
                    filelistColumn("TQTY"), filelistColumn("SPS"), filelistColumn("GAIN"),
                    filelistColumn("CPATH"), filelistColumn("CH"), filelistColumn("DATATYPE"),
                    filelistColumn("CREATER"), filelistColumn("CALIB"), filelistColumn("CALPER"),
                    filelistColumn("LDDATE"), filelistColumn("FOFF")}) +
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
    // The start is bound at full precision, while duration, rate and the calibration values are
    // rounded to six decimals.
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

std::string segmentRowsOnly() {
    return sqlText(" AND substr(%s,1,1)<>'/' AND substr(%s,1,?)<>?",
                   {filelistColumn("CPATH"), filelistColumn("CPATH")});
}

void bindSegmentRowsOnly(SqlStatementBase& s) {
    // The closing slash limits the match to whole directory names: with the data path "data",
    // "data/x" is a loop row but "database/x" is not.
    const std::string loopPrefix = dataSourceSettings().dataPath + "/";
    // substr counts characters, not bytes. A byte count would cut a longer piece from the CPATH
    // when the data path is not plain ASCII, and the comparison with the prefix would then never
    // match.
    s.bindInteger(characterCount(loopPrefix));
    s.bindText(loopPrefix);
}

SqlResult reported(const SqlStatementBase& s, SqlResult result, Report report) {
    // Both ok and noData pass through unreported; what noData means is left to the caller.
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
    // Only ok counts as having run: noData gives false as well, without a line in the log.
    return run(s, text, toLog) == SqlResult::ok;
}
bool ranQuery(PreparedStatement& s) {
    return run(s, toLog) == SqlResult::ok;
}

Lookup fetchOne(SqlStatementBase& s) {
    const SqlResult result = s.fetch();
    if (result == SqlResult::error)
        s.logError();
    // The cursor is closed whatever the fetch gave, as the prepared statements are static and run
    // again with new values.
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

Change changeOf(SqlStatementBase& s, SqlResult result) {
    // noRow and failed must stay apart: writeLoopBlock forgets its segment on noRow, so the block
    // starts a new one, but keeps it on failed.
    if (result == SqlResult::noData)
        return Change::noRow;
    if (result == SqlResult::error)
        return Change::failed;
    // An UPDATE can succeed without matching a row, so ok alone does not prove a change.
    return s.rowCount() == 0 ? Change::noRow : Change::done;
}
