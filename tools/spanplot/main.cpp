// spanplot: a picture of the stored segments of channels over a time range (PNG or SVG), for a
// headless server as for a desktop.
#include "common/text_rules.h"
#include "common/time_utils.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "tools/spanplot/coverage_plot.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const char* const usage =
    "usage: spanplot OUT=file.png|file.svg [FROM=t] [TO=t] [WIDTH=pixels]\n"
    "                STA.CHAN [STA.CHAN ...] [ODBC=dsn [USER=u [PASSWORD=p]]]\n"
    "Draws the catalogued segments of each channel (one row each) as bars over the time\n"
    "range, the gaps between them in red, with a UTC time axis (its years and its right end\n"
    "labelled) and a legend; a PNG or an SVG file by the name's ending. A channel with nothing\n"
    "stored is named on standard error and its row says so. FROM and TO are Unix seconds\n"
    "or \"yyyy/mm/dd hh:MM:ss\" UTC; without them the picture spans all stored data. The data\n"
    "source comes from the command line, spanplot.ini, TYX.ini or the defaults, as for spanlist.\n";

enum class PictureFormat { none, png, svg };

// The format the name's ending asks for: a file must hold what its name says.
PictureFormat formatOf(const std::string& name) {
    // Lower-casing lets "Plot.PNG" count as a PNG. The dot is part of the test, so a bare "png"
    // gives none.
    const std::string lower = lowerCased(name);
    return lower.ends_with(".png")   ? PictureFormat::png
           : lower.ends_with(".svg") ? PictureFormat::svg
                                     : PictureFormat::none;
}

// FROM and TO stay text here, because the ends they replace are known only after the segments are
// loaded; rangeOf parses them then.
struct PlotArguments {
    std::string out;
    std::string from;
    std::string to;
    int width = PlotLayout{}.width;
    std::vector<PlotChannel> channels;
};

// Returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, PlotArguments& a) {
    // Arguments are taken in order: the first bad one ends the run with status 2, a --help before
    // it with 0, and a repeated key keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Only the key is compared in upper case; the value is cut from the argument as typed,
        // since a file name may depend on its case.
        const std::string upper = upperCased(arg);
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (upper.starts_with("OUT=")) {
            a.out = arg.substr(4);
        } else if (upper.starts_with("FROM=")) {
            a.from = arg.substr(5);
        } else if (upper.starts_with("TO=")) {
            a.to = arg.substr(3);
        } else if (upper.starts_with("WIDTH=")) {
            char* end = nullptr;
            const long width = std::strtol(arg.c_str() + 6, &end, 10);
            // The range test also catches what strtol leaves unsaid: an empty value reads as 0 and
            // an overflowing one as the largest long. "800px" fails because the end pointer stops
            // at the "p". At the minimum of 300 the default layout still leaves 300 - 150 - 24 =
            // 126 columns for the bars.
            if (!end || *end || width < 300 || width > 20000) {
                std::fprintf(stderr, "spanplot: WIDTH must be 300 to 20000 pixels\n");
                return 2;
            }
            a.width = static_cast<int>(width);
        } else if (arg.find('=') == std::string::npos) {
            // The first dot divides the names, so "ABC.D.E" is station ABC with channel D.E. Both
            // sides must be non-empty.
            const std::size_t dot = arg.find('.');
            if (dot == std::string::npos || dot == 0 || dot + 1 == arg.size()) {
                std::fprintf(stderr, "spanplot: not STA.CHAN: '%s'\n%s", arg.c_str(), usage);
                return 2;
            }
            a.channels.push_back(
                {upperCased(arg.substr(0, dot)), upperCased(arg.substr(dot + 1)), {}});
        }
        // ODBC=, USER=, PASSWORD= belong to the data source, read from the command line.
    }
    if (a.out.empty() || a.channels.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    // Checked here, before any connection is made, so that a wrong ending costs no query; main can
    // then take whatever is not SVG for PNG.
    if (formatOf(a.out) == PictureFormat::none) {
        std::fprintf(stderr, "spanplot: OUT= names a .png or .svg file: '%s'\n", a.out.c_str());
        return 2;
    }
    return -1;
}

// Needs the channels' segments already loaded: it starts from their whole span and lets FROM and
// TO each replace one end. With nothing stored and neither given, the range is 0 to 0 and is
// refused below.
bool rangeOf(const PlotArguments& a, PlotRange& range) {
    range = coveredRange(a.channels);
    if (!a.from.empty() && !parseUtcTime(a.from, range.from)) {
        std::fprintf(stderr, "spanplot: FROM is no time: '%s'\n", a.from.c_str());
        return false;
    }
    if (!a.to.empty() && !parseUtcTime(a.to, range.to)) {
        std::fprintf(stderr, "spanplot: TO is no time: '%s'\n", a.to.c_str());
        return false;
    }
    // Written as a negation so that a NaN at either end is refused as well.
    if (!(range.to > range.from)) {
        std::fprintf(stderr, "spanplot: nothing stored in the range, or TO is not after FROM\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    PlotArguments arguments;
    if (const int status = parseArguments(argc, argv, arguments); status >= 0)
        return status;
    // Must happen before the application object is built, as its constructor picks the platform
    // plugin. A platform the user has set is left alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen"); // it draws into a file, never on a screen
    // Qt needs the application object for its fonts, and the picture has text even when it goes
    // into an image or a file.
    QGuiApplication application(argc, argv);
    DataSourceConnector connector(ProgramVariant::segmentLister);
    if (!connector.openWithStoredSettings()) {
        std::fprintf(stderr, "spanplot: no connection to the data source\n");
        return 1;
    }
    SchemaRegistry registry;
    registry.resolve(dataSourceConnection().connection, SchemaRegistry::Variant::segmentLister);
    for (PlotChannel& c : arguments.channels) {
        // The empty sort key orders the rows by TBEGIN, which gives the time order drawRow relies
        // on when it marks the gap between neighbours. A failed query ends the run, while a
        // channel without segments only gets a message and keeps its row.
        if (!loadSegments(registry, c.station, c.channel, "", c.segments)) {
            std::fprintf(stderr, "spanplot: the catalogue cannot be read\n");
            return 1;
        }
        if (c.segments.empty())
            std::fprintf(stderr, "spanplot: nothing stored of %s %s\n", c.station.c_str(),
                         c.channel.c_str());
    }
    PlotRange range;
    if (!rangeOf(arguments, range))
        return 1;
    PlotLayout layout;
    layout.width = arguments.width;
    // Both branches yield a bool, so a failed SVG and a failed PNG end in the same message and
    // status 1.
    const bool written = formatOf(arguments.out) == PictureFormat::svg
                             ? writeCoverageSvg(arguments.out, arguments.channels, range, layout)
                             : drawCoverage(arguments.channels, range, layout)
                                   .save(QString::fromStdString(arguments.out), "PNG");
    if (!written) {
        std::fprintf(stderr, "spanplot: cannot write '%s'\n", arguments.out.c_str());
        return 1;
    }
    std::printf("%s: %zu channels, %s\n", arguments.out.c_str(), arguments.channels.size(),
                "written");
    return 0;
}
