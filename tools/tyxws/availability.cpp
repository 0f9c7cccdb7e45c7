/*
 * Tells from catalogue rows which stretches of data the selected channels have. answerAvailability
 * checks the options, then takes each matching channel of each selection through spansOf, which
 * joins rows into spans, and addSources, which groups the spans by rate. linesOf turns the
 * finished sources into lines, orders them and cuts them at the limit, and a document function for
 * the chosen format writes them out. The lines point into the vector of sources, so that vector
 * must be complete before linesOf runs and stay unchanged until the document is written.
 */
#include "tools/tyxws/availability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// The values that hold when a request names no options. parseOptions fills them in place and may
// leave them half filled when it fails, so they count only once it has returned true.
struct AvailabilityOptions {
    std::string format = "text";
    bool mergeRate = false;
    // The one quality written is D, so this only drops the quality field from the output; it joins
    // no spans.
    bool mergeQuality = false;
    bool mergeOverlap = false;
    // In seconds. At 0 no gap closes beyond the half sample that spansOf tolerates anyway.
    double mergeGaps = 0;
    bool showUpdate = false;
    std::size_t limit = 0; // 0: no limit
    std::string orderBy = "nslc_time_quality_samplerate";
    int nodata = 204;
    bool anyQuality = true;
};

// True only when strtod used up the whole text: "10s" stops at the s and fails. "inf" and "nan"
// fail too, though strtod reads them. `value` is written even when the result is false.
bool parseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // Of an empty text strtod uses nothing, which leaves `end` at the text's end and would pass
    // for a full match; hence the test of its own.
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

// Empty items are dropped: "quality,,overlap" gives two, and an empty list gives none, so the
// loops in parseOptions then do nothing.
std::vector<std::string> words(const std::string& list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            items.push_back(item);
    return items;
}

// Stops at the first bad option, with its message in `error`. The returns use the comma operator:
// the message is assigned first, and false is what the function returns.
bool parseOptions(const FdsnParameters& options, bool extent, AvailabilityOptions& o,
                  std::string& error) {
    o.format = optionValue(options, "format", "text");
    if (o.format != "text" && o.format != "geocsv" && o.format != "json" && o.format != "request")
        return error = "Unsupported format '" + o.format + "'", false;
    // Merging overlaps is for queries only; an extent request that asks for it is refused like an
    // unknown name.
    for (const std::string& m : words(optionValue(options, "merge"))) {
        if (m == "samplerate")
            o.mergeRate = true;
        else if (m == "quality")
            o.mergeQuality = true;
        else if (m == "overlap" && !extent)
            o.mergeOverlap = true;
        else
            return error = "Invalid merge '" + m + "'", false;
    }
    if (const std::string gaps = optionValue(options, "mergegaps"); !gaps.empty())
        if (!parseNumber(gaps, o.mergeGaps) || o.mergeGaps < 0)
            return error = "Invalid mergegaps '" + gaps + "'", false;
    for (const std::string& s : words(optionValue(options, "show"))) {
        if (s != "latestupdate")
            return error = "Invalid show '" + s + "'", false;
        o.showUpdate = true;
    }
    if (const std::string limit = optionValue(options, "limit"); !limit.empty()) {
        double value = 0;
        // strtod reads exponents, so "1e3" is a limit of 1000, while "2.5" is refused. "0" is
        // refused as well, as 0 stands for no limit inside the program.
        if (!parseNumber(limit, value) || value < 1 || value != std::floor(value))
            return error = "Invalid limit '" + limit + "'", false;
        o.limit = static_cast<std::size_t>(value);
    }
    o.orderBy = optionValue(options, "orderby", o.orderBy);
    // Only extents can be ordered by their number of spans: a query line stands for a single span,
    // so there would be nothing to sort by.
    const std::vector<std::string> orders =
        extent
            ? std::vector<std::string>{"nslc_time_quality_samplerate", "latestupdate",
                                       "latestupdate_desc", "timespancount", "timespancount_desc"}
            : std::vector<std::string>{"nslc_time_quality_samplerate", "latestupdate",
                                       "latestupdate_desc"};
    if (std::find(orders.begin(), orders.end(), o.orderBy) == orders.end())
        return error = "Invalid orderby '" + o.orderBy + "'", false;
    const std::string nodata = optionValue(options, "nodata", "204");
    if (nodata != "204" && nodata != "404")
        return error = "nodata is 204 or 404, not '" + nodata + "'", false;
    o.nodata = nodata == "404" ? 404 : 204;
    const std::string quality = optionValue(options, "quality", "*");
    if (quality.size() != 1 || std::string("DRQMB*?").find(quality[0]) == std::string::npos)
        return error = "Invalid quality '" + quality + "'", false;
    // R, Q and M are valid codes and pass the check above, but leave this false. The request then
    // ends as one without data, not as a bad one.
    o.anyQuality = std::string("DB*?").find(quality[0]) != std::string::npos;
    bool restricted = true; // nothing is restricted: either way every span is told
    if (!parseBoolean(optionValue(options, "includerestricted", "true"), restricted))
        return error = "includerestricted is true or false", false;
    return true;
}

