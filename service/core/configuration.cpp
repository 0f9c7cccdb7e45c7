#include "service/core/configuration.h"

#include "common/activity_log.h"
#include "common/build_settings.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "dblib/sitechan.h"
#include "nrts/records.h"
#include "service/core/counters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

constexpr std::size_t serverNameCapacity = 63;

std::string sectionOf(int position) {
    return groupSection(position + 1);
}

// The presence check: whether SITECHAN has a row for the piece. Pieces are tested as they
// stand, blanks included; a statement that cannot run counts as neither found nor missing.
enum class Presence { found, missing, unknown };

Presence checkPresence(const std::vector<SitechanRow>& rows, SqlResult asked,
                       const std::string& piece) {
    double rate = 0;
    switch (sitechanRateIn(rows, asked, piece, rate)) {
    case SqlResult::ok:
        return Presence::found;
    case SqlResult::noData:
        return Presence::missing;
    case SqlResult::error:
        break;
    }
    return Presence::unknown;
}

std::string notFoundText(const std::string& station, const std::string& channel) {
    return "Not Found. Station: " + station + "  Channel: " + channel;
}

// The station's rows, asked once more when the first try fails: a connection whose server went
// away since it last answered fails its first statement, and only then is it made anew.
SqlResult askSitechanRows(const std::string& station, std::vector<SitechanRow>& rows) {
    ensureDatabaseConnected();
    if (findSitechanRows(station, rows, false) == SqlResult::ok)
        return SqlResult::ok;
    ensureDatabaseConnected();
    return findSitechanRows(station, rows, true);
}

void refuse(ConfigurationLoad& load, std::string text) {
    load.problems.push_back({ProblemSeverity::error, std::move(text)});
}

// The channels of one group as the rows of its station give them.
void loadChannels(ConfigurationLoad& load, const std::string& name, int position,
                  const std::string& chan) {
    GroupTable& table = groupTable();
    StationGroup& group = table.groups[static_cast<std::size_t>(position)];
    const std::string& station = group.station;
    std::vector<SitechanRow> rows;
    const SqlResult asked = load.catalogueOpen ? askSitechanRows(station, rows) : SqlResult::error;
    if (asked == SqlResult::error && !chan.empty())
        refuse(load, "SITECHAN not read, channels not loaded: " + name + " STATION=" + station);
    std::vector<std::string> missingPieces;
    for (const std::string& piece : splitAtCommas(chan)) {
        const Presence presence = checkPresence(rows, asked, piece);
        if (presence == Presence::missing) {
            refuse(load, notFoundText(station, piece));
            missingPieces.push_back(piece);
        } else if (presence == Presence::found) {
            ++load.channelsFound;
        }
    }
    const std::vector<std::string> tokens = channelCodes(chan);
    // Each record carries its block buffer: a table that grew a record at a time moved them all
    // at each growth.
    group.channels.reserve(std::min(tokens.size(), static_cast<std::size_t>(maxChannels)));
    for (const std::string& token : tokens) {
        if (token.size() > maxCodeLength) {
            refuse(load, "Channel code too long, not loaded: " + station + " " + token);
            continue;
        }
        double rate = 0;
        const SqlResult known = sitechanRateIn(rows, asked, token, rate);
        // A piece of the list is tested as it stands ("BHN;BHE" is no code): a code that is
        // missing gets its line where its piece did not.
        if (known == SqlResult::noData &&
            std::find(missingPieces.begin(), missingPieces.end(), token) == missingPieces.end())
            refuse(load, notFoundText(station, token));
        if (known == SqlResult::ok && rate <= 0)
            refuse(load, "No sample rate in SITECHAN, not loaded: " + station + " " + token);
        if (known != SqlResult::ok || rate <= 0)
            continue;
        if (group.channels.size() >= static_cast<std::size_t>(maxChannels)) {
            refuse(load, "More than 64 channels in " + name + ", not loaded: " + token);
            continue;
        }
        int earlier = -1;
        int index = -1;
        if (findChannel(table, station, token, earlier, index) && earlier != position)
            refuse(load, "Channel in an earlier group of its station, its packets go there: " +
                             name + " " + station + " " + token);
        table.addChannel(position, token, rate);
    }
}

