/*
 * Writes the catalogue row of a segment file at once, outside any waiting list.
 * extendSegmentFileNow tries the cheapest change first and falls back step by step: an UPDATE of
 * the duration alone, then one of the whole row, then addSegmentFileNow, which deletes what the
 * path had and inserts the row anew. A step that finds no row leads to the next, while a database
 * error ends the attempt. The outcome is passed on to the station's size bookkeeping.
 */
#include "service/storage/segment_rows.h"

#include "dblib/data_source.h"
#include "service/storage/station_sizes.h"
#include "service/storage/waveform_file.h"

#include <cstdint>
#include <ctime>

// The start is rounded here exactly as extendDuration rounds it for its comparison; with different
// rounding the quick UPDATE would miss the row. The offset is always headerBytes, as a segment
// file's samples follow its header.
void bindSegmentRow(SqlStatementBase& s, const SegmentRow& row) {
    bindRow(s, row.station, sixDecimals(row.start), row.duration, row.rate, row.relativePath,
            row.code, row.calib, row.calper, static_cast<std::int32_t>(headerBytes));
}

bool addSegmentFileNow(const SegmentRow& row) {
    ensureDatabaseConnected();
    PreparedStatement& replaced = deleteByPathStatement();
    replaced.bindText(row.relativePath);
    // The DELETE goes by path alone, so a row that another station or channel had under this path
    // goes too. Finding none is the normal case for a new file and no failure.
    const SqlResult deleted = run(replaced, inBoxAndLog(fileDeleteBox));
    if (deleted == SqlResult::error) {
        changeFailed(row.station);
        return false;
    }
    if (deleted == SqlResult::ok && replaced.rowCount() != 0)
        forgetStationLoopBytes(row.station); // a row of a size nobody kept went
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

namespace {

// The UPDATE of a segment's row with every block: only its duration and load date change, so the
// row's start and offset are conditions, not new values (no index holds what it sets). A row
// whose start or offset is not what the writer keeps gets both with the full UPDATE.
SqlResult extendDuration(const SegmentRow& row, std::int64_t& rows) {
    static PreparedStatement s([] {
        return sqlText("update %s set %s=?,%s=? where %s=? and %s=? and %s=? and %s=? and %s=?",
                       {filelistTable(), filelistColumn("TQTY"), filelistColumn("LDDATE"),
                        filelistColumn("CPATH"), filelistColumn("STA"), filelistColumn("CH"),
                        filelistColumn("TBEGIN"), filelistColumn("FOFF")});
    });
    // Values are bound in the order of the text: the two new ones first, then the five conditions.
    s.bindDouble(sixDecimals(row.duration));
    s.bindTimestamp(std::time(nullptr));
    s.bindText(row.relativePath);
    s.bindText(row.station);
    s.bindText(row.code);
    s.bindDouble(sixDecimals(row.start));
    s.bindInteger(static_cast<std::int32_t>(headerBytes));
    const SqlResult result = run(s, inBox(updateBox));
    // The count is read only after ok. An UPDATE that succeeds but changes 0 rows is returned as
    // noData, so the caller has one result for "no such row" whichever way the driver reports it.
    rows = result == SqlResult::ok ? s.rowCount() : 0;
    return result == SqlResult::ok && rows == 0 ? SqlResult::noData : result;
}

PreparedStatement& extendRowStatement() {
    static PreparedStatement s([] {
        return sqlText("update %s set %s=?,%s=?,%s=?,%s=? where %s=? and %s=? and %s=?",
                       {filelistTable(), filelistColumn("TBEGIN"), filelistColumn("TQTY"),
                        filelistColumn("LDDATE"), filelistColumn("FOFF"), filelistColumn("CPATH"),
                        filelistColumn("STA"), filelistColumn("CH")});
    });
    return s;
}

// Start and offset are new values here, not conditions: a row stored with another start is still
// found by path, station and channel, and corrected.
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

} // namespace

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
    // Reached only when the quick UPDATE matched nothing. A failure here returns false without
    // trying the insert; only a missing row leads to it.
    const Change change = extendWholeRow(row);
    // Its row was never written or went away: the whole file's row.
    return change == Change::noRow ? addSegmentFileNow(row) : change == Change::done;
}
