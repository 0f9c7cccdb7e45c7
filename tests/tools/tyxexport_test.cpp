// tyxexport into an SDS archive, from catalogue rows and segment files made here: file names,
// day boundaries, a second export that adds nothing twice, float samples.
#include "service/storage_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <libmseed.h>
#include <unistd.h>

namespace {

constexpr double midnight = 1152144000; // 2006-07-06 00:00:00 UTC, day 187

class TyxExport : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        writeFile(work.file("tyxexport.ini"),
                  "[DATABASE]\nODBC=TYX\nUSER=" + dataSourceSettings().userName + "\nPASSWORD=" +
                      dataSourceSettings().password + "\n[DATA]\nDIR=" + dataPath() + "\n");
    }

    int exportTo(const std::string& arguments, const std::string& errors = "/dev/null") {
        return runProgram(TYXEXPORT_PATH, arguments, errors);
    }

    // A segment file of `samples` below the data path, and its row.
    void storeSegment(const std::string& relative, double start, double rate,
                      const std::vector<float>& samples, const std::string& channel = "BHZ") {
        std::filesystem::create_directories(
            std::filesystem::path(dataPath() + "/" + relative).parent_path());
        std::string bytes(512, '\0');
        bytes.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
        writeFile(dataPath() + "/" + relative, bytes);
        insertRow("ABC", channel, start, static_cast<double>(samples.size()) / rate, rate, relative,
                  512);
    }

    struct Record {
        double start;
        std::int64_t count;
        int sequence;
    };
    static std::vector<Record> records(const std::string& path,
                                       std::vector<double>* samples = nullptr) {
        std::vector<Record> out;
        MSRecord* msr = nullptr;
        while (ms_readmsr(&msr, path.c_str(), 0, nullptr, nullptr, 1, 1, 0) == MS_NOERROR) {
            out.push_back({static_cast<double>(msr->starttime) / HPTMODULUS, msr->numsamples,
                           msr->sequence_number});
            for (int64_t k = 0; samples && k < msr->numsamples; ++k)
                samples->push_back(msr->sampletype == 'i'
                                       ? static_cast<const std::int32_t*>(msr->datasamples)[k]
                                       : static_cast<const float*>(msr->datasamples)[k]);
        }
        ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
        return out;
    }
};

TEST_P(TyxExport, SplitsAtMidnightIntoSdsDayFilesAndAddsNothingTwice) {
    std::vector<float> whole(4000);
    for (std::size_t k = 0; k < whole.size(); ++k)
        whole[k] = static_cast<float>(static_cast<int>(k % 173) - 80);
    storeSegment("ABC/23/a.ABC", midnight - 100, 20, whole); // 100 s before, 100 s after
    const std::string sds = work.file("sds");
    ASSERT_EQ(exportTo("STA=ABC CHAN=BHZ NET=TX LOC=00 SDS=" + sds), 0);

    const std::string before = sds + "/2006/TX/ABC/BHZ.D/TX.ABC.00.BHZ.D.2006.186";
    const std::string after = sds + "/2006/TX/ABC/BHZ.D/TX.ABC.00.BHZ.D.2006.187";
    std::vector<double> first;
    std::vector<double> second;
    const std::vector<Record> dayBefore = records(before, &first);
    const std::vector<Record> dayAfter = records(after, &second);
    ASSERT_FALSE(dayBefore.empty());
    ASSERT_FALSE(dayAfter.empty());
    EXPECT_DOUBLE_EQ(dayBefore.front().start, midnight - 100);
    EXPECT_DOUBLE_EQ(dayAfter.front().start, midnight); // a day file holds its day
    EXPECT_EQ(first.size(), 2000u);
    EXPECT_EQ(second.size(), 2000u);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, std::vector<double>(whole.begin(), whole.end()));

    // Again, and with a later segment of fractional samples: the records there stay, the new
    // ones go in after them, none twice.
    const auto size = std::filesystem::file_size(after);
    storeSegment("ABC/00/b.ABC", midnight + 200, 20, {0.5f, 1.25f, -3.75f, 8});
    ASSERT_EQ(exportTo("STA=ABC CHAN=BHZ NET=TX LOC=00 SDS=" + sds), 0);
    std::vector<double> again;
    const std::vector<Record> merged = records(after, &again);
    EXPECT_EQ(std::filesystem::file_size(after), size + 512);
    ASSERT_EQ(merged.size(), dayAfter.size() + 1);
    EXPECT_DOUBLE_EQ(merged.back().start, midnight + 200);
    EXPECT_EQ(std::vector<double>(again.end() - 4, again.end()),
              (std::vector<double>{0.5, 1.25, -3.75, 8}));
    for (std::size_t k = 1; k < merged.size(); ++k)
        EXPECT_LT(merged[k - 1].start, merged[k].start);

    // FROM and TO cut to the samples within them.
    ASSERT_EQ(exportTo("STA=ABC CHAN=BHZ 'FROM=2006/07/05 23:59:30' TO=1152144030 OUT=cut.mseed"),
              0);
    std::vector<double> cut;
    const std::vector<Record> window = records(work.file("cut.mseed"), &cut);
    ASSERT_FALSE(window.empty());
    EXPECT_DOUBLE_EQ(window.front().start, midnight - 30);
    EXPECT_EQ(cut.size(), 1200u);
}