// LDDATE, the local time of the row's cataloguing as the driver writes it, in UTC seconds; 0 when
// it reads as no time.
double updateSeconds(const std::string& text) {
    // Rows catalogued together share their text, and mktime looks up the zone every call.
    thread_local std::string lastText;
    // Text and seconds belong together and are kept per thread, so threads that answer at the same
    // time need no lock.
    thread_local double lastSeconds = 0;
    if (text == lastText)
        return lastSeconds;
    // Stored before the text is parsed, so that a text that reads as no time is remembered too,
    // with its 0.
    lastText = text;
    std::tm parts{};
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
        return lastSeconds = 0;
    // std::tm counts years from 1900 and months from 0: 2024-03-05 becomes 124, 2 and 5.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // A negative value lets mktime find out whether summer time held on that date. With 0 the
    // summer dates would come out an hour off in zones that have it.
    parts.tm_isdst = -1;
    lastSeconds = static_cast<double>(std::mktime(&parts));
    return lastSeconds;
}

// A stretch of a channel's samples without a gap.
struct Span {
    // Start and end are Unix seconds, already cut to the window of the selection.
    double start = 0;
    double end = 0;
    // When rates merge, this is the rate of the span's first row, whatever the rates of the rows
    // that extended it.
    double rate = 0;
    double updated = 0;
};

// One line of the answer: a channel (of one rate, unless merged) and its spans.
struct Source {
    std::string station;
    std::string channel;
    // 0 when rates merge; the documents then leave the rate out.
    double rate = 0;
    // Never empty once addSources is done, as it makes a source only for a span at hand. linesOf
    // relies on that when it takes the first and the last span.
    std::vector<Span> spans;
    double updated = 0;
};

// The rows as spans: a row that starts within half a sample of where the last span ends (and,
// unless rates merge, at its rate) extends it; overlapping rows merge when asked; then gaps up to
// mergegaps close.
std::vector<Span> spansOf(const std::vector<SpanRow>& rows, const AvailabilityOptions& o,
                          const ChannelSelection& s) {
    std::vector<Span> spans;
    for (const SpanRow& row : rows) {
        // A row from 10:00 to 11:00, asked for from 10:30 on, becomes 10:30 to 11:00.
        Span next{std::max(row.start, s.start), std::min(row.start + row.duration, s.end), row.rate,
                  updateSeconds(row.updated)};
        // Nothing of the row lies within the window; without this test an empty or reversed span
        // could be told.
        if (next.end <= next.start)
            continue;
        if (!spans.empty()) {
            // A row is compared with the last span only, so the joining counts on rows that come
            // in order of their start.
            Span& last = spans.back();
            const bool sameRate = o.mergeRate || last.rate == next.rate;
            // Half a sample of the new row. At 100 samples a second that is 0.005 s: a row that
            // starts 0.004 s after the last end continues the span, one that starts 0.006 s after
            // it leaves a gap.
            const double tolerance = 0.5 / next.rate;
            const bool follows = std::abs(next.start - last.end) < tolerance;
            const bool overlaps = o.mergeOverlap && next.start < last.end + tolerance;
            // The bound is included: mergegaps of 2 closes a gap of exactly 2 s. With the default
            // of 0 this is never true.
            const bool nearGap = next.start > last.end && next.start - last.end <= o.mergeGaps;
            if (sameRate && (follows || overlaps || nearGap)) {
                // A merged row may end before the span does, and must not shorten it.
                last.end = std::max(last.end, next.end);
                last.updated = std::max(last.updated, next.updated);
                continue;
            }
        }
        spans.push_back(next);
    }
    return spans;
}

