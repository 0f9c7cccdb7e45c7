// The service end to end: nrts-sim in fast mode, tarvik --headless as its own process, a real
// catalogue; what was stored is compared with what the simulator's samples are.
#include "e2e/e2e_fixture.h"
#include "editor/editor_model.h"
#include "service/storage_fixture.h"
#include "support/service_process.h"
#include "support/sim_process.h"
#include "tools/nrts-sim/simulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

namespace {

TEST_P(EndToEnd, StoresEverySampleWhereTheCatalogueSaysItIs) {
    const double end = begin + 10 * blockSeconds;
    ASSERT_TRUE(runUntilStored(end)) << log();

    expectComplete(end);
    const std::vector<CatalogueRow> loop = rowsOf("BHN");
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_EQ(loop[0].path, dataPath() + "/OBN/OBN_BHN.DAT");
    EXPECT_EQ(loop[0].offset, 512);
    EXPECT_EQ(rowsOf("BHZ").size(), 1u); // 2205 s: one segment file
    const std::string text = log();
    EXPECT_NE(text.find("#[TARVIK] TARVIK started...#"), std::string::npos);
    EXPECT_NE(text.find("#[TARVIK] Connected to database. ODBC: TYX  USER: "), std::string::npos);
    EXPECT_NE(text.find("#[TARVIK] Connected to server: 127.0.0.1#"), std::string::npos);
    EXPECT_NE(text.find("#[TARVIK] TARVIK stopped...#"), std::string::npos);
    EXPECT_EQ(text.find("not offered"), std::string::npos) << text;
    if (!dataSourceSettings().password.empty()) {
        EXPECT_EQ(text.find(dataSourceSettings().password), std::string::npos);
    }
}

// ARU BHZ is in SITECHAN and asked for, and the simulator does not serve it: its samples never
// come, and the log says so for the connection instead of counting it among the channels.
TEST_P(EndToEnd, AChannelTheServerDoesNotOfferIsLogged) {
    config("GROUP3", "CHAN", "LHZ,BHZ");
    const double end = begin + 2 * blockSeconds;
    ASSERT_TRUE(runUntilStored(end)) << log();
    const std::string text = log();
    EXPECT_NE(text.find("#[TARVIK] Channels not offered by the server: ARU BHZ#"),
              std::string::npos)
        << text;
    EXPECT_TRUE(rowsOf("BHZ").size() == rowsOf(segmentChannel).size()); // none of ARU's BHZ
}

TEST_P(EndToEnd, SilentModeStoresTheSameData) {
    config("SYSTEM", "MODE", "SILENT");
    const double end = begin + 4 * blockSeconds;
    ASSERT_TRUE(runUntilStored(end)) << log();
    expectComplete(end);
}

TEST_P(EndToEnd, ARestartResumesWhereTheCatalogueEnds) {
    ASSERT_TRUE(runUntilStored(begin + 5 * blockSeconds)) << log();
    const double end = begin + 10 * blockSeconds;
    ASSERT_TRUE(runUntilStored(end)) << log();
    expectComplete(end);
    EXPECT_EQ(rowsOf("BHZ").size(), 2u); // one segment file per run
}

TEST_P(EndToEnd, AReloadStopsARemovedChannelAndRequestsAnAddedOne) {
    config("SYSTEM", "GROUPS", "1");
    config("GROUP1", "CHAN", "BHZ");
    const double end = begin + 4 * blockSeconds;
    SimProcess sim(simOptions(end));
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port())});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (resumeOf("GROUP1", "BHZ") < begin + 3 * blockSeconds &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(resumeOf("GROUP1", "BHZ"), begin + 3 * blockSeconds) << log();

    // BHZ out, ARU LHZ in; the next connection asks for LHZ.
    config("SYSTEM", "GROUPS", "3");
    config("GROUP1", "CHAN", "");
    config("GROUP3", "LHZ", "0");
    service.signal(SIGHUP);
    while (resumeOf("GROUP3", "LHZ") < slowEnd(end) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(resumeOf("GROUP3", "LHZ"), slowEnd(end)) << log();
    expectStoredExactly(slowChannel, slowEnd(end));
    EXPECT_EQ(resumeOf("GROUP1", "BHZ"), begin + 3 * blockSeconds);
    EXPECT_EQ(rowsOf("BHZ").size(), 1u);
    EXPECT_DOUBLE_EQ(rowsOf("BHZ")[0].duration, 3 * blockSeconds);
    EXPECT_NE(log().find("Number of channels: "), std::string::npos);
}

STORAGE_TEST_SUITE(EndToEnd);

using ServerFaults = EndToEnd;

TEST_P(ServerFaults, EachEndsTheConnectionAndTheNextGoesOn) {
    const struct {
        const char* name;
        std::vector<std::string> faults;
        const char* logged;
    } cases[] = {
        {"busy twice, then a malformed message",
         {"--refuse", "2", "--malformed", "bad-index", "--malformed-after", "30",
          "--fault-connections", "3"},
         "Connection closed"},
        {"an abrupt close",
         {"--close-after", "25", "--fault-connections", "1"},
         "Connection closed"},
        {"the end code", {"--end-after", "25", "--fault-connections", "1"}, "Connection closed"},
        {"silence past the wait limit",
         {"--silent-after", "25", "--fault-connections", "1"},
         "Connection closed"},
        // Messages that decode but carry values no server means: nothing of them is stored and
        // no resume time moves.
        {"a time with 4e9 microseconds",
         {"--malformed", "bad-microseconds", "--malformed-after", "30", "--fault-connections", "1"},
         "Connection closed"},
        {"a time before 1970",
         {"--malformed", "before-1970", "--malformed-after", "30", "--fault-connections", "1"},
         "Connection closed"},
        {"data two days ahead of the clock",
         {"--malformed", "future", "--malformed-after", "30", "--fault-connections", "1"},
         "Data more than a day ahead of the clock dropped: OBN BHZ"},
    };
    const double end = begin + 6 * blockSeconds;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run(sqlText("delete from %s", {schemaRegistry().tableName("FILELIST")})));
        std::filesystem::remove_all(dataPath());
        std::filesystem::create_directories(dataPath());
        config("GROUP1", "BHZ", "0");
        config("GROUP2", "BHN", "0");
        config("GROUP3", "LHZ", "0");
        ASSERT_TRUE(runUntilStored(end, c.faults, {"--wait-limit", "1"})) << log();
        expectComplete(end);
        EXPECT_NE(log().find(c.logged), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, ServerFaults, ::testing::Values(Database::sqlite), databaseName);

} // namespace

