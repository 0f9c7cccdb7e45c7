#include "service/core/acquisition.h"
#include "service/core/front_end.h"
#include "service/storage/channel_writer.h"
#include "service/storage/durable_commits.h"
#include "service/storage/initial_files.h"
#include "service/storage/kept_files.h"
#include "service/storage/segment_row_lists.h"
#include "service/storage/store_batch.h"
#include "service/storage/trimming.h"
#include "service/storage/waveform_file.h"

#include "storage_fixture.h"
#include "support/postgres_outage.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace {

constexpr double july7 = 1152271235.0; // 2006-07-07 11:20:35 UTC

std::vector<std::pair<int, std::string>> cells;
void recordCell(int row, std::string_view text) {
    cells.emplace_back(row, std::string(text));
}

std::vector<float> storedFloats(const std::string& path, std::size_t offset, std::size_t count) {
    const std::string bytes = readFile(path);
    std::vector<float> out(count);
    if (bytes.size() >= offset + count * 4)
        std::memcpy(out.data(), bytes.data() + offset, count * 4);
    return out;
}

class Writer : public StorageTest {
  protected:
    // The catalogue of the test: on the tests' cluster unless a fixture needs a cluster of its own.
    virtual void openCatalogue() { StorageTest::SetUp(); }
    void SetUp() override {
        openCatalogue();
        if (HasFatalFailure())
            return;
        cells.clear();
        FrontEnd hooks;
        hooks.channelFile = &recordCell;
        installFrontEnd(hooks);
        loopWrapped() = false;
    }
    // The statements of a batch's list of extensions: one UPDATE, whose changed rows' paths both
    // drivers hand on.
    static constexpr std::uint64_t extensionListStatements = 1;
    void TearDown() override {
        installFrontEnd(FrontEnd{});
        StorageTest::TearDown();
    }

    // A group with one channel, in the table and in the configuration file.
    int addChannel(const std::string& station, const std::string& code, double rate,
                   int segmentMinutes = 60, std::int32_t loopSize = 1048576) {
        GroupTable& table = groupTable();
        const int position = table.addGroup(station);
        table.addChannel(position, code, rate);
        table.groups[static_cast<std::size_t>(position)].segmentMinutes = segmentMinutes;
        table.groups[static_cast<std::size_t>(position)].loopSize = loopSize;
        const std::string section = "GROUP" + std::to_string(position + 1);
        config("SYSTEM", "GROUPS", std::to_string(position + 1));
        config(section, "STATION", station);
        config(section, "CHAN", code);
        return position;
    }

    ChannelRecord& channel(int position, int index = 0) {
        return groupTable()
            .groups[static_cast<std::size_t>(position)]
            .channels[static_cast<std::size_t>(index)];
    }

    // Fills the channel's block with `count` samples from `start` and writes it.
    std::vector<float> writeSamples(int position, double start, int count, int index = 0) {
        ChannelRecord& c = channel(position, index);
        std::vector<float> samples(static_cast<std::size_t>(count));
        for (int k = 0; k < count; ++k)
            samples[static_cast<std::size_t>(k)] =
                static_cast<float>(k % 97) * 1.5f - 70.25f + static_cast<float>(start - july7);
        std::copy(samples.begin(), samples.end(), c.blockSamples.get());
        c.blockStart = start;
        c.blockCount = count;
        c.blockLength = count * (c.sampleInterval > 0 ? c.sampleInterval : 1 / c.sampleRate);
        c.calib = 2.5;
        c.calper = 1.0;
        stored = writeBlock(position, index);
        return samples;
    }

    // A loop channel ABC BHZ at 20 sps in a fresh 1 MiB file.
    int addLoopChannel() {
        const int p = addChannel("ABC", "BHZ", 20);
        config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
        config("GROUP1", "SIZEMB", "1");
        createInitialFiles();
        return p;
    }
    std::string loopPath() { return dataPath() + "/ABC/ABC_BHZ.DAT"; }

    bool stored = false; // what the last writeSamples's writeBlock returned

    std::string segmentPath(const std::string& relative) { return dataPath() + "/" + relative; }
};

TEST_P(Writer, FirstBlockOfASegmentMakesItsFileAndRow) {
    const int p = addChannel("ABC", "BHZ", 20);
    const std::vector<float> samples = writeSamples(p, july7, 4900);
    const std::string relative = "ABC/11/07072006-112035-BHZ.ABC";
    EXPECT_EQ(std::filesystem::file_size(segmentPath(relative)), 20112u);
    EXPECT_EQ(readFile(segmentPath(relative)).substr(0, 22), "[TYX5.x]\r\nData offset=");
    EXPECT_EQ(storedFloats(segmentPath(relative), 512, 4900), samples);

    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    const CatalogueRow& row = catalogue[0];
    EXPECT_EQ(row.station, "ABC");
    EXPECT_EQ(row.channel, "BHZ");
    EXPECT_DOUBLE_EQ(row.start, july7);
    EXPECT_DOUBLE_EQ(row.duration, 245);
    EXPECT_DOUBLE_EQ(row.rate, 20);
    EXPECT_EQ(row.path, relative);
    EXPECT_EQ(row.offset, 512);
    EXPECT_EQ(row.gain, 1);
    EXPECT_EQ(row.dataType, 3);
    EXPECT_EQ(row.creator, "VIVEDEDEZUVE");

    EXPECT_EQ(storedResumeTime(p, "BHZ"), 1152271480);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].second, relative);
    EXPECT_EQ(channel(p).blockCount, 0);
    EXPECT_EQ(channel(p).segmentFile, relative);
}

TEST_P(Writer, ContinuityDecidesBetweenAppendingAndANewFile) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);                                    // 5 s
    const auto second = writeSamples(p, july7 + 5 + 1.4 / 20, 100); // within 1.5 intervals
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 10);
    EXPECT_EQ(storedFloats(segmentPath(rows()[0].path), 512 + 400, 100), second);
    EXPECT_EQ(std::filesystem::file_size(segmentPath(rows()[0].path)), 512u + 800)
        << "the file holds more than its row's samples";
    writeSamples(p, july7 + 10 + 1.6 / 20, 100); // a gap: new file
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[1].path, "ABC/11/07072006-112045-BHZ.ABC");
    EXPECT_EQ(storedResumeTime(p, "BHZ"), 1152271250);
}

