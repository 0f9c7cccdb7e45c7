/*
 * Gives each worker thread a database connection of its own and reads the catalogue tables through
 * it. A thread calls workerCatalogue first: it makes the thread's connection the current one,
 * which the statements here use without naming it, and returns the registry that the readers take
 * for table and column names. The readers bind result columns to local variables, fetch row by row
 * and append to the caller's vector, so what it already holds stays. They return false when the
 * statement cannot be executed; a table without matching rows gives true and adds nothing.
 */
#include "tools/tyxws/ws_catalogue.h"

#include "dblib/data_source.h"
#include "dblib/sql_statement.h"
#include "tools/tyxexport/stored_rows.h"

#include <cmath>
#include <limits>

// Runs when the thread ends, as the object is thread_local. The release takes no argument and
// works on the thread's current connection, so this one is made current first; the pointer is then
// cleared because the member it points to is about to go.
WorkerCatalogue::~WorkerCatalogue() {
    if (!opened)
        return;
    useThreadConnection(&connection);
    releaseDataSourceConnection();
    useThreadConnection(nullptr);
}

const SchemaRegistry* workerCatalogue(DataSourceConnector& connector) {
    thread_local WorkerCatalogue own;
    useThreadConnection(&own.connection);
    if (own.opened && own.connection.connected && connector.isAlive())
        return &own.registry;
    if (own.opened)
        connector.disconnect();
    // Set before the attempt, so that after a failed connect the next call first disconnects what
    // is left and then tries again.
    own.opened = true;
    if (!connector.connectQuietly())
        return nullptr;
    own.registry.resolve(own.connection.connection, SchemaRegistry::Variant::segmentLister,
                         {"FILELIST", "SITE", "SITECHAN"});
    return &own.registry;
}

namespace {

std::string columnOf(const SchemaRegistry& r, const char* table, const char* column) {
    return r.columnName(table, column);
}

bool readStoredCodes(const SchemaRegistry& registry, std::vector<StoredChannel>& channels) {
    auto c = [&registry](const char* name) { return columnOf(registry, "FILELIST", name); };
    SqlStatement s;
    if (s.execute(sqlText("select distinct %s,%s from %s order by %s,%s",
                          {c("STA"), c("CH"), registry.tableName("FILELIST"), c("STA"),
                           c("CH")})) != SqlResult::ok)
        return false;
    char station[16], channel[16];
    s.columnText(1, station, sizeof station);
    s.columnText(2, channel, sizeof channel);
    // Infinite bounds let a channel pass a comparison with whatever time span was asked for.
    while (s.fetch() == SqlResult::ok)
        channels.push_back({station, channel, -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity()});
    return true;
}

} // namespace

bool readStoredChannels(const SchemaRegistry& registry, std::vector<StoredChannel>& channels,
                        bool withExtents) {
    auto c = [&registry](const char* name) { return columnOf(registry, "FILELIST", name); };
    SqlStatement s;
    if (!withExtents)
        return readStoredCodes(registry, channels);
    // The end is the largest TBEGIN+TQTY, not the end of the row that starts last: rows from 0 to
    // 100 and from 50 to 60 give earliest 0 and latest 100. Rows without a positive rate and
    // duration are left out.
    if (s.execute(sqlText("select %s,%s,min(%s),max(%s+%s) from %s where %s>0 and %s>0 group by "
                          "%s,%s order by %s,%s",
                          {c("STA"), c("CH"), c("TBEGIN"), c("TBEGIN"), c("TQTY"),
                           registry.tableName("FILELIST"), c("SPS"), c("TQTY"), c("STA"), c("CH"),
                           c("STA"), c("CH")})) != SqlResult::ok)
        return false;
    char station[16], channel[16];
    StoredChannel row;
    s.columnText(1, station, sizeof station);
    s.columnText(2, channel, sizeof channel);
    s.columnDouble(3, row.earliest);
    s.columnDouble(4, row.latest);
    while (s.fetch() == SqlResult::ok) {
        row.station = station;
        row.channel = channel;
        channels.push_back(row);
    }
    return true;
}

