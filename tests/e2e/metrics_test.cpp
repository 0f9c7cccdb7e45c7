// The service's metrics scraped with a real HTTP client while nrts-sim sends, and compared with
// what was stored.
#include "common/build_settings.h"
#include "e2e/e2e_fixture.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace {

// The value of one sample line of the Prometheus text, by its name and labels as written.
double sampleOf(const std::string& text, const std::string& nameAndLabels) {
    const std::size_t at = text.find("\n" + nameAndLabels + " ");
    if (at == std::string::npos)
        return -1;
    return std::stod(text.substr(at + nameAndLabels.size() + 2));
}

std::string labelsOf(const Channel& c, int group) {
    return std::string("{station=\"") + c.station + "\",channel=\"" + c.code + "\",group=\"" +
           std::to_string(group) + "\"}";
}

using Metrics = EndToEnd;

TEST_P(Metrics, AgreeWithWhatWasStored) {
    const int port = freePort();
    const double end = begin + 6 * blockSeconds;
    SimProcess sim(simOptions(end));
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port()), "--metrics",
                                         "127.0.0.1:" + std::to_string(port)});
    httplib::Client client("127.0.0.1", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto early = client.Get("/metrics");
    while (!early && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        early = client.Get("/metrics");
    }
    ASSERT_TRUE(early) << log();
    EXPECT_EQ(early->status, 200);
    EXPECT_NE(early->body.find("# TYPE tarvik_channel_samples_stored_total counter"),
              std::string::npos);
    ASSERT_TRUE(waitForResumeTimes(end, service)) << log();

    const auto metrics = client.Get("/metrics");
    const auto status = client.Get("/status");
    ASSERT_TRUE(metrics && status);
    EXPECT_NE(status->get_header_value("Content-Type").find("application/json"), std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(status->body);
    EXPECT_EQ(json["server"], "127.0.0.1");
    EXPECT_GE(json["connections"].get<int>(), 1);
    EXPECT_EQ(json["catalogue_failures"], 0);
    EXPECT_GE(json["resume_time_writes"].get<int>(), 1);
    ASSERT_EQ(json["channels"].size(), 3u);

    const struct {
        const Channel* channel;
        int group;
        const char* mode;
    } expected[] = {
        {&segmentChannel, 1, "segment"}, {&loopChannel, 2, "loop"}, {&slowChannel, 3, "segment"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.channel->code);
        double catalogued = 0;
        for (const CatalogueRow& row : rowsOf(e.channel->code))
            catalogued += row.duration * row.rate;
        const std::string labels = labelsOf(*e.channel, e.group);
        EXPECT_DOUBLE_EQ(sampleOf(metrics->body, "tarvik_channel_samples_stored_total" + labels),
                         std::round(catalogued));
        EXPECT_EQ(sampleOf(metrics->body, "tarvik_channel_disk_loop" + labels),
                  std::string(e.mode) == "loop" ? 1 : 0);
        const double lastSample =
            sampleOf(metrics->body, "tarvik_channel_last_sample_timestamp_seconds" + labels);
        EXPECT_GT(lastSample, begin);
        EXPECT_LT(lastSample, end);
        const auto& c = json["channels"][static_cast<std::size_t>(e.group - 1)];
        EXPECT_EQ(c["channel"], e.channel->code);
        EXPECT_EQ(c["file_mode"], e.mode);
        EXPECT_DOUBLE_EQ(c["samples_stored"].get<double>(), std::round(catalogued));
        EXPECT_GT(c["bytes_written"].get<double>(), 4 * catalogued);
    }
    EXPECT_EQ(sampleOf(metrics->body, "tarvik_build_info{version=\"" TARVIK_VERSION_TEXT "\"}"), 1);
    EXPECT_EQ(service.stop(), 0);
}

// A server that refuses twice and then sends one malformed message: the refusals and the
// protocol error are counted, and the data still arrives.
TEST_P(Metrics, CountRefusalsAndProtocolErrors) {
    const int port = freePort();
    const double end = begin + 4 * blockSeconds;
    SimProcess sim(simOptions(end, {"--refuse", "2", "--fault-connections", "3", "--malformed",
                                    "bad-index", "--malformed-after", "5"}));
    ServiceProcess service(work.path(), {"--nrts-port", std::to_string(sim.port()), "--metrics",
                                         "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(waitForResumeTimes(end, service)) << log();
    httplib::Client client("127.0.0.1", port);
    const auto status = client.Get("/status");
    ASSERT_TRUE(status);
    const nlohmann::json json = nlohmann::json::parse(status->body);
    EXPECT_GE(json["refusals"].get<int>(), 2) << status->body;
    EXPECT_GE(json["reconnects"].get<int>(), 1) << status->body;
    EXPECT_FALSE(json["protocol_errors"].empty()) << status->body;
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("tarvik_protocol_errors_total{code=\""), std::string::npos);
    EXPECT_EQ(service.stop(), 0);
    expectComplete(end);
}

STORAGE_TEST_SUITE(Metrics);

} // namespace