TEST_P(TyxExport, ReportsAShortFile) {
    storeSegment("ABC/23/a.ABC", midnight, 20, std::vector<float>(100, 1.0f));
    std::filesystem::resize_file(dataPath() + "/ABC/23/a.ABC", 512 + 40);
    EXPECT_EQ(exportTo("STA=ABC CHAN=BHZ OUT=x.mseed"), 1);
    EXPECT_EQ(exportTo("STA=ABC CHAN=BHZ RECLEN=1000 OUT=x.mseed"), 2);
    EXPECT_EQ(exportTo("STA=ABCDEF CHAN=BHZ OUT=x.mseed"), 2);
}

// The records that wait in the stream's buffer until the end are written then, and a failure
// to write them is reported like any other: the device that is always full takes none.
TEST_P(TyxExport, ReportsRecordsTheFileCannotTake) {
    storeSegment("ABC/23/a.ABC", midnight, 20, std::vector<float>(100, 1.0f));
    EXPECT_EQ(exportTo("STA=ABC CHAN=BHZ OUT=/dev/full", work.file("full.err")), 1);
    const std::string told = readFile(work.file("full.err"));
    EXPECT_NE(told.find("tyxexport: cannot write '/dev/full'"), std::string::npos) << told;
    EXPECT_NE(told.find("with errors"), std::string::npos) << told;
}

// A day file is replaced only by one that holds all its records: on a full disk the records
// already there stay, and the export reports what it could not add.
TEST_P(TyxExport, KeepsTheDayFileWhenTheDiskIsFull) {
    const std::string sds = work.file("sds");
    std::filesystem::create_directories(sds);
    if (::geteuid() != 0 ||
        runShell("mount -t tmpfs -o size=64k tarvik-test " + shellQuoted(sds)) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        std::string path;
        ~Unmount() { runShell("umount " + shellQuoted(path)); }
    } unmount{sds};
    storeSegment("ABC/00/a.ABC", midnight + 10, 20, std::vector<float>(100, 1.0f));
    ASSERT_EQ(exportTo("STA=ABC CHAN=BHZ NET=TX LOC=00 SDS=" + sds), 0);
    const std::string day = sds + "/2006/TX/ABC/BHZ.D/TX.ABC.00.BHZ.D.2006.187";
    const std::string before = readFile(day);
    ASSERT_EQ(before.size(), 512u);

    storeSegment("ABC/00/b.ABC", midnight + 1000, 20, std::vector<float>(100, 2.0f));
    runShell("dd if=/dev/zero of=" + shellQuoted(sds + "/filler") + " bs=4k 2>/dev/null");
    EXPECT_EQ(exportTo("STA=ABC CHAN=BHZ NET=TX LOC=00 SDS=" + sds, work.file("full.err")), 1);
    const std::string after = readFile(day);
    EXPECT_TRUE(after == before) << "a day file of " << after.size() << " bytes";
    EXPECT_NE(readFile(work.file("full.err")).find("cannot write"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(day + ".part"));
}

// A day file holds records of one length: an export of another length leaves the records there
// as they are, instead of losing those it cannot read back as its own, and reports the day file.
// The 512-byte archive is eight records of 721 samples, as long as one of 4096 bytes.
TEST_P(TyxExport, LeavesADayFileOfAnotherRecordLength) {
    struct Case {
        int archived;
        int exported;
        std::size_t samples;
        std::string channel;
    };
    for (const Case& c : {Case{4096, 512, 5000, "BH1"}, Case{512, 4096, 8 * 721, "BH2"}}) {
        SCOPED_TRACE(c.archived);
        const std::string sds = work.file("sds" + std::to_string(c.archived));
        const std::string at = " CHAN=" + c.channel + " NET=TX LOC=00 SDS=" + sds;
        const std::string first = "ABC/00/a" + std::to_string(c.archived);
        storeSegment(first, midnight + 10, 20, std::vector<float>(c.samples, 1.0f), c.channel);
        ASSERT_EQ(exportTo("STA=ABC RECLEN=" + std::to_string(c.archived) + at), 0);
        const std::string day =
            sds + "/2006/TX/ABC/" + c.channel + ".D/TX.ABC.00." + c.channel + ".D.2006.187";
        const std::string before = readFile(day);
        ASSERT_EQ(before.size(), 4096u);
        std::filesystem::remove(dataPath() + "/" + first); // the archive's records alone hold it

        storeSegment("ABC/00/b" + std::to_string(c.archived), midnight + 1000, 20,
                     std::vector<float>(100, 2.0f), c.channel);
        EXPECT_EQ(exportTo("STA=ABC FROM=1152144900 RECLEN=" + std::to_string(c.exported) + at,
                           work.file("mixed.err")),
                  1);
        const std::string after = readFile(day);
        EXPECT_TRUE(after == before) << "a day file of " << after.size() << " bytes";
        EXPECT_NE(readFile(work.file("mixed.err")).find(day), std::string::npos);
    }
}

// The channels of one export are packed side by side; the file and the messages are still those
// of one channel after the other: each channel's records and reports, the failing ones among
// them, in the order CHAN= names them.
TEST_P(TyxExport, WritesAndReportsManyChannelsInTheirOrder) {
    const std::vector<std::string> channels = {"BH1", "BH2", "BH3", "BH4", "BH5", "BH6", "BH7"};
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (channels[c] == "BH5")
            continue; // nothing stored
        std::vector<float> samples(3000 + 500 * c);
        for (std::size_t k = 0; k < samples.size(); ++k)
            samples[k] = static_cast<float>(static_cast<int>((k * (c + 3)) % 211) - 100);
        if (channels[c] == "BH4")
            samples[10] = 0.5f; // FLOAT32
        storeSegment(channels[c] + "/a", midnight + 10, 20, samples, channels[c]);
        storeSegment(channels[c] + "/b", midnight + 10 + samples.size() / 20.0, 20, samples,
                     channels[c]);
    }
    std::filesystem::remove(dataPath() + "/BH3/a");
    std::filesystem::resize_file(dataPath() + "/BH6/b", 512 + 400);

    std::string all;
    for (const std::string& c : channels)
        all += (all.empty() ? "" : ",") + c;
    ASSERT_EQ(exportTo("STA=ABC CHAN=" + all + " OUT=all.mseed", work.file("all.err")), 1);
    std::string records;
    std::string reports;
    for (const std::string& c : channels) {
        exportTo("STA=ABC CHAN=" + c + " OUT=" + c + ".mseed", work.file(c + ".err"));
        records += readFile(work.file(c + ".mseed"));
        const std::string told = readFile(work.file(c + ".err"));
        reports += told.substr(0, told.rfind("tyxexport: ", told.size() - 2)); // not its count
    }
    EXPECT_EQ(readFile(work.file("all.mseed")), records);
    const std::string told = readFile(work.file("all.err"));
    EXPECT_EQ(told.substr(0, told.rfind("tyxexport: ", told.size() - 2)), reports);
    EXPECT_NE(reports.find("BH3/a"), std::string::npos);
    EXPECT_NE(reports.find("nothing stored of ABC BH5"), std::string::npos);
    EXPECT_NE(reports.find("BH6/b"), std::string::npos);
}

