/*
 * Answers a station request from the catalogue, as text or StationXML. The options are checked
 * first, then the sites, their channels and the stored samples' start times are read whole into
 * memory and matched against the selections. The matches are entries that point into those
 * vectors, so the vectors must stay alive and unchanged until the document is built. Every epoch
 * is treated as open: it starts at the first stored sample and has no end.
 */
#include "tools/tyxws/station.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace {

// Serves as the bound that excludes nothing and as the start value of each search for a minimum.
constexpr double infinity = std::numeric_limits<double>::infinity();

// An epoch with no stored sample starts here.
constexpr double noStoredStart = 0;

// The defaults let everything pass: open time bounds, the whole globe, and radii of 0 to 180
// degrees, the greatest distance two points can have. Only what a request names narrows the
// choice.
struct StationOptions {
    std::string level = "station";
    bool xml = true;
    int nodata = 204;
    double startBefore = infinity, startAfter = -infinity;
    double endBefore = infinity, endAfter = -infinity;
    double minLatitude = -90, maxLatitude = 90, minLongitude = -180, maxLongitude = 180;
    double latitude = 0, longitude = 0, minRadius = 0, maxRadius = 180;
    bool radial = false;
};

// The whole text has to be a number, so "12abc" is refused. The isfinite test is needed because
// strtod also reads "inf" and "nan", and a NaN bound would make every comparison in placeSelected
// false.
bool parseNumber(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end == text.c_str() + text.size() && std::isfinite(value);
}

// Bounds are written straight into their fields, so the last of several equal names counts; level,
// format and nodata go through optionValue, where the first does. Names are not checked again
// here, as the parser has held them against an allowed list.
bool parseOptions(const FdsnParameters& options, StationOptions& o, std::string& error) {
    for (const auto& [name, value] : options) {
        // At most one of the two pointers is set for a name, and neither for names handled further
        // down. Long and short spellings lead to the same field.
        double* time = name == "startbefore"  ? &o.startBefore
                       : name == "startafter" ? &o.startAfter
                       : name == "endbefore"  ? &o.endBefore
                       : name == "endafter"   ? &o.endAfter
                                              : nullptr;
        double* number = name == "minlatitude" || name == "minlat"    ? &o.minLatitude
                         : name == "maxlatitude" || name == "maxlat"  ? &o.maxLatitude
                         : name == "minlongitude" || name == "minlon" ? &o.minLongitude
                         : name == "maxlongitude" || name == "maxlon" ? &o.maxLongitude
                         : name == "latitude" || name == "lat"        ? &o.latitude
                         : name == "longitude" || name == "lon"       ? &o.longitude
                         : name == "minradius"                        ? &o.minRadius
                         : name == "maxradius"                        ? &o.maxRadius
                                                                      : nullptr;
        bool flag = false;
        // The comma operator sets the reason and then returns false; the same form is used for the
        // refusals below.
        if (time && !parseFdsnTime(value, *time))
            return error = "Invalid " + name + " '" + value + "'", false;
        if (number && !parseNumber(value, *number))
            return error = "Invalid " + name + " '" + value + "'", false;
        if ((name == "includerestricted" || name == "includeavailability" ||
             name == "matchtimeseries") &&
            !parseBoolean(value, flag))
            return error = name + " is true or false", false;
        // Any one of these names switches the distance test on. What is not given keeps its
        // default, so "maxradius=10" alone measures from latitude 0, longitude 0.
        o.radial = o.radial || name == "latitude" || name == "lat" || name == "longitude" ||
                   name == "lon" || name == "minradius" || name == "maxradius";
    }
    o.level = optionValue(options, "level", "station");
    if (o.level != "network" && o.level != "station" && o.level != "channel")
        return error = "Unsupported level '" + o.level + "' (network, station or channel)", false;
    const std::string format = optionValue(options, "format", "xml");
    if (format != "xml" && format != "text")
        return error = "Unsupported format '" + format + "'", false;
    o.xml = format == "xml";
    const std::string nodata = optionValue(options, "nodata", "204");
    if (nodata != "204" && nodata != "404")
        return error = "nodata is 204 or 404, not '" + nodata + "'", false;
    // Only the two accepted texts reach this line, so everything but "404" is 204.
    o.nodata = nodata == "404" ? 404 : 204;
    return true;
}