namespace {

// The catalogued end of the channel's data, -1 when the database cannot be asked.
double cataloguedEnd(const PostgresDatabase& database) {
    const std::string value = database.scalar("SELECT MAX(tbegin + tqty) FROM filelist");
    return value.empty() ? -1 : std::stod(value);
}

TEST(PostgresRestart, TheServiceReconnectsAndGoesOnStoring) {
    OdbcConfig odbc;
    PostgresCluster cluster;
    PostgresDatabase database(odbc, "RESTARTED", true, true, &cluster.server());
    TempDir work;
    ScopedEnvironment sysconf("TYX_SYSCONFDIR", work.file("etc").c_str());
    const std::string ini =
        "[SYSTEM]\nGROUPS=1\nSERVER=127.0.0.1\n[DATABASE]\nODBC=RESTARTED\nUSER=" +
        cluster.server().user + "\nPASSWORD=" + cluster.server().password +
        "\n[DATA]\nDIR=" + work.file("data") + "\n[LOG]\nDIR=" + work.file("log") +
        "\n[GROUP1]\nSTATION=ARU\nCHAN=LHZ\n";
    writeFile(work.file("tarvik.ini"), ini);
    // One sample a second in messages of one: a block, and its statements, every second.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    SimProcess sim({"--chan", "ARU.LHZ:1", "--compress", "--packet-samples", "1", "--from",
                    std::to_string(now - 5)});
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port())});

    auto waitUntil = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return condition();
    };
    ASSERT_TRUE(waitUntil([&] { return cataloguedEnd(database) > now - 3; }));
    ASSERT_TRUE(cluster.restart());
    const double afterRestart = cataloguedEnd(database);
    EXPECT_TRUE(waitUntil([&] { return cataloguedEnd(database) > afterRestart + 3; })) << readFile(
        work.file("log/") +
        std::filesystem::directory_iterator(work.file("log"))->path().filename().string());
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.stop(), 0);
}

} // namespace

