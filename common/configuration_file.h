// The service's configuration file, tarvik.ini: where every program finds it, and its
// vocabulary. Section and key names, the capacities each reader reads with, the group-section
// searches and the data-directory rule live here once; nobody spells them elsewhere.
#pragma once

#include "common/profile.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// In the working directory, in this one spelling, so that the service, the editor and inifill
// meet in one file.
inline constexpr const char* configurationFile = "./tarvik.ini";

// [SYSTEM]: the server, the number of group sections and how the service shows itself.
inline constexpr const char* systemSection = "SYSTEM";
inline constexpr const char* groupsKey = "GROUPS";
inline constexpr const char* serverKey = "SERVER";
inline constexpr const char* modeKey = "MODE";
inline constexpr const char* screenKey = "SCREEN";
// Where the service serves its metrics ("HOST:PORT"); none: no metrics.
inline constexpr const char* metricsKey = "METRICS";
inline constexpr std::size_t metricsAddressCapacity = 255;

// [DATABASE]: the data source, in this file and in TYX.ini alike.
inline constexpr const char* databaseSection = "DATABASE";
inline constexpr const char* odbcKey = "ODBC";
inline constexpr const char* userKey = "USER";
inline constexpr const char* passwordKey = "PASSWORD";
// The service's bounds on the catalogue's calls, in seconds (0: none).
inline constexpr const char* keepaliveKey = "KEEPALIVE";
inline constexpr const char* networkTimeoutKey = "NETWORK_TIMEOUT";
inline constexpr const char* statementTimeoutKey = "STATEMENT_TIMEOUT";

// [DATA] DIR and [LOG] DIR.
inline constexpr const char* dataSection = "DATA";
inline constexpr const char* logSection = "LOG";
inline constexpr const char* directoryKey = "DIR";

// The status window's column widths.
inline constexpr const char* columnWidthsSection = "LISTBOXHEADER";
inline constexpr const char* columnWidthsKey = "HDRSIZE";

// A group section, GROUP<n> with n from 1: one station's channels. Besides these keys it holds
// one key per channel, named by the channel's code, with the channel's resume time.
inline constexpr const char* stationKey = "STATION";
inline constexpr const char* chanKey = "CHAN";
inline constexpr const char* sizeMegabytesKey = "SIZEMB";
inline constexpr const char* samplesPerSecondKey = "SPS";
inline constexpr const char* segmentMinutesKey = "FILELENGTH(MIN)";
inline constexpr std::string_view fileKeyPrefix = "FILE_";

inline std::string groupSection(int number) {
    return "GROUP" + std::to_string(number);
}
// The key of a channel's disk-loop file name, "FILE_" and the code as given.
inline std::string fileKey(std::string_view code) {
    return std::string(fileKeyPrefix).append(code);
}

// The capacities the readers have always read with; a longer value is cut. Each program keeps
// its own, so that what one of them stored reads back the same in every other.
inline constexpr std::size_t loaderCapacity = 255;       // STATION, SIZEMB, SERVER in the service
inline constexpr std::size_t chanListCapacity = 1023;    // CHAN wherever the service reads it
inline constexpr std::size_t sectionStationCapacity = 7; // STATION in the section searches
inline constexpr std::size_t loopFileNameCapacity = 127; // FILE_ for the writer and loop test
inline constexpr std::size_t initialFileNameCapacity = 1023; // FILE_ for the initial files
inline constexpr std::size_t resumeTimeCapacity = 127;
inline constexpr std::size_t displayModeCapacity = 15; // MODE and SCREEN in the service
inline constexpr std::size_t columnWidthsCapacity = 127;
inline constexpr std::size_t editorValueCapacity = 127; // STATION, CHAN, FILE_, SERVER
inline constexpr std::size_t editorModeCapacity = 7;    // MODE and SCREEN in the editor
inline constexpr std::size_t editorLogDirectoryCapacity = 255;
inline constexpr std::size_t logDirectoryCapacity = 1023; // the activity log's [LOG] DIR
inline constexpr std::size_t inifillChanCapacity = 127;
inline constexpr std::size_t inifillFileNameCapacity = 7; // only tested for being there

// The most group sections any program reads: the writer's loop-size search has always gone to
// GROUP256, and [SYSTEM] GROUPS is bounded by it wherever it is read, so that a careless value
// cannot make every loop over the sections read the file a hundred million times.
inline constexpr int maxGroupSections = 256;

// tarvik.ini as the service's every block looks it up: in memory, read again only when the
// file changed (see ProfileSnapshot). The file is looked at every configurationRecheckInterval
// at most, so that an editor's change is seen within it, and the blocks in between cost no stat.
inline constexpr std::chrono::milliseconds configurationRecheckInterval{50};
ProfileSnapshot& configurationSnapshot();

// [SYSTEM] GROUPS, bounded to 0..maxGroupSections.
int configuredGroupCount();

// A count that moves when a key that decides which channels go to disk-loop files changes in
// tarvik.ini (GROUPS, a STATION or a FILE_ key, as configurationSnapshot() reads them), and only
// then: what was worked out from those keys holds while it stays, through the service's own
// writes of the resume times.
std::uint64_t loopFileKeysVersion();

// The first and the last of GROUP1..GROUP<sections> whose STATION equals `station` without
// regard to case (STATION read with sectionStationCapacity); 0 when none does. These three
// read through configurationSnapshot(). A station's
// loop size and the loop test follow its first section; its loop file name follows its last.
int firstSectionOfStation(const std::string& station, int sections);
int lastSectionOfStation(const std::string& station, int sections);

// The largest SIZEMB: FILELIST.FOFF is a 32-bit integer, and a loop file's offsets reach its
// size, so 2048 MiB or more could not be catalogued.
inline constexpr std::int64_t maxLoopMegabytes = 2047;
inline constexpr std::int64_t bytesPerMegabyte = 1048576;

// The data directory. [DATA] DIR is one of the places the data source's data path is read from
// (DATA= on the command line first, then this file, then TYX.ini, then the built-in default);
// once the service is connected, that data path is the one root of every waveform file: the
// writer, the disk-loop test and the initial files all go below it, and none of them reads
// [DATA] DIR itself.
