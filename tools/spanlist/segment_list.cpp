/*
 * Turns the FILELIST rows of one station and channel into a printed list of continuous stretches.
 * runListing drives it: it connects, resolves the schema's names and settles the sort column, then
 * loadSegments passes the fetched rows through addRow and formatListing builds the text. addRow
 * compares a row with the last segment alone, so what gets joined depends on the order of the
 * rows. Station and channel are bound as parameters, while table and column names, which SQL
 * cannot bind, are put into the query text.
 */
#include "tools/spanlist/segment_list.h"

#include "common/text_rules.h"

#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "dblib/sql_statement.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

// The fraction is cut off, not rounded: a start of 12.9 shows second 12. The listing prints the
// start with its decimals beside this text.
std::string localTimeText(double start) {
    const auto whole = static_cast<std::time_t>(std::trunc(start));
    std::tm local{};
    ::localtime_r(&whole, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    return std::string(text, n);
}

// The resolved name of the FILELIST column whose logical name the ORDERBY value is; "" when it
// names none. Only these names ever reach the SQL text.
std::string sortColumn(const SchemaRegistry& registry, const std::string& orderBy) {
    if (orderBy.empty())
        return registry.columnName("FILELIST", "TBEGIN");
    const SchemaRegistry logical; // the logical names
    for (const std::string& column : logical.tables().front().columns)
        if (column == upperCased(orderBy))
            return registry.columnName("FILELIST", column);
    return "";
}

} // namespace

ListerArguments parseListerArguments(int argc, char** argv) {
    ListerArguments arguments;
    arguments.any = argc > 1;
    for (int i = 1; i < argc; ++i) {
        // Prefix and value are upper-cased together, so "sta=abc" sets the station to ABC.
        const std::string arg = upperCased(argv[i]);
        auto take = [&arg](std::string_view prefix, std::string& value) {
            if (!arg.starts_with(prefix))
                return false;
            // Each prefix ends in the argument's first '=', so the search cannot fail and later
            // signs stay in the value: "STA=A=B" gives "A=B", and "STA=" an empty value.
            value = arg.substr(arg.find('=') + 1);
            return true;
        };
        take("STA=", arguments.station) || take("CHAN=", arguments.channel) ||
            take("ORDERBY=", arguments.orderBy);
    }
    return arguments;
}

void addRow(std::vector<SegmentRecord>& segments, double start, double duration, double rate) {
    if (!segments.empty()) {
        SegmentRecord& last = segments.back();
        // Positive for an overlap, negative for a hole. With a segment from 100 lasting 10 and a
        // rate of 20, the limit is 0.05: a row at 110.03 gives -0.03 and is joined, one at 110.1
        // gives -0.1 and opens a segment.
        const double gap = last.start + last.duration - start;
        if (std::abs(gap) < 1.0 / rate) { // a rate of 0 gives an infinite interval
            // Grows by the row's own length, not up to the row's end, so the printed tqty is the
            // sum of the joined rows' durations.
            last.duration += duration;
            return;
        }
    }
    segments.push_back({start, duration});
}

std::string formatListing(const std::string& station, const std::string& channel,
                          const std::vector<SegmentRecord>& segments) {
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line,
                  "Station code: %s,  Channel code:%s\nNumber of segments: %d\n\n", station.c_str(),
                  channel.c_str(), static_cast<int>(segments.size()));
    out += line;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const SegmentRecord& s = segments[k];
        const std::string when = localTimeText(s.start);
        if (k == 0) {
            std::snprintf(line, sizeof line, "%d. tbegin=%0.4f (%s), tqty=%0.2f\n", 1, s.start,
                          when.c_str(), s.duration);
        } else {
            const SegmentRecord& previous = segments[k - 1];
            // The delta runs from the previous segment's end to this start, the opposite sign of
            // the difference in addRow: after a segment from 100 lasting 10, a start at 115 prints
            // 5.0000, and an overlap prints a negative number.
            std::snprintf(line, sizeof line, "%d. tbegin=%0.4f (%s), tqty=%0.2f, delta=%0.4f\n",
                          static_cast<int>(k + 1), s.start, when.c_str(), s.duration,
                          s.start - previous.start - previous.duration);
        }
        out += line;
    }
    out += "\n";
    return out;
}

bool loadSegments(const SchemaRegistry& registry, const std::string& station,
                  const std::string& channel, const std::string& sortKey,
                  std::vector<SegmentRecord>& segments) {
    SqlStatement statement;
    // Bound in the order of the question marks in the query: STA first, then CH.
    statement.bindText(station);
    statement.bindText(channel);
    auto column = [&registry](const char* name) { return registry.columnName("FILELIST", name); };
    if (statement.execute(sqlText("select %s,%s,%s from %s where %s=? and %s=? order by %s",
                                  {column("TBEGIN"), column("TQTY"), column("SPS"),
                                   registry.tableName("FILELIST"), column("STA"), column("CH"),
                                   sortKey.empty() ? column("TBEGIN") : sortKey})) != SqlResult::ok)
        return false;
    double start = 0;
    double duration = 0;
    double rate = 0;
    // The variables are attached once, by position in the select list; the loop below counts on
    // each fetch to refill them.
    statement.columnDouble(1, start);
    statement.columnDouble(2, duration);
    statement.columnDouble(3, rate);
    // Cleared only once the query has run, so a failed one leaves the caller's list as it was.
    segments.clear();
    while (statement.fetch() == SqlResult::ok)
        addRow(segments, start, duration, rate);
    return true;
}

int runListing(const ListerArguments& arguments) {
    DataSourceConnector connector(ProgramVariant::segmentLister);
    connector.openWithStoredSettings(); // without a connection the query below fails
    SchemaRegistry registry;
    // Has to come before sortColumn and loadSegments, which both take their column names from this
    // registry.
    registry.resolve(dataSourceConnection().connection, SchemaRegistry::Variant::segmentLister);
    const std::string sortKey = sortColumn(registry, arguments.orderBy);
    std::vector<SegmentRecord> segments;
    if (sortKey.empty() ||
        !loadSegments(registry, arguments.station, arguments.channel, sortKey, segments))
        return -1;
    std::fputs(formatListing(arguments.station, arguments.channel, segments).c_str(), stdout);
    return static_cast<int>(segments.size());
}