// Great-circle distance in degrees.
double degreesBetween(double lat1, double lon1, double lat2, double lon2) {
    // The spherical law of cosines, with the angles turned into radians. From 0, 0 to 0, 90 the
    // sum is 0 + 1 * 1 * cos 90 = 0, and its arc cosine is 90 degrees.
    constexpr double radians = 3.14159265358979323846 / 180;
    const double a =
        std::sin(lat1 * radians) * std::sin(lat2 * radians) +
        std::cos(lat1 * radians) * std::cos(lat2 * radians) * std::cos((lon2 - lon1) * radians);
    // Rounding can push the cosine of two equal points just above 1, where acos gives NaN and the
    // station at the very centre would be lost.
    return std::acos(std::clamp(a, -1.0, 1.0)) / radians;
}

// The box is tested first and holds its edges; with a radius in the request a place must pass both
// tests. The ring between minRadius and maxRadius includes its edges too.
bool placeSelected(const StationOptions& o, double latitude, double longitude) {
    if (latitude < o.minLatitude || latitude > o.maxLatitude || longitude < o.minLongitude ||
        longitude > o.maxLongitude)
        return false;
    if (!o.radial)
        return true;
    const double d = degreesBetween(o.latitude, o.longitude, latitude, longitude);
    return d >= o.minRadius && d <= o.maxRadius;
}

// An open epoch from `start` on, against the time selections of the request.
bool epochSelected(const StationOptions& o, const ChannelSelection& s, double start) {
    // The epoch never ends: it reaches every end time, is past every endafter and before no
    // endbefore.
    return start < s.end && start < o.startBefore && start > o.startAfter &&
           o.endBefore == infinity;
}

// A selected channel. The row belongs to the vector read in answerStation; the position is the one
// decided in selectedStations, which may be the station's, so the documents must use it and not
// the row's.
struct ChannelEntry {
    const SiteChannelRow* row;
    double latitude, longitude, start;
};

// A selected station with those of its channels that matched. The start is that of all its stored
// channels, not just of the ones listed here.
struct StationEntry {
    const SiteRow* site;
    double start;
    std::vector<ChannelEntry> channels;
};

// Six significant digits without trailing zeros: 37.123456 becomes 37.1235 and 100 stays 100.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Goes over the input once, so the ampersand of an inserted entity is not escaped again.
// Apostrophes can stay because the attributes are written in double quotes.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text)
        out += c == '&'   ? "&amp;"
               : c == '<' ? "&lt;"
               : c == '>' ? "&gt;"
               : c == '"' ? "&quot;"
                          : std::string(1, c);
    return out;
}

// The first stored sample of the station's channel, or of any of its channels.
double storedStart(const std::vector<StoredChannel>& stored, const std::string& station,
                   const std::string* channel) {
    // A null channel takes every stored channel of the station. Without a match the minimum stays
    // infinite, and the fallback below turns it into 1970-01-01T00:00:00, a time that can be
    // compared and written.
    double start = infinity;
    for (const StoredChannel& c : stored)
        if (c.station == station && (!channel || c.channel == *channel))
            start = std::min(start, c.earliest);
    return std::isfinite(start) ? start : noStoredStart;
}

