// The service's table of configured station groups and their channels, with each channel's
// configuration and run-time state.
//
// Who touches what, and under which lock:
// - The shape (groups, stations, channels, codes, rates, loop sizes, segment minutes) is built
//   by loadConfiguration before the worker starts, and rebuilt by reloadConfiguration only while
//   the worker is parked at its safe point; the rebuild holds groupTableLock().
// - A channel's run-time state (resume time, segment, block, interval, held) belongs to the
//   worker thread; the start and a reload touch it only while the worker does not run.
// - listRow is written by fillChannelRows (start or reload thread) and by the window's sort (GUI
//   thread), both under groupTableLock(); every other thread reads it through listRowOf.
// - The window reads station and code on its GUI thread: under groupTableLock() when it sorts,
//   and in the front end's channelRows hook, during which the reload thread waits for it.
// The worker never holds groupTableLock() while it calls a front-end hook: the hooks wait for
// the GUI thread, and that thread may be waiting for the lock.
#pragma once

#include "service/core/counters.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct DataRequest;

inline constexpr int maxBlockSamples = 4900;
// A channel that catches up on old data writes its blocks four at a time: a full block runs on
// into the next, and they go to the file in one write and to the catalogue in one row change.
inline constexpr int blocksPerWrite = 4;
inline constexpr int maxWriteSamples = blocksPerWrite * maxBlockSamples;
// The block buffer: room for the blocks of one write and more. Its pages are the kernel's to
// give when first written, so a channel that never catches up holds no more than one block's.
inline constexpr std::size_t blockBufferSamples = blocksPerWrite * 5000;

struct ChannelRecord {
    double sampleRate = 0; // samples per second from SITECHAN; always > 0
    std::string code;      // upper case
    double resumeTime = 0; // next expected sample; 0: none
    std::string segmentFile;
    double segmentStart = 0;
    double segmentLength = 0;
    double blockStart = 0;
    double blockLength = 0;
    std::int32_t blockCount = 0;
    std::unique_ptr<float[]> blockSamples =
        std::make_unique_for_overwrite<float[]>(blockBufferSamples);
    // The full blocks that the buffered one runs on from (their samples lead the buffer): their
    // sample count (0: none), duration and number.
    std::int32_t joinedCount = 0;
    double joinedLength = 0;
    std::int32_t joinedBlocks = 0;
    std::int32_t listRow = 0;
    double calib = 0;
    double calper = 0;
    // The sample interval of the channel's last packet as the server sends it; 0 before the
    // first. Continuity is judged with it, whatever rate SITECHAN gives.
    double sampleInterval = 0;
    // Per connection: the interval was compared with SITECHAN's rate; a block of the channel
    // could not be stored, so its packets wait for the next connection, which asks again.
    bool intervalChecked = false;
    bool held = false;
    // The channel's figures for the metrics; shared by copies of the record.
    std::shared_ptr<ChannelCounters> counters = std::make_shared<ChannelCounters>();
};

// Empties the channel's block, a full block it runs on from too.
void clearBlock(ChannelRecord& c);

// How far the server's sample interval may stray from SITECHAN's rate and still agree with it.
inline constexpr double intervalAgreement = 1e-3;

// The rate the channel's samples are sent at: SITECHAN's, or the server's where its interval
// disagrees with SITECHAN. Rows and headers carry it, so that a row's TQTY x SPS is the number
// of samples its file holds and every reader finds them where they are.
double storedSampleRate(const ChannelRecord& c);

struct StationGroup {
    std::int64_t loopSize = 0; // bytes
    std::string station;       // upper case
    std::vector<ChannelRecord> channels;
    std::int32_t segmentMinutes = 60;
};

// Groups in the order of their sections; position p belongs to section "GROUP<p+1>".
struct GroupTable {
    std::vector<StationGroup> groups;

    // Appends a group; returns its position.
    int addGroup(std::string_view station);
    // Appends a channel unless the group has one of that code (compared without regard to
    // case); returns the channel's index in the group either way.
    int addChannel(int group, std::string_view code, double sampleRate);
};

// Held by whoever rebuilds the table or renumbers its list rows.
std::mutex& groupTableLock();

// A channel's list row, read under groupTableLock() for threads that do not hold it.
std::int32_t listRowOf(const ChannelRecord& channel);

// The channel that a packet of station/channel belongs to: in the first group of that station
// (ignoring case) that has the channel; later groups are searched when one lacks it. Returns
// false, with group and index left as they were, when none has it.
bool findChannel(const GroupTable& table, std::string_view station, std::string_view channel,
                 int& group, int& index);

// The data request for every channel of the table: groups without channels are left out, a
// channel is asked for from its resume time, or from -1 (the server's choice) without one.
void buildRequest(const GroupTable& table, DataRequest& request);
