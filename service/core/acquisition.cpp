#include "service/core/acquisition.h"

#include "common/activity_log.h"
#include "common/time_utils.h"
#include "nrts/connection.h"
#include "service/core/configuration.h"
#include "service/core/front_end.h"
#include "service/core/service_state.h"
#include "service/storage/channel_writer.h"
#include "service/storage/data_directory.h"
#include "service/storage/kept_files.h"
#include "service/storage/store_batch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* connectingText = "Connecting...";
constexpr const char* connectedText = "Connected to server: ";
constexpr const char* closedText = "Connection closed";
constexpr std::string_view notOfferedText = "Channels not offered by the server: ";

// Old data is welcome (backfill is normal); a time this far ahead of the clock is no data.
constexpr double futureLimitSeconds = 86400;

// When the last packet was taken: how long the connection has waited since.
std::chrono::steady_clock::time_point& lastPacketTaken() {
    static std::chrono::steady_clock::time_point taken;
    return taken;
}

// Kept resume times go to the file once they have waited `delay`; then the safe point. A fast
// stream passes here for every packet, and one look at the clock serves both unless the times
// were written in between.
void flushAndPark(std::chrono::milliseconds delay, std::chrono::steady_clock::time_point now) {
    AcquisitionWorker& worker = AcquisitionWorker::instance();
    if (flushResumeTimesIfDue(delay, now))
        worker.safePoint();
    else
        worker.safePoint(now);
}

// After a packet.
void parkAtSafePoint() {
    lastPacketTaken() = std::chrono::steady_clock::now();
    flushAndPark(resumeFlushDelay, lastPacketTaken());
}

// While the connection waits for data there is time to spare: kept times go much sooner, so
// that a stream that has ended is soon in the file too, and so do the full blocks that wait
// for the next one to run on into.
void parkWhileWaiting() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPacketTaken() >= resumeIdleFlushDelay)
        storeJoinedBlocks();
    flushAndPark(resumeIdleFlushDelay, now);
}

// Where each channel of the server's configuration goes in the table, worked out once per
// connection: the packets then find their channel by the indices they carry. The table is not
// rebuilt while a connection runs (a reload ends the connection before the next packet).
struct ChannelRoute {
    int group = -1;
    int index = -1;
};
using RouteTable = std::array<std::array<ChannelRoute, maxChannels>, maxStations>;

void routeChannels(const GroupTable& table, const ServerConfig& config, RouteTable& routes) {
    for (std::size_t s = 0; s < routes.size(); ++s)
        for (std::size_t c = 0; c < routes[s].size(); ++c) {
            ChannelRoute& route = routes[s][c];
            route = {};
            const bool served = static_cast<int>(s) < config.stationCount &&
                                static_cast<int>(c) < config.stations[s].channelCount;
            if (served) // a channel the table lacks keeps no route
                findChannel(table, nameText(config.stations[s].name),
                            nameText(config.stations[s].channels[c].name), route.group,
                            route.index);
        }
}

// A channel an earlier group of its station has too: its packets go there (the loader says so).
bool shadowed(const GroupTable& table, std::size_t group, std::size_t channel) {
    const StationGroup& g = table.groups[group];
    int first = -1;
    int index = -1;
    return findChannel(table, g.station, g.channels[channel].code, first, index) &&
           static_cast<std::size_t>(first) != group;
}

// The channels of the table that no channel of the server's configuration routes to: the
// request asked for them, and none of their samples will come (a station the server spells
// otherwise, a channel it does not have). Said once for each connection, and counted rather than
// repeated while the connections fail one after another.
void reportChannelsNotOffered(const GroupTable& table, const RouteTable& routes) {
    std::vector<std::vector<bool>> routed(table.groups.size());
    for (std::size_t g = 0; g < table.groups.size(); ++g)
        routed[g].resize(table.groups[g].channels.size());
    for (const auto& station : routes)
        for (const ChannelRoute& route : station)
            if (route.group >= 0)
                routed[static_cast<std::size_t>(route.group)]
                      [static_cast<std::size_t>(route.index)] = true;
    std::string missing;
    for (std::size_t g = 0; g < table.groups.size(); ++g)
        for (std::size_t c = 0; c < routed[g].size(); ++c)
            if (!routed[g][c] && !shadowed(table, g, c))
                missing += (missing.empty() ? "" : ", ") + table.groups[g].station + " " +
                           table.groups[g].channels[c].code;
    if (!missing.empty())
        ActivityLog::writeRepeatable(std::string(notOfferedText) + missing);
}

