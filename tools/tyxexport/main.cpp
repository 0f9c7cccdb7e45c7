// tyxexport: stored segments of channels to miniSEED, as one file or into an SDS archive.
#include "common/profile.h"
#include "common/text_rules.h"
#include "common/time_utils.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "tools/tyxexport/export_pool.h"
#include "tools/tyxexport/stored_rows.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace {

const char* const usage =
    "usage: tyxexport STA=ABC CHAN=BHZ[,BHN...] [FROM=t] [TO=t] OUT=file.mseed | SDS=dir\n"
    "                 [NET=XX] [LOC=00] [RECLEN=512|4096] [ODBC=dsn [USER=u [PASSWORD=p "
    "[DATA=dir]]]]\n"
    "Writes the stored samples of the channels as miniSEED 2 records (Steim-2 where every\n"
    "sample is a whole number, FLOAT32 otherwise): into one file, or into the SDS archive DIR\n"
    "(YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY), whose day files stay sorted, numbered\n"
    "on, and never get a sample twice: an export adds only what a day file lacks. Record start\n"
    "times keep their microseconds (Blockette 1001). FROM and TO are Unix seconds or\n"
    "\"yyyy/mm/dd hh:MM:ss\" UTC (all stored data without them). NET and LOC may also stand in\n"
    "[EXPORT] of tyxexport.ini; the data source comes from the command line (values as typed),\n"
    "tyxexport.ini, TYX.ini or the defaults.\n";

// `request` fills in stages: parseArguments sets what the command line holds, takeCodes the two
// codes and main the data path.
struct Arguments {
    ExportRequest request;
    std::string from;
    std::string to;
    std::string network;
    std::string location;
    // The flags tell an empty LOC= from no LOC at all: the first overrides the settings file, the
    // second falls back on it.
    bool networkGiven = false;
    bool locationGiven = false;
};

// Returns the status for a bad command line, so that a caller can refuse and return in one
// statement.
int refuse(const std::string& why) {
    std::fprintf(stderr, "tyxexport: %s\n%s", why.c_str(), usage);
    return 2;
}

// Returns -1 to go on, else the exit status.
int parseArguments(int argc, char** argv, Arguments& a) {
    ExportRequest& r = a.request;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string upper = upperCased(arg);
        // Without a '=' find gives npos, and npos + 1 wraps to 0: the value is then the whole
        // argument, which no NAME= branch uses.
        const std::string value = arg.substr(arg.find('=') + 1);
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (upper.starts_with("STA="))
            r.station = upperCased(value);
        else if (upper.starts_with("CHAN="))
            for (std::size_t at = 0; at <= value.size();) {
                // Empty items are skipped. For BHZ,,BHN the commas are at 3 and 4: `at` goes 0, 4,
                // 5, the item at 4 is empty, and the end (8) serves as the last comma, after which
                // `at` is 9 and the loop stops.
                const std::size_t comma = std::min(value.find(',', at), value.size());
                if (comma > at)
                    r.channels.push_back(upperCased(value.substr(at, comma - at)));
                at = comma + 1;
            }
        else if (upper.starts_with("FROM="))
            a.from = value;
        else if (upper.starts_with("TO="))
            a.to = value;
        else if (upper.starts_with("OUT="))
            r.outFile = value;
        else if (upper.starts_with("SDS="))
            r.sdsDirectory = value;
        else if (upper.starts_with("NET="))
            a.network = upperCased(value), a.networkGiven = true;
        else if (upper.starts_with("LOC="))
            a.location = upperCased(value), a.locationGiven = true;
        else if (upper.starts_with("RECLEN="))
            r.recordLength = std::atoi(value.c_str());
        else if (arg.starts_with("--"))
            return refuse("unknown option " + arg);
        // ODBC=, USER=, PASSWORD= and DATA= belong to the data source, read from the command line.
    }
    // The code lengths are those of the fixed header fields of a miniSEED 2 record: 5 characters
    // for the station, 3 for the channel, 2 each for network and location.
    if (r.station.empty() || r.station.size() > 5)
        return refuse("STA= needs a station code of 1 to 5 characters");
    if (r.channels.empty())
        return refuse("CHAN= needs a channel code");
    for (const std::string& c : r.channels)
        if (c.size() > 3)
            return refuse("a channel code has at most 3 characters: " + c);
    // Equal means both given or both missing; either way there is no single destination.
    if (r.outFile.empty() == r.sdsDirectory.empty())
        return refuse("give one of OUT= and SDS=");
    // A RECLEN that is not a number became 0 in atoi and is refused here too.
    if (r.recordLength != 512 && r.recordLength != 4096)
        return refuse("RECLEN is 512 or 4096");
    // An end not given keeps the request's initial value, which the comparison below then uses.
    if ((!a.from.empty() && !parseUtcTime(a.from, r.from)) ||
        (!a.to.empty() && !parseUtcTime(a.to, r.to)))
        return refuse("FROM and TO are Unix seconds or \"yyyy/mm/dd hh:MM:ss\"");
    if (!(r.to > r.from))
        return refuse("TO must come after FROM");
    return -1;
}