// Resume times reach the file in batches: a channel's time waits until the same channel stores
// again (or the batch is written), so the file is at most one block of each channel behind the
// catalogue and never ahead of it, and a whole batch costs one replacement of the file.
TEST_P(Writer, ResumeTimesReachTheFileInBatchesAtMostOneBlockBehind) {
    const int a = addChannel("ABC", "BHZ", 20);
    const int b = addChannel("XYZ", "BHZ", 20);
    writeSamples(a, july7, 20);
    writeSamples(b, july7, 20);
    EXPECT_EQ(readResumeTime(a, "BHZ"), 0);
    EXPECT_EQ(readResumeTime(b, "BHZ"), 0);
    struct stat before {};
    ASSERT_EQ(::stat(configurationFile, &before), 0);
    writeSamples(a, july7 + 1, 20); // a's second block: the batch before it goes first
    struct stat after {};
    ASSERT_EQ(::stat(configurationFile, &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readResumeTime(a, "BHZ"), 1152271236);
    EXPECT_EQ(readResumeTime(b, "BHZ"), 1152271236);
    flushResumeTimes();
    EXPECT_EQ(readResumeTime(a, "BHZ"), 1152271237);
    EXPECT_EQ(readResumeTime(b, "BHZ"), 1152271236);
    // The next batch has them the other way round: a's time is still found when a stores again.
    writeSamples(b, july7 + 1, 20);
    writeSamples(a, july7 + 2, 20);
    EXPECT_EQ(readResumeTime(a, "BHZ"), 1152271237);
    writeSamples(a, july7 + 3, 20);
    EXPECT_EQ(readResumeTime(a, "BHZ"), 1152271238);
    EXPECT_EQ(readResumeTime(b, "BHZ"), 1152271237);
}

TEST_P(Writer, ASegmentClosesOnceLongerThanItsMinutes) {
    const int p = addChannel("ABC", "BHZ", 20, 60);
    for (int block = 0; block < 16; ++block)
        writeSamples(p, july7 + block * 245.0, 4900);
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_DOUBLE_EQ(catalogue[0].duration, 15 * 245.0); // 3675 s: the 15th block still appended
    EXPECT_EQ(std::filesystem::file_size(segmentPath(catalogue[0].path)), 512u + 15 * 19600);
    EXPECT_DOUBLE_EQ(catalogue[1].start, july7 + 15 * 245.0);
    EXPECT_DOUBLE_EQ(catalogue[1].duration, 245.0);
}

TEST_P(Writer, AVanishedSegmentFileIsStartedAgainWithTheBlock) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    std::filesystem::remove(segmentPath(channel(p).segmentFile));
    const auto samples = writeSamples(p, july7 + 5, 100);
    EXPECT_NE(log().find("File open error '" + dataPath() + "/ABC/11/07072006-112035-BHZ.ABC'"),
              std::string::npos)
        << log();
    const std::string relative = "ABC/11/07072006-112040-BHZ.ABC";
    EXPECT_EQ(storedFloats(segmentPath(relative), 512, 100), samples);
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[1].path, relative);
}

// The writer makes a segment directory once; one that an operator removed meanwhile is made
// again for the next file that goes into it.
TEST_P(Writer, AVanishedSegmentDirectoryIsMadeAgainForTheNextFile) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    double start = july7;
    for (const char* gone : {"/ABC/11", "/ABC"}) {
        SCOPED_TRACE(gone);
        std::filesystem::remove_all(dataPath() + gone);
        start += 60; // past a gap: the block begins a file
        const auto samples = writeSamples(p, start, 100);
        EXPECT_TRUE(stored) << log();
        EXPECT_EQ(storedFloats(segmentPath(channel(p).segmentFile), 512, 100), samples);
        ASSERT_FALSE(rows().empty());
        EXPECT_EQ(rows().back().path, channel(p).segmentFile);
        EXPECT_DOUBLE_EQ(rows().back().start, start);
    }
}

TEST_P(Writer, ASegmentFileOfTheSameNameReplacesItsRow) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    channel(p).segmentStart = channel(p).segmentLength = 0; // as after a restart
    channel(p).segmentFile.clear();
    writeSamples(p, july7, 40);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 2);
}

TEST_P(Writer, CodesWithQuotesAreStoredLiterally) {
    const int p = addChannel("Q'%", "B;Z", 20);
    writeSamples(p, july7, 20);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].station, "Q'%");
    EXPECT_EQ(rows()[0].channel, "B;Z");
    EXPECT_EQ(rows()[0].path, "Q'%/11/07072006-112035-B;Z.Q'%");
}

TEST_P(Writer, AFileThatCannotBeCreatedIsLoggedAndNotCatalogued) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeFile(dataPath() + "/ABC", "a file where the station directory should be");
    writeSamples(p, july7, 20);
    EXPECT_FALSE(stored) << "a block without its file was reported stored, so not asked again";
    EXPECT_NE(log().find("File create error '" + dataPath() + "/ABC/11/07072006-112035-BHZ.ABC'"),
              std::string::npos);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(channel(p).blockCount, 0);
}

TEST_P(Writer, DiskLoopBlocksFollowEachOtherThroughTheFile) {
    const int p = addChannel("ABC", "BHZ", 20);
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    config("GROUP1", "SIZEMB", "1");
    createInitialFiles();
    const std::string path = dataPath() + "/ABC/ABC_BHZ.DAT";
    ASSERT_EQ(std::filesystem::file_size(path), 1048576u);

    const auto first = writeSamples(p, july7, 100);
    std::string bytes = readFile(path);
    EXPECT_EQ(bytes.substr(0, 512), std::string(512, '\0')); // no segment yet when written
    EXPECT_EQ(storedFloats(path, 512, 100), first);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].offset, 512);
    EXPECT_EQ(rows()[0].path, path);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 5);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].second, "ABC_BHZ.DAT (DL)");

    const auto second = writeSamples(p, july7 + 5, 100);
    EXPECT_EQ(storedFloats(path, 912, 100), second);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 10);
    bytes = readFile(path);
    const std::string head = "[TYX5.x]\r\nData offset=512\r\nStart time=11 20 35\r\n"
                             "Start date=07 07 2006\r\nTime duration=01 00:00:05\r\n";
    EXPECT_EQ(bytes.substr(0, head.size()), head);
    EXPECT_EQ(storedResumeTime(p, "BHZ"), 1152271245);
    EXPECT_FALSE(loopWrapped());
}

TEST_P(Writer, AFullLoopWrapsAndDeletesTheRowsItOverwrites) {
    const int p = addChannel("ABC", "BHZ", 20);
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    config("GROUP1", "SIZEMB", "1");
    createInitialFiles();
    const std::string path = dataPath() + "/ABC/ABC_BHZ.DAT";
    const int window = 512 + 20 * 14400;
    insertRow("ABC", "BHZ", july7 - 900000, 10, 20, path, window - 1); // overwritten soon
    insertRow("ABC", "BHZ", july7 - 800000, 10, 20, path, window);     // stays
    insertRow("ABC", "BHZ", july7 - 100000, 13101, 20, path, 512);     // latest, ends past 1 MiB
    const auto samples = writeSamples(p, july7, 100);
    EXPECT_TRUE(loopWrapped());
    EXPECT_EQ(storedFloats(path, 512, 100), samples);
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[0].offset, window);
    EXPECT_EQ(catalogue[1].offset, 512);
    EXPECT_DOUBLE_EQ(catalogue[1].start, july7);
}

