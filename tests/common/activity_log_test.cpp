/*
 * Drives the activity log with a fake clock and a temporary directory, and compares what lands in
 * the day files with the expected lines. ActivityLog is reached through static calls, so its state
 * outlasts a single test; the fixture resets it before and after each one, sets the clock and
 * writes an ini file that names the log directory. A test then calls configure() to take up that
 * directory, moves the clock by hand and writes lines. Further tests cover concurrent writers,
 * failures that repeat and a disk that takes no bytes.
 */
#include "common/activity_log.h"

#include "common/profile.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Atomic because the log may read it through fakeClock from several writer threads at once.
std::atomic<std::time_t> fakeNow{0};
std::time_t fakeClock() {
    return fakeNow.load();
}

// 2006-07-07 12:30:05 UTC
constexpr std::time_t july7 = 1152275405;

class ActivityLogTest : public ::testing::Test {
  protected:
    // The time zone is fixed to UTC so that july7 prints as 12:30:05 07.07.2006 on a machine in
    // any zone. configure() is left to the tests, since one of them needs the log before it is
    // configured.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ActivityLog::reset();
        fakeNow = july7;
        ActivityLog::setClock(&fakeClock);
        config = dir.file("tarvik.ini");
        ASSERT_TRUE(writeProfileString(config, "LOG", "DIR", dir.file("log")));
    }
    void TearDown() override { ActivityLog::reset(); }

    // Fits only the tests that keep the fixture's directory: "07072006" gives log/07072006.log
    // below the temporary directory.
    std::string dayFile(const char* ddmmyyyy) const { return dir.file("log/") + ddmmyyyy + ".log"; }

    TempDir dir;
    std::string config;
};

TEST_F(ActivityLogTest, FirstStartOfADayWritesTheFirstLineThenTheEvent) {
    ActivityLog::configure(config);
    // The ini file names the directory without a slash at its end; the log has added it.
    EXPECT_EQ(ActivityLog::directory(), dir.file("log/"));
    EXPECT_TRUE(ActivityLog::write("TARVIK started..."));
    // The start time comes from the "TARVIK started..." line itself; a log that never gets that
    // line has none, as a later test shows.
    EXPECT_EQ(ActivityLog::startTimeText(), "12:30:05 07.07.2006");
    EXPECT_EQ(readFile(dayFile("07072006")),
              "12:30:05 07.07.2006  #[TARVIK] TARVIK is working since 12:30:05 07.07.2006#\r\n"
              "12:30:05 07.07.2006  #[TARVIK] TARVIK started...#\r\n");

    // A second start the same day appends without a new first line.
    fakeNow = july7 + 60;
    ActivityLog::write("TARVIK started...");
    EXPECT_EQ(readFile(dayFile("07072006")),
              "12:30:05 07.07.2006  #[TARVIK] TARVIK is working since 12:30:05 07.07.2006#\r\n"
              "12:30:05 07.07.2006  #[TARVIK] TARVIK started...#\r\n"
              "12:31:05 07.07.2006  #[TARVIK] TARVIK started...#\r\n");
}

TEST_F(ActivityLogTest, EnsureOnlyCreatesANewDaysFileAndNothingElse) {
    ActivityLog::configure(config);
    ActivityLog::write("TARVIK started...");
    const std::string before = readFile(dayFile("07072006"));
    // With true as second argument the text is dropped: the call only makes sure that the day's
    // file exists, and it succeeds as well when there is nothing to do.
    EXPECT_TRUE(ActivityLog::write("ignored", true));
    EXPECT_EQ(readFile(dayFile("07072006")), before);

    fakeNow = july7 + 12 * 3600; // 00:30:05 on 8 July
    EXPECT_TRUE(ActivityLog::write("ignored", true));
    // The stamp is the moment the new file was made, while "since" still gives the start on the
    // day before.
    EXPECT_EQ(readFile(dayFile("08072006")),
              "00:30:05 08.07.2006  #[TARVIK] TARVIK is working since 12:30:05 07.07.2006#\r\n");
    ActivityLog::write("Connection closed");
    EXPECT_EQ(readFile(dayFile("08072006")),
              "00:30:05 08.07.2006  #[TARVIK] TARVIK is working since 12:30:05 07.07.2006#\r\n"
              "00:30:05 08.07.2006  #[TARVIK] Connection closed#\r\n");
    EXPECT_EQ(readFile(dayFile("07072006")), before);

    // Another directory within the same second: the next call makes the day's file there.
    ASSERT_TRUE(writeProfileString(config, "LOG", "DIR", dir.file("other")));
    ActivityLog::configure(config);
    // The clock has not moved since the last write, so a check that remembered only the time would
    // miss that this directory has no day file yet.
    EXPECT_TRUE(ActivityLog::write("ignored", true));
    EXPECT_EQ(readFile(dir.file("other/08072006.log")),
              "00:30:05 08.07.2006  #[TARVIK] TARVIK is working since 12:30:05 07.07.2006#\r\n");
}

