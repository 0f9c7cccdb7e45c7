/*
 * Builds the table of stations and channels, finds channels in it by name and turns it into the
 * request sent to the server. Lookups walk the vectors in order and hand out positions, which stay
 * usable when a vector grows and moves its elements. Only listRowOf takes the table's lock; the
 * other functions that touch the table leave locking to their caller.
 */
#include "service/core/group_table.h"

#include "common/text_rules.h"
#include "nrts/records.h"

#include <cmath>
#include <unistd.h>

// Interval times rate is 1 when the two agree. At rate 100, an interval of 0.01 gives 1 and keeps
// 100; an interval of 0.02 gives 2, so 1 / 0.02 = 50 is returned. An interval of 0 keeps the
// configured rate and never reaches the division.
double storedSampleRate(const ChannelRecord& c) {
    const bool disagrees =
        c.sampleInterval > 0 && std::abs(c.sampleInterval * c.sampleRate - 1) > intervalAgreement;
    return disagrees ? 1.0 / c.sampleInterval : c.sampleRate;
}

int GroupTable::addGroup(std::string_view station) {
    StationGroup group;
    group.station = std::string(station);
    groups.push_back(std::move(group));
    return static_cast<int>(groups.size()) - 1;
}

// A repeated code keeps the rate of its first entry. The group must be a valid position, as it is
// not checked.
int GroupTable::addChannel(int group, std::string_view code, double sampleRate) {
    std::vector<ChannelRecord>& channels = groups[static_cast<std::size_t>(group)].channels;
    for (std::size_t c = 0; c < channels.size(); ++c)
        if (equalsIgnoringCase(channels[c].code, code))
            return static_cast<int>(c);
    ChannelRecord& channel = channels.emplace_back();
    channel.code = std::string(code);
    channel.sampleRate = sampleRate;
    return static_cast<int>(channels.size()) - 1;
}

// The samples stay in the buffer; with the counts at 0 they no longer belong to a block.
void clearBlock(ChannelRecord& c) {
    c.blockStart = 0;
    c.blockLength = 0;
    c.blockCount = 0;
    c.joinedCount = 0;
    c.joinedLength = 0;
    c.joinedBlocks = 0;
}

std::mutex& groupTableLock() {
    static std::mutex lock;
    return lock;
}

// The mutex is not recursive, so a thread that already holds it must read listRow directly.
std::int32_t listRowOf(const ChannelRecord& channel) {
    std::lock_guard guard(groupTableLock());
    return channel.listRow;
}

bool findChannel(const GroupTable& table, std::string_view station, std::string_view channel,
                 int& group, int& index) {
    for (std::size_t g = 0; g < table.groups.size(); ++g) {
        if (!equalsIgnoringCase(table.groups[g].station, station))
            continue;
        const std::vector<ChannelRecord>& channels = table.groups[g].channels;
        for (std::size_t c = 0; c < channels.size(); ++c)
            if (equalsIgnoringCase(channels[c].code, channel)) {
                group = static_cast<int>(g);
                index = static_cast<int>(c);
                return true;
            }
    }
    return false;
}

void buildRequest(const GroupTable& table, DataRequest& request) {
    // Only the header part is reset. Old station entries remain in the array, and the counts tell
    // which ones are valid.
    static_cast<RequestHeader&>(request) = RequestHeader{};
    request.clientProcessId = static_cast<std::int32_t>(::getpid());
    request.stationCount = 0;
    // The loader refuses tables that do not fit the request; the limits here only guard it.
    for (const StationGroup& group : table.groups) {
        // Skipped groups leave no gap: with the second of three groups empty, the third becomes
        // station 1, so station positions can differ from group positions.
        if (group.channels.empty() || request.stationCount == maxStations)
            continue;
        RequestStation& station = request.stations[request.stationCount++];
        station.name = toWireName(group.station);
        station.channelCount = 0;
        for (const ChannelRecord& channel : group.channels) {
            if (station.channelCount == maxChannels)
                break;
            RequestChannel& wanted = station.channels[station.channelCount++];
            wanted.name = toWireName(channel.code);
            wanted.beginTime = channel.resumeTime != 0.0 ? channel.resumeTime : -1.0;
            wanted.endTime = -1.0;
        }
    }
}
