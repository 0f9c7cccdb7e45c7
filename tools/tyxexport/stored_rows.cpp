/*
 * Reads FILELIST with one query whose table and column names come from the registry, and turns the
 * result into StoredRow entries. Text and bound values are built in step, because each ? takes its
 * value by position.
 */
#include "tools/tyxexport/stored_rows.h"

#include "dblib/schema_registry.h"
#include "dblib/sql_statement.h"

#include <cmath>

std::string reachingSpanCondition(const SchemaRegistry& registry, SqlStatement& s, double from,
                                  double to) {
    auto column = [&registry](const char* name) { return registry.columnName("FILELIST", name); };
    std::string span;
    if (std::isfinite(to)) {
        span += sqlText(" and %s<?", {column("TBEGIN")});
        s.bindDouble(to);
    }
    if (std::isfinite(from)) {
        // Strict, since a row's end is exclusive: one from 100 lasting 50 is left out for a `from`
        // of 150, but kept for 149.
        span += sqlText(" and %s+%s>?", {column("TBEGIN"), column("TQTY")});
        s.bindDouble(from);
    }
    return span;
}

bool readStoredRows(const SchemaRegistry& registry, const std::string& station,
                    const std::string& channel, std::vector<StoredRow>& rows, double from,
                    double to) {
    auto column = [&registry](const char* name) { return registry.columnName("FILELIST", name); };
    SqlStatement s;
    // Bound before reachingSpanCondition adds its own values, as these two marks stand first in
    // the text.
    s.bindText(station);
    s.bindText(channel);
    const std::string span = reachingSpanCondition(registry, s, from, to);
    if (s.execute(
            sqlText("select %s,%s,%s,%s,%s from %s where %s=? and %s=?",
                    {column("TBEGIN"), column("TQTY"), column("SPS"), column("CPATH"),
                     column("FOFF"), registry.tableName("FILELIST"), column("STA"), column("CH")}) +
            span + sqlText(" order by %s", {column("TBEGIN")})) != SqlResult::ok)
        return false;
    StoredRow row;
    char path[1024];
    // Set up once: each fetch overwrites these same variables, so the loop copies `path` and `row`
    // before the next one.
    s.columnDouble(1, row.start);
    s.columnDouble(2, row.duration);
    s.columnDouble(3, row.rate);
    s.columnText(4, path, sizeof path);
    s.columnInteger(5, row.offset);
    while (s.fetch() == SqlResult::ok) {
        row.path = path;
        // joinRuns divides by the rate, so a zero must not get through.
        if (row.rate > 0 && row.duration > 0)
            rows.push_back(row);
    }
    return true;
}
