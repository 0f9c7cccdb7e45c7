// The service's configuration file: loading the channel table and the server, and the
// per-channel resume times.
#pragma once

#include "common/configuration_file.h"
#include "service/core/configuration_check.h"
#include "service/core/group_table.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The longest codes the NRTS wire carries, and the most groups and channels a request holds;
// the loader refuses the rest with a log line.
inline constexpr std::size_t maxCodeLength = 7;

// The process's channel table, and the NRTS server host (at most 63 characters).
GroupTable& groupTable();
std::string& serverName();

// One loading of the configuration: what it found wrong, and where each group came from.
struct ConfigurationLoad {
    // false: the catalogue is not connected; SITECHAN is not asked and no channel is loaded.
    bool catalogueOpen = true;
    // checkConfigurationText's problems of the file, then each group or channel left out (and
    // why): "Not Found. Station: ..." for each piece of a CHAN list that SITECHAN lacks (and each
    // code it lacks that no such piece names), a code SITECHAN gives no rate, a STATION missing.
    ConfigurationProblems problems;
    std::vector<int> sections; // the n of the GROUP<n> of each group, by position
    int channelsFound = 0;     // the pieces of the CHAN lists that SITECHAN has
};

// Fills serverName() and appends the configured groups and channels to groupTable(); every
// channel gets its sample rate from SITECHAN, and channels the database does not know (or
// knows with no rate) are left out. Logs nothing. Never fails.
void loadConfiguration(ConfigurationLoad& load);
// The same for the start and a reload: logs each problem and "Number of channels: %d" with the
// pieces found.
void loadConfiguration();

// A group section's STATION as the service spells it (upper case), and its CHAN list (upper
// case), whose codes channelCodes gives. Everyone who reads a group's channels reads them so.
std::string readStationCode(const std::string& section);
std::string readChanList(const std::string& section);

// The resume time stored for a channel of the group at `position` (0: none).
std::int32_t readResumeTime(int position, const std::string& code);
// Stores a channel's resume time; false when the file cannot be written.
bool writeResumeTime(int position, int channel, std::int32_t seconds);

// Resume times are stored in batches, so that a fast stream does not cost one replacement of
// tarvik.ini per block. noteResumeTime keeps a channel's new time once its block is stored and
// catalogued (never ahead of what is stored). The batch goes to the file in one write before a
// channel that has a kept time stores its next block (flushBeforeStoring), so the file lags the
// catalogue by at most the one write of each channel that the start's reconcile makes good after
// a kill; when the oldest kept time has waited resumeFlushDelay (resumeIdleFlushDelay while the
// connection waits for data); and whenever another program may read the file (the worker parks
// for a reload or the editor, the service stops). Safe from any thread.
inline constexpr std::chrono::milliseconds resumeFlushDelay{2000};
inline constexpr std::chrono::milliseconds resumeIdleFlushDelay{200};
void noteResumeTime(int position, int channel, std::int32_t seconds);
void flushBeforeStoring(int position, int channel);
// Writes every kept time now; a failed write logs "Resume time not stored: ..." for each.
void flushResumeTimes();
// The same when the oldest kept time has waited `delay` by `now` (the caller's look at the
// clock); true when the batch was written.
bool flushResumeTimesIfDue(std::chrono::milliseconds delay,
                           std::chrono::steady_clock::time_point now);

// What must hold before a batch of kept times may go to the file: the storage's commit of the
// batch's catalogue rows. Every write of the batch (any of the flushes above) asks it first, also
// with no time kept; when it answers false the blocks of those times are not catalogued, and
// their times are dropped instead of written. Installed once by the storage; none: always true.
using ResumeBatchGate = bool (*)();
void setResumeBatchGate(ResumeBatchGate gate);
// Drops the kept times unwritten: their blocks' catalogue rows were taken back.
void discardResumeTimes();