// The records of one connection; large, so they live once for the process.
struct ConnectionRecords {
    DataRequest request;
    ServerConfig config;
    RawPacket packet;
    WaveformPacket waveform;
    RouteTable routes;
};

ConnectionRecords& records() {
    static const std::unique_ptr<ConnectionRecords> made = std::make_unique<ConnectionRecords>();
    return *made;
}

// A batch taken back at a flush held its channels: they wait for the retry's connection, as
// after a block of their own that failed.
void heedTakenBackBatch() {
    if (!storedBatchAbandoned())
        return;
    clearAbandonedBatch();
    AcquisitionWorker::instance().noteStoreFailure();
}

void showPacket(const WaveformPacket& packet, const ChannelRecord* channel) {
    if (silentMode.load(std::memory_order_relaxed))
        return;
    // While blocks fail the status text keeps saying why, whatever else arrives.
    if (serviceState() == ServiceState::connected)
        showStatusText(packetStatusText(packet));
    if (channel)
        showChannelTime(*channel, packet.firstSampleTime);
}

} // namespace

AcquisitionSettings& acquisitionSettings() {
    static AcquisitionSettings settings;
    return settings;
}

void resetChannelState(int group, ChannelRecord& c) {
    c.segmentFile.clear();
    c.segmentStart = 0;
    c.segmentLength = 0;
    clearBlock(c);
    c.sampleInterval = 0;
    c.intervalChecked = false;
    c.held = false;
    c.resumeTime = readResumeTime(group, c.code);
}

void resetAllChannels(GroupTable& table) {
    clearAbandonedBatch(); // what a batch taken back left is read again here
    closeKeptFiles();      // the channels begin new segments
    for (std::size_t g = 0; g < table.groups.size(); ++g) {
        std::vector<ChannelRecord>& channels = table.groups[g].channels;
        for (ChannelRecord& c : channels)
            resetChannelState(static_cast<int>(g), c);
        reconcileStoredGroup(static_cast<int>(g));
    }
    flushResumeTimes(); // the reconciled times
}

void startConnectionState(GroupTable& table) {
    for (StationGroup& group : table.groups)
        for (ChannelRecord& c : group.channels) {
            c.intervalChecked = false;
            c.held = false;
        }
}

namespace {

// Continuity and the rate of the rows go by the server's interval (storedSampleRate), and the
// operator hears of a disagreement with SITECHAN once per channel and connection.
void checkInterval(const std::string& station, ChannelRecord& c, double interval) {
    if (c.intervalChecked)
        return;
    c.intervalChecked = true;
    if (std::abs(interval * c.sampleRate - 1) <= intervalAgreement)
        return;
    char line[200];
    std::snprintf(line, sizeof line,
                  "Sample interval of %s %s from the server (%g s) disagrees with SITECHAN's "
                  "rate (%g sps)",
                  station.c_str(), c.code.c_str(), interval, c.sampleRate);
    ActivityLog::write(line);
}

// A block that could not be stored is asked for again: the channel's resume time goes back to
// the block's start (or stays where a batch taken back put it, further back), and its packets
// are left to the next connection, which asks from there.
void holdChannel(ChannelRecord& c, double blockStart) {
    c.resumeTime = c.held ? std::min(c.resumeTime, blockStart) : blockStart;
    clearBlock(c);
    c.held = true;
    AcquisitionWorker::instance().noteStoreFailure();
}

// The clock as the kernel last ticked it: a day's limit needs no finer one, and it is read for
// every packet.
double coarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<double>(now.tv_sec);
}