// Values of the data-source overrides are used as typed, the keys in any case: a data directory
// in lower case (and, on PostgreSQL, the role and its password) as the command line gives them.
TEST_P(TyxExport, TakesTheDataSourceOfTheCommandLineAsTyped) {
    storeSegment("ABC/00/a.ABC", midnight + 10, 20, std::vector<float>(100, 1.0f));
    writeFile(work.file("tyxexport.ini"), "[EXPORT]\nNET=TX\n"); // no data source in it
    const DataSourceSettings settings = dataSourceSettings();
    ASSERT_EQ(exportTo("sta=abc chan=bhz OUT=typed.mseed odbc=TYX User=" +
                           shellQuoted(settings.userName) + " password=" +
                           shellQuoted(settings.password) + " DATA=" + shellQuoted(dataPath()),
                       work.file("typed.err")),
              0)
        << readFile(work.file("typed.err"));
    EXPECT_EQ(records(work.file("typed.mseed")).size(), 1u);
}

// Records are numbered on through a channel's gaps (and through a day file), and a start time
// between two 100-us ticks keeps its microseconds (Blockette 1001), Steim-2 and FLOAT32, in one
// file and in the archive alike.
TEST_P(TyxExport, NumbersRecordsOnAndKeepsTheirStartTimes) {
    const double first = midnight + 10.00008;
    const double second = midnight + 500.00007;
    std::vector<float> samples(2000);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = static_cast<float>(static_cast<int>(k * 7 % 501) - 250);
    storeSegment("ABC/00/a.ABC", first, 20, samples);
    samples[3] = 0.5f; // FLOAT32, which libmseed packs
    storeSegment("ABC/00/b.ABC", second, 20, samples);
    const std::string sds = work.file("sds");
    ASSERT_EQ(exportTo("STA=ABC CHAN=BHZ OUT=all.mseed"), 0);
    ASSERT_EQ(exportTo("STA=ABC CHAN=BHZ NET=TX LOC=00 SDS=" + sds), 0);
    for (const std::string& path :
         {work.file("all.mseed"), sds + "/2006/TX/ABC/BHZ.D/TX.ABC.00.BHZ.D.2006.187"}) {
        SCOPED_TRACE(path);
        const std::vector<Record> read = records(path);
        ASSERT_GT(read.size(), 4u);
        double expected = first;
        std::int64_t done = 0;
        for (std::size_t k = 0; k < read.size(); ++k) {
            EXPECT_EQ(read[k].sequence, static_cast<int>(k + 1));
            if (done == static_cast<std::int64_t>(samples.size()))
                expected = second, done = 0;
            EXPECT_NEAR(read[k].start, expected + static_cast<double>(done) / 20, 1e-6)
                << "record " << k;
            done += read[k].count;
        }
    }
}

STORAGE_TEST_SUITE(TyxExport);

} // namespace
