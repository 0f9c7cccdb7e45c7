// The status page in headless Chromium against a live tarvik fed by nrts-sim in real time: the
// browser side is tests/e2e/status_page/status_page_test.mjs (puppeteer-core), run from here once
// the service serves its page. With TARVIK_SCREENSHOT_DIR set, it also leaves status-page.png
// there.
#include "e2e/e2e_fixture.h"
#include "support/child_process.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string chromium = "/usr/bin/chromium";
const std::string scriptDirectory = TARVIK_SOURCE_DIR "/tests/e2e/status_page";

// The node program on PATH, or "".
std::string nodeProgram() {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string candidate = rest.substr(0, colon) + "/node";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return "";
}

int runToEnd(const std::vector<std::string>& args) {
    const pid_t child = spawnChild(args);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StatusPage : public EndToEnd {
  protected:
    void SetUp() override {
        if (::access(chromium.c_str(), X_OK) != 0)
            GTEST_SKIP() << chromium << " is not installed (scripts/bootstrap installs it)";
        if (!std::filesystem::exists(scriptDirectory + "/node_modules/puppeteer-core"))
            GTEST_SKIP() << "no puppeteer-core in " << scriptDirectory
                         << "/node_modules (scripts/test runs npm ci there)";
        if (nodeProgram().empty())
            GTEST_SKIP() << "node is not installed";
        EndToEnd::SetUp();
    }
};

// Three channels with two hours' backlog, so that blocks are committed at once (even a block of
// the 1-sps channel, 4900 s) and the live packets then move the received times on; OBN BHE is
// configured but never sent.
TEST_P(StatusPage, ShowsEveryChannelLiveAndNoticesTheServiceGone) {
    const std::string back = std::to_string(std::time(nullptr) - 2 * 3600);
    config("GROUP1", "CHAN", "BHZ,BHE");
    config("GROUP1", "BHZ", back);
    config("GROUP2", "BHN", back);
    config("GROUP3", "LHZ", back);
    SimProcess sim({"--config", work.file("sim.conf"), "--packet-samples", "20"});
    ServiceProcess service(work.path(), withMetrics({"--nrts-port", std::to_string(sim.port())}));
    const std::string address = metricsAddress(service);
    ASSERT_FALSE(address.empty()) << log();
    const std::string url = address + "/";

    std::vector<std::string> args = {nodeProgram(),
                                     scriptDirectory + "/status_page_test.mjs",
                                     url,
                                     "--channel",
                                     "OBN.BHZ.1",
                                     "--channel",
                                     "OBN.BHN.2",
                                     "--channel",
                                     "ARU.LHZ.3",
                                     "--behind",
                                     "OBN.BHE.1",
                                     "--stop",
                                     std::to_string(service.pid())};
    // The picture is taken of the live page, before the service is stopped.
    if (const char* directory = std::getenv("TARVIK_SCREENSHOT_DIR"))
        args.insert(args.end(), {"--screenshot", std::string(directory) + "/status-page.png"});
    EXPECT_EQ(runToEnd(args), 0) << log();
    EXPECT_EQ(service.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, StatusPage, ::testing::Values(Database::sqlite), databaseName);

} // namespace
