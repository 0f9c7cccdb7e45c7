// Faults of the service's own process and of its surroundings: killed or stopped at any moment,
// its catalogue gone, locked or down for a while, its disk full. Whatever happened, once the
// service (or a clean restart of it) has run on, what it stored must be what the server sent,
// every sample once, and the catalogue must describe the files exactly.
#include "e2e/fault_runs.h"
#include "support/child_process.h"
#include "support/postgres_outage.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <string>
#include <sys/socket.h>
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

// A small tmpfs over `path`, a disk that fills; false where mounting is not permitted.
bool mountSmallDisk(const std::string& path, const std::string& size) {
    return runShell("mount -t tmpfs -o size=" + size + " tarvik-test " + shellQuoted(path) +
                    " 2>/dev/null") == 0;
}

// Unmounts what a fixture mounted over `path`, lazily where a file below it is still open.
void unmountOver(const std::string& path) {
    if (runShell("umount " + shellQuoted(path)) != 0)
        runShell("umount -l " + shellQuoted(path));
}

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

    void start(std::vector<std::string> serviceOptions = {}) {
        const Stream& s = stream();
        std::vector<std::string> options = {
            "--chan", "ARU." + std::string(s.segmentCode) + ":" + std::to_string(s.rate), "--chan",
            "ARU." + std::string(s.loopCode) + ":" + std::to_string(s.rate)};
        options.insert(options.end(), s.simOptions.begin(), s.simOptions.end());
        sim = std::make_unique<SimProcess>(options);
        serviceOptions.insert(serviceOptions.begin(), {"--nrts-port", std::to_string(sim->port())});
        service = std::make_unique<ServiceProcess>(work.path(), serviceOptions);
    }

    // Whether the log holds `text`.
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // /status of the service serving its metrics on `port`; empty when it does not answer.
    // start() with the metrics on a port the service's own bind picks; that port, from the log
    // ("Metrics on http://127.0.0.1:PORT/metrics"), 0 when it did not say within a minute.
    int startWithMetrics() {
        start({"--metrics", "127.0.0.1:0"});
        const std::string mark = "Metrics on http://127.0.0.1:";
        int port = 0;
        waitFor([&] {
            const std::string text = log();
            const std::size_t at = text.find(mark);
            port = at == std::string::npos ? 0 : std::atoi(text.c_str() + at + mark.size());
            return port > 0;
        });
        return port;
    }

    static nlohmann::json status(int port) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5);
        const auto reply = client.Get("/status");
        return reply && reply->status == 200 ? nlohmann::json::parse(reply->body)
                                             : nlohmann::json::object();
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

// Runs the shell `commands` while a write lock on the catalogue is held, so that no commit of the
// service falls between what they copy and what they move.
void underTheWriteLock(const std::string& database, const std::string& commands) {
    // .shell splits its line into words by its own rules: the commands go in a script.
    const std::string script = database + ".swap.sh";
    writeFile(script, commands + "\n");
    const std::string input =
        ".timeout 5000\nBEGIN IMMEDIATE;\n.shell sh " + script + "\nCOMMIT;\n";
    FILE* locker = ::popen(("sqlite3 -bail " + shellQuoted(database) + " >/dev/null").c_str(), "w");
    ASSERT_NE(locker, nullptr);
    std::fputs(input.c_str(), locker);
    EXPECT_EQ(::pclose(locker), 0);
    std::filesystem::remove(script);
}

// The shell commands that move a database and its write-ahead log from `from` to `to`.
std::string moveDatabase(const std::string& from, const std::string& to) {
    const std::string f = shellQuoted(from);
    const std::string t = shellQuoted(to);
    return "mv " + f + " " + t + " && { [ ! -e " + f + "-wal ] || mv " + f + "-wal " + t +
           "-wal; } && rm -f " + f + "-shm";
}

std::string copyDatabase(const std::string& from, const std::string& to) {
    const std::string f = shellQuoted(from);
    const std::string t = shellQuoted(to);
    return "cp " + f + " " + t + " && { [ ! -e " + f + "-wal ] || cp " + f + "-wal " + t +
           "-wal; }";
}