namespace {

using EditorRoundTrip = StorageTest;

// What the editor saves, the service loads and asks the server for: exactly those channels.
TEST_P(EditorRoundTrip, TheServiceRequestsWhatTheEditorSaved) {
    ScopedEnvironment key("TYX_SECRET_KEY", work.file("secret.key").c_str());
    groupList() = {{"OBN", {{"BHZ", 0, ""}, {"BHN", 0, ""}}, 100, 20},
                   {"ARU", {{"LHZ", 0, ""}}, 100, 1}};
    editorSettings() = {"127.0.0.1", "SILENT", "HIDE", 2, work.file("log")};
    saveConfiguration();

    const std::string summary = work.file("sent.txt");
    SimProcess sim({"--chan", "OBN.BHZ:20", "--chan", "OBN.BHN:20", "--chan", "OBN.BHE:20",
                    "--chan", "ARU.LHZ:1", "--chan", "KIV.HHZ:100", "--compress", "--fast",
                    "--from", std::to_string(begin), "--end", std::to_string(begin + 600),
                    "--summary", summary});
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port())});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The channels arrive in the server's order, so wait for one of each group.
    const auto bothGroupsStored = [&] {
        return readProfileInt(configurationFile, "GROUP2", "LHZ", 0) >= begin + 400 &&
               readProfileInt(configurationFile, "GROUP1", "BHZ", 0) >= begin + 245;
    };
    while (!bothGroupsStored() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.stop(), 0);
    sim.stop();
    std::string sent = readFile(summary);
    std::vector<std::string> channels;
    for (std::size_t at = 0; at < sent.size();) {
        const std::size_t end = sent.find('\n', at);
        channels.push_back(sent.substr(at, sent.find(' ', at) - at));
        at = end == std::string::npos ? sent.size() : end + 1;
    }
    EXPECT_EQ(channels, (std::vector<std::string>{"ARU.LHZ", "OBN.BHN", "OBN.BHZ"})) << sent;
    EXPECT_GE(readProfileInt(configurationFile, "GROUP1", "BHZ", 0), begin + 245);
}

INSTANTIATE_TEST_SUITE_P(SQLite, EditorRoundTrip, ::testing::Values(Database::sqlite),
                         databaseName);

} // namespace

namespace {

// A service process's tests, which wait for what it logs.
class ServiceLogTest : public StorageTest {
  protected:
    // One group of one channel from a server on this machine, catalogued in TYX.
    void configureOneChannel(const std::string& station, const std::string& code) {
        config("SYSTEM", "SERVER", "127.0.0.1");
        config("DATABASE", "ODBC", "TYX");
        configureOneGroup(station, code);
    }

    // Whether `text` stands `times` times in the log within a minute, while the service runs.
    bool logged(const ServiceProcess& service, const std::string& text, std::size_t times) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::string all = log();
            std::size_t n = 0;
            for (std::size_t at = all.find(text); at != std::string::npos;
                 at = all.find(text, at + 1))
                ++n;
            if (n >= times || !service.running() || std::chrono::steady_clock::now() > deadline)
                return n >= times;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// The real-time simulator with 1-sps channels and the service reading ARU LHZ.
class ReloadWhileFlowing : public ServiceLogTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        configureOneChannel("ARU", "LHZ");
    }
};