TEST_P(Writer, ASegmentEndingAtTheLoopSizeDoesNotWrap) {
    const int p = addChannel("ABC", "BHZ", 20);
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    config("GROUP1", "SIZEMB", "1");
    createInitialFiles();
    const std::string path = dataPath() + "/ABC/ABC_BHZ.DAT";
    insertRow("ABC", "BHZ", july7 - 100000, 13100, 20, path, 576); // ends at byte 1048576
    const auto samples = writeSamples(p, july7, 100);
    EXPECT_FALSE(loopWrapped());
    EXPECT_EQ(std::filesystem::file_size(path), 1048576u + 400);
    EXPECT_EQ(storedFloats(path, 1048576, 100), samples);
    EXPECT_EQ(rows().back().offset, 1048576);
}

TEST_P(Writer, TheLoopFileIsUsedOnceItExists) {
    const int p = addChannel("ABC", "BHZ", 20);
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    writeSamples(p, july7, 20);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].path, "ABC/11/07072006-112035-BHZ.ABC");
    createInitialFiles();
    writeSamples(p, july7 + 1, 20);
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[1].path, dataPath() + "/ABC/ABC_BHZ.DAT");
}

// DATA= on the command line or TYX.ini may give a data path other than [DATA] DIR: the loop file
// is made, found and written below the data path all the same, and nothing goes to [DATA] DIR.
TEST_P(Writer, TheLoopFileLivesBelowTheDataPathWhateverDataDirSays) {
    const std::string elsewhere = work.file("elsewhere");
    config("DATA", "DIR", elsewhere);
    const int p = addChannel("ABC", "BHZ", 20);
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    config("GROUP1", "SIZEMB", "1");
    createInitialFiles();
    const std::string path = dataPath() + "/ABC/ABC_BHZ.DAT";
    ASSERT_TRUE(std::filesystem::exists(path));
    const auto samples = writeSamples(p, july7, 100);
    EXPECT_EQ(storedFloats(path, 512, 100), samples);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].path, path);
    EXPECT_EQ(cells.back().second, "ABC_BHZ.DAT (DL)");
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// The writer's lookups come from memory, but a change another program makes to tarvik.ini is
// seen at the next block: here the station leaves its section, so its loop file name goes.
// Each key that decides the loop file, changed between two blocks, decides the second one; the
// resume times written in between change nothing of it.
TEST_P(Writer, AChangedConfigurationIsSeenAtTheNextBlock) {
    const int p = addChannel("ABC", "BHZ", 20);
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    config("GROUP1", "SIZEMB", "1");
    createInitialFiles();
    const std::string loop = dataPath() + "/ABC/ABC_BHZ.DAT";
    struct Change {
        const char* section;
        const char* key;
        const char* value;
    };
    double start = july7;
    for (const Change change :
         {Change{"GROUP1", "STATION", "OTHER"}, Change{"GROUP1", "FILE_BHZ", ""},
          Change{"SYSTEM", "GROUPS", "0"}}) {
        SCOPED_TRACE(change.key);
        config("SYSTEM", "GROUPS", "1");
        config("GROUP1", "STATION", "ABC");
        config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
        writeSamples(p, start += 10, 20);
        flushResumeTimes();
        writeSamples(p, start += 10, 20);
        ASSERT_TRUE(stored) << log();
        EXPECT_EQ(rows().back().path, loop);
        config(change.section, change.key, change.value);
        writeSamples(p, start += 10, 20);
        ASSERT_TRUE(stored) << log();
        EXPECT_NE(rows().back().path, loop);
        EXPECT_EQ(rows().back().path, channel(p).segmentFile);
    }
}

TEST_P(Writer, ALoopFileNameOutsideTheStationDirectoryIsRefused) {
    const int p = addChannel("ABC", "BHZ", 20);
    config("GROUP1", "FILE_BHZ", "../../outside.DAT");
    writeFile(dataPath() + "/outside.DAT", "");
    createInitialFiles();
    writeSamples(p, july7, 20);
    EXPECT_EQ(readFile(dataPath() + "/outside.DAT"), "");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].path, "ABC/11/07072006-112035-BHZ.ABC");
    EXPECT_NE(log().find("is not a plain file name"), std::string::npos);
}

// A block that cannot be stored is not stored at all: nothing of it is catalogued, no catalogued
// sample is overwritten, the segment fields and the resume time stay, and the same block, asked
// for again, is stored once when the fault has gone.
TEST_P(Writer, ALoopBlockWaitsForACatalogueThatCannotBeRead) {
    const int p = addLoopChannel();
    writeSamples(p, july7, 100);
    writeSamples(p, july7 + 5, 100);
    const std::string before = readFile(loopPath());
    renameCatalogue(true); // every query fails: not "no segment", which would go to byte 512
    writeSamples(p, july7 + 10, 100);
    EXPECT_FALSE(stored);
    EXPECT_EQ(readFile(loopPath()), before);
    renameCatalogue(false);
    EXPECT_DOUBLE_EQ(channel(p).segmentLength, 10);
    EXPECT_EQ(storedResumeTime(p, "BHZ"), 1152271245);

    const auto third = writeSamples(p, july7 + 10, 100);
    EXPECT_TRUE(stored);
    EXPECT_EQ(storedFloats(loopPath(), 512 + 800, 100), third);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 15);
    EXPECT_EQ(storedResumeTime(p, "BHZ"), 1152271250);
}

TEST_P(Writer, ALoopSegmentGrowsOnlyWhenItsRowDoes) {
    const int p = addLoopChannel();
    writeSamples(p, july7, 100);
    refuse("UPDATE");
    writeSamples(p, july7 + 5, 100);
    EXPECT_FALSE(stored);
    allow("UPDATE");
    EXPECT_DOUBLE_EQ(channel(p).segmentLength, 5);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 5);

    const auto second = writeSamples(p, july7 + 5, 100); // asked for again
    EXPECT_TRUE(stored);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 10);
    EXPECT_EQ(storedFloats(loopPath(), 912, 100), second);
}

TEST_P(Writer, AWrapDeletesTheRowsItOverwritesBeforeItWrites) {
    const int p = addLoopChannel();
    insertRow("ABC", "BHZ", july7 - 100000, 13101, 20, loopPath(), 512); // ends past 1 MiB
    const std::string before = readFile(loopPath());
    refuse("DELETE");
    writeSamples(p, july7, 100);
    allow("DELETE");
    EXPECT_FALSE(stored);
    EXPECT_EQ(readFile(loopPath()), before); // the row at 512 still describes its samples
    ASSERT_EQ(rows().size(), 1u);
    writeSamples(p, july7, 100);
    EXPECT_TRUE(stored);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_DOUBLE_EQ(rows()[0].start, july7);
}