// Tests every site against every selection and gathers the results in one entry per site, so
// overlapping selections list neither a station nor a channel twice. Stations come out in the
// order of the sites, channels in the order in which they first matched.
std::vector<StationEntry> selectedStations(const FdsnRequest& request, const StationOptions& o,
                                           const std::vector<SiteRow>& sites,
                                           const std::vector<SiteChannelRow>& siteChannels,
                                           const std::vector<StoredChannel>& stored,
                                           const ServedCodes& codes) {
    std::vector<StationEntry> stations;
    for (const SiteRow& site : sites) {
        StationEntry entry{&site, storedStart(stored, site.station, nullptr), {}};
        bool selected = false;
        for (const ChannelSelection& s : request.selections) {
            // The store is served under a single network code, so a selection for another network
            // drops out here for every site.
            if (!anyCodeMatches(s.networks, codes.network) ||
                !anyCodeMatches(s.stations, site.station))
                continue;
            // A request that names channels or locations wants stations having them, so one must
            // match. Otherwise the station is judged by its own start and position and may be
            // listed without channels. An empty parameter counts as not asked, since the parser
            // turns it into "*".
            const bool channelsAsked = s.channels != std::vector<std::string>{"*"} ||
                                       s.locations != std::vector<std::string>{"*"};
            bool anyChannel = false;
            for (const SiteChannelRow& c : siteChannels) {
                if (c.station != site.station || !anyCodeMatches(s.channels, c.channel) ||
                    !anyCodeMatches(s.locations, codes.location))
                    continue;
                // Latitude and longitude both zero mean that the row has no position, and the
                // station's is used. One value other than zero is enough to keep both: 0, 12.5 is
                // taken as it stands.
                const double latitude =
                    c.latitude != 0 || c.longitude != 0 ? c.latitude : site.latitude;
                const double longitude =
                    c.latitude != 0 || c.longitude != 0 ? c.longitude : site.longitude;
                // Each channel is judged by its own first sample, which can be later than the
                // station's.
                const double start = storedStart(stored, site.station, &c.channel);
                if (!epochSelected(o, s, start) || !placeSelected(o, latitude, longitude))
                    continue;
                anyChannel = true;
                // Rows are told apart by address, which works because c refers to the element in
                // siteChannels and not to a copy. Two rows with the same channel code thus both
                // stay.
                const bool known = std::any_of(entry.channels.begin(), entry.channels.end(),
                                               [&c](const ChannelEntry& e) { return e.row == &c; });
                if (!known)
                    entry.channels.push_back({&c, latitude, longitude, start});
            }
            // One fitting selection is enough, and a later one that does not fit cannot take the
            // station out again.
            selected =
                selected || (channelsAsked ? anyChannel
                                           : epochSelected(o, s, entry.start) &&
                                                 placeSelected(o, site.latitude, site.longitude));
        }
        if (selected)
            stations.push_back(std::move(entry));
    }
    return stations;
}

// A station with channels in SITECHAN and no row in SITE stands where its first channel does.
void addStationsOfChannels(const std::vector<SiteChannelRow>& channels,
                           std::vector<SiteRow>& sites) {
    // The added row is found for the next channels of the same station, so each station is added
    // once. Elevation 0 and an empty description fill what SITECHAN is not asked for. This must
    // run before selectedStations, because push_back may move the rows its entries point to.
    for (const SiteChannelRow& c : channels)
        if (std::none_of(sites.begin(), sites.end(),
                         [&c](const SiteRow& s) { return s.station == c.station; }))
            sites.push_back({c.station, c.latitude, c.longitude, 0, {}});
}

const char* const networkDescription = "TYX waveform store";