// NET and LOC from the command line, else from the settings file, else XX and none.
bool takeCodes(Arguments& a, const std::string& settingsFile) {
    ExportRequest& r = a.request;
    r.network = a.networkGiven
                    ? a.network
                    : upperCased(readProfileString(settingsFile, "EXPORT", "NET", "XX", 15));
    r.location = a.locationGiven
                     ? a.location
                     : upperCased(readProfileString(settingsFile, "EXPORT", "LOC", "", 15));
    // Checked here and not in parseArguments, because the codes may come from the settings file.
    // An empty location is allowed, an empty network is not.
    return !r.network.empty() && r.network.size() <= 2 && r.location.size() <= 2;
}

// The file the records go to, opened on a thread of its own: letting go of its old content takes
// the kernel a while, and the catalogue is read meanwhile.
struct OutputFile {
    // Declared before the thread: members are destroyed in reverse order, so the jthread joins
    // before the stream it opens goes away.
    std::ofstream stream;
    std::jthread opening;
};

// Without a thread to spare the file is opened at once.
void startOpening(OutputFile& out, const std::string& path) {
    // The path is copied, but `out` is held by reference and must not move or go away before the
    // thread has ended.
    auto open = [&out, path] { out.stream.open(path, std::ios::binary | std::ios::trunc); };
    try {
        out.opening = std::jthread(open);
    } catch (const std::system_error&) {
        open();
    }
}

void tellCannotWrite(const std::string& path) {
    std::fprintf(stderr, "tyxexport: cannot write '%s'\n", path.c_str());
}

// Reads the channels' rows, each handed to the pool as soon as it is read; waits for the file;
// delivers the channels in their order.
int exportChannels(const SchemaRegistry& registry, const ExportRequest& r, OutputFile& out) {
    std::vector<ChannelExport> channels(r.channels.size());
    ExportPool pool(r, channels, exportWorkers(channels.size()));
    for (std::size_t k = 0; k < channels.size(); ++k) {
        channels[k].channel = r.channels[k];
        channels[k].catalogueRead = readStoredRows(registry, r.station, r.channels[k], channels[k].rows);
        pool.submit(k);
    }
    if (!r.outFile.empty()) {
        if (out.opening.joinable())
            out.opening.join();
        if (!out.stream) {
            tellCannotWrite(r.outFile);
            return 1;
        }
    }
    bool complete = true;
    std::int64_t done = 0;
    for (std::size_t k = 0; k < channels.size(); ++k) {
        complete =
            deliverChannel(r, pool.take(k), r.outFile.empty() ? nullptr : &out.stream, done) &&
            complete;
        pool.release(k);
    }
    // The stream still holds the last records: a failure to write them (or any before) is the
    // export's as much as a file it could not read.
    if (!r.outFile.empty()) {
        out.stream.close();
        if (!out.stream) {
            tellCannotWrite(r.outFile);
            complete = false;
        }
    }
    std::fprintf(stderr, "tyxexport: %lld samples of %zu channels exported%s\n",
                 static_cast<long long>(done), r.channels.size(), complete ? "" : ", with errors");
    return complete ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (const int status = parseArguments(argc, argv, arguments); status >= 0)
        return status;
    DataSourceConnector connector(ProgramVariant::segmentLister);
    if (!connector.openWithStoredSettings()) {
        std::fprintf(stderr, "tyxexport: no connection to the data source\n");
        return 1;
    }
    if (!takeCodes(arguments, connector.programSettingsPath()))
        return refuse("NET has 1 or 2 characters, LOC at most 2");
    ExportRequest& r = arguments.request;
    r.dataPath = dataSourceSettings().dataPath;
    OutputFile out;
    // Opening truncates the file, so it waits until the arguments, the connection and the codes
    // have passed; a refused run leaves an existing file as it was.
    if (!r.outFile.empty())
        startOpening(out, r.outFile);
    SchemaRegistry registry;
    registry.resolve(dataSourceConnection().connection, SchemaRegistry::Variant::segmentLister,
                     {"FILELIST"});
    return exportChannels(registry, r, out);
}
