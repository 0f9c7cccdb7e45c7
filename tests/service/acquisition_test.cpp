// The acquisition loop's side of storing: what a block that cannot be stored does to its
// channel, and the server's sample interval against SITECHAN's rate.
#include "nrts/records.h"
#include "service/core/acquisition.h"
#include "storage_fixture.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <numeric>
#include <span>
#include <string_view>
#include <vector>

namespace {

constexpr double start = 1152271200.0; // 2006-07-07 11:20:00 UTC

class Dispatch : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        configureOneGroup("ABC", "LHZ");
        const int position = groupTable().addGroup("ABC");
        groupTable().addChannel(position, "LHZ", 1); // every packet is a block of its own
        groupTable().groups[0].loopSize = 1 << 30;
        samples.resize(100);
        std::iota(samples.begin(), samples.end(), 0);
        AcquisitionWorker::instance().clearStoreFailure();
    }
    void TearDown() override {
        AcquisitionWorker::instance().clearStoreFailure();
        StorageTest::TearDown();
    }

    // 100 samples of ABC LHZ from `first` at `interval` seconds.
    void send(double first, double interval = 1.0) {
        auto p = std::make_unique<WaveformPacket>();
        p->station = toWireName("ABC");
        p->channel = toWireName("LHZ");
        p->sampleInterval = interval;
        p->firstSampleTime = first;
        p->lastSampleTime = first + 99 * interval;
        p->sampleCount = 100;
        p->samples = samples;
        dispatchPacket(*p);
    }
    ChannelRecord& lhz() { return groupTable().groups[0].channels[0]; }
    double requestedFrom() {
        auto request = std::make_unique<DataRequest>();
        buildRequest(groupTable(), *request);
        return request->stations[0].channels[0].beginTime;
    }

    std::vector<std::int32_t> samples;
};

TEST_P(Dispatch, ABlockThatCannotBeStoredIsAskedForAgain) {
    send(start);
    send(start + 100); // stores the first block
    refuse("UPDATE");
    send(start + 200); // the second block is appended, its row waits for the batch's commit
    send(start + 300); // the batch goes before the third: the row is refused, the batch taken back
    EXPECT_TRUE(lhz().held);
    EXPECT_TRUE(AcquisitionWorker::instance().storeFailed());
    EXPECT_DOUBLE_EQ(lhz().resumeTime, start + 100);
    send(start + 400); // held: left to the next connection
    EXPECT_EQ(lhz().blockCount, 0);
    EXPECT_DOUBLE_EQ(requestedFrom(), start + 100);
    allow("UPDATE");

    startConnectionState(groupTable()); // the next connection sends from there again
    send(start + 100);
    send(start + 200);
    send(start + 300);
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_DOUBLE_EQ(catalogue[0].start, start);
    EXPECT_DOUBLE_EQ(catalogue[0].duration, 300);
    EXPECT_EQ(std::filesystem::file_size(dataPath() + "/" + catalogue[0].path), 512u + 1200);
    EXPECT_EQ(storedResumeTime(0, "LHZ"), start + 300);
}

TEST_P(Dispatch, AnIntervalThatDisagreesWithSitechanIsLoggedOncePerConnection) {
    const std::string line =
        "Sample interval of ABC LHZ from the server (0.5 s) disagrees with SITECHAN's rate (1 sps)";
    auto count = [&] {
        const std::string text = log();
        std::size_t n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos;
             at = text.find(line, at + 1))
            ++n;
        return n;
    };
    send(start, 0.5);
    send(start + 50, 0.5);
    EXPECT_EQ(count(), 1u);
    startConnectionState(groupTable());
    send(start + 100, 0.5);
    EXPECT_EQ(count(), 2u);
    send(start + 150, 1.0 + 1e-9); // agrees, as far as a rate can
    EXPECT_EQ(count(), 2u);
}