void loadGroup(ConfigurationLoad& load, int section) {
    const std::string name = groupSection(section);
    const std::string station = readStationCode(name);
    if (station.empty()) {
        refuse(load, "No STATION, group not loaded: " + name);
        return;
    }
    GroupTable& table = groupTable();
    if (station.size() > maxCodeLength) {
        refuse(load, "Station code too long, group not loaded: " + name + " STATION=" + station);
        return;
    }
    // The code names the station's directory below the data path.
    if (!isPlainName(station)) {
        refuse(load, "Station code is not a plain name, group not loaded: " + name +
                         " STATION=" + oneLine(station));
        return;
    }
    if (table.groups.size() >= static_cast<std::size_t>(maxStations)) {
        refuse(load, "More than 64 groups, group not loaded: " + name);
        return;
    }
    const std::int64_t megabytes =
        atolRule(readProfileString(configurationFile, name, sizeMegabytesKey, "1", loaderCapacity));
    if (megabytes < 0 || megabytes > maxLoopMegabytes) {
        refuse(load, "SIZEMB outside 0 to " + std::to_string(maxLoopMegabytes) +
                         ", group not loaded: " + name + " SIZEMB=" + std::to_string(megabytes));
        return;
    }
    const int position = table.addGroup(station);
    load.sections.push_back(section);
    StationGroup& group = table.groups[static_cast<std::size_t>(position)];
    group.loopSize = megabytes * bytesPerMegabyte;
    group.segmentMinutes = readProfileInt(configurationFile, name, segmentMinutesKey, 60);
    const std::string chan = readChanList(name);
    if (channelCodes(chan).empty())
        refuse(load, "No CHAN, group acquires nothing: " + name + " STATION=" + station);
    loadChannels(load, name, position, chan);
}

} // namespace

std::string readStationCode(const std::string& section) {
    return upperCased(
        readProfileString(configurationFile, section, stationKey, "", loaderCapacity));
}

std::string readChanList(const std::string& section) {
    return upperCased(readProfileString(configurationFile, section, chanKey, "", chanListCapacity));
}

// Made on the first call and shared by the whole process. The reference comes without a lock, so
// callers follow the locking rules of the table itself.
GroupTable& groupTable() {
    static GroupTable table;
    return table;
}

std::string& serverName() {
    static std::string name;
    return name;
}

void loadConfiguration(ConfigurationLoad& load) {
    checkConfigurationText(configurationFile, load.problems);
    serverName() = cutToCharacters(readProfileString(configurationFile, systemSection, serverKey,
                                                     TARVIK_DEFAULT_SERVER, loaderCapacity),
                                   serverNameCapacity);
    const int sections = configuredGroupCount();
    for (int s = 1; s <= sections; ++s)
        loadGroup(load, s);
}

void loadConfiguration() {
    ActivityLog::configure(configurationFile);
    ConfigurationLoad load;
    loadConfiguration(load);
    logProblems(load.problems);
    char line[64];
    std::snprintf(line, sizeof line, "Number of channels: %d", load.channelsFound);
    ActivityLog::write(line);
}

namespace {

// A start and a reload read every channel's time: each lookup looks at the file as it is then
// (one stat), and a file that did not change is not read and parsed again for each channel.
ProfileSnapshot& resumeTimeFile() {
    static ProfileSnapshot file(configurationFile);
    return file;
}

} // namespace

std::int32_t readResumeTime(int position, const std::string& code) {
    return atolRule(
        resumeTimeFile().readString(sectionOf(position), code, "0", resumeTimeCapacity));
}

// Goes straight to the file and leaves the batch alone: a time still kept there for the channel is
// written over this one by the next successful flush. Both indexes must be valid, as neither is
// checked.
bool writeResumeTime(int position, int channel, std::int32_t seconds) {
    const StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    return writeProfileString(configurationFile, sectionOf(position),
                              group.channels[static_cast<std::size_t>(channel)].code,
                              std::to_string(seconds));
}