// Writes one header line and then a line for each item of the level asked for. EndTime stays empty
// for the open epochs.
std::string textDocument(const std::vector<StationEntry>& stations, const StationOptions& o,
                         const ServedCodes& codes) {
    std::string text;
    if (o.level == "network") {
        // The network starts with its earliest station. The list must not be empty, or an infinite
        // time would go to fdsnTime; answerStation sees to that.
        double start = infinity;
        for (const StationEntry& s : stations)
            start = std::min(start, s.start);
        return "#Network | Description | StartTime | EndTime | TotalStations\n" + codes.network +
               "|" + networkDescription + "|" + fdsnTime(start, false) + "||" +
               std::to_string(stations.size()) + "\n";
    }
    if (o.level == "station") {
        text = "#Network | Station | Latitude | Longitude | Elevation | SiteName | StartTime | "
               "EndTime\n";
        // The format wants metres while the catalogue holds kilometres, hence the factor: an
        // elevation of 1.25 is written as 1250. Depths are treated alike.
        for (const StationEntry& s : stations)
            text += codes.network + "|" + s.site->station + "|" + number(s.site->latitude) + "|" +
                    number(s.site->longitude) + "|" + number(s.site->elevation * 1000) + "|" +
                    s.site->description + "|" + fdsnTime(s.start, false) + "|\n";
        return text;
    }
    text = "#Network | Station | Location | Channel | Latitude | Longitude | Elevation | Depth | "
           "Azimuth | Dip | SensorDescription | Scale | ScaleFreq | ScaleUnits | SampleRate | "
           "StartTime | EndTime\n";
    // The catalogue's angle counts from straight up and the dip from the horizontal, downwards
    // positive: 0 becomes -90 for a vertical sensor, 90 becomes 0 for a horizontal one. The four
    // bars after the description leave Scale, ScaleFreq and ScaleUnits empty. A station without
    // matched channels adds no line.
    for (const StationEntry& s : stations)
        for (const ChannelEntry& c : s.channels)
            text += codes.network + "|" + s.site->station + "|" + codes.location + "|" +
                    c.row->channel + "|" + number(c.latitude) + "|" + number(c.longitude) + "|" +
                    number(s.site->elevation * 1000) + "|" + number(c.row->depth * 1000) + "|" +
                    number(c.row->horizontalAngle) + "|" + number(c.row->verticalAngle - 90) + "|" +
                    c.row->description + "||||" + number(c.row->rate) + "|" +
                    fdsnTime(c.start, false) + "|\n";
    return text;
}

// Builds the document by appending, so elements appear in the order of the code, and that order is
// fixed by the StationXML schema. As in the text form, the list must hold a station for the
// network's start to be finite.
std::string xmlDocument(const std::vector<StationEntry>& stations, const StationOptions& o,
                        const ServedCodes& codes, const std::string& version) {
    double networkStart = infinity;
    for (const StationEntry& s : stations)
        networkStart = std::min(networkStart, s.start);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\" "
                    "schemaVersion=\"1.1\">\n"
                    " <Source>TYX</Source>\n <Sender>tyxws</Sender>\n <Module>tyxws " +
                    version + "</Module>\n <Created>" +
                    fdsnTime(static_cast<double>(std::time(nullptr)), false) + "</Created>\n";
    // No endDate is written here or further down, which in StationXML marks an epoch that is still
    // open.
    x += " <Network code=\"" + escaped(codes.network) + "\" startDate=\"" +
         fdsnTime(networkStart, false) + "\">\n  <Description>" + networkDescription +
         "</Description>\n  <TotalNumberStations>" + std::to_string(stations.size()) +
         "</TotalNumberStations>\n  <SelectedNumberStations>" + std::to_string(stations.size()) +
         "</SelectedNumberStations>\n";
    // Each level nests in the one before: "network" leaves the stations out, and "station" writes
    // them without Channel elements but with the count of the matched ones.
    if (o.level != "network")
        for (const StationEntry& s : stations) {
            const SiteRow& site = *s.site;
            // Codes and descriptions come from tables and settings, so they go through escaped; a
            // bare ampersand in a site name would make the whole document unreadable to an XML
            // parser.
            x += "  <Station code=\"" + escaped(site.station) + "\" startDate=\"" +
                 fdsnTime(s.start, false) + "\">\n   <Latitude>" + number(site.latitude) +
                 "</Latitude>\n   <Longitude>" + number(site.longitude) +
                 "</Longitude>\n   <Elevation>" + number(site.elevation * 1000) +
                 "</Elevation>\n   <Site>\n    <Name>" + escaped(site.description) +
                 "</Name>\n   </Site>\n   <TotalNumberChannels>" +
                 std::to_string(s.channels.size()) + "</TotalNumberChannels>\n" +
                 "   <SelectedNumberChannels>" + std::to_string(s.channels.size()) +
                 "</SelectedNumberChannels>\n";
            // Description is left out when the row has none, and the elevation is the station's,
            // as in the text form. The position is the entry's, with the fallback already applied.
            if (o.level == "channel")
                for (const ChannelEntry& c : s.channels)
                    x += "   <Channel code=\"" + escaped(c.row->channel) + "\" locationCode=\"" +
                         escaped(codes.location) + "\" startDate=\"" + fdsnTime(c.start, false) +
                         "\">\n" +
                         (c.row->description.empty()
                              ? std::string()
                              : "    <Description>" + escaped(c.row->description) +
                                    "</Description>\n") +
                         "    <Latitude>" + number(c.latitude) + "</Latitude>\n    <Longitude>" +
                         number(c.longitude) + "</Longitude>\n    <Elevation>" +
                         number(site.elevation * 1000) + "</Elevation>\n    <Depth>" +
                         number(c.row->depth * 1000) + "</Depth>\n    <Azimuth>" +
                         number(c.row->horizontalAngle) + "</Azimuth>\n    <Dip>" +
                         number(c.row->verticalAngle - 90) + "</Dip>\n    <SampleRate>" +
                         number(c.row->rate) + "</SampleRate>\n   </Channel>\n";
            x += "  </Station>\n";
        }
    return x + " </Network>\n</FDSNStationXML>\n";
}

} // namespace