// The spans split by rate (unless merged) into sources.
void addSources(const std::string& station, const std::string& channel,
                const std::vector<Span>& spans, const AvailabilityOptions& o,
                std::vector<Source>& sources) {
    // Grouped apart from `sources`, so the search meets this call's sources only. A channel that
    // two selections match gets separate sources for each of them.
    std::vector<Source> mine;
    for (const Span& span : spans) {
        // With merged rates every span has the key 0 and lands in one source. Otherwise rates are
        // compared exactly, so 99.99 and 100 make two sources, in the order they first appear.
        const double rate = o.mergeRate ? 0 : span.rate;
        auto it = std::find_if(mine.begin(), mine.end(),
                               [rate](const Source& x) { return x.rate == rate; });
        if (it == mine.end())
            it = mine.insert(mine.end(), Source{station, channel, rate, {}, 0});
        it->spans.push_back(span);
        it->updated = std::max(it->updated, span.updated);
    }
    for (Source& m : mine)
        sources.push_back(std::move(m));
}

// Six significant digits, with ".0" added when the number would look whole: 100 gives "100.0" and
// 0.05 stays as it is. 1000000 comes out as "1e+06" and is left so.
std::string rateText(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", rate);
    std::string t = text;
    return t.find('.') == std::string::npos && t.find('e') == std::string::npos ? t + ".0" : t;
}

// One line of each source (extent) or of each span (query), after the order and the limit.
struct Line {
    const Source* source;
    double start;
    double end;
    double updated;
    std::size_t spans;
};

// An extent line spans its source from the first start to the last span's end, with the source's
// latest update; a query line carries the times and the update of its own span.
std::vector<Line> linesOf(const std::vector<Source>& sources, bool extent,
                          const AvailabilityOptions& o) {
    std::vector<Line> lines;
    for (const Source& s : sources) {
        if (extent)
            lines.push_back(
                {&s, s.spans.front().start, s.spans.back().end, s.updated, s.spans.size()});
        else
            for (const Span& span : s.spans)
                lines.push_back({&s, span.start, span.end, span.updated, 1});
    }
    // The default order needs no sort: the lines stay by selection, then by channel as read, then
    // by rate as first met.
    if (o.orderBy == "latestupdate" || o.orderBy == "latestupdate_desc") {
        const bool down = o.orderBy.ends_with("_desc");
        // Both directions need a strict comparison, since a sort must never be told that each of
        // two equal lines goes before the other. Being stable, it keeps lines with the same update
        // time in their former order.
        std::stable_sort(lines.begin(), lines.end(), [down](const Line& a, const Line& b) {
            return down ? a.updated > b.updated : a.updated < b.updated;
        });
    } else if (o.orderBy.starts_with("timespancount")) {
        const bool down = o.orderBy.ends_with("_desc");
        std::stable_sort(lines.begin(), lines.end(), [down](const Line& a, const Line& b) {
            return down ? a.spans > b.spans : a.spans < b.spans;
        });
    }
    // Cut only after the sort, so that latestupdate_desc with a limit of 5 tells the five lines
    // updated last.
    if (o.limit > 0 && lines.size() > o.limit)
        lines.resize(o.limit);
    return lines;
}