// An operator puts a copy in the catalogue's place: the rows the service goes on committing must
// reach the file at the path, not the one it had open.
TEST_P(SqliteFaults, TheCatalogueFileReplacedByACopy) {
    const std::string database = odbc.file("TYX.db");
    const std::string copy = work.file("copy.db");
    start();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    underTheWriteLock(database, copyDatabase(database, copy) + " && " +
                                    moveDatabase(database, work.file("moved.db")) + " && " +
                                    moveDatabase(copy, database));
    ASSERT_TRUE(waitFor([&] { return logged("Catalogue file replaced or removed: " + database); }))
        << log();
    releaseDataSourceConnection(); // the test's own reads go to the file at the path too
    expectStoredOnAfter(wallClock());
}

// The catalogue removed: the service opens what is at the path (an empty file without tables),
// fails on it and asks again until the file is restored.
TEST_P(SqliteFaults, TheCatalogueFileRemovedForAWhile) {
    const std::string database = odbc.file("TYX.db");
    const std::string saved = work.file("saved.db");
    start();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    underTheWriteLock(database, copyDatabase(database, saved) + " && rm -f " +
                                    shellQuoted(database) + " " + shellQuoted(database + "-wal") +
                                    " " + shellQuoted(database + "-shm"));
    ASSERT_TRUE(waitFor([&] { return logged("Catalogue file replaced or removed: " + database); }))
        << log();
    ASSERT_TRUE(waitFor([&] { return logged("no such table"); })) << log();
    runShell("rm -f " + shellQuoted(database + "-wal") + " " + shellQuoted(database + "-shm") +
             " && " + moveDatabase(saved, database));
    releaseDataSourceConnection();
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

// The cluster's port black-holed: its packets dropped on the loopback, not refused, as a broken
// network drops them. The service's calls are bounded by seconds here (the defaults are tens of
// seconds): a call that waits shows as such, fails within its bound, is counted, and the service
// stores on once the network heals, without a restart.
class PostgresBlackHole : public PostgresOutage {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || runShell("nft --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs root and nft to drop packets on the loopback";
        PostgresOutage::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        config("DATABASE", "KEEPALIVE", "1");
        config("DATABASE", "NETWORK_TIMEOUT", "3");
        config("DATABASE", "STATEMENT_TIMEOUT", "3");
        table = "tarvik_test_" + ownCluster->server().port;
    }
    void TearDown() override {
        heal();
        PostgresOutage::TearDown();
    }

    void blackHole() {
        const std::string port = ownCluster->server().port;
        ASSERT_EQ(runShell("nft add table inet " + table + " && nft add chain inet " + table +
                           " out '{ type filter hook output priority 0; }' && nft add rule inet " +
                           table + " out tcp dport " + port + " drop && nft add rule inet " +
                           table + " out tcp sport " + port + " drop"),
                  0);
        holed = true;
    }
    void heal() {
        if (holed)
            runShell("nft delete table inet " + table);
        holed = false;
    }

    std::string table;
    bool holed = false;
};

TEST_P(PostgresBlackHole, TheServerUnreachableForAWhile) {
    const int port = startWithMetrics();
    ASSERT_GT(port, 0) << log();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    blackHole();
    bool waitShown = false;
    EXPECT_TRUE(waitFor([&] {
        const nlohmann::json s = status(port);
        waitShown = waitShown || s.value("state", "") == "waiting for the catalogue";
        return s.value("catalogue_failures", 0) > 0;
    })) << log();
    EXPECT_TRUE(waitShown) << "the wait was not shown";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    heal();
    expectStoredOnAfter(wallClock());
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, PostgresBlackHole, ::testing::Values(Database::postgresql),
                         databaseName);

// A directory of the data path that takes no new file (a read-only bind mount over it, before
// the service starts): what the log says is why, the failed step's own reason, not what followed
// from it; once the mount goes, everything is stored.
class ReadOnlyData : public CatalogueFaults {
  protected:
    void TearDown() override {
        CatalogueFaults::TearDown(); // the service first: it keeps files open below the mount
        unmount();
    }

    void expectTheReasonWhenReadOnly(const std::string& below) {
        place = dataPath() + below;
        std::filesystem::create_directories(place);
        if (runShell("mount --bind " + shellQuoted(place) + " " + shellQuoted(place) +
                     " 2>/dev/null") != 0)
            GTEST_SKIP() << "cannot bind-mount here (not root?)";
        mounted = true;
        ASSERT_EQ(runShell("mount -o remount,bind,ro " + shellQuoted(place)), 0);
        start();
        ASSERT_TRUE(waitFor([&] { return logged(std::strerror(EROFS)); })) << log();
        // Long enough for several blocks to fail.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_FALSE(logged(std::strerror(ENOENT))) << log();
        unmount();
        expectStoredOnAfter(wallClock());
    }

    void unmount() {
        if (mounted)
            unmountOver(place);
        mounted = false;
    }

    std::string place;
    bool mounted = false;
};

TEST_P(ReadOnlyData, TheDataDirectory) {
    expectTheReasonWhenReadOnly("");
}

TEST_P(ReadOnlyData, AStationsDirectory) {
    expectTheReasonWhenReadOnly("/ARU");
}

INSTANTIATE_TEST_SUITE_P(SQLite, ReadOnlyData, ::testing::Values(Database::sqlite), databaseName);

// Connections that send nothing (a scanner, a scraper gone half-way) cost the metrics no thread
// for long: every scrape is answered while hundreds of them hang open, and storing goes on.
using IdleConnections = CatalogueFaults;

TEST_P(IdleConnections, ScrapesAreAnsweredWhileHundredsHangOpen) {
    const int port = startWithMetrics();
    ASSERT_GT(port, 0) << log();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    std::vector<int> idle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    for (int k = 0; k < 300; ++k) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2);
    client.set_read_timeout(2);
    for (int scrape = 0; scrape < 10; ++scrape) {
        const auto reply = client.Get("/metrics");
        ASSERT_TRUE(reply && reply->status == 200) << "scrape " << scrape << " unanswered";
        EXPECT_NE(reply->body.find("tarvik_channel_samples_stored_total"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (const int fd : idle)
        ::close(fd);
    expectStoredOnAfter(wallClock());
}

INSTANTIATE_TEST_SUITE_P(SQLite, IdleConnections, ::testing::Values(Database::sqlite),
                         databaseName);

// The log's directory full (a small tmpfs): storing goes on, the lines that could not be written
// are counted in /status, and once the log takes lines again it says how many went and why.
class LogDiskFull : public CatalogueFaults {
  protected:
    void openDatabase() override {
        StorageTest::SetUp();
        if (HasFatalFailure())
            return;
        logDirectory = work.file("log");
        std::filesystem::create_directories(logDirectory);
        if (!mountSmallDisk(logDirectory, "64k"))
            GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
        mounted = true;
    }
    void TearDown() override {
        CatalogueFaults::TearDown();
        if (mounted)
            unmountOver(logDirectory);
    }

    std::string logDirectory;
    bool mounted = false;
};

TEST_P(LogDiskFull, TheLostLinesAreCountedAndToldOnceThereIsRoom) {
    const int port = startWithMetrics();
    ASSERT_GT(port, 0) << log();
    ASSERT_TRUE(storedUpTo(from + stream().before)) << log();
    const std::string filler = logDirectory + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> chunk(512, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
    // A reload writes a line; the day file's last page takes a few dozen before none goes in.
    int reloads = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            service->signal(SIGHUP);
            return ++reloads % 10 == 0 && status(port).value("log_lines_unwritten", 0) > 0;
        },
        std::chrono::milliseconds(100), std::chrono::seconds(60)))
        << status(port).dump();
    std::filesystem::remove(filler);
    service->signal(SIGHUP);
    EXPECT_TRUE(waitFor([&] { return logged(" log lines could not be written since "); })) << log();
    EXPECT_TRUE(logged(std::strerror(ENOSPC))) << log();
    EXPECT_TRUE(waitFor([&] { return status(port).value("log_lines_unwritten", -1) == 0; }));
    expectStoredOnAfter(wallClock());
}

INSTANTIATE_TEST_SUITE_P(SQLite, LogDiskFull, ::testing::Values(Database::sqlite), databaseName);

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
        if (!mountSmallDisk(dataPath(), "6m"))
            GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
        mounted = true;
    }
    void TearDown() override {
        CatalogueFaults::TearDown(); // the service first: it keeps files open below the mount
        if (mounted)
            unmountOver(dataPath());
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