TEST_P(Writer, ASegmentFileWithoutItsRowIsNotKept) {
    const int p = addChannel("ABC", "BHZ", 20);
    refuse("INSERT");
    writeSamples(p, july7, 100);
    flushResumeTimes(); // the row goes with the batch's commit, and is refused
    allow("INSERT");
    EXPECT_TRUE(storedBatchAbandoned());
    clearAbandonedBatch();
    EXPECT_FALSE(std::filesystem::exists(segmentPath("ABC/11/07072006-112035-BHZ.ABC")));
    EXPECT_TRUE(channel(p).segmentFile.empty());
    EXPECT_EQ(storedResumeTime(p, "BHZ"), 0);

    channel(p).held = false; // the next connection asks for it again
    const auto samples = writeSamples(p, july7, 100);
    EXPECT_TRUE(stored);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(storedFloats(segmentPath(rows()[0].path), 512, 100), samples);
}

TEST_P(Writer, AnAppendTheCatalogueRefusesIsCutOffAgain) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    const std::string file = segmentPath(channel(p).segmentFile);
    refuse("UPDATE");
    writeSamples(p, july7 + 5, 100);
    flushResumeTimes(); // the row goes with the batch's commit, and is refused
    allow("UPDATE");
    EXPECT_TRUE(storedBatchAbandoned());
    clearAbandonedBatch();
    EXPECT_EQ(std::filesystem::file_size(file), 512u + 400);
    EXPECT_DOUBLE_EQ(channel(p).segmentLength, 5);
    EXPECT_TRUE(channel(p).held);

    channel(p).held = false; // the next connection asks for it again
    const auto second = writeSamples(p, july7 + 5, 100);
    EXPECT_TRUE(stored);
    EXPECT_EQ(std::filesystem::file_size(file), 512u + 800);
    EXPECT_EQ(storedFloats(file, 912, 100), second);
    EXPECT_DOUBLE_EQ(rows()[0].duration, 10);
}

// The blocks of a batch are committed with its resume times. A statement that fails in the batch
// takes the whole batch back: every row it changed, the samples it appended, its resume times;
// its channels are held at the start of their blocks in it, to be asked for again.
TEST_P(Writer, AStatementThatFailsTakesItsWholeBatchBack) {
    const int a = addChannel("ABC", "BHZ", 20);
    const int b = addChannel("XYZ", "BHZ", 20);
    const int q = addChannel("QQQ", "BHZ", 20);
    for (const int p : {a, b, q})
        writeSamples(p, july7, 100);
    refuseUpdatesOf("QQQ"); // commits the first blocks
    writeSamples(a, july7 + 5, 100);
    writeSamples(b, july7 + 5, 100);
    ASSERT_TRUE(stored);
    writeSamples(q, july7 + 5, 100);
    flushResumeTimes(); // the batch's rows go with its commit, and q's is refused
    EXPECT_TRUE(storedBatchAbandoned());
    clearAbandonedBatch();

    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 3u);
    for (const CatalogueRow& row : catalogue)
        EXPECT_DOUBLE_EQ(row.duration, 5) << row.station;
    for (const int p : {a, b, q}) {
        const ChannelRecord& c = channel(p);
        EXPECT_EQ(std::filesystem::file_size(segmentPath(c.segmentFile)), 512u + 400);
        EXPECT_DOUBLE_EQ(c.segmentLength, 5);
        EXPECT_TRUE(c.held);
        EXPECT_DOUBLE_EQ(c.resumeTime, july7 + 5);
        EXPECT_EQ(storedResumeTime(p, "BHZ"), 1152271240);
    }

    channel(b).held = false; // the next connection asks for it again
    const auto again = writeSamples(b, july7 + 5, 100);
    EXPECT_TRUE(stored);
    EXPECT_EQ(storedFloats(segmentPath(channel(b).segmentFile), 912, 100), again);
    EXPECT_EQ(storedResumeTime(b, "BHZ"), 1152271245);
}

// A row whose start or offset another program changed gets the writer's back with the block.
TEST_P(Writer, ASegmentRowWithAnotherStartOrOffsetGetsTheWritersBack) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    const SchemaRegistry& r = schemaRegistry();
    ASSERT_TRUE(run(sqlText("update %s set %s=%s+1",
                            {r.tableName("FILELIST"), r.columnName("FILELIST", "TBEGIN"),
                             r.columnName("FILELIST", "TBEGIN")})));
    writeSamples(p, july7 + 5, 100);
    ASSERT_TRUE(run(sqlText("update %s set %s=0",
                            {r.tableName("FILELIST"), r.columnName("FILELIST", "FOFF")})));
    writeSamples(p, july7 + 10, 100);
    EXPECT_TRUE(stored);
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_DOUBLE_EQ(catalogue[0].start, july7);
    EXPECT_EQ(catalogue[0].offset, 512);
    EXPECT_DOUBLE_EQ(catalogue[0].duration, 15);
}

TEST_P(Writer, ASegmentWhoseRowIsMissingGetsItAtTheNextBlock) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    ASSERT_TRUE(run(sqlText("delete from %s", {schemaRegistry().tableName("FILELIST")})));
    writeSamples(p, july7 + 5, 100); // the UPDATE finds no row
    EXPECT_TRUE(stored);
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_DOUBLE_EQ(catalogue[0].start, july7);
    EXPECT_DOUBLE_EQ(catalogue[0].duration, 10);
}

// A batch's segment rows go together, and each must find its row: a row that another program
// deleted is written anew, even when a copy of another row makes the count of changed rows come
// out as if every row had been found.
TEST_P(Writer, EachRowOfABatchFindsItsRowOrIsWrittenAnew) {
    const int a = addChannel("AAA", "BHZ", 20);
    const int b = addChannel("BBB", "BHZ", 20);
    const int c = addChannel("CCC", "BHZ", 20);
    for (const int p : {a, b, c})
        writeSamples(p, july7, 100);
    for (const int p : {a, b, c})
        writeSamples(p, july7 + 5, 100);
    const std::uint64_t before = executedStatementCount();
    flushResumeTimes();
    EXPECT_EQ(executedStatementCount() - before, extensionListStatements); // one of the three

    insertRow("AAA", "BHZ", july7, 10, 20, channel(a).segmentFile, 512); // a copy of a's row
    ASSERT_TRUE(run(sqlText(
        "delete from %s where %s='BBB'",
        {schemaRegistry().tableName("FILELIST"), schemaRegistry().columnName("FILELIST", "STA")})));
    for (const int p : {a, b, c})
        writeSamples(p, july7 + 10, 100);
    flushResumeTimes();
    EXPECT_FALSE(storedBatchAbandoned());
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 4u);
    for (const CatalogueRow& row : catalogue) {
        EXPECT_DOUBLE_EQ(row.start, july7) << row.station;
        EXPECT_DOUBLE_EQ(row.duration, 15) << row.station;
    }
    EXPECT_EQ(
        std::count_if(catalogue.begin(), catalogue.end(),
                      [&](const CatalogueRow& row) { return row.path == channel(b).segmentFile; }),
        1);
}