// The column names and the lines under them, the fields separated by `separator`.
struct Columns {
    std::vector<std::string> names;
    std::string body;
};

// The names and the fields are added under the same conditions and in the same order. A column
// added to one part needs its match in the other, or the values shift under the wrong names.
Columns columnsOf(const std::vector<Line>& lines, bool extent, const AvailabilityOptions& o,
                  const ServedCodes& codes, bool emptyLocationAsDashes, char separator) {
    Columns c;
    c.names = {"Network", "Station", "Location", "Channel"};
    if (!o.mergeQuality)
        c.names.push_back("Quality");
    if (!o.mergeRate)
        c.names.push_back("SampleRate");
    c.names.insert(c.names.end(), {"Earliest", "Latest"});
    if (extent || o.showUpdate)
        c.names.push_back("Updated");
    if (extent)
        c.names.insert(c.names.end(), {"TimeSpans", "Restriction"});
    // Between blanks an empty location would vanish for a reader that splits the line at them, so
    // the text format writes dashes. Between bars an empty field still shows.
    const std::string location =
        codes.location.empty() && emptyLocationAsDashes ? "--" : codes.location;
    // Ten thousand spans make as many lines: each is appended in place.
    auto field = [&c, separator](const std::string& value) {
        c.body += value;
        c.body += separator;
    };
    for (const Line& l : lines) {
        for (const std::string* code : {&codes.network, &l.source->station, &location})
            field(*code);
        field(l.source->channel);
        if (!o.mergeQuality)
            field("D");
        if (!o.mergeRate)
            field(rateText(l.source->rate));
        field(fdsnTime(l.start));
        field(fdsnTime(l.end));
        if (extent || o.showUpdate)
            field(fdsnTime(l.updated, false));
        if (extent) {
            field(std::to_string(l.spans));
            field("OPEN");
        }
        // `field` leaves a separator after the last value too; it becomes the end of the line.
        c.body.back() = '\n';
    }
    return c;
}

std::string joined(const std::vector<std::string>& items, const char* between) {
    std::string text;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k)
            text += between;
        text += items[k];
    }
    return text;
}

// The names are joined by blanks, so the body has to be built with a blank as its separator as
// well.
std::string textDocument(const Columns& c) {
    return "#" + joined(c.names, " ") + "\n" + c.body;
}

// Units and types get one entry for each column name, in the same order. The body must have been
// built with the bar that the header declares as delimiter.
std::string geocsvDocument(const Columns& c) {
    std::vector<std::string> units, types;
    for (const std::string& name : c.names) {
        const bool time = name == "Earliest" || name == "Latest" || name == "Updated";
        units.push_back(time ? "ISO_8601" : name == "SampleRate" ? "hertz" : "unitless");
        types.push_back(time                   ? "datetime"
                        : name == "SampleRate" ? "float"
                        : name == "TimeSpans"  ? "integer"
                                               : "string");
    }
    return "#dataset: GeoCSV 2.0\n#delimiter: |\n#field_unit: " + joined(units, "|") +
           "\n#field_type: " + joined(types, "|") + "\n" + joined(c.names, "|") + "\n" + c.body;
}

// The six fields stay the same whatever is merged or shown. For an extent the times run across the
// gaps between its spans.
std::string requestDocument(const std::vector<Line>& lines, const ServedCodes& codes) {
    std::string text;
    const std::string location = codes.location.empty() ? "--" : codes.location;
    for (const Line& l : lines)
        text += codes.network + " " + l.source->station + " " + location + " " + l.source->channel +
                " " + fdsnTime(l.start) + " " + fdsnTime(l.end) + "\n";
    return text;
}