void copySamples(ChannelRecord& c, const WaveformPacket& p, std::int32_t at) {
    for (std::int32_t k = 0; k < p.sampleCount; ++k)
        c.blockSamples[static_cast<std::size_t>(at + k)] =
            static_cast<float>(p.samples[static_cast<std::size_t>(k)]);
}

// A channel that catches up on old data (all of its next block is at the server already) lets
// its full block run on into the next, up to blocksPerWrite blocks: they then go in one write and
// one row change, which costs the disk and the catalogue much less than a write and a row change
// per block (the kernel takes large writes in large pages). Data that comes as it is
// recorded is written block by block, as soon as a block is full.
bool runsOnIntoNextBlock(const StationGroup& group, ChannelRecord& c, const WaveformPacket& p) {
    if (c.blockCount + maxBlockSamples > maxWriteSamples ||
        p.lastSampleTime + maxBlockSamples * p.sampleInterval >= coarseNow() ||
        !blockMayRunOn(group, c))
        return false;
    c.joinedCount = c.blockCount;
    c.joinedLength = c.blockLength;
    ++c.joinedBlocks;
    return true;
}

// Writes the channel's block (the writer clears its fields in segment-file mode). One that
// cannot be stored is asked for again: false, and the channel is held.
bool storeBlock(int group, int index, ChannelRecord& c) {
    const double unstoredStart = c.blockStart;
    const bool anyBlock = c.blockCount > 0;
    bool stored = false;
    {
        std::lock_guard storing(AcquisitionWorker::instance().storeLock());
        stored = writeBlock(group, index);
    }
    if (!stored) {
        holdChannel(c, unstoredStart);
        return false;
    }
    if (anyBlock)
        AcquisitionWorker::instance().noteStored(unstoredStart);
    return true;
}

// The full blocks that a channel's buffered one runs on from go by themselves, and the rest stays
// buffered as the block it would have been without the join.
void storeJoinedBlock(int group, int index, ChannelRecord& c) {
    const std::int32_t count = c.blockCount;
    const std::int32_t first = c.joinedCount;
    const double start = c.blockStart;
    const double length = c.blockLength;
    const double firstLength = c.joinedLength;
    const std::int32_t fullBlocks = c.joinedBlocks;
    c.blockCount = first;
    c.blockLength = firstLength;
    c.joinedCount = 0;
    c.joinedLength = 0;
    c.joinedBlocks = fullBlocks - 1; // they go as one write: the last runs on from the others
    if (!storeBlock(group, index, c))
        return;
    c.joinedBlocks = 0;
    std::copy(&c.blockSamples[first], &c.blockSamples[count], &c.blockSamples[0]);
    c.blockStart = start + firstLength;
    c.blockLength = length - firstLength;
    c.blockCount = count - first;
}

} // namespace

void storeJoinedBlocks() {
    GroupTable& table = groupTable();
    for (std::size_t g = 0; g < table.groups.size(); ++g) {
        std::vector<ChannelRecord>& channels = table.groups[g].channels;
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (channels[i].joinedCount > 0 && !channels[i].held)
                storeJoinedBlock(static_cast<int>(g), static_cast<int>(i), channels[i]);
    }
}

void dispatchPacket(const WaveformPacket& p) {
    int group = 0;
    int index = 0;
    if (findChannel(groupTable(), nameText(p.station), nameText(p.channel), group, index))
        dispatchPacketTo(group, index, p);
}