// More rows than one statement carries go in several.
TEST_P(Writer, ABatchOfMoreRowsThanAStatementCarriesGoesInSeveral) {
    const int p = addChannel("BIG", "C0000", 20, 60, 1 << 30);
    const int channels = static_cast<int>(segmentRowsPerStatement) + 3;
    for (int i = 1; i < channels; ++i)
        groupTable().addChannel(p, "C" + std::to_string(10000 + i).substr(1), 20);
    for (int block = 0; block < 2; ++block)
        for (int i = 0; i < channels; ++i) {
            writeSamples(p, july7 + 5 * block, 100, i);
            ASSERT_TRUE(stored);
        }
    const std::uint64_t before = executedStatementCount();
    flushResumeTimes();
    EXPECT_EQ(executedStatementCount() - before,
              2 * extensionListStatements); // a full list, then 3
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), static_cast<std::size_t>(channels));
    for (const CatalogueRow& row : catalogue)
        EXPECT_DOUBLE_EQ(row.duration, 10) << row.channel;
}

// The data directory on a small tmpfs; skipped where mounting is not permitted.
class FullDisk : public Writer {
  protected:
    void SetUp() override {
        Writer::SetUp();
        if (::geteuid() != 0 ||
            runShell("mount -t tmpfs -o size=64k tarvik-test " + shellQuoted(dataPath())) != 0)
            GTEST_SKIP() << "no tmpfs can be mounted here";
        mounted = true;
    }
    void TearDown() override {
        if (mounted)
            runShell("umount " + shellQuoted(dataPath()));
        Writer::TearDown();
    }
    // Fills what is left of the disk.
    void fill() {
        runShell("dd if=/dev/zero of=" + shellQuoted(dataPath() + "/filler") +
                 " bs=4k 2>/dev/null");
    }
    void freeSpace() { std::filesystem::remove(dataPath() + "/filler"); }
    bool mounted = false;
};

TEST_P(FullDisk, BlocksThatDoNotFitAreNotStoredAndFitLater) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    const std::string file = segmentPath(channel(p).segmentFile);
    fill();
    writeSamples(p, july7 + 5, 4000); // an append
    EXPECT_FALSE(stored);
    EXPECT_EQ(std::filesystem::file_size(file), 512u + 400);
    channel(p).segmentStart = channel(p).segmentLength = 0;
    writeSamples(p, july7 + 5, 4000); // a new file
    EXPECT_FALSE(stored);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_NE(log().find("File write error"), std::string::npos);
    freeSpace();
    writeSamples(p, july7 + 5, 4000);
    EXPECT_TRUE(stored);
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(std::filesystem::file_size(segmentPath(rows()[1].path)), 512u + 16000);
}

// A process ended at any moment leaves the catalogue and the resume time at most one block
// apart, or a segment file longer than its row; the next start makes them agree.
TEST_P(Writer, TheStartReconcilesWhatAnEndedProcessLeft) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    writeSamples(p, july7 + 5, 100);
    const std::string file = segmentPath(channel(p).segmentFile);
    writeFile(file, readFile(file) + std::string(400, 'x')); // appended, never catalogued
    config("GROUP1", "BHZ", std::to_string(static_cast<std::int64_t>(july7) + 5)); // one block back
    resetAllChannels(groupTable());
    EXPECT_EQ(std::filesystem::file_size(file), 512u + 800);
    EXPECT_DOUBLE_EQ(channel(p).resumeTime, july7 + 10);

    config("GROUP1", "BHZ", std::to_string(static_cast<std::int64_t>(july7) - 3600)); // moved back
    resetAllChannels(groupTable());
    EXPECT_DOUBLE_EQ(channel(p).resumeTime, july7 - 3600);
}

// Whether the file at `path` has space allocated past the block its last byte lies in.
bool holdsSpacePastItsEnd(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    return st.st_blocks * 512 > (st.st_size + 4095) / 4096 * 4096;
}

// A growing segment file has its next stretch reserved; none of it outlives the file's
// descriptor, nor a kill, which leaves the growing file's reservation for the start to give back.
TEST_P(Writer, NoSpaceStaysReservedPastASegmentFilesEnd) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    writeSamples(p, july7 + 5, 100);
    const std::string file = segmentPath(channel(p).segmentFile);
    closeKeptFiles();
    EXPECT_FALSE(holdsSpacePastItsEnd(file));

    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
    ::close(fd);
    if (!reserved)
        GTEST_SKIP() << "the test directory's file system reserves no space";
    ASSERT_TRUE(holdsSpacePastItsEnd(file));
    resetAllChannels(groupTable());
    EXPECT_FALSE(holdsSpacePastItsEnd(file));
    EXPECT_EQ(std::filesystem::file_size(file), 512u + 800);
}

// A gap leaves the channel's file for a new one; the old file is not written again and gives
// its reservation back at once, since after a kill the start sees only the channel's latest file.
TEST_P(Writer, AFileLeftAtAGapKeepsNoSpaceReserved) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    const std::string left = segmentPath(channel(p).segmentFile);
    writeSamples(p, july7 + 600, 100);
    const std::string latest = segmentPath(channel(p).segmentFile);
    ASSERT_NE(latest, left);
    if (!holdsSpacePastItsEnd(latest))
        GTEST_SKIP() << "the test directory's file system reserves no space";
    EXPECT_FALSE(holdsSpacePastItsEnd(left));
    EXPECT_EQ(std::filesystem::file_size(left), 512u + 400);
}

// A process ended before a new channel's first resume time reached the file leaves 0 there and
// one write in the catalogue: the start resumes after it. A 0 beside more than a write (the
// blocks a channel catching up joins) is the operator's "from the server's choice", and stays.
TEST_P(Writer, AFirstBlockWithoutItsResumeTimeIsNotAskedForAgain) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    ASSERT_EQ(readResumeTime(p, "BHZ"), 0); // still kept in memory, as a kill would find it
    resetAllChannels(groupTable());
    EXPECT_DOUBLE_EQ(channel(p).resumeTime, july7 + 5);

    for (int block = 0; block < blocksPerWrite; ++block)
        writeSamples(p, july7 + 5 + block * 245.0, 4900);
    config("GROUP1", "BHZ", "0");
    resetAllChannels(groupTable());
    EXPECT_DOUBLE_EQ(channel(p).resumeTime, 0);
}