std::string jsonDocument(const std::vector<Line>& lines, bool extent, const AvailabilityOptions& o,
                         const ServedCodes& codes) {
    using nlohmann::json;
    json sources = json::array();
    const Source* current = nullptr;
    for (const Line& l : lines) {
        // Only neighbouring lines share an object. Sorted by update, lines of two sources can
        // alternate, and a source then appears several times, each time with part of its spans.
        if (extent || l.source != current) {
            json s{{"network", codes.network},
                   {"station", l.source->station},
                   {"location", codes.location},
                   {"channel", l.source->channel}};
            if (!o.mergeQuality)
                s["quality"] = "D";
            if (!o.mergeRate)
                s["samplerate"] = l.source->rate;
            if (extent) {
                s["earliest"] = fdsnTime(l.start);
                s["latest"] = fdsnTime(l.end);
                s["timespanCount"] = l.spans;
                s["restriction"] = "OPEN";
            } else {
                s["timespans"] = json::array();
            }
            // The update of the whole source, even in a query, because one object may hold many
            // spans.
            if (extent || o.showUpdate)
                s["updated"] = fdsnTime(l.source->updated, false);
            sources.push_back(std::move(s));
            current = l.source;
        }
        if (!extent)
            sources.back()["timespans"].push_back({fdsnTime(l.start), fdsnTime(l.end)});
    }
    const double now = static_cast<double>(std::time(nullptr));
    return json{{"created", fdsnTime(now, false)}, {"version", 1.0}, {"datasources", sources}}.dump(
               1) +
           "\n";
}

} // namespace

// An extent takes neither mergegaps nor show: its one line runs across gaps and tells the update
// time in any case.
const AllowedNames& availabilityNames(bool extent) {
    static const AllowedNames query{"quality", "merge",  "mergegaps", "orderby",          "limit",
                                    "show",    "format", "nodata",    "includerestricted"};
    static const AllowedNames extentNames{"quality", "merge",  "orderby",          "limit",
                                          "format",  "nodata", "includerestricted"};
    return extent ? extentNames : query;
}

// A failed catalogue read ends the request with 500 and drops the sources gathered so far, so a
// partial answer never passes for a whole one.
WsAnswer answerAvailability(const FdsnRequest& request, bool extent, const SchemaRegistry& registry,
                            const ServedCodes& codes) {
    AvailabilityOptions o;
    std::string error;
    if (!parseOptions(request.options, extent, o, error))
        return badRequest(error);
    std::vector<StoredChannel> stored;
    if (!readStoredChannels(registry, stored, false))
        return {500, "text/plain", "The catalogue cannot be read"};
    // Update times are requested only when a column or the order uses them.
    const bool withUpdates = extent || o.showUpdate || o.orderBy.starts_with("latestupdate");
    std::vector<Source> sources;
    for (const ChannelSelection& s : request.selections) {
        if (!o.anyQuality || !anyCodeMatches(s.networks, codes.network) ||
            !anyCodeMatches(s.locations, codes.location))
            continue;
        for (const StoredChannel& c : stored) {
            // The window is half open: a channel whose data end exactly at its start, or begin
            // exactly at its end, is left out.
            if (!anyCodeMatches(s.stations, c.station) || !anyCodeMatches(s.channels, c.channel) ||
                c.latest <= s.start || c.earliest >= s.end)
                continue;
            std::vector<SpanRow> rows;
            if (!readSpanRows(registry, c.station, c.channel, s.start, s.end, withUpdates, rows))
                return {500, "text/plain", "The catalogue cannot be read"};
            addSources(c.station, c.channel, spansOf(rows, o, s), o, sources);
        }
    }
    const std::vector<Line> lines = linesOf(sources, extent, o);
    // Also the case when a channel matched but the window falls into one of its gaps.
    if (lines.empty())
        return noDataAnswer(o.nodata);
    if (o.format == "json")
        return {200, "application/json", jsonDocument(lines, extent, o, codes)};
    if (o.format == "request")
        return {200, "text/plain", requestDocument(lines, codes)};
    const bool text = o.format == "text";
    const Columns columns = columnsOf(lines, extent, o, codes, text, text ? ' ' : '|');
    return o.format == "geocsv" ? WsAnswer{200, "text/csv", geocsvDocument(columns)}
                                : WsAnswer{200, "text/plain", textDocument(columns)};
}