void dispatchPacketTo(int group, int index, const WaveformPacket& p) {
    GroupTable& table = groupTable();
    StationGroup& station = table.groups[static_cast<std::size_t>(group)];
    ChannelRecord& c = station.channels[static_cast<std::size_t>(index)];
    if (c.held)
        return;
    if (p.firstSampleTime > coarseNow() + futureLimitSeconds) {
        ActivityLog::writeRepeatable(
            "Data more than a day ahead of the clock dropped: " + station.station + " " + c.code +
            " " + util_dttostr(p.firstSampleTime, 0));
        return;
    }
    c.counters->lastSampleTime.store(p.lastSampleTime, std::memory_order_relaxed);
    checkInterval(station.station, c, p.sampleInterval);
    // A channel without a resume time was asked for from the server's choice: its first sample
    // becomes its resume time with the next batch, so that a stop before its first block asks
    // again from here rather than from whatever the server then chooses.
    if (c.resumeTime <= 0)
        noteResumeTime(group, index, static_cast<std::int32_t>(std::floor(p.firstSampleTime)));
    const double duration = p.sampleCount * p.sampleInterval;
    c.calib = p.calib;
    c.calper = p.calper;
    const bool continues =
        std::abs(c.blockStart + c.blockLength - p.firstSampleTime) <= p.sampleInterval;
    // A block that runs on from a full one fills as a block of its own would.
    bool fits = c.blockCount - c.joinedCount + p.sampleCount <= maxBlockSamples;
    if (!fits && continues && c.sampleRate > 1.0)
        fits = runsOnIntoNextBlock(station, c, p);
    if (continues && fits && c.sampleRate > 1.0) {
        copySamples(c, p, c.blockCount);
        c.blockLength += duration;
        c.blockCount += p.sampleCount;
    } else {
        if (!storeBlock(group, index, c))
            return;
        clearBlock(c);
        c.blockStart = p.firstSampleTime;
        c.blockLength = duration;
        c.blockCount = p.sampleCount;
        copySamples(c, p, 0);
    }
    c.sampleInterval = p.sampleInterval;
    c.resumeTime = p.lastSampleTime + p.sampleInterval;
}

std::string packetStatusText(const WaveformPacket& p) {
    char text[160];
    std::snprintf(text, sizeof text, " %-5s  %-4s  %s  %-6s ", nameText(p.station).data(),
                  nameText(p.channel).data(), util_dttostr(p.firstSampleTime, 0).c_str(),
                  nameText(p.secondName).data());
    return text;
}

namespace {

// Why connectToServer gave `result`, with errno as it left it.
std::string connectFailureReason(int result, int error) {
    switch (result) {
    case -1:
        if (serverName().empty())
            return "no server name in [SYSTEM] SERVER";
        return "no answer to the request: " + std::string(nrtsErrorText(nrtsError));
    case -2:
        return "host unknown";
    case -3:
        return "service name unknown";
    case -4:
        return "no port";
    default:
        break;
    }
    return std::strerror(error);
}

// Logged through the repeat count, as the worker tries again after every pause.
void reportConnectFailure(int result, int error) {
    const std::string text = "Cannot connect to server " + serverName() + ":" +
                             std::to_string(acquisitionSettings().port) + ": " +
                             connectFailureReason(result, error);
    noteServiceError(text);
    setLinkState(LinkState::cannotConnect);
    showStatusText(text);
    ActivityLog::writeRepeatable(text);
}

// A connection asked for by a reload is no reconnect: the server did not drop the last one.
void countConnection(bool forReload) {
    ServiceCounters& counters = serviceCounters();
    const std::uint64_t before = counters.connections.fetch_add(1, std::memory_order_relaxed);
    if (before > 0 && !forReload)
        counters.reconnects.fetch_add(1, std::memory_order_relaxed);
}

// One packet of the connection: to its channel (found by the indices it carries), and shown.
void takePacket(ConnectionRecords& r) {
    if (toWaveformPacket(r.config, r.packet, r.waveform) != 0) {
        countProtocolError(nrtsError);
        return;
    }
    const ChannelRoute route = r.routes[static_cast<std::size_t>(r.packet.stationIndex)]
                                       [static_cast<std::size_t>(r.packet.channelIndex)];
    const ChannelRecord* channel = nullptr;
    if (route.group >= 0) {
        dispatchPacketTo(route.group, route.index, r.waveform);
        channel = &groupTable()
                       .groups[static_cast<std::size_t>(route.group)]
                       .channels[static_cast<std::size_t>(route.index)];
    }
    showPacket(r.waveform, channel);
}

} // namespace