// SIGHUP while data arrives: the removed channel is no longer stored, the added one is asked for
// at once (the reload ends the connection; the simulator itself would never end it).
TEST_P(ReloadWhileFlowing, TheReloadAsksForTheNewChannelsAtOnce) {
    ASSERT_TRUE(run(sqlText("insert into %s(%s,%s,%s) values ('KIV', 'LHZ', 1)",
                            {schemaRegistry().tableName("SITECHAN"),
                             schemaRegistry().columnName("SITECHAN", "STA"),
                             schemaRegistry().columnName("SITECHAN", "CHAN"),
                             schemaRegistry().columnName("SITECHAN", "SPS")})));
    SimProcess sim(
        {"--chan", "ARU.LHZ:1", "--chan", "KIV.LHZ:1", "--compress", "--packet-samples", "1"});
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port())});
    auto resume = [](const char* section) {
        return readProfileInt(configurationFile, section, "LHZ", 0);
    };
    auto waitUntil = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return condition();
    };
    ASSERT_TRUE(waitUntil([&] { return resume("GROUP1") > 0; })) << log();
    // ARU out, KIV in, while the first connection still streams ARU.
    config("GROUP1", "STATION", "KIV");
    service.signal(SIGHUP);
    // Loaded at start, then reloaded; a KIV row proves the new request was served.
    ASSERT_TRUE(logged(service, "Number of channels: ", 2)) << log();
    ASSERT_TRUE(waitUntil([&] { return rows().size() >= 2; })) << log();
    const auto endOf = [](const char* station) {
        double end = 0;
        for (const CatalogueRow& row : rows())
            if (row.station == station)
                end = std::max(end, row.start + row.duration);
        return end;
    };
    const double aruEnd = endOf("ARU");
    // Both stations are sent in real time: KIV's data reaching 3 s past ARU's end means 3 s of
    // ARU's would have been stored by now, had its request survived the reload.
    ASSERT_TRUE(waitUntil([&] { return endOf("KIV") >= aruEnd + 3; })) << log();
    std::size_t aruRows = 0;
    for (const CatalogueRow& row : rows())
        aruRows += row.station == "ARU" ? 1 : 0;
    const double aruEndLater = endOf("ARU");
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(aruRows, 1u);
    EXPECT_EQ(aruEndLater, aruEnd); // no more ARU blocks after the reload
    EXPECT_NE(log().find("Connection closed"), std::string::npos);
}

// A reload drops the samples held in the blocks and goes back to the stored resume times; the
// connection after it starts from there, so a channel kept through the reload has no gap.
TEST_P(ReloadWhileFlowing, AKeptChannelLosesNoSample) {
    const auto from = static_cast<std::int32_t>(std::time(nullptr) - 20);
    config("GROUP1", "LHZ", std::to_string(from));
    // At 1 sample per second every packet is a block of its own, held until the next arrives.
    SimProcess sim({"--chan", "ARU.LHZ:1", "--compress", "--packet-samples", "2"});
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port())});
    auto storedUpTo = [](std::int32_t time) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readProfileInt(configurationFile, "GROUP1", "LHZ", 0) < time &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return readProfileInt(configurationFile, "GROUP1", "LHZ", 0) >= time;
    };
    ASSERT_TRUE(storedUpTo(from + 10)) << log();
    service.signal(SIGHUP);
    // Loaded at start, then reloaded: the blocks of the catch-up may outrun the reload.
    ASSERT_TRUE(logged(service, "Number of channels: ", 2)) << log();
    ASSERT_TRUE(storedUpTo(readProfileInt(configurationFile, "GROUP1", "LHZ", 0) + 6)) << log();
    EXPECT_EQ(service.stop(), 0);
    const std::vector<CatalogueRow> stored = rows();
    ASSERT_EQ(stored.size(), 2u); // a reload starts a new segment
    for (std::size_t k = 1; k < stored.size(); ++k)
        EXPECT_NEAR(stored[k].start, stored[k - 1].start + stored[k - 1].duration, 1e-6)
            << "row " << k;
}

