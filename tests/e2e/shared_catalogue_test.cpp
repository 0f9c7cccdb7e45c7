// Two services, each with its simulator, its working directory and its stations, writing one
// catalogue and one data directory at the same time: each store complete and bit-exact, and
// neither service's trimming or loop bookkeeping touches a row of the other's.
#include "e2e/e2e_fixture.h"

#include <filesystem>

namespace {

const Channel kivSegments = {"KIV", "BHZ", 20, "KIV.BHZ sps=20 compress=1"};
const Channel kivLoop = {"KIV", "BHN", 20, "KIV.BHN sps=20 compress=1"};

class SharedCatalogue : public EndToEnd {
  protected:
    // The second service's working directory: KIV, whose loop of 1 MiB wraps and whose segment
    // files (one per 5 minutes) are trimmed to 1 MiB, in the first service's data directory.
    std::string secondService() {
        const std::string dir = work.file("second");
        std::filesystem::create_directories(dir + "/log");
        const std::string ini = dir + "/tarvik.ini";
        auto set = [&ini](const char* section, const char* key, const std::string& value) {
            ASSERT_TRUE(writeProfileString(ini, section, key, value));
        };
        set("SYSTEM", "SERVER", "127.0.0.1");
        set("SYSTEM", "GROUPS", "1");
        set("SYSTEM", "MODE", "SILENT");
        set("DATABASE", "ODBC", "TYX");
        set("DATABASE", "USER", dataSourceSettings().userName);
        set("DATABASE", "PASSWORD", dataSourceSettings().password);
        set("DATA", "DIR", dataPath());
        set("LOG", "DIR", dir + "/log");
        set("GROUP1", "STATION", "KIV");
        set("GROUP1", "CHAN", "BHZ,BHN");
        set("GROUP1", "FILE_BHN", "KIV_BHN.DAT");
        set("GROUP1", "SIZEMB", "1");
        set("GROUP1", "FILELENGTH(MIN)", "5");
        std::ofstream sim(dir + "/sim.conf");
        sim << kivSegments.simLine << "\n" << kivLoop.simLine << "\n";
        return dir;
    }
};

TEST_P(SharedCatalogue, TwoServicesStoreTheirOwnStationsCompletely) {
    ASSERT_TRUE(run("INSERT INTO SITECHAN (STA, CHAN, SPS) VALUES ('KIV', 'BHZ', 20)"));
    ASSERT_TRUE(run("INSERT INTO SITECHAN (STA, CHAN, SPS) VALUES ('KIV', 'BHN', 20)"));
    const std::string second = secondService();
    const double endFirst = begin + 10 * blockSeconds;
    const double endSecond = begin + 90 * blockSeconds; // past its loop and its trimming limit
    std::vector<std::string> secondSim = simOptions(endSecond);
    secondSim[1] = second + "/sim.conf";

    SimProcess simFirst(simOptions(endFirst));
    SimProcess simSecond(secondSim);
    ServiceProcess first(work.path(), {"--nrts-port", std::to_string(simFirst.port())});
    ServiceProcess other(second, {"--nrts-port", std::to_string(simSecond.port())});
    const double lastBlockSecond = begin + (90 - 1) * blockSeconds;
    auto secondStored = [&] {
        return readProfileInt(second + "/tarvik.ini", "GROUP1", "BHZ", 0) >= lastBlockSecond &&
               readProfileInt(second + "/tarvik.ini", "GROUP1", "BHN", 0) >= lastBlockSecond;
    };
    ASSERT_TRUE(waitForResumeTimes(endFirst, first)) << log();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!secondStored() && std::chrono::steady_clock::now() < deadline && other.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(secondStored());
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(other.stop(), 0);

    expectComplete(endFirst); // the first service's stations, from their beginning
    EXPECT_GT(expectStoredUpTo(kivSegments, lastBlockSecond), begin); // trimmed at the front
    EXPECT_GT(expectStoredUpTo(kivLoop, lastBlockSecond), begin);     // overwritten by the wrap
    EXPECT_NE(
        readFile(second + "/log/" +
                 std::filesystem::directory_iterator(second + "/log")->path().filename().string())
            .find("Deleted file '"),
        std::string::npos);
}

STORAGE_TEST_SUITE(SharedCatalogue);

} // namespace