// A server that sends at another rate than SITECHAN gives: the row says how many samples the
// file holds, in the rate they came at, so that a reader finds each where it lies.
TEST_P(Dispatch, ARowCarriesTheRateTheSamplesWereSentAt) {
    send(start, 0.5);
    send(start + 50, 0.5);
    send(start + 100, 0.5); // the first two are stored: one segment of 200 samples
    flushResumeTimes();
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_DOUBLE_EQ(catalogue[0].rate, 2);
    EXPECT_DOUBLE_EQ(catalogue[0].duration * catalogue[0].rate, 200);
    EXPECT_EQ(std::filesystem::file_size(dataPath() + "/" + catalogue[0].path), 512u + 200 * 4);
}

// A channel without a resume time takes the first sample it received as one, before its first
// block is stored: a stop then asks again from there instead of from the server's choice.
TEST_P(Dispatch, AChannelWithoutAResumeTimeTakesItsFirstSample) {
    ASSERT_EQ(storedResumeTime(0, "LHZ"), 0);
    send(start + 0.25);
    flushResumeTimes();
    EXPECT_EQ(storedResumeTime(0, "LHZ"), start);
    EXPECT_TRUE(rows().empty()); // nothing stored yet, nothing before it was received
    send(start + 100.25);
    send(start + 200.25);
    flushResumeTimes();
    EXPECT_EQ(storedResumeTime(0, "LHZ"), start + 200);
}

// Data from the future is no data: it would become the channel's resume time, and the server
// would be asked from there for ever. Old data stays welcome.
TEST_P(Dispatch, DataADayAheadOfTheClockIsDropped) {
    const double now = static_cast<double>(std::time(nullptr));
    send(now + 2 * 86400);
    EXPECT_EQ(lhz().blockCount, 0);
    EXPECT_DOUBLE_EQ(lhz().resumeTime, 0);
    EXPECT_NE(log().find("Data more than a day ahead of the clock dropped: ABC LHZ"),
              std::string::npos)
        << log();
    send(start); // 2006: backfill
    EXPECT_EQ(lhz().blockCount, 100);
    EXPECT_DOUBLE_EQ(lhz().resumeTime, start + 100);
}

STORAGE_TEST_SUITE(Dispatch);

// Which packets a block takes and which start a new one, channel by channel.
using Blocks = StorageTest;

TEST_P(Blocks, APacketJoinsTheBlockItContinues) {
    struct Packet {
        const char* station;
        const char* channel;
        double first; // seconds after `start`
        int count;
    };
    const struct {
        const char* name;
        std::vector<Packet> packets;
        std::size_t group;
        double blockStart; // seconds after `start`
        std::int32_t blockCount;
    } cases[] = {
        {"one interval late is appended",
         {{"OBN", "BHZ", 0, 100}, {"OBN", "BHZ", 5.05, 100}},
         0,
         0,
         200},
        {"a millisecond more starts a block",
         {{"OBN", "BHZ", 0, 100}, {"OBN", "BHZ", 5.051, 100}},
         0,
         5.051,
         100},
        {"4900 samples fit", {{"OBN", "BHZ", 0, 4800}, {"OBN", "BHZ", 240, 100}}, 0, 0, 4900},
        {"4901 do not", {{"OBN", "BHZ", 0, 4801}, {"OBN", "BHZ", 240.05, 100}}, 0, 240.05, 100},
        {"1 sps or less: every packet is a block",
         {{"ARU", "LHZ", 0, 100}, {"ARU", "LHZ", 100, 100}},
         2,
         100,
         100},
        {"an unknown channel is dropped", {{"OBN", "XYZ", 0, 100}}, 0, 0, 0},
        {"the second group of a station has the channel", {{"OBN", "BHN", 0, 100}}, 1, 0, 100},
    };
    std::vector<std::int32_t> samples(4801, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupTable& table = groupTable();
        table.groups.clear();
        table.addChannel(table.addGroup("OBN"), "BHZ", 20);
        table.addChannel(table.addGroup("OBN"), "BHN", 20);
        table.addChannel(table.addGroup("ARU"), "LHZ", 1);
        for (StationGroup& group : table.groups)
            group.loopSize = std::int64_t{1} << 40;
        for (const Packet& packet : c.packets) {
            auto p = std::make_unique<WaveformPacket>();
            p->station = toWireName(packet.station);
            p->channel = toWireName(packet.channel);
            p->sampleInterval = std::string_view(packet.channel) == "LHZ" ? 1.0 : 0.05;
            p->firstSampleTime = start + packet.first;
            p->lastSampleTime = p->firstSampleTime + (packet.count - 1) * p->sampleInterval;
            p->sampleCount = packet.count;
            p->samples = std::span<const std::int32_t>(samples.data(),
                                                       static_cast<std::size_t>(packet.count));
            dispatchPacket(*p);
        }
        const ChannelRecord& channel = table.groups[c.group].channels[0];
        EXPECT_EQ(channel.blockCount, c.blockCount);
        if (c.blockCount > 0) {
            EXPECT_NEAR(channel.blockStart, start + c.blockStart, 1e-6);
        }
    }
}

