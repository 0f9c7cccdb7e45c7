#include "service/storage/segment_row_lists.h"

#include "dblib/data_source.h"
#include "dblib/transaction.h"
#include "service/storage/station_sizes.h"
#include "service/storage/waveform_file.h"

#include <algorithm>
#include <array>
#include <bit>
#include <ctime>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A batch writes each channel's segment row at most once (a channel's next write commits the
// batch first), so its rows go together when it commits: the rows of files it began first, as
// addSegmentFileNow writes them (a DELETE of their paths, then multi-row INSERTs), then the
// extensions, in one UPDATE that joins them, as a VALUES list, to their rows under the same
// conditions as extendDuration's. The extensions are all in the database when each found its own
// row: the paths of the rows the UPDATE changed are as many as it carried, none twice. The UPDATE
// returns those paths. Otherwise, or where a driver hands none on, each goes again on its own,
// through extendSegmentFileNow, which also writes rows that are gone.
// The UPDATE opens with its list (WITH): SQLite's driver prepares a statement that begins with
// UPDATE anew at every execution and hands on none of the rows it returns, but one that begins
// with WITH it prepares once and hands its rows on, which spares the parsing of a long list and a
// second query that counted the rows found, at every batch.
// The lists of the UPDATE and the DELETE are padded to a power of two with copies of
// their last row, so that few texts are ever prepared (a row that joins several copies is changed
// once); INSERTs go in lists of powers of two.

struct WaitingRows {
    std::vector<SegmentRow> added;
    std::vector<SegmentRow> extended;
    std::unordered_map<std::string, std::pair<bool, std::size_t>> byPath; // added?, its index
    std::set<std::string> stations;
};

WaitingRows& waitingRows() {
    static WaitingRows waiting;
    return waiting;
}

} // namespace

bool rowsOfStationWait(const std::string& station) {
    return waitingRows().stations.contains(station);
}

namespace {

std::string valuesRows(std::size_t rows) {
    // The first row's casts give the list its types where a driver leaves parameters untyped.
    std::string text = "(values (cast(? as varchar),cast(? as varchar),cast(? as varchar),"
                       "cast(? as double precision),cast(? as double precision))";
    for (std::size_t i = 1; i < rows; ++i)
        text += ",(?,?,?,?,?)";
    return text + ")";
}

std::string rowOfValues() {
    return sqlText("%s.%s=v.column1 and %s.%s=v.column2 and %s.%s=v.column3 and %s.%s=v.column4 "
                   "and %s.%s=?",
                   {filelistTable(), filelistColumn("CPATH"), filelistTable(),
                    filelistColumn("STA"), filelistTable(), filelistColumn("CH"), filelistTable(),
                    filelistColumn("TBEGIN"), filelistTable(), filelistColumn("FOFF")});
}

std::string extendRowsText(std::size_t rows) {
    return "with v(column1,column2,column3,column4,column5) as " + valuesRows(rows) +
           sqlText(" update %s set %s=v.column5,%s=? from v where ",
                   {filelistTable(), filelistColumn("TQTY"), filelistColumn("LDDATE")}) +
           rowOfValues() + sqlText(" returning %s", {filelistColumn("CPATH")});
}

std::string deletePathsText(std::size_t rows) {
    std::string text =
        sqlText("DELETE FROM %s WHERE %s IN (?", {filelistTable(), filelistColumn("CPATH")});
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

// One list of extensions (at most segmentRowsPerStatement) in one UPDATE, and whether each found
// its row once.
Sent sendExtensionList(const SegmentRow* rows, std::size_t count) {
    const std::size_t exponent = std::bit_width(count - 1);
    PreparedStatement& update = listStatement<extendRowsText>(exponent);
    bindRowList(update, rows, count, std::size_t{1} << exponent);
    update.bindTimestamp(std::time(nullptr));
    update.bindInteger(static_cast<std::int32_t>(headerBytes));
    const SqlResult updated = run(update, inBox(updateBox));
    if (updated == SqlResult::error)
        return Sent::failed;
    if (updated == SqlResult::noData)
        return Sent::notAll;
    return update.hasResultColumns() ? eachPathOnce(update, count) : Sent::notAll;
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
            forgetStationLoopBytes(rows[i].station); // rows of sizes nobody kept went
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
    std::vector<SegmentRow>& list = added ? waiting.added : waiting.extended;
    auto [at, fresh] = waiting.byPath.try_emplace(row.relativePath, added, list.size());
    if (!fresh && added && !at->second.first) {
        if (!sendWaitingSegmentRows())
            return false;
        at = waiting.byPath.try_emplace(row.relativePath, added, list.size()).first;
        fresh = true;
    }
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