TEST_F(ActivityLogTest, DisabledUntilConfiguredButTheStartTimeIsKept) {
    // The refused line still sets the start time. Five seconds later the first line is stamped
    // 12:30:10 but says "since 12:30:05".
    EXPECT_FALSE(ActivityLog::write("TARVIK started..."));
    EXPECT_EQ(ActivityLog::startTimeText(), "12:30:05 07.07.2006");
    EXPECT_FALSE(std::filesystem::exists(dir.file("log")));

    fakeNow = july7 + 5;
    ActivityLog::configure(config);
    ActivityLog::write("Connected to server: nrts");
    EXPECT_EQ(readFile(dayFile("07072006")),
              "12:30:10 07.07.2006  #[TARVIK] TARVIK is working since 12:30:05 07.07.2006#\r\n"
              "12:30:10 07.07.2006  #[TARVIK] Connected to server: nrts#\r\n");
}

TEST_F(ActivityLogTest, WithoutAStartLineTheFirstLineHasAnEmptyStartTime) {
    ActivityLog::configure(config);
    ActivityLog::write("Connection closed");
    EXPECT_EQ(readFile(dayFile("07072006")),
              "12:30:05 07.07.2006  #[TARVIK] TARVIK is working since #\r\n"
              "12:30:05 07.07.2006  #[TARVIK] Connection closed#\r\n");
}

TEST_F(ActivityLogTest, DirectoryGetsExactlyOneTrailingSlash) {
    ASSERT_TRUE(writeProfileString(config, "LOG", "DIR", dir.file("logs/")));
    ActivityLog::configure(config);
    EXPECT_EQ(ActivityLog::directory(), dir.file("logs/"));
    ActivityLog::write("x");
    EXPECT_TRUE(std::filesystem::exists(dir.file("logs/07072006.log")));

    // The default when the key is missing.
    writeFile(config, "");
    ActivityLog::configure(config);
    // Nothing is written after this configure(), so the test makes no ../log/ beside its working
    // directory.
    EXPECT_EQ(ActivityLog::directory(), "../log/");
}

TEST_F(ActivityLogTest, AMissingParentDirectoryMeansNoLogAndNoFailure) {
    ASSERT_TRUE(writeProfileString(config, "LOG", "DIR", dir.file("no/such/dir")));
    ActivityLog::configure(config);
    // True although the line went nowhere: a caller can't tell from the result that the directory
    // could not be made.
    EXPECT_TRUE(ActivityLog::write("TARVIK started..."));
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));

    // The next line tries again and succeeds once the directory can be made.
    std::filesystem::create_directories(dir.file("no/such"));
    ActivityLog::write("later");
    EXPECT_TRUE(std::filesystem::exists(dir.file("no/such/dir/07072006.log")));
}

TEST_F(ActivityLogTest, AnOverlongMessageIsCutToTheLineCapacity) {
    ActivityLog::configure(config);
    ActivityLog::write(std::string(10000, 'x'));
    std::istringstream lines(readFile(dayFile("07072006")));
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    // getline takes the "\n" away but leaves the "\r", hence the one extra character. The closing
    // "#" survives the cut, so it is the message that gives way and not the end of the line.
    EXPECT_EQ(second.size(), ActivityLog::lineCapacity + 1); // the line and its "\r"
    EXPECT_TRUE(second.ends_with("x#\r"));
}

TEST_F(ActivityLogTest, LinesFromConcurrentThreadsStayWholeAndNoneIsLost) {
    ActivityLog::configure(config);
    // The clock stands still during the test, so every line has the same stamp and the fixed text
    // in the sscanf format can match it.
    constexpr int threads = 4;
    constexpr int linesPerThread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < linesPerThread; ++i)
                ActivityLog::write("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                   " " + std::string(200, char('a' + t)));
        });
    for (std::thread& w : writers)
        w.join();

    std::istringstream lines(readFile(dayFile("07072006")));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "12:30:05 07.07.2006  #[TARVIK] TARVIK is working since #\r");
    // Holds the number expected next from each thread. Lines of different threads may mix freely,
    // but within one thread they must run 0, 1, 2 and so on.
    int next[threads] = {};
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "12:30:05 07.07.2006  #[TARVIK] thread %d line %d", &t, &i),
            2)
            << line;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, next[t]++) << "each thread's lines in its own order";
        // The tail is 200 times the thread's own letter, so a line torn or mixed with another
        // thread's would not end this way.
        EXPECT_TRUE(line.ends_with(std::string(200, char('a' + t)) + "#\r")) << line;
    }
    // A loss at the very end leaves no gap in the numbering, so only this count of 500 for each
    // thread shows it.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], linesPerThread);
}

} // namespace