namespace {

// A kept time, found again by the channel's place in the table (which does not change between
// two writes: a reload writes the batch first) and written under its section and code.
struct PendingResumeTime {
    int position = 0;
    int channel = 0;
    // Copies of the names, so that writing the batch or logging its failure does not read the
    // channel table.
    std::string station;
    std::string section;
    std::string code;
    std::int32_t seconds = 0;
};

struct ResumeBatch {
    std::mutex lock;
    std::vector<PendingResumeTime> pending;
    // Where each channel's time was put in `pending`, by position and channel: every block asks
    // whether its channel has a time kept, and a search of a thousand channels' times for each
    // block cost more than the block's own bookkeeping. A place is believed only while the time
    // there is the channel's, so a batch that is written or dropped needs nothing done here.
    std::vector<std::vector<std::size_t>> places;
    std::chrono::steady_clock::time_point oldest{};
    ResumeBatchGate gate = nullptr;
};

ResumeBatch& resumeBatch() {
    static ResumeBatch batch;
    return batch;
}

// The caller holds batch.lock. The batch is empty afterwards whatever happens: times are dropped
// when the gate refuses, and also when the file cannot be written, so a failed write is logged but
// not tried again.
void writeBatch(ResumeBatch& batch) {
    // Asked before the test for an empty batch, so that a flush with no kept time still gives the
    // storage its chance to commit.
    if (batch.gate && !batch.gate()) {
        batch.pending.clear();
        return;
    }
    if (batch.pending.empty())
        return;
    std::vector<ProfileEntry> entries;
    entries.reserve(batch.pending.size());
    for (const PendingResumeTime& p : batch.pending)
        entries.push_back({p.section, p.code, std::to_string(p.seconds)});
    if (writeProfileStrings(configurationFile, entries)) {
        serviceCounters().resumeTimeWrites.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Taken before anything else, because building and writing the log lines may change errno.
        const std::string reason = std::strerror(errno);
        for (const PendingResumeTime& p : batch.pending)
            ActivityLog::write("Resume time not stored: " + p.station + " " + p.code + ": " +
                               reason);
    }
    batch.pending.clear();
}

std::size_t& placeOf(ResumeBatch& batch, int position, int channel) {
    const auto g = static_cast<std::size_t>(position);
    const auto c = static_cast<std::size_t>(channel);
    if (batch.places.size() <= g)
        batch.places.resize(g + 1);
    std::vector<std::size_t>& group = batch.places[g];
    if (group.size() <= c)
        group.resize(c + 1, std::numeric_limits<std::size_t>::max());
    return group[c];
}

// A channel has at most one time in the batch (a second one writes the batch first), and the
// batch only ever grows at its end or is emptied whole: the place noted at its push finds it.
bool holdsTimeOf(ResumeBatch& batch, int position, int channel) {
    const std::size_t place = placeOf(batch, position, channel);
    return place < batch.pending.size() && batch.pending[place].position == position &&
           batch.pending[place].channel == channel;
}

} // namespace

// One kept time of this channel sends out the whole batch. With times kept for A and B, A's next
// block writes both, and B's next block then finds nothing to flush.
void flushBeforeStoring(int position, int channel) {
    ResumeBatch& batch = resumeBatch();
    std::lock_guard guard(batch.lock);
    if (holdsTimeOf(batch, position, channel))
        writeBatch(batch);
}

void noteResumeTime(int position, int channel, std::int32_t seconds) {
    const StationGroup& group = groupTable().groups[static_cast<std::size_t>(position)];
    const std::string& code = group.channels[static_cast<std::size_t>(channel)].code;
    ResumeBatch& batch = resumeBatch();
    std::lock_guard guard(batch.lock);
    if (holdsTimeOf(batch, position, channel))
        writeBatch(batch); // a caller that did not flush before storing: still never two behind
    if (batch.pending.empty())
        batch.oldest = std::chrono::steady_clock::now();
    placeOf(batch, position, channel) = batch.pending.size();
    batch.pending.push_back({position, channel, group.station, sectionOf(position), code, seconds});
}

void flushResumeTimes() {
    ResumeBatch& batch = resumeBatch();
    std::lock_guard guard(batch.lock);
    writeBatch(batch);
}

// Set under the batch's lock, so a gate is not exchanged in the middle of a write.
void setResumeBatchGate(ResumeBatchGate gate) {
    ResumeBatch& batch = resumeBatch();
    std::lock_guard guard(batch.lock);
    batch.gate = gate;
}

// The gate is not asked here, since nothing goes to the file.
void discardResumeTimes() {
    ResumeBatch& batch = resumeBatch();
    std::lock_guard guard(batch.lock);
    batch.pending.clear();
}

bool flushResumeTimesIfDue(std::chrono::milliseconds delay,
                           std::chrono::steady_clock::time_point now) {
    ResumeBatch& batch = resumeBatch();
    std::lock_guard guard(batch.lock);
    if (batch.pending.empty() || now - batch.oldest < delay)
        return false;
    writeBatch(batch);
    return true;
}
