// A data directory that cannot take a file, as operators met it: [DATA] DIR below a regular file.
// The service runs on against nrts-sim, says so once and then counts, shows no worker progress
// while every block fails, and stores everything once the directory can be made.
#include "e2e/e2e_fixture.h"
#include "e2e/fault_runs.h"

#include <filesystem>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

class DataDirectoryBelowAFile : public EndToEnd {
  protected:
    std::string dataPath() const override { return work.file("plain") + "/data"; }

    // The directory the data directory lies in becomes a regular file.
    void blockDataDirectory() {
        std::filesystem::remove_all(work.file("plain"));
        writeFile(work.file("plain"), "not a directory\n");
    }

    // The log's lines that hold `text`.
    std::vector<std::string> logLines(const std::string& text) const {
        std::vector<std::string> found;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    nlohmann::json status(httplib::Client& client) {
        const auto reply = client.Get("/status");
        return reply ? nlohmann::json::parse(reply->body) : nlohmann::json::object();
    }
};

TEST_P(DataDirectoryBelowAFile, IsToldOnceAndCountedAndStoresOnceItCanBeMade) {
    blockDataDirectory();
    const double end = begin + 6 * blockSeconds;
    SimProcess sim(simOptions(end));
    ServiceProcess service(work.path(), withMetrics({"--nrts-port", std::to_string(sim.port())}));
    const int port = metricsPort(service);
    ASSERT_GT(port, 0) << log();
    httplib::Client client("127.0.0.1", port);

    const std::string fault =
        "Data directory cannot be written '" + dataPath() + "': " + std::strerror(ENOTDIR);
    ASSERT_TRUE(waitFor([&] { return !logLines(fault).empty(); })) << log();
    // The initial file set stops at the directory it cannot make, and says so once.
    const std::string notMade =
        "Directory create error '" + dataPath() + "': " + std::strerror(ENOTDIR);
    EXPECT_EQ(logLines(notMade).size(), 1u) << log();

    // A connection has given way to the blocks that failed: from here on every block fails.
    ASSERT_TRUE(waitFor([&] { return status(client).value("reconnects", 0) >= 1; })) << log();
    const nlohmann::json failing = status(client);
    // The repeats are counted for a while before their count is written.
    ASSERT_TRUE(waitFor([&] { return logLines(fault + " (").size() >= 1; })) << log();
    const nlohmann::json later = status(client);
    EXPECT_GE(later["reconnects"].get<int>(), failing["reconnects"].get<int>() + 2)
        << "the worker did not go on trying";
    EXPECT_NEAR(later["worker_last_progress_time"].get<double>(),
                failing["worker_last_progress_time"].get<double>(), 0.5)
        << "failed blocks counted as the worker's progress";
    // What the operator reads: the state, the failure naming the directory, the failed blocks.
    EXPECT_EQ(later["state"], "storing fails") << later.dump();
    EXPECT_EQ(later["last_error"], fault) << later.dump();
    std::uint64_t fileErrors = 0;
    for (const nlohmann::json& c : later["channels"])
        fileErrors += c["file_write_errors"].get<std::uint64_t>();
    EXPECT_GE(fileErrors, 1u) << later.dump();
    EXPECT_GE(later["file_failures"].get<int>(), 1);

    EXPECT_EQ(logLines(fault + "#").size(), 1u) << log();
    // Besides the data path's own line, only the failures above name it, not one per block.
    const std::vector<std::string> named = logLines(dataPath());
    EXPECT_LE(named.size(), 8u) << log();
    for (const std::string& line : named)
        EXPECT_TRUE(line.find(fault) != std::string::npos ||
                    line.find(notMade) != std::string::npos ||
                    line.find("Catalog with data: ") != std::string::npos)
            << line;

    std::filesystem::remove(work.file("plain"));
    std::filesystem::create_directory(work.file("plain"));
    ASSERT_TRUE(waitFor([&] { return !logLines("#[TARVIK] Blocks are stored again#").empty(); }))
        << log();
    ASSERT_TRUE(waitForResumeTimes(end, service)) << log();
    const double stalled = later["worker_last_progress_time"].get<double>();
    EXPECT_TRUE(waitFor([&] {
        return status(client).value("worker_last_progress_time", 0.0) > stalled + 1;
    })) << "the progress did not move on once blocks were stored";
    EXPECT_NE(status(client)["state"], "storing fails");
    EXPECT_EQ(service.stop(), 0);
    expectComplete(end);
}

INSTANTIATE_TEST_SUITE_P(SQLite, DataDirectoryBelowAFile, ::testing::Values(Database::sqlite),
                         databaseName);

} // namespace