namespace {

// A failure that comes at every attempt gives one line per interval with its count, and its end
// is written with what was still counted.
TEST_F(ActivityLogTest, ARepeatedFailureIsCountedNotRepeated) {
    ActivityLog::configure(config);
    const char* failure = "could not connect to server";
    // The attempt at 12:30:05 is written; the nine at 12:30:06 to 12:30:14 are only counted.
    for (int second = 0; second < 10; ++second) { // ten attempts within ten seconds
        fakeNow = july7 + second;
        ActivityLog::writeRepeatable(failure);
    }
    // Another text has its own count, so it is written at once, at 12:30:14.
    ActivityLog::writeRepeatable("another failure");
    fakeNow = july7 + 10;
    // Ten seconds after the first line the text is due again and takes the nine counted attempts
    // with it. The result is true for a written line and false for one that was only counted, as
    // two seconds later.
    EXPECT_TRUE(ActivityLog::writeRepeatable(failure));
    fakeNow = july7 + 12;
    EXPECT_FALSE(ActivityLog::writeRepeatable(failure));
    // Writes out the one attempt still counted before its own line, then forgets the failure, so
    // the same text is new again.
    ActivityLog::writeRecovery("Connected to database again");
    ActivityLog::writeRepeatable(failure); // a new failure is written at once
    const std::string text = readFile(dayFile("07072006"));
    // Drops the day's first line, which is not what this test is about.
    const std::string tail = text.substr(text.find('\n') + 1);
    EXPECT_EQ(tail,
              "12:30:05 07.07.2006  #[TARVIK] could not connect to server#\r\n"
              "12:30:14 07.07.2006  #[TARVIK] another failure#\r\n"
              "12:30:15 07.07.2006  #[TARVIK] could not connect to server (9 more times since "
              "12:30:05 07.07.2006)#\r\n"
              "12:30:17 07.07.2006  #[TARVIK] could not connect to server (1 more times since "
              "12:30:15 07.07.2006)#\r\n"
              "12:30:17 07.07.2006  #[TARVIK] Connected to database again#\r\n"
              "12:30:17 07.07.2006  #[TARVIK] could not connect to server#\r\n");
}

// A day file that takes no bytes (a full disk: /dev/full answers every write with ENOSPC) loses
// its lines; they are counted, and the first line that goes in again says how many went, since
// when and why.
TEST_F(ActivityLogTest, LinesTheDiskRefusedAreCountedAndToldOnceItTakesThemAgain) {
    ActivityLog::configure(config);
    ActivityLog::write("TARVIK started...");
    const std::string day = dayFile("07072006");
    std::filesystem::remove(day);
    // The link takes the place of the day file between two writes, so this works only because the
    // log opens the file by name again for the next line.
    std::filesystem::create_symlink("/dev/full", day);
    fakeNow = july7 + 10;
    ActivityLog::write("lost one");
    fakeNow = july7 + 20;
    ActivityLog::write("lost two");
    EXPECT_EQ(ActivityLog::unwrittenLines(), 2u);

    std::filesystem::remove(day);
    fakeNow = july7 + 30;
    // The day file is gone, so it is made anew: first line, then the report of the loss, then the
    // message. "Since" in the report is 12:30:15, the time of the first lost line.
    ActivityLog::write("kept");
    EXPECT_EQ(ActivityLog::unwrittenLines(), 0u);
    EXPECT_EQ(readFile(day),
              "12:30:35 07.07.2006  #[TARVIK] TARVIK is working since 12:30:05 07.07.2006#\r\n"
              "12:30:35 07.07.2006  #[TARVIK] 2 log lines could not be written since 12:30:15 "
              "07.07.2006: No space left on device#\r\n"
              "12:30:35 07.07.2006  #[TARVIK] kept#\r\n");
    fakeNow = july7 + 40;
    // The report comes once; with the count back at zero the next line follows directly.
    ActivityLog::write("next");
    EXPECT_TRUE(readFile(day).ends_with("#[TARVIK] kept#\r\n"
                                        "12:30:45 07.07.2006  #[TARVIK] next#\r\n"));
}

} // namespace