INSTANTIATE_TEST_SUITE_P(SQLite, ReloadWhileFlowing, ::testing::Values(Database::sqlite),
                         databaseName);

} // namespace

namespace {

using WindowStartUp = ServiceLogTest;

// tarvik itself runs without Qt: the window form is tarvik-window's, which tarvik starts in its
// own place; without it beside tarvik, tarvik says so and runs without a window.
TEST_P(WindowStartUp, TarvikHandsTheWindowToTarvikWindowOrRunsWithoutOne) {
    configureOneChannel("OBN", "BHZ");
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    {
        ServiceProcess service(work.path(), {"--nrts-port", "1"}, ServiceProcess::Form::window);
        ASSERT_TRUE(logged(service, "TARVIK started...", 1)) << log();
        EXPECT_EQ(service.runningProgram(), "tarvik-window");
        EXPECT_EQ(service.stop(), 0);
    }
    const std::string alone = work.file("alone/tarvik");
    std::filesystem::create_directories(work.file("alone"));
    std::filesystem::copy_file(ServiceProcess::builtProgram(), alone);
    ServiceProcess service(work.path(), {"--nrts-port", "1"}, ServiceProcess::Form::window, alone);
    ASSERT_TRUE(logged(service, "TARVIK started...", 2)) << log();
    EXPECT_EQ(service.runningProgram(), "tarvik");
    EXPECT_EQ(service.stop(), 0);
}

// The window form takes the data source from tarvik.ini, as tarvik does; a data source of
// another name than the built-in one shows it did not fall back to that one.
TEST_P(WindowStartUp, TheWindowFormConnectsToTheDataSourceOfTarvikIni) {
    configureOneChannel("OBN", "BHZ");
    odbc.addSqliteTyx("TARVIKWINDOW", true);
    config("DATABASE", "ODBC", "TARVIKWINDOW");
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    ServiceProcess service(work.path(), {"--nrts-port", "1"}, ServiceProcess::Form::window);
    ASSERT_TRUE(logged(service, "Connected to database. ODBC: ", 1)) << log();
    EXPECT_NE(log().find("Connected to database. ODBC: TARVIKWINDOW  USER: "), std::string::npos)
        << log();
    EXPECT_EQ(service.runningProgram(), "tarvik-window");
    EXPECT_EQ(service.stop(), 0);
}

// A SIGHUP that comes while the window form still starts (here while it fills a large loop
// file) is held and served once the service runs; it used to end the program with status 1.
TEST_P(WindowStartUp, ASighupDuringStartUpIsServedOnceTheServiceRuns) {
    configureOneChannel("OBN", "BHZ");
    config("GROUP1", "FILE_BHZ", "OBN_BHZ.DAT");
    config("GROUP1", "SIZEMB", "300");
    ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    ServiceProcess service(work.path(), {"--nrts-port", "1"}, ServiceProcess::Form::window);
    // Its signals are taken from here on.
    ASSERT_TRUE(logged(service, "TARVIK started...", 1)) << log();
    service.signal(SIGHUP);
    // Loaded at start, then reloaded.
    EXPECT_TRUE(logged(service, "Number of channels: ", 2)) << log();
    // Offscreen there is no tray: SIGTERM must end the window form all the same, with
    // "TARVIK stopped..." the last thing it does.
    EXPECT_EQ(service.stop(), 0);
    EXPECT_TRUE(log().ends_with("#[TARVIK] TARVIK stopped...#\r\n")) << log();
}

INSTANTIATE_TEST_SUITE_P(SQLite, WindowStartUp, ::testing::Values(Database::sqlite), databaseName);

} // namespace
