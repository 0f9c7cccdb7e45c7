// The segment lister's pieces: its arguments, the joining of catalogue rows into segments, and
// the listing as printed.
#pragma once

#include <string>
#include <vector>

struct ListerArguments {
    bool any = false; // anything besides the program path
    std::string station;
    std::string channel;
    std::string orderBy;
};

// Every argument upper-cased; "STA=", "CHAN=", "ORDERBY=" set their value (the last one wins);
// the rest is ignored.
ListerArguments parseListerArguments(int argc, char** argv);

struct SegmentRecord {
    double start = 0;
    double duration = 0;
};

// Adds a catalogue row: it continues the last segment when the gap to that segment's end is
// smaller than one sample interval (1 / rate; a rate of 0 always continues), else opens one.
void addRow(std::vector<SegmentRecord>& segments, double start, double duration, double rate);

// The listing: header, one line per segment with its local start time, and a blank line.
std::string formatListing(const std::string& station, const std::string& channel,
                          const std::vector<SegmentRecord>& segments);

class SchemaRegistry;

// The segments of a station and channel: the rows of FILELIST in the order of the column
// `sortKey` (a resolved name; empty: TBEGIN), joined by addRow, on the process's connection.
// False when the query cannot run.
bool loadSegments(const SchemaRegistry& registry, const std::string& station,
                  const std::string& channel, const std::string& sortKey,
                  std::vector<SegmentRecord>& segments);

// Lists the rows of FILELIST of the station and channel from the process's connection.
// Returns the number of segments, or -1 when the sort key is not a FILELIST column or the query
// cannot run (nothing is printed then).
int runListing(const ListerArguments& arguments);

inline constexpr const char* listerUsage =
    "Format of command line:\nspanlist STA=[Station code] CHAN=[Channel code]\n\n";
// What --help adds to the usage.
inline constexpr const char* listerHelp =
    "Also ORDERBY=[FILELIST column] and the data-source overrides ODBC=dsn [USER=u [PASSWORD=p\n"
    "[DATA=dir]]] (values as typed). The exit status is 1 when the catalogue cannot be read\n"
    "(no connection, a failed query, an ORDERBY that names no column), else 0.\n";
inline constexpr const char* listerPrompt = "Press [ENTER] to continue...";