STORAGE_TEST_SUITE(Blocks);

// A channel that catches up on old data writes its blocks two at a time; data that comes as it is
// recorded goes block by block.
class CatchUp : public StorageTest {
  protected:
    static constexpr int perPacket = 490; // ten packets fill a block
    static constexpr double packetSeconds = perPacket / 20.0;
    static constexpr std::uint64_t blockBytes = 4900 * 4;

    void SetUp() override {
        StorageTest::SetUp();
        configureOneGroup("ABC", "BHZ");
        groupTable().addChannel(groupTable().addGroup("ABC"), "BHZ", 20);
        groupTable().groups[0].loopSize = std::int64_t{1} << 40;
        AcquisitionWorker::instance().clearStoreFailure();
    }
    void TearDown() override {
        AcquisitionWorker::instance().clearStoreFailure();
        StorageTest::TearDown();
    }

    // The next `packets` packets of ABC BHZ at 20 sps, one after the other from `first` on; each
    // sample is its place in the stream.
    void send(int packets) {
        std::vector<std::int32_t> samples(perPacket);
        for (int k = 0; k < packets; ++k, ++sent) {
            std::iota(samples.begin(), samples.end(), sent * perPacket);
            auto p = std::make_unique<WaveformPacket>();
            p->station = toWireName("ABC");
            p->channel = toWireName("BHZ");
            p->sampleInterval = 0.05;
            p->firstSampleTime = first + sent * packetSeconds;
            p->lastSampleTime = p->firstSampleTime + (perPacket - 1) * 0.05;
            p->sampleCount = perPacket;
            p->samples = samples;
            dispatchPacket(*p);
        }
    }
    ChannelRecord& bhz() { return groupTable().groups[0].channels[0]; }
    std::string file() { return dataPath() + "/" + bhz().segmentFile; }
    std::uint64_t fileBytes() { return std::filesystem::file_size(file()); }
    // Whether the file holds the stream's samples from its start, as many as it has room for.
    bool holdsTheStream() {
        const std::string bytes = readFile(file());
        std::vector<float> stored((bytes.size() - 512) / 4);
        std::memcpy(stored.data(), bytes.data() + 512, stored.size() * 4);
        for (std::size_t k = 0; k < stored.size(); ++k)
            if (stored[k] != static_cast<float>(k))
                return false;
        return true;
    }

    double first = start;
    int sent = 0;
};