// A cut or a kill between a new segment file and the commit of its row leaves a file nobody
// finds, whose samples are asked for again: the start removes such files from the channel's
// resume time on, and leaves everything else (a catalogued file, an older file, another
// channel's) as it is.
TEST_P(Writer, TheStartRemovesSegmentFilesWithoutARowFromTheResumeTimeOn) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    flushResumeTimes();
    const std::string catalogued = segmentPath(channel(p).segmentFile);
    auto rowless = [&](double start, const char* code) {
        CalendarTime at;
        splitCalendar(start, at);
        const std::string directory = dataPath() + "/ABC/" + hourDirectoryName(at);
        std::filesystem::create_directories(directory);
        const std::string path = directory + "/" + segmentFileName(at, code, "ABC");
        writeFile(path, std::string(512 + 400, '\0'));
        return path;
    };
    const std::string atResume = rowless(july7 + 5, "BHZ");
    const std::string later = rowless(july7 + 7200, "BHZ");
    const std::string older = rowless(july7 - 7200, "BHZ");
    const std::string otherChannel = rowless(july7 + 60, "BHN");

    resetAllChannels(groupTable());
    EXPECT_DOUBLE_EQ(channel(p).resumeTime, july7 + 5);
    EXPECT_FALSE(std::filesystem::exists(atResume));
    EXPECT_FALSE(std::filesystem::exists(later));
    EXPECT_TRUE(std::filesystem::exists(older));
    EXPECT_TRUE(std::filesystem::exists(otherChannel));
    EXPECT_TRUE(std::filesystem::exists(catalogued));
    EXPECT_NE(log().find("Segment file without a catalogue row removed: '" + later + "'"),
              std::string::npos)
        << log();
    EXPECT_EQ(rows().size(), 1u);
}

// The catalogue's commits are durable whatever the data source asks for: SQLite runs with
// synchronous FULL on the service's connection, every one it opens; a PostgreSQL server that
// does not make commits durable is named in the log.
class DurableCommits : public Writer {
  protected:
    void beforeConnecting() override {
        if (GetParam() != Database::sqlite)
            return;
        std::string ini = readFile(odbc.userIni());
        const std::size_t at = ini.find("SyncPragma=FULL");
        ASSERT_NE(at, std::string::npos) << ini;
        writeFile(odbc.userIni(), ini.replace(at, 15, "SyncPragma=NORMAL"));
    }
    static std::string serverSays(const std::string& statement) {
        SqlStatement s;
        char value[64] = {};
        if (s.execute(statement) != SqlResult::ok)
            return "(failed)";
        s.columnText(1, value, sizeof value);
        return s.fetch() == SqlResult::ok ? value : "(no row)";
    }
};

TEST_P(DurableCommits, WhateverTheDataSourceSays) {
    const int p = addChannel("ABC", "BHZ", 20);
    if (GetParam() == Database::sqlite) {
        ASSERT_EQ(serverSays("PRAGMA synchronous"), "1"); // NORMAL, as the data source asks
    }
    writeSamples(p, july7, 100);
    flushResumeTimes();
    if (GetParam() == Database::sqlite) {
        EXPECT_EQ(serverSays("PRAGMA synchronous"), "2");
        MessageRecorder quiet;
        ASSERT_TRUE(
            DataSourceConnector(ProgramVariant::service, "tarvik", "/x/tarvik").connect(false));
        EXPECT_EQ(serverSays("PRAGMA synchronous"), "2") << "a new connection";
        return;
    }
    const bool fsyncOff = serverSays("SHOW fsync") == "off";
    const bool logged =
        log().find(std::string(serverNotDurableText) + " fsync=off") != std::string::npos;
    EXPECT_EQ(logged, fsyncOff) << log();
}

STORAGE_TEST_SUITE(DurableCommits);

TEST_P(Writer, TheServersIntervalDecidesContinuity) {
    const int p = addChannel("ABC", "BHZ", 10); // SITECHAN says 10 sps; the server sends 20
    channel(p).sampleInterval = 0.05;
    writeSamples(p, july7, 100);                 // 5 s
    writeSamples(p, july7 + 5, 100);             // continues
    writeSamples(p, july7 + 10 + 2 * 0.05, 100); // two samples missing: a gap at 20 sps
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_DOUBLE_EQ(catalogue[0].duration, 10);
    EXPECT_DOUBLE_EQ(catalogue[0].rate, 20); // the rate they came at: 200 samples in 10 s
    EXPECT_NEAR(catalogue[1].start, july7 + 10.1, 1e-6);
}

using Trimming = Writer;

TEST_P(Trimming, DeletesTheOldestSegmentsDownToTheLimit) {
    const std::vector<std::string> files = {"XYZ/01/a.XYZ", "XYZ/02/b.XYZ", "XYZ/03/c.XYZ"};
    for (std::size_t k = 0; k < files.size(); ++k) {
        std::filesystem::create_directories(
            std::filesystem::path(segmentPath(files[k])).parent_path());
        writeFile(segmentPath(files[k]), "x");
        insertRow("XYZ", "BHZ", july7 + static_cast<double>(k), 100, 1, files[k], 512); // 912 bytes
    }
    EXPECT_EQ(stationLoopBytes("XYZ"), 3u * 912);
    EXPECT_EQ(stationLoopBytes("NONE"), 0u); // a NULL sum

    trimStationLoop("XYZ", 3 * 912 + 1); // below the limit: nothing
    EXPECT_EQ(rows().size(), 3u);

    std::filesystem::remove(segmentPath(files[0])); // its row still counts when deleted
    trimStationLoop("XYZ", 3 * 912 - 912);          // at the limit: down to one below it
    const std::vector<CatalogueRow> left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, files[2]);
    EXPECT_FALSE(std::filesystem::exists(segmentPath(files[1])));
    EXPECT_TRUE(std::filesystem::exists(segmentPath(files[2])));
    EXPECT_NE(log().find("Deleted file '" + segmentPath(files[1]) + "'"), std::string::npos);
}

// Segment files stay open between their blocks; one that the trimming deletes is closed first,
// or its disk space would stay taken.
TEST_P(Trimming, ClosesTheFilesItDeletes) {
    const int p = addChannel("ABC", "BHZ", 20);
    writeSamples(p, july7, 100);
    writeSamples(p, july7 + 3600, 100); // after a gap: a second file, the first still open
    ASSERT_EQ(rows().size(), 2u);
    groupTable().groups[static_cast<std::size_t>(p)].loopSize = 912 + 912; // at the limit
    writeSamples(p, july7 + 3605, 100);                                    // the first file goes
    ASSERT_TRUE(stored);
    ASSERT_EQ(rows().size(), 1u);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        EXPECT_FALSE(target.starts_with(dataPath()) && target.ends_with("(deleted)")) << target;
    }
}

TEST_P(Trimming, LeavesTheRowsOfLoopFilesAlone) {
    const std::string loop = dataPath() + "/XYZ/XYZ_BHZ.DAT";
    std::filesystem::create_directories(dataPath() + "/XYZ/05");
    writeFile(loop, "loop");
    writeFile(segmentPath("XYZ/05/n.XYZ"), "n");
    insertRow("XYZ", "BHZ", july7, 100, 1, loop, 512);
    insertRow("XYZ", "BHZ", july7 + 100, 100, 1, loop, 912);
    insertRow("XYZ", "BHN", july7 + 200, 100, 1, "XYZ/05/n.XYZ", 512);
    EXPECT_EQ(stationLoopBytes("XYZ"), 912u); // a loop is bounded by its own size
    trimStationLoop("XYZ", 1);
    const std::vector<CatalogueRow> left = rows();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].path, loop);
    EXPECT_EQ(left[1].path, loop);
    EXPECT_EQ(readFile(loop), "loop");
    EXPECT_FALSE(std::filesystem::exists(segmentPath("XYZ/05/n.XYZ")));
}