// The names a parser may let through for this service. A name added here also needs its place in
// parseOptions, or it is accepted without effect. The list is built on the first call and lives as
// long as the program, so the reference stays valid.
const AllowedNames& stationNames() {
    static const AllowedNames names{"startbefore",
                                    "startafter",
                                    "endbefore",
                                    "endafter",
                                    "minlatitude",
                                    "minlat",
                                    "maxlatitude",
                                    "maxlat",
                                    "minlongitude",
                                    "minlon",
                                    "maxlongitude",
                                    "maxlon",
                                    "latitude",
                                    "lat",
                                    "longitude",
                                    "lon",
                                    "minradius",
                                    "maxradius",
                                    "level",
                                    "includerestricted",
                                    "includeavailability",
                                    "matchtimeseries",
                                    "format",
                                    "nodata"};
    return names;
}

WsAnswer answerStation(const FdsnRequest& request, const SchemaRegistry& registry,
                       const ServedCodes& codes, const std::string& version) {
    StationOptions o;
    std::string error;
    // Checked before the catalogue is read, so a bad request costs no query.
    if (!parseOptions(request.options, o, error))
        return badRequest(error);
    std::vector<SiteRow> sites;
    std::vector<SiteChannelRow> channels;
    std::vector<StoredChannel> stored;
    // The reads stop at the first that fails, and no partial answer is made from the others.
    if (!readSites(registry, sites) || !readSiteChannels(registry, channels) ||
        !readStoredChannels(registry, stored))
        return {500, "text/plain", "The catalogue cannot be read"};
    // Done between reading and selecting, as the sites must be complete before entries point into
    // them.
    addStationsOfChannels(channels, sites);
    const std::vector<StationEntry> stations =
        selectedStations(request, o, sites, channels, stored, codes);
    // Beyond this point there is at least one station, which both document builders rely on for a
    // finite network start.
    if (stations.empty())
        return noDataAnswer(o.nodata);
    return o.xml ? WsAnswer{200, "application/xml", xmlDocument(stations, o, codes, version)}
                 : WsAnswer{200, "text/plain", textDocument(stations, o, codes)};
}