TEST_P(CatchUp, TheBlocksOfAWriteGoInOneWriteAndOneRow) {
    constexpr int joined = blocksPerWrite;
    send(11); // the first block begins the file by itself
    EXPECT_EQ(fileBytes(), 512 + blockBytes);
    send(10 * (joined - 1)); // the next ones are full and run on, each into the next
    EXPECT_EQ(fileBytes(), 512 + blockBytes);
    EXPECT_EQ(bhz().joinedCount, 4900 * (joined - 1));
    send(10); // the last of the write is full: they all go
    EXPECT_EQ(fileBytes(), 512 + (1 + joined) * blockBytes);
    EXPECT_TRUE(holdsTheStream());
    EXPECT_EQ(bhz().blockCount, perPacket);
    EXPECT_EQ(bhz().counters->blocksStored.load(), 1u + joined);
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_DOUBLE_EQ(catalogue[0].duration, (1 + joined) * 245);
    EXPECT_EQ(storedResumeTime(0, "BHZ"), start + (1 + joined) * 245);

    // What a process ended after the write's row (or before it) leaves, the start makes good.
    config("GROUP1", "BHZ", std::to_string(static_cast<std::int64_t>(start) + 245));
    writeFile(file(), readFile(file()) + std::string(joined * blockBytes, 'x'));
    resetAllChannels(groupTable());
    EXPECT_DOUBLE_EQ(bhz().resumeTime, start + (1 + joined) * 245);
    EXPECT_EQ(std::filesystem::file_size(dataPath() + "/" + catalogue[0].path),
              512 + (1 + joined) * blockBytes);
}

TEST_P(CatchUp, OnlyOldDataWithinItsSegmentRunsOn) {
    const double now = static_cast<double>(std::time(nullptr));
    const struct {
        const char* name;
        double first;
        std::int32_t segmentMinutes;
        bool runsOn;
    } cases[] = {
        {"old data", start, 60, true},
        {"data within a block of the clock", now - 21 * packetSeconds - 100, 60, false},
        {"a segment at its length with the block", start, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetAllChannels(groupTable());
        groupTable().groups[0].segmentMinutes = c.segmentMinutes;
        first = c.first;
        sent = 0;
        send(21);
        EXPECT_EQ(bhz().joinedCount, c.runsOn ? 4900 : 0);
        EXPECT_EQ(fileBytes(), 512 + (c.runsOn ? 1 : 2) * blockBytes);
    }
}

// A stream that pauses or ends leaves no full block unwritten: the one that waits for the next
// goes by itself, and the rest stays buffered as the block it is.
TEST_P(CatchUp, AWaitingFullBlockGoesWhenTheStreamPauses) {
    send(24);
    storeJoinedBlocks();
    EXPECT_EQ(fileBytes(), 512 + 2 * blockBytes);
    EXPECT_EQ(bhz().joinedCount, 0);
    EXPECT_EQ(bhz().blockCount, 4 * perPacket);
    EXPECT_NEAR(bhz().blockStart, start + 20 * packetSeconds, 1e-6);
    send(17); // the third block, run on into the fourth, which is full (and may run on)
    storeJoinedBlocks();
    EXPECT_EQ(fileBytes(), 512 + 4 * blockBytes);
    EXPECT_EQ(bhz().counters->blocksStored.load(), 4u);
    EXPECT_TRUE(holdsTheStream());
    EXPECT_EQ(rows().size(), 1u);
}

// The blocks of a write that cannot be stored are asked for again from the first one's start.
TEST_P(CatchUp, AWriteRefusedIsAskedForAgainFromItsFirstBlock) {
    send(21);
    refuse("UPDATE");
    send(10 * (blocksPerWrite - 1));
    flushResumeTimes(); // the batch's commit: its row is refused, the batch taken back
    EXPECT_TRUE(bhz().held);
    EXPECT_DOUBLE_EQ(bhz().resumeTime, start + 245);
    EXPECT_EQ(bhz().counters->blocksStored.load(), 1u); // the write's blocks taken back
    EXPECT_EQ(std::filesystem::file_size(dataPath() + "/" + rows()[0].path), 512 + blockBytes);
    allow("UPDATE");
}

STORAGE_TEST_SUITE(CatchUp);

} // namespace