// Whoever can write FILELIST must not be able to make the service delete a file outside the data
// directory: such a row goes, its file stays.
TEST_P(Trimming, DeletesNoFileOutsideTheDataDirectory) {
    const std::string outside = work.file("outside");
    std::filesystem::create_directories(outside);
    writeFile(outside + "/victim.txt", "keep me");
    std::filesystem::create_directories(dataPath() + "/XYZ");
    std::filesystem::create_directory_symlink(outside, dataPath() + "/XYZ/link");
    insertRow("XYZ", "BHZ", july7, 1e6, 1, "../outside/victim.txt", 512);
    insertRow("XYZ", "BHZ", july7 + 1, 1e6, 1, "XYZ/link/victim.txt", 512);
    trimStationLoop("XYZ", 1);
    EXPECT_EQ(readFile(outside + "/victim.txt"), "keep me");
    EXPECT_TRUE(rows().empty());
    EXPECT_NE(log().find("Catalogue row outside the data directory removed, its file left alone: "
                         "'XYZ/link/victim.txt'"),
              std::string::npos)
        << log();
}

// The trimming's kept size of a station: the database's sum without asking for it, as long as the
// service alone writes the station's rows.
using KeptSize = Writer;

TEST_P(KeptSize, FollowsEveryRowTheWriterWrites) {
    const int z = addChannel("ABC", "BHZ", 40, 60, 1 << 30);
    // SPS 0.333333: rows of no whole bytes; its blocks of hours all go into one file.
    const int n = addChannel("ABC", "BHN", 1.0 / 3, 1000000, 1 << 30);
    const int loop = addChannel("ABC", "LHZ", 1);
    for (const char* section : {"GROUP1", "GROUP3"}) { // where the writer looks for a loop file
        config(section, "FILE_LHZ", "ABC_LHZ.DAT");
        config(section, "SIZEMB", "1");
    }
    createInitialFiles();
    // Writes a block as a batch of its own; returns how many statements it took.
    auto write = [&](int position, double start, int count) {
        const std::uint64_t before = executedStatementCount();
        writeSamples(position, start, count);
        EXPECT_TRUE(stored);
        flushResumeTimes();
        return executedStatementCount() - before;
    };
    const std::uint64_t extension = extensionListStatements;
    // kept: the size comes without asking; otherwise it was forgotten and is asked for.
    auto expectKept = [](const char* step, bool kept) {
        const std::uint64_t before = executedStatementCount();
        const std::uint64_t size = keptStationLoopBytes("ABC");
        EXPECT_EQ(executedStatementCount() - before, kept ? 0u : 1u) << step;
        EXPECT_EQ(size, stationLoopBytes("ABC")) << step;
    };

    write(z, july7, 4900);
    expectKept("a new file", true);
    EXPECT_EQ(write(z, july7 + 122.5, 4900), extension);
    expectKept("its extension", true);
    write(n, july7 + 1, 4900);
    expectKept("a file of another channel", true);
    EXPECT_EQ(write(n, july7 + 1 + 4900 * 3.0, 4900), extension);
    EXPECT_EQ(write(n, july7 + 1 + 9800 * 3.0, 1001), extension);
    expectKept("its extensions", true);
    write(loop, july7, 100);
    expectKept("a loop row, which does not count", true);
    write(z, july7 + 1000, 100);
    expectKept("a gap: a new file", true);

    channel(z).segmentFile.clear(); // as after a restart: the same file name again
    write(z, july7 + 1000, 40);
    expectKept("a replaced row", false);

    groupTable().groups[static_cast<std::size_t>(z)].loopSize = 40000; // the first files go
    write(z, july7 + 1001, 40);
    const std::vector<CatalogueRow> left = rows();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].channel, "LHZ");
    EXPECT_EQ(left[1].path, channel(z).segmentFile);
    expectKept("a trimming", false);
    EXPECT_EQ(write(z, july7 + 1002, 40), extension);
    expectKept("the next extension", true);
}

// Each of these may have let another program's rows, or a change whose answer was lost, go
// unseen: the size is asked again.
TEST_P(KeptSize, IsAskedAgainAfterAFailureANewConnectionOrAReload) {
    const int p = addChannel("ABC", "BHZ", 20, 60, 1 << 30);
    struct Case {
        const char* event;
        std::function<void()> happen;
    };
    double start = july7;
    const std::vector<Case> cases = {
        {"a failed statement",
         [&] {
             refuse("UPDATE");
             writeSamples(p, start, 100);
             flushResumeTimes(); // refused with the batch's commit
             allow("UPDATE");
             EXPECT_TRUE(storedBatchAbandoned());
             clearAbandonedBatch();
         }},
        {"a new connection",
         [] {
             MessageRecorder quiet;
             ASSERT_TRUE(DataSourceConnector(ProgramVariant::service, "tarvik", "/x/tarvik")
                             .connect(false));
         }},
        {"a reload", [] { resetAllChannels(groupTable()); }},
    };
    int other = 0;
    for (const Case& c : cases) {
        // Two blocks: after a failure or a new connection the first may still ask again.
        for (int block = 0; block < 2; ++block) {
            writeSamples(p, start, 100);
            ASSERT_TRUE(stored) << c.event;
            start += 5;
        }
        const std::string path = "ABC/05/other" + std::to_string(++other) + ".ABC";
        insertRow("ABC", "BHN", july7 - 1000 * other, 100, 1, path, 512); // 912 bytes
        EXPECT_EQ(keptStationLoopBytes("ABC") + 912, stationLoopBytes("ABC")) << c.event;
        c.happen();
        EXPECT_EQ(keptStationLoopBytes("ABC"), stationLoopBytes("ABC")) << c.event;
    }
}

// The kept size only spares the question while it is clearly below the limit: near or above it
// the database's sum decides, as it always has.
TEST_P(KeptSize, NearOrAboveTheLimitTheDatabasesSumDecides) {
    std::filesystem::create_directories(dataPath() + "/XYZ/01");
    const std::vector<std::string> others = {"XYZ/01/a.XYZ", "XYZ/01/b.XYZ"};
    for (const std::string& file : others)
        writeFile(segmentPath(file), "x");
    insertRow("XYZ", "BHN", july7 - 200, 100, 1, others[0], 512); // 912 bytes each
    const int p = addChannel("XYZ", "BHZ", 20, 60, 1 << 30);
    writeSamples(p, july7, 100); // 912 bytes more: 1824 kept
    ASSERT_EQ(keptStationLoopBytes("XYZ"), 1824u);

    // Another program deleted a row: kept above the limit, the database below it.
    ASSERT_TRUE(run(sqlText("delete from %s where %s='" + others[0] + "'",
                            {schemaRegistry().tableName("FILELIST"),
                             schemaRegistry().columnName("FILELIST", "CPATH")})));
    groupTable().groups[static_cast<std::size_t>(p)].loopSize = 1824;
    writeSamples(p, july7 + 5, 100);
    EXPECT_TRUE(stored);
    EXPECT_EQ(rows().size(), 1u); // nothing trimmed
    EXPECT_EQ(keptStationLoopBytes("XYZ"), stationLoopBytes("XYZ"));

    // Another program added a row: kept just below the limit, the database above it.
    insertRow("XYZ", "BHN", july7 - 100, 100, 1, others[1], 512);
    groupTable().groups[static_cast<std::size_t>(p)].loopSize = 1312 + 912;
    writeSamples(p, july7 + 10, 100);
    EXPECT_TRUE(stored);
    EXPECT_FALSE(std::filesystem::exists(segmentPath(others[1]))); // the oldest went
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].channel, "BHZ");
}

