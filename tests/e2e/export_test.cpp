// tyxexport on a store the service made from nrts-sim data, read back by independent readers:
// libmseed's own reading, and Debian's mseed2sac.
#include "e2e/e2e_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <libmseed.h>

namespace {

struct ReadBack {
    double start = 0; // of the first record
    std::vector<double> recordStarts;
    std::vector<std::int64_t> recordCounts;
    std::vector<int> sequences;
    std::vector<double> samples;
};

// Every record of a miniSEED file through libmseed.
ReadBack readMiniSeed(const std::string& path, const char* channel) {
    ReadBack back;
    MSRecord* msr = nullptr;
    while (ms_readmsr(&msr, path.c_str(), 0, nullptr, nullptr, 1, 1, 0) == MS_NOERROR) {
        if (std::string(msr->channel) != channel)
            continue;
        back.recordStarts.push_back(static_cast<double>(msr->starttime) / HPTMODULUS);
        back.recordCounts.push_back(msr->numsamples);
        back.sequences.push_back(msr->sequence_number);
        for (int64_t k = 0; k < msr->numsamples; ++k)
            back.samples.push_back(msr->sampletype == 'i'
                                       ? static_cast<const std::int32_t*>(msr->datasamples)[k]
                                       : static_cast<const float*>(msr->datasamples)[k]);
    }
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    if (!back.recordStarts.empty())
        back.start = back.recordStarts.front();
    return back;
}

// The samples mseed2sac finds in a miniSEED file, over all the SAC files it writes of it.
std::int64_t samplesOfMseed2sac(const std::string& path, const std::string& directory) {
    std::filesystem::create_directories(directory);
    if (std::system(("cd " + shellQuoted(directory) + " && mseed2sac " + shellQuoted(path) +
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
        return -1;
    std::int64_t points = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string sac = readFile(entry.path());
        std::int32_t npts = 0;
        if (sac.size() >= 632)
            std::memcpy(&npts, sac.data() + 79 * 4, 4);
        points += npts;
    }
    return points;
}

class Export : public EndToEnd {
  protected:
    int exportTo(const std::string& arguments) {
        writeFile(work.file("tyxexport.ini"),
                  "[DATABASE]\nODBC=TYX\nUSER=" + dataSourceSettings().userName +
                      "\nPASSWORD=" + dataSourceSettings().password +
                      "\n[DATA]\nDIR=" + dataPath() + "\n[EXPORT]\nNET=TX\n");
        return runProgram(TYXEXPORT_PATH, arguments, work.file("export.err"));
    }

    // The read-back samples are the simulator's, from the channel's first stored sample on.
    void expectSimulated(const Channel& channel, const ReadBack& back, double end) {
        SCOPED_TRACE(channel.code);
        ASSERT_FALSE(back.samples.empty());
        EXPECT_DOUBLE_EQ(back.start, begin);
        const SimChannel sim{channel.station, channel.code, "", channel.rate, 4, true, false, 1, 1};
        const auto first = std::llround(begin * channel.rate);
        EXPECT_EQ(back.samples.size(),
                  static_cast<std::size_t>(std::llround((end - begin) * channel.rate)));
        for (std::size_t k = 0; k < back.samples.size(); ++k)
            ASSERT_EQ(back.samples[k],
                      static_cast<float>(simulatedSample(sim, first + static_cast<long long>(k))))
                << "sample " << k;
        // Each record starts where the samples before it end, exactly.
        std::int64_t before = 0;
        for (std::size_t r = 0; r < back.recordStarts.size(); ++r) {
            EXPECT_NEAR(back.recordStarts[r], begin + static_cast<double>(before) / channel.rate,
                        0.5e-6)
                << "record " << r;
            before += back.recordCounts[r];
        }
    }
};

TEST_P(Export, WritesEveryStoredSampleAsMiniSeed) {
    const double end = begin + 6 * blockSeconds;
    ASSERT_TRUE(runUntilStored(end)) << log();
    // One block less than was served: the last block of a channel stays in the service's memory,
    // since nothing follows it.
    const double blocksEnd = begin + 5 * blockSeconds;
    ASSERT_EQ(exportTo("STA=OBN CHAN=BHZ,BHN OUT=obn.mseed"), 0)
        << readFile(work.file("export.err"));
    expectSimulated(segmentChannel, readMiniSeed(work.file("obn.mseed"), "BHZ"), blocksEnd);
    expectSimulated(loopChannel, readMiniSeed(work.file("obn.mseed"), "BHN"),
                    blocksEnd); // the disk loop
    ASSERT_EQ(exportTo("STA=ARU CHAN=LHZ RECLEN=4096 OUT=aru.mseed"), 0);
    expectSimulated(slowChannel, readMiniSeed(work.file("aru.mseed"), "LHZ"), slowEnd(end));

    // mseed2sac reads the same samples.
    const std::string sacDir = work.file("sac");
    std::filesystem::create_directories(sacDir);
    // The command changes directory first because mseed2sac writes its output where it runs; hence
    // the relative path to the input.
    ASSERT_EQ(
        std::system(
            ("cd " + shellQuoted(sacDir) + " && mseed2sac ../obn.mseed >/dev/null 2>&1").c_str()),
        0);
    std::string sac;
    for (const auto& entry : std::filesystem::directory_iterator(sacDir))
        if (entry.path().filename().string().find(".BHZ.") != std::string::npos)
            sac = readFile(entry.path());
    // A SAC header takes 632 bytes, with the sample data after it. An empty string, left when no
    // file name matched, also stops here, before the header is read.
    ASSERT_GT(sac.size(), 632u);
    std::int32_t points = 0;
    // The number of points is the header's 4-byte word 79, at byte 316.
    std::memcpy(&points, sac.data() + 79 * 4, 4);
    const ReadBack fromLibmseed = readMiniSeed(work.file("obn.mseed"), "BHZ");
    ASSERT_EQ(static_cast<std::size_t>(points), fromLibmseed.samples.size());
    for (std::int32_t k = 0; k < points; ++k) {
        float value = 0;
        std::memcpy(&value, sac.data() + 632 + 4 * k, 4);
        ASSERT_EQ(value, fromLibmseed.samples[static_cast<std::size_t>(k)]) << "sample " << k;
    }

    // A segment file that is gone, and a channel that was never stored, are errors.
    for (const CatalogueRow& row : rowsOf("BHZ"))
        std::filesystem::remove(dataPath() + "/" + row.path);
    // The catalogue rows are still there, so the export finds the channel and fails only on its
    // files. This comes last because the checks above need them.
    EXPECT_EQ(exportTo("STA=OBN CHAN=BHZ OUT=gone.mseed"), 1);
    EXPECT_NE(readFile(work.file("export.err")).find("segment file missing"), std::string::npos);
    EXPECT_EQ(exportTo("STA=OBN CHAN=XYZ OUT=none.mseed"), 1);
    EXPECT_NE(readFile(work.file("export.err")).find("nothing stored of OBN XYZ"),
              std::string::npos);
    EXPECT_EQ(exportTo("STA=OBN CHAN=BHZ"), 2); // neither OUT= nor SDS=
}

// An export into the archive from a time inside what the day file holds already adds only the
// samples after it: every sample once, the records in time order and numbered on, for libmseed
// and for mseed2sac; the same export again changes nothing.
TEST_P(Export, ExportsIntoTheArchiveFromInsideAStoredSegmentWithoutDoubling) {
    const double end = begin + 6 * blockSeconds;
    ASSERT_TRUE(runUntilStored(end)) << log();
    const double blocksEnd = begin + 5 * blockSeconds;
    const std::string sds = work.file("sds");
    const std::string at = "STA=OBN CHAN=BHZ NET=RU LOC=00 SDS=" + sds;
    ASSERT_EQ(exportTo(at + " TO=" + std::to_string(begin + 2.5 * blockSeconds)), 0)
        << readFile(work.file("export.err"));
    ASSERT_EQ(exportTo(at + " FROM=" + std::to_string(begin + 1.3 * blockSeconds)), 0)
        << readFile(work.file("export.err"));
    const std::string day = sds + "/2006/RU/OBN/BHZ.D/RU.OBN.00.BHZ.D.2006.185";
    const ReadBack back = readMiniSeed(day, "BHZ");
    expectSimulated(segmentChannel, back, blocksEnd);
    for (std::size_t k = 0; k < back.sequences.size(); ++k)
        EXPECT_EQ(back.sequences[k], static_cast<int>(k + 1)) << "record " << k;
    EXPECT_EQ(samplesOfMseed2sac(day, work.file("sac")),
              std::llround((blocksEnd - begin) * segmentChannel.rate));

    const std::string before = readFile(day);
    ASSERT_EQ(exportTo(at + " FROM=" + std::to_string(begin + 0.5 * blockSeconds)), 0);
    EXPECT_TRUE(readFile(day) == before);
}

STORAGE_TEST_SUITE(Export);

} // namespace
