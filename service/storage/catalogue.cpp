/*
 * Asks FILELIST three questions for callers that reconcile files with their rows. Each function
 * follows one order: connection first, then the waiting segment rows, then its own static
 * PreparedStatement, whose values are bound in the order of the question marks before it runs.
 * Result columns are tied to local or caller variables before the fetch fills them.
 */
#include "service/storage/catalogue.h"

#include "dblib/data_source.h"
#include "service/storage/segment_row_lists.h"
#include "service/storage/station_sizes.h"

Lookup findCataloguedSpans(const std::string& station,
                           std::map<std::string, CataloguedSpan>& spans) {
    ensureDatabaseConnected();
    spans.clear();
    if (!sendWaitingSegmentRows())
        return noted(station, Lookup::failed);
    // Asked for every station at the start.
    static PreparedStatement s([] {
        // The third column is the largest end, not the end of the row that starts last: rows at
        // 100 lasting 60 and at 120 lasting 10 give the span 100 to 160.
        return sqlText(
            "select %s,min(%s),max(%s+%s) from %s where %s=? and %s=? and %s>0. group by "
            "%s",
            {filelistColumn("CH"), filelistColumn("TBEGIN"), filelistColumn("TBEGIN"),
             filelistColumn("TQTY"), filelistTable(), filelistColumn("STA"),
             filelistColumn("CREATER"), filelistColumn("TQTY"), filelistColumn("CH")});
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
    // Each fetch refills the same `code` and `span`, so a row is copied into the map before the
    // next one. A null end leaves the channel out.
    if (!fetchEveryRow(s, [&] {
            if (!isNull)
                spans.emplace(code, span);
        })) {
        // Rows read before the failing fetch go too, so a caller never takes a partial map for the
        // whole station.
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
                       {filelistColumn("CPATH"), filelistColumn("SPS"), filelistColumn("TQTY"),
                        filelistTable(), filelistColumn("STA"), filelistColumn("CH"),
                        filelistColumn("CREATER")}) +
               segmentRowsOnly() + sqlText(" order by %s desc limit 1", {filelistColumn("TBEGIN")});
    });
    s.bindText(station);
    s.bindText(code);
    s.bindText(catalogueCreator);
    // Its two values belong to the question marks that segmentRowsOnly appends, so they follow
    // station, code and creator.
    bindSegmentRowsOnly(s);
    if (!ranQuery(s))
        return noted(station, Lookup::failed);
    char cpath[256];
    s.columnText(1, cpath, sizeof cpath);
    s.columnDouble(2, rate);
    s.columnDouble(3, duration);
    const Lookup found = noted(station, fetchOne(s));
    // `relativePath` changes only when a row was found; `rate` and `duration` are fetched straight
    // into the caller's variables and count only with found.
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
                       {filelistColumn("CPATH"), filelistTable(), filelistColumn("CPATH")});
    });
    s.bindText(cpath);
    if (!ranQuery(s))
        return Lookup::failed;
    char found[256];
    s.columnText(1, found, sizeof found);
    // The fetched path itself is not used: the answer is whether a row came back.
    return fetchOne(s);
}