bool runConnection() {
    ConnectionRecords& r = records();
    AcquisitionWorker& worker = AcquisitionWorker::instance();
    showStatusText(connectingText);
    const bool forReload = worker.newConnectionRequested();
    worker.clearNewConnectionRequest();
    worker.clearStoreFailure();
    startConnectionState(groupTable());
    buildRequest(groupTable(), r.request);
    worker.setConnecting(true);
    setLinkState(LinkState::connecting);
    const int connection = connectToServer(serverName(), nullptr, acquisitionSettings().port, "tcp",
                                           r.request, r.config, 1);
    const int connectError = errno;
    worker.setConnecting(false);
    if (connection < 0) {
        const bool handshakeFailed = connection == -1;
        if (handshakeFailed && nrtsError != nrtsServerBusy) // refusals have a figure of their own
            countProtocolError(nrtsError);
        reportConnectFailure(connection, connectError);
        return false;
    }
    countConnection(forReload);
    worker.setConnected(true);
    setLinkState(LinkState::connected);
    routeChannels(groupTable(), r.config, r.routes);
    const std::string connected = connectedText + serverName();
    showStatusText(connected);
    ActivityLog::writeRepeatable(connected); // a failing store reconnects every second
    reportChannelsNotOffered(groupTable(), r.routes);
    bool anyData = false;
    bool retried = false;
    int received = 0;
    while ((received = receiveNextPacket(connection, r.config, r.packet)) == 0) {
        anyData = true;
        if (worker.newConnectionRequested())
            break; // the packet belongs to the request of the table before the reload
        takePacket(r);
        parkAtSafePoint();
        heedTakenBackBatch();
        if (worker.newConnectionRequested())
            break;
        if (worker.retryDue()) {
            retried = true;
            break;
        }
    }
    if (received < 0)
        countProtocolError(nrtsError);
    closeConnection(connection);
    worker.setConnected(false);
    setLinkState(LinkState::connecting);
    storeJoinedBlocks();
    flushResumeTimes(); // the next connection may be a while
    heedTakenBackBatch();
    showStatusText(closedText);
    ActivityLog::writeRepeatable(closedText);
    // After a block that could not be stored, the pause spares a failing disk or database; a
    // connection that waited it out already reconnects at once.
    return anyData && (retried || !worker.storeFailed());
}

AcquisitionWorker& AcquisitionWorker::instance() {
    static AcquisitionWorker worker;
    return worker;
}

void AcquisitionWorker::start() {
    resetAllChannels(groupTable());
    setSafePointHook(&parkWhileWaiting);
    noteProgress();
    {
        std::lock_guard guard(lock_);
        started_ = true;
    }
    thread_ = std::thread([this] {
        for (;;) {
            safePoint();
            if (!runConnection())
                pauseBetweenConnections();
        }
    });
    thread_.detach(); // nothing waits for the worker: it ends with the process
}

