/*
 * Reads and changes the FILELIST rows of one loop file, picked out by station, channel and CPATH
 * together. A segment is known within its file by its FOFF: addLoopSegment stores it, and
 * extendLoopSegment needs the same value to find the row again. For a new segment,
 * deleteOverwrittenLoopRows has to run before addLoopSegment at the same position, as its range
 * includes that position and would take the new row too. Changes end in loopRowChanged or
 * changeFailed, which keep the station's size bookkeeping in step with the table.
 */
#include "service/storage/loop_rows.h"

#include "dblib/data_source.h"
#include "service/storage/station_sizes.h"

#include <ctime>

namespace {

const WarningBox addBox = {"Добавление информации в базу данных",
                           "При попытке добавления информации в базу произошла ошибка:\r\n"};
const WarningBox loopDeleteBox = {"Удаление информации из базы данных",
                                  "При попытке удаления информации из базы произошла ошибка:\r\n"};

// One hour of four-byte samples: the stretch of a loop file after a new segment's position
// whose older rows it is about to overwrite.
constexpr double loopDeleteWindowFactor = 3600.0 * 4;

// A loop file's rows: the channel's rows of that CPATH. The text and its binding go together.
std::string loopFileRows() {
    // The three placeholders stand for station, channel and path in that order, so a statement
    // binds the values before this clause first, then calls bindLoopFile, then binds what follows.
    return sqlText(" where %s=? and %s=? and %s=?",
                   {filelistColumn("STA"), filelistColumn("CH"), filelistColumn("CPATH")});
}
void bindLoopFile(SqlStatementBase& s, const std::string& station, const std::string& code,
                  const std::string& path) {
    s.bindText(station);
    s.bindText(code);
    s.bindText(path);
}

} // namespace

Lookup findLoopExtent(const std::string& station, const std::string& code, const std::string& path,
                      LoopSegments& found) {
    ensureDatabaseConnected();
    static PreparedStatement latest([] {
        return sqlText("select %s,%s,%s,%s from %s",
                       {filelistColumn("FOFF"), filelistColumn("SPS"), filelistColumn("TQTY"),
                        filelistColumn("TBEGIN"), filelistTable()}) +
               loopFileRows() + sqlText(" order by %s desc limit 1", {filelistColumn("TBEGIN")});
    });
    bindLoopFile(latest, station, code, path);
    if (!ranQuery(latest))
        return noted(station, Lookup::failed);
    // The targets are set before the fetch that fills them, and their numbers follow the select
    // list: a column added there shifts these too.
    latest.columnInteger(1, found.latestOffset);
    latest.columnDouble(2, found.rate);
    latest.columnDouble(3, found.extent.latestDuration);
    latest.columnDouble(4, found.extent.latestStart);
    const Lookup last = noted(station, fetchOne(latest));
    if (last != Lookup::found)
        return last;

    // The same rows sorted the other way. A file with a single row gives that row to both queries,
    // so its earliest and latest segment are the same.
    ensureDatabaseConnected();
    static PreparedStatement earliest([] {
        return sqlText("select %s,%s from %s",
                       {filelistColumn("FOFF"), filelistColumn("TBEGIN"), filelistTable()}) +
               loopFileRows() + sqlText(" order by %s limit 1", {filelistColumn("TBEGIN")});
    });
    bindLoopFile(earliest, station, code, path);
    if (!ranQuery(earliest))
        return noted(station, Lookup::failed);
    earliest.columnInteger(1, found.extent.earliestOffset);
    earliest.columnDouble(2, found.extent.earliestStart);
    const Lookup first = noted(station, fetchOne(earliest));
    // A FOFF of 0 is read as headerBytes, so that the extent does not begin inside the file's
    // header.
    if (found.extent.earliestOffset == 0)
        found.extent.earliestOffset = static_cast<std::int32_t>(headerBytes);
    // No row here becomes a failure: passing on Lookup::none would say that the file has no rows,
    // though a latest one was just read.
    return first == Lookup::found ? first : Lookup::failed;
}

Change extendLoopSegment(const std::string& station, const std::string& code,
                         const std::string& path, std::int32_t offset, double duration) {
    ensureDatabaseConnected();
    static PreparedStatement s([] {
        return sqlText("update %s set %s=?,%s=?",
                       {filelistTable(), filelistColumn("TQTY"), filelistColumn("LDDATE")}) +
               loopFileRows() + sqlText(" and %s=?", {filelistColumn("FOFF")});
    });
    s.bindDouble(sixDecimals(duration));
    s.bindTimestamp(std::time(nullptr));
    bindLoopFile(s, station, code, path);
    s.bindInteger(offset);
    // When no row has this offset the result is neither failed nor done: the bookkeeping is left
    // alone and the caller learns of it from the returned value.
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
        return sqlText("delete from %s", {filelistTable()}) + loopFileRows() +
               sqlText(" and %s>=? and %s<?", {filelistColumn("FOFF"), filelistColumn("FOFF")});
    });
    // Four bytes a sample for 3600 seconds: at a rate of 100 and position 512 the end is 100 *
    // 14400 + 512 = 1440512. A row at 512 goes, one at 1440512 stays.
    const auto end = static_cast<std::int32_t>(rate * loopDeleteWindowFactor + position);
    bindLoopFile(s, station, code, path);
    s.bindInteger(position);
    s.bindInteger(end);
    // Only an error counts as failure, since a stretch without older rows leaves nothing to
    // delete. The INSERT in addLoopSegment, by contrast, must return ok.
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