bool readSpanRows(const SchemaRegistry& registry, const std::string& station,
                  const std::string& channel, double from, double to, bool withUpdates,
                  std::vector<SpanRow>& rows) {
    auto c = [&registry](const char* name) { return columnOf(registry, "FILELIST", name); };
    SqlStatement s;
    // The order of binding follows the order of the question marks: station and channel come first
    // in the text, and the span condition, which is handed the same statement, is appended after
    // them. Making the condition earlier would mix up the values.
    s.bindText(station);
    s.bindText(channel);
    const std::string span = reachingSpanCondition(registry, s, from, to);
    // Without updates a literal NULL keeps the select at four columns; column 4 is then left
    // unbound and the update text stays empty.
    if (s.execute(
            sqlText("select %s,%s,%s,%s from %s where %s=? and %s=? and %s>0 and %s>0",
                    {c("TBEGIN"), c("TQTY"), c("SPS"), withUpdates ? c("LDDATE") : "NULL",
                     registry.tableName("FILELIST"), c("STA"), c("CH"), c("SPS"), c("TQTY")}) +
            span + sqlText(" order by %s", {c("TBEGIN")})) != SqlResult::ok)
        return false;
    SpanRow row;
    char updated[64] = "";
    s.columnDouble(1, row.start);
    s.columnDouble(2, row.duration);
    s.columnDouble(3, row.rate);
    if (withUpdates)
        s.columnText(4, updated, sizeof updated);
    while (s.fetch() == SqlResult::ok) {
        row.updated = updated;
        rows.push_back(row);
    }
    return true;
}

bool readSites(const SchemaRegistry& registry, std::vector<SiteRow>& sites) {
    auto c = [&registry](const char* name) { return columnOf(registry, "SITE", name); };
    SqlStatement s;
    if (s.execute(sqlText("select %s,%s,%s,%s,%s from %s order by %s",
                          {c("STA"), c("LAT"), c("LON"), c("ELEV"), c("DESCR"),
                           registry.tableName("SITE"), c("STA")})) != SqlResult::ok)
        return false;
    SiteRow row;
    char station[16], description[128];
    s.columnText(1, station, sizeof station);
    s.columnDouble(2, row.latitude);
    s.columnDouble(3, row.longitude);
    s.columnDouble(4, row.elevation);
    s.columnText(5, description, sizeof description);
    // The columns are bound to the row: cleared before each fetch, a NULL reads as 0.
    for (row = {}; s.fetch() == SqlResult::ok; row = {}) {
        row.station = station;
        row.description = description;
        sites.push_back(row);
    }
    return true;
}

bool readSiteChannels(const SchemaRegistry& registry, std::vector<SiteChannelRow>& channels) {
    auto c = [&registry](const char* name) { return columnOf(registry, "SITECHAN", name); };
    SqlStatement s;
    if (s.execute(sqlText("select %s,%s,%s,%s,%s,%s,%s,%s,%s from %s order by %s,%s",
                          {c("STA"), c("CHAN"), c("EDEPTH"), c("LAT"), c("LON"), c("SPS"),
                           c("HANG"), c("VANG"), c("DESCR"), registry.tableName("SITECHAN"),
                           c("STA"), c("CHAN")})) != SqlResult::ok)
        return false;
    SiteChannelRow row;
    char station[16], channel[16], description[128];
    s.columnText(1, station, sizeof station);
    s.columnText(2, channel, sizeof channel);
    s.columnDouble(3, row.depth);
    s.columnDouble(4, row.latitude);
    s.columnDouble(5, row.longitude);
    s.columnDouble(6, row.rate);
    s.columnDouble(7, row.horizontalAngle);
    s.columnDouble(8, row.verticalAngle);
    s.columnText(9, description, sizeof description);
    // As in readSites, the reset keeps a NULL depth, rate or angle from showing the previous
    // channel's value.
    for (row = {}; s.fetch() == SqlResult::ok; row = {}) {
        row.station = station;
        row.channel = channel;
        row.description = description;
        channels.push_back(row);
    }
    return true;
}