void AcquisitionWorker::noteProgress(std::chrono::steady_clock::time_point now) {
    if (storeFailing_.load(std::memory_order_relaxed))
        return; // the packets and waits between failed blocks are no progress
    progress_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void AcquisitionWorker::pauseBetweenConnections() {
    waiting_ = true;
    std::this_thread::sleep_for(acquisitionSettings().reconnectPause);
    waiting_ = false;
    noteProgress();
}

std::chrono::steady_clock::duration AcquisitionWorker::sinceProgress() const {
    const std::chrono::steady_clock::duration last{progress_.load(std::memory_order_relaxed)};
    return std::chrono::steady_clock::now().time_since_epoch() - last;
}

double AcquisitionWorker::secondsSinceProgress() const {
    return std::chrono::duration<double>(sinceProgress()).count();
}

bool AcquisitionWorker::progressedWithin(std::chrono::steady_clock::duration limit) const {
    {
        std::lock_guard guard(lock_);
        if (!started_ || parked_)
            return true;
    }
    return (waiting_ && !storeFailing_) || sinceProgress() < limit;
}

void AcquisitionWorker::noteStored(double blockStart) {
    lastStoredBlock_.store(blockStart, std::memory_order_relaxed);
    storeFailing_.store(false, std::memory_order_relaxed);
    setStoringFails(false); // also where the start found the data directory broken
    if (!recovering_)
        return;
    recovering_ = false;
    ActivityLog::writeRecovery("Blocks are stored again");
}

void AcquisitionWorker::noteStoreFailure() {
    recovering_ = true;
    setStoringFails(true);
    storeFailing_.store(true, std::memory_order_relaxed);
    if (storeFailed_)
        return;
    storeFailed_ = true;
    storeFailure_ = std::chrono::steady_clock::now();
}

bool AcquisitionWorker::retryDue() const {
    return storeFailed_ &&
           std::chrono::steady_clock::now() - storeFailure_ >= acquisitionSettings().reconnectPause;
}

bool AcquisitionWorker::finishStoring(std::chrono::milliseconds limit) {
    if (storingFinished_.exchange(true))
        return storingStopped_; // already waited, and the lock stays held until the process ends
    storingStopped_ = storing_.try_lock_for(limit);
    return storingStopped_;
}

void AcquisitionWorker::pause() {
    std::lock_guard guard(lock_);
    ++pauses_;
}

void AcquisitionWorker::resume() {
    std::lock_guard guard(lock_);
    if (pauses_ > 0)
        --pauses_;
    changed_.notify_all();
}

void AcquisitionWorker::waitUntilParked() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !started_ || parked_; });
}

int AcquisitionWorker::pauseCount() {
    std::lock_guard guard(lock_);
    return pauses_;
}

void AcquisitionWorker::safePoint() {
    safePoint(std::chrono::steady_clock::now());
}

void AcquisitionWorker::safePoint(std::chrono::steady_clock::time_point now) {
    noteProgress(now);
    // Nobody asked for a pause, as at nearly every packet: no lock to take.
    if (pauses_.load(std::memory_order_acquire) == 0)
        return;
    std::unique_lock guard(lock_);
    if (pauses_ == 0)
        return;
    parked_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return pauses_ == 0; });
    parked_ = false;
}

namespace {

using ChannelKey = std::pair<std::string, std::string>; // station, channel
using KeptCounters = std::map<ChannelKey, std::shared_ptr<ChannelCounters>>;

KeptCounters countersOf(const GroupTable& table) {
    KeptCounters kept;
    for (const StationGroup& group : table.groups)
        for (const ChannelRecord& c : group.channels)
            kept.emplace(ChannelKey{group.station, c.code}, c.counters);
    return kept;
}

// A channel that stays through a reload keeps its figures: a reload is no new start of it.
void handOnCounters(const KeptCounters& kept, GroupTable& table) {
    for (StationGroup& group : table.groups)
        for (ChannelRecord& c : group.channels)
            if (const auto found = kept.find({group.station, c.code}); found != kept.end())
                c.counters = found->second;
}

} // namespace

void reloadConfiguration() {
    static std::mutex oneAtATime;
    std::lock_guard guard(oneAtATime);
    AcquisitionWorker& worker = AcquisitionWorker::instance();
    setReloading(true);
    worker.waitUntilParked();
    flushResumeTimes(); // written under the sections of the table that stored them
    GroupTable& table = groupTable();
    {
        std::lock_guard tableGuard(groupTableLock());
        const KeptCounters kept = countersOf(table);
        table.groups.clear();
        loadConfiguration();
        handOnCounters(kept, table);
        resetAllChannels(table);
    }
    checkDataDirectory();
    fillChannelRows(table);
    serviceCounters().reloads.fetch_add(1, std::memory_order_relaxed);
    worker.requestNewConnection();
    worker.resume();
    setReloading(false);
}
