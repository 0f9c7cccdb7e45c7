// Faults of the service's own process and of its surroundings: killed or stopped at any moment,
// its catalogue gone, locked or down for a while, its disk full. Whatever happened, once the
// service (or a clean restart of it) has run on, what it stored must be what the server sent,
// every sample once, and the catalogue must describe the files exactly.
#include "e2e/fault_runs.h"
#include "support/child_process.h"
#include "support/postgres_outage.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- fast mode: the service's own process dies ----

// Runs ended by a signal at random moments.
class ProcessFaults : public FaultRuns {
  protected:
    // Runs interrupted by `signal` while their data flows (each restarting from what the one
    // before left), then a clean run to the end, then the oracle. At a random moment after its
    // first block the service is stopped (SIGSTOP) and looked at before the signal: a run whose
    // data was all stored by then proves nothing about faults, so it does not count and the
    // moments of the next come sooner; one that landed while the data flowed lets the next come
    // later. So the interruptions fall while data flows whatever the pace of the build.
    void interruptAtRandom(int signal, int wanted) {
        const unsigned seed = faultSeed();
        std::printf("random moments from seed %u (TARVIK_FAULT_SEED)\n", seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        int longestDelay = 40000; // microseconds; a fast run of ten blocks takes some 40 ms here
        int flowing = 0;
        int runs = 0;
        while (flowing < wanted && runs < 3 * wanted) {
            const auto delay = std::chrono::microseconds(
                std::uniform_int_distribution<int>(0, longestDelay)(random));
            const double end = stretchEnd(runs);
            bool midFlow = false;
            const int status = interruptedRun(end, delay, [&](ServiceProcess& service) {
                if (!service.suspend())
                    return; // it ended before: nothing to interrupt
                midFlow = !resumeTimesAtEnd(end);
                service.signal(signal); // a SIGTERM waits for the SIGCONT, and comes first
                service.signal(SIGCONT);
            });
            std::printf("run %d: signal %d after %lld us, %s, exit status %d\n", runs, signal,
                        static_cast<long long>(delay.count()),
                        midFlow ? "while data flowed" : "after the run's data was stored", status);
            if (signal == SIGTERM) {
                EXPECT_EQ(status, 0)
                    << "run " << runs << ": SIGTERM did not end the service cleanly";
            }
            ++runs;
            flowing += midFlow ? 1 : 0;
            longestDelay =
                midFlow ? std::min(longestDelay * 3 / 2, 400000) : std::max(longestDelay / 2, 1);
        }
        std::printf("%d of %d interruptions landed while data flowed\n", flowing, runs);
        EXPECT_EQ(flowing, wanted) << "too few interruptions came while data flowed";
        const double end = stretchEnd(runs);
        ASSERT_TRUE(runUntilStored(end)) << log();
        expectOracleUpTo(end);
    }
};

TEST_P(ProcessFaults, KilledAtRandomMomentsNoBlockIsLostOrStoredTwice) {
    interruptAtRandom(SIGKILL, 8);
}

TEST_P(ProcessFaults, StoppedAtRandomMomentsNoBlockIsLostOrStoredTwice) {
    interruptAtRandom(SIGTERM, 10);
}

// The resume times are the last thing blocks write, a batch at a time: the service killed at
// the rename that puts a batch in place has catalogued its blocks (and, before the write, the
// block of the channel whose next block called for it) but still remembers the times before
// them, and the temporary file of the write stays behind. strace counts renames per thread, and
// the worker makes every one of them; the moments are spread over the run.
TEST_P(ProcessFaults, KilledAtTheResumeTimeWriteRestartsWhereTheCatalogueEnds) {
    const std::string strace = programOnPath("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    const int renames[] = {2, 25, 27, 28};
    const double end = stretchEnd(0);
    for (const int rename : renames) {
        SCOPED_TRACE("killed at rename " + std::to_string(rename));
        ASSERT_TRUE(run(sqlText("delete from %s", {schemaRegistry().tableName("FILELIST")})));
        std::filesystem::remove_all(dataPath());
        std::filesystem::create_directories(dataPath());
        for (const std::string& name : leftTemporaries(work.path()))
            std::filesystem::remove(work.file(name));
        config("GROUP1", "BHZ", "0");
        config("GROUP2", "BHN", "0");
        config("GROUP3", "LHZ", "0");
        {
            SimProcess sim(simOptions(end));
            const std::string inject =
                "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(rename);
            const pid_t traced =
                spawnChild({strace, "-f", "-o", "/dev/null", "-e", inject, TARVIK_PATH,
                            "--headless", "--nrts-port", std::to_string(sim.port())},
                           work.path());
            ASSERT_GT(traced, 0);
            int status = 0;
            const bool ended = waitFor([&] { return ::waitpid(traced, &status, WNOHANG) != 0; },
                                       std::chrono::milliseconds(20), std::chrono::seconds(30));
            if (!ended)
                endTracees(traced, status);
            ASSERT_TRUE(ended) << "the service was not killed: fewer renames than " << rename
                               << "?\n"
                               << log();
        }
        ASSERT_FALSE(leftTemporaries(work.path()).empty())
            << "the kill did not come at the rename of a resume-time write";
        ASSERT_TRUE(runUntilStored(end)) << log();
        expectOracleUpTo(end);
    }
}

// What a kill between a segment file's append and its catalogue update leaves: samples past
// the file's row. Written here by hand (the samples the append would have written, a few of a
// torn write for BHZ, a whole block for LHZ), so that the restart meets exactly that state.
TEST_P(ProcessFaults, SamplesPastASegmentFilesRowAreNotKeptAtARestart) {
    ASSERT_TRUE(runUntilStored(stretchEnd(0))) << log();
    const struct {
        const Channel& channel;
        int samples;
    } appended[] = {{segmentChannel, 3}, {slowChannel, 100}};
    for (const auto& a : appended) {
        const Channel& c = a.channel;
        const std::vector<CatalogueRow> channelRows = rowsOf(c.code);
        ASSERT_FALSE(channelRows.empty()) << c.code;
        const CatalogueRow& latest = *std::max_element(
            channelRows.begin(), channelRows.end(),
            [](const CatalogueRow& x, const CatalogueRow& y) { return x.start < y.start; });
        const SimChannel sim{c.station, c.code, "", c.rate, 4, true, false, 1, 1};
        const auto next = std::llround((latest.start + latest.duration) * c.rate);
        std::string bytes;
        for (int k = 0; k < a.samples; ++k) {
            const auto sample = static_cast<float>(simulatedSample(sim, next + k));
            bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
        std::ofstream(dataPath() + "/" + latest.path, std::ios::binary | std::ios::app) << bytes;
    }
    const double end = stretchEnd(1);
    ASSERT_TRUE(runUntilStored(end)) << log();
    expectOracleUpTo(end);
}

STORAGE_TEST_SUITE(ProcessFaults);

} // namespace

namespace {

// ---- real time: the catalogue or the disk fails for a while ----

double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The channels of one station, one in a disk-loop file and one in segment files, served in real
// time from a few seconds back.
struct Stream {
    const char* segmentCode;
    const char* loopCode;
    double rate;
    double before; // stored past the first requested time before the fault comes
    double after;  // stored past the fault's end before the service is stopped
    std::vector<std::string> simOptions; // without the channels
};

// One second a block: at 1 sample per second every message is a block of its own.
const Stream oneSecondBlocks = {.segmentCode = "LHZ",
                                .loopCode = "LHN",
                                .rate = 1,
                                .before = 8,
                                .after = 3,
                                .simOptions = {"--compress", "--packet-samples", "1"}};

class CatalogueFaults : public StorageTest {
  protected:
    virtual const Stream& stream() const { return oneSecondBlocks; }
    // The database of the test; the test cluster's own unless a fixture needs another.
    virtual void openDatabase() { StorageTest::SetUp(); }

    void SetUp() override {
        openDatabase();
        if (HasFatalFailure() || IsSkipped())
            return;
        const SchemaRegistry& r = schemaRegistry();
        const Stream& s = stream();
        for (const char* code : {s.segmentCode, s.loopCode}) {
            ASSERT_TRUE(
                run(sqlText("delete from %s where %s='ARU' and %s='" + std::string(code) + "'",
                            {r.tableName("SITECHAN"), r.columnName("SITECHAN", "STA"),
                             r.columnName("SITECHAN", "CHAN")})));
            ASSERT_TRUE(
                run(sqlText("insert into %s(%s,%s,%s) values ('ARU', '" + std::string(code) +
                                "', " + std::to_string(s.rate) + ")",
                            {r.tableName("SITECHAN"), r.columnName("SITECHAN", "STA"),
                             r.columnName("SITECHAN", "CHAN"), r.columnName("SITECHAN", "SPS")})));
        }
        config("SYSTEM", "SERVER", "127.0.0.1");
        config("DATABASE", "ODBC", "TYX");
        config("DATABASE", "USER", dataSourceSettings().userName);
        config("DATABASE", "PASSWORD", dataSourceSettings().password);
        configureOneGroup("ARU", std::string(s.segmentCode) + "," + s.loopCode);
        config("GROUP1", "FILE_" + std::string(s.loopCode),
               std::string("ARU_") + s.loopCode + ".DAT");
        config("GROUP1", "SIZEMB", "2"); // neither wraps nor trims within a test
        from = static_cast<std::int32_t>(std::time(nullptr)) - 5;
        config("GROUP1", s.segmentCode, std::to_string(from));
        config("GROUP1", s.loopCode, std::to_string(from));
    }

    void TearDown() override {
        service.reset();
        sim.reset();
        StorageTest::TearDown();
    }

    void start() {
        const Stream& s = stream();
        std::vector<std::string> options = {
            "--chan", "ARU." + std::string(s.segmentCode) + ":" + std::to_string(s.rate), "--chan",
            "ARU." + std::string(s.loopCode) + ":" + std::to_string(s.rate)};
        options.insert(options.end(), s.simOptions.begin(), s.simOptions.end());
        sim = std::make_unique<SimProcess>(options);
        service = std::make_unique<ServiceProcess>(
            work.path(), std::vector<std::string>{"--nrts-port", std::to_string(sim->port())});
    }

    double cataloguedEnd(const char* code) {
        ensureDatabaseConnected();
        double end = 0;
        for (const CatalogueRow& row : rows())
            if (row.channel == code)
                end = std::max(end, row.start + row.duration);
        return end;
    }

    // Both channels catalogued up to `time`; false when that did not come while the service ran.
    bool storedUpTo(double time) {
        return waitFor(
                   [&] {
                       return !service->running() || (cataloguedEnd(stream().segmentCode) >= time &&
                                                      cataloguedEnd(stream().loopCode) >= time);
                   },
                   std::chrono::milliseconds(200), std::chrono::seconds(30)) &&
               service->running();
    }

    // The fault came and went at `faultEnd`: the service must store on past it, and what it
    // stored from the first requested time to wherever the catalogue ends must be whole.
    void expectStoredOnAfter(double faultEnd) {
        ASSERT_TRUE(storedUpTo(faultEnd + stream().after))
            << "the service did not go on storing after the fault\n"
            << lastLines(log(), 80);
        EXPECT_EQ(service->stop(), 0);
        sim->stop();
        ensureDatabaseConnected();
        const Stream& s = stream();
        expectOracle({{"ARU", s.segmentCode, s.rate, false, double(from), std::nullopt},
                      {"ARU", s.loopCode, s.rate, true, double(from), std::nullopt}},
                     rows(), dataPath(), work.path(), log());
    }

    std::int32_t from = 0;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<ServiceProcess> service;
};

TEST_P(CatalogueFaults, FilelistTakenAwayForAWhile) {
    start();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    const std::string table = schemaRegistry().tableName("FILELIST");
    ASSERT_TRUE(run("ALTER TABLE " + table + " RENAME TO " + table + "_away"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(run("ALTER TABLE " + table + "_away RENAME TO " + table));
    expectStoredOnAfter(wallClock());
}

STORAGE_TEST_SUITE(CatalogueFaults);

using SqliteFaults = CatalogueFaults;

// The service's data source waits one second for a lock here rather than the usual ten, so that
// its writes fail while these three seconds last, as they would under a longer lock.
TEST_P(SqliteFaults, AnExclusiveLockHeldForAWhile) {
    const std::string database = odbc.file("TYX.db");
    std::string dsn = readFile(odbc.userIni());
    const std::size_t timeout = dsn.find("Timeout=10000\n");
    ASSERT_NE(timeout, std::string::npos) << dsn;
    writeFile(odbc.userIni(), dsn.replace(timeout, 14, "Timeout=1000\n"));
    start();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    const std::string held = work.file("lock-held");
    // It waits for the service's write of the moment to end; -bail: no flag without the lock.
    const std::string script = ".timeout 5000\nBEGIN EXCLUSIVE;\n.shell touch " +
                               shellQuoted(held) + " && sleep 3\nCOMMIT;\n";
    FILE* locker = ::popen(("sqlite3 -bail " + shellQuoted(database) + " >/dev/null").c_str(), "w");
    ASSERT_NE(locker, nullptr);
    std::fputs(script.c_str(), locker);
    std::fflush(locker);
    EXPECT_TRUE(
        waitFor([&] { return std::filesystem::exists(held); }, std::chrono::milliseconds(10)));
    // Writers are shut out while it holds (readers are not, in WAL mode).
    EXPECT_NE(runShell("sqlite3 -cmd '.timeout 0' " + shellQuoted(database) +
                       " 'BEGIN IMMEDIATE; ROLLBACK;' >/dev/null 2>&1"),
              0)
        << "the lock is not held";
    EXPECT_EQ(::pclose(locker), 0);
    expectStoredOnAfter(wallClock());
}

INSTANTIATE_TEST_SUITE_P(SQLite, SqliteFaults, ::testing::Values(Database::sqlite), databaseName);

// A cluster of the test's own, since it is stopped for a while.
class PostgresOutage : public CatalogueFaults {
  protected:
    void openDatabase() override { connectOwnCluster(); }
};

TEST_P(PostgresOutage, TheServerStoppedForAWhile) {
    start();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    ASSERT_TRUE(stopPostgres(ownCluster->server()));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_TRUE(startPostgres(ownCluster->server()));
    expectStoredOnAfter(wallClock());
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, PostgresOutage, ::testing::Values(Database::postgresql),
                         databaseName);

// A disk is full at page granularity: an append that stays within the file's last page still
// succeeds. One sample a second never leaves it in time, so these blocks are of 4750 samples
// (19 messages of 250 at 1000 sps, the most that whole-millisecond intervals allow), and each
// needs pages of its own.
const Stream bigBlocks = {.segmentCode = "HHZ",
                          .loopCode = "HHN",
                          .rate = 1000,
                          .before = 4,
                          .after = 5,
                          .simOptions = {"--word-size", "2", "--packet-samples", "250"}};

class DiskFull : public CatalogueFaults {
  protected:
    const Stream& stream() const override { return bigBlocks; }
    void openDatabase() override {
        StorageTest::SetUp();
        if (HasFatalFailure())
            return;
        if (runShell("mount -t tmpfs -o size=6m tarvik-test " + shellQuoted(dataPath()) +
                     " 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
        mounted = true;
    }
    void TearDown() override {
        CatalogueFaults::TearDown(); // the service first: it keeps files open below the mount
        if (mounted && runShell("umount " + shellQuoted(dataPath())) != 0)
            runShell("umount -l " + shellQuoted(dataPath()));
    }

    bool mounted = false;
};

TEST_P(DiskFull, TheDataDirectoryFullForAWhile) {
    start();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    const std::string filler = dataPath() + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(65536, 'x');
    int error = 0;
    while (error == 0)
        if (::write(fd, chunk.data(), chunk.size()) < 0)
            error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC);
    std::this_thread::sleep_for(std::chrono::seconds(6)); // more than one block
    std::filesystem::remove(filler);
    expectStoredOnAfter(wallClock());
}

INSTANTIATE_TEST_SUITE_P(SQLite, DiskFull, ::testing::Values(Database::sqlite), databaseName);

} // namespace