STORAGE_TEST_SUITE(KeptSize);

// A cluster of the test's own, since it is stopped for a while.
class CatalogueOutage : public Writer {
  protected:
    void openCatalogue() override { connectOwnCluster(); }
};

// The prepared statements of both modes run on the new connection, and the kept size is the new
// connection's answer.
TEST_P(CatalogueOutage, BlocksAreStoredAgainOnceTheServerIsBack) {
    const int segment = addChannel("ABC", "BHZ", 20, 60, 1 << 30);
    const int loop = addChannel("ABC", "BHN", 20);
    for (const char* section : {"GROUP1", "GROUP2"}) { // where the writer looks for a loop file
        config(section, "FILE_BHN", "ABC_BHN.DAT");
        config(section, "SIZEMB", "1");
    }
    createInitialFiles();
    for (const int p : {segment, loop}) {
        writeSamples(p, july7, 100);
        ASSERT_TRUE(stored);
    }
    insertRow("ABC", "LHZ", july7 - 1000, 100, 1, "ABC/05/other.ABC", 512); // unseen: 912 bytes
    ASSERT_TRUE(stopPostgres(ownCluster->server()));
    serverProbeInterval() = std::chrono::milliseconds(0); // whatever the stop and start take
    MessageRecorder quiet;
    for (const int p : {segment, loop}) {
        writeSamples(p, july7 + 5, 100);
        EXPECT_FALSE(stored);
    }
    ASSERT_TRUE(startPostgres(ownCluster->server()));
    for (const int p : {segment, loop}) {
        writeSamples(p, july7 + 5, 100); // asked for again
        EXPECT_TRUE(stored);
    }
    const std::vector<CatalogueRow> catalogue = rows();
    ASSERT_EQ(catalogue.size(), 3u);
    for (const CatalogueRow& row : catalogue) {
        if (row.channel != "LHZ") {
            EXPECT_DOUBLE_EQ(row.duration, 10) << row.channel;
        }
    }
    for (const CatalogueRow& row : catalogue)
        EXPECT_EQ(row.path.starts_with(dataPath()), row.channel == "BHN") << row.path;
    EXPECT_EQ(keptStationLoopBytes("ABC"), stationLoopBytes("ABC"));
    EXPECT_EQ(keptStationLoopBytes("ABC"), 912u + 10 * 20 * 4 + 512);
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, CatalogueOutage, ::testing::Values(Database::postgresql),
                         databaseName);

using InitialFiles = Writer;

TEST_P(InitialFiles, CreatesMissingLoopFilesAtTheirSize) {
    config("SYSTEM", "GROUPS", "3");
    config("GROUP1", "STATION", "ABC");
    config("GROUP1", "CHAN", "BHZ,BHN");
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    config("GROUP1", "SIZEMB", "2");
    config("GROUP2", "STATION", "DEF");
    config("GROUP2", "CHAN", "BHZ, BHN");
    config("GROUP2", "FILE_BHZ", "DEF_BHZ.DAT");
    config("GROUP2", "FILE_BHN", "DEF_BHN.DAT");
    config("GROUP3", "STATION", "GHI");
    config("GROUP3", "CHAN", "BHZ");
    config("GROUP3", "FILE_BHZ", "GHI_BHZ.DAT");
    config("GROUP3", "SIZEMB", "0");
    createInitialFiles();

    const std::string abc = dataPath() + "/ABC/ABC_BHZ.DAT";
    EXPECT_EQ(readFile(abc), std::string(2097152, '0'));
    EXPECT_EQ(std::filesystem::file_size(dataPath() + "/DEF/DEF_BHZ.DAT"), 1048576u);
    EXPECT_EQ(std::filesystem::file_size(dataPath() + "/DEF/DEF_BHN.DAT"), 1048576u); // as loaded
    EXPECT_EQ(std::filesystem::file_size(dataPath() + "/GHI/GHI_BHZ.DAT"), 0u);
    EXPECT_EQ(std::filesystem::directory_iterator(dataPath() + "/ABC")->path(), abc);
    const std::string first = log();
    EXPECT_NE(first.find("#[TARVIK] File created (" + abc + ")#"), std::string::npos) << first;

    createInitialFiles(); // a second start finds them all
    EXPECT_EQ(log(), first);
}

TEST_P(InitialFiles, AreMadeForEveryChannelWhereTheWriterLooks) {
    config("SYSTEM", "GROUPS", "1");
    config("GROUP1", "STATION", "abc");
    config("GROUP1", "SIZEMB", "0");
    std::string chan;
    for (int k = 0; k < 63; ++k) {
        const std::string code = "C" + std::to_string(10 + k);
        chan += (k ? "," : "") + code;
        config("GROUP1", "FILE_" + code, "ABC_" + code + ".DAT");
    }
    config("GROUP1", "CHAN", chan);
    createInitialFiles();
    std::size_t made = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(dataPath() + "/ABC"))
        ++made;
    EXPECT_EQ(made, 63u);
    EXPECT_FALSE(std::filesystem::exists(dataPath() + "/abc"));
}

// A loop file that cannot be filled is not reported made, and is not left short.
TEST_P(FullDisk, ALoopFileThatDoesNotFitIsNotCreated) {
    configureOneGroup("ABC", "BHZ");
    config("GROUP1", "FILE_BHZ", "ABC_BHZ.DAT");
    config("GROUP1", "SIZEMB", "1"); // more than the disk holds
    createInitialFiles();
    EXPECT_FALSE(std::filesystem::exists(dataPath() + "/ABC/ABC_BHZ.DAT"));
    EXPECT_EQ(log().find("File created"), std::string::npos) << log();
    EXPECT_NE(log().find("File not created (" + dataPath() + "/ABC/ABC_BHZ.DAT): "),
              std::string::npos)
        << log();
}

STORAGE_TEST_SUITE(Writer);
STORAGE_TEST_SUITE(FullDisk);
STORAGE_TEST_SUITE(Trimming);
STORAGE_TEST_SUITE(InitialFiles);

} // namespace
