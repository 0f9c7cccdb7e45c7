// The service's metrics scraped with a real HTTP client while nrts-sim sends, and compared with
// what was stored.
#include "common/build_settings.h"
#include "e2e/e2e_fixture.h"
#include "nrts/records.h"

#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex>

namespace {

// The value of one sample line of the Prometheus text, by its name and labels as written.
double sampleOf(const std::string& text, const std::string& nameAndLabels) {
    // The leading newline ties the match to the start of a line, so a longer name ending in the
    // same text is not taken for it, and the trailing space makes the label set match to its end.
    // A sample that is missing, or that stands on the very first line, gives -1, so a check for 0,
    // 1 or a positive value fails on it.
    const std::size_t at = text.find("\n" + nameAndLabels + " ");
    if (at == std::string::npos)
        return -1;
    // The 2 skips the newline and the space around the name: in "\nx 5\n" a name of one letter
    // puts the number at offset 3. stod stops at the end of the line by itself.
    return std::stod(text.substr(at + nameAndLabels.size() + 2));
}

// sampleOf compares plain text, so the labels must stand in the very order and quoting the service
// writes.
std::string labelsOf(const Channel& c, int group) {
    return std::string("{station=\"") + c.station + "\",channel=\"" + c.code + "\",group=\"" +
           std::to_string(group) + "\"}";
}

using Metrics = EndToEnd;

// Three accounts of one run are held against each other: the Prometheus text, the JSON of /status
// and the rows of the catalogue.
TEST_P(Metrics, AgreeWithWhatWasStored) {
    const double end = begin + 6 * blockSeconds;
    SimProcess sim(simOptions(end));
    ServiceProcess service(work.path(), withMetrics({"--nrts-port", std::to_string(sim.port())}));
    const int port = metricsPort(service);
    ASSERT_GT(port, 0) << log();
    httplib::Client client("127.0.0.1", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto early = client.Get("/metrics");
    // A result is false only when no HTTP answer came at all; an error status also ends the loop,
    // and is caught by the check for 200 below.
    while (!early && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        early = client.Get("/metrics");
    }
    ASSERT_TRUE(early) << log();
    EXPECT_EQ(early->status, 200);
    EXPECT_NE(early->body.find("# TYPE tarvik_channel_samples_stored_total counter"),
              std::string::npos);
    // The figures are compared only after the data up to the end is in; read earlier, the counters
    // could fall behind the rows queried later.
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

    // The group serves twice: as a label value in the metrics and, less one, as the channel's
    // index in the JSON array.
    const struct {
        const Channel* channel;
        int group;
        const char* mode;
    } expected[] = {
        {&segmentChannel, 1, "segment"}, {&loopChannel, 2, "loop"}, {&slowChannel, 3, "segment"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.channel->code);
        // Rows hold durations, so samples are duration times rate: a row of 245 s at 20 sps adds
        // 4900. The sum is rounded before comparing because the products are floating point.
        double catalogued = 0;
        for (const CatalogueRow& row : rowsOf(e.channel->code))
            catalogued += row.duration * row.rate;
        const std::string labels = labelsOf(*e.channel, e.group);
        EXPECT_DOUBLE_EQ(sampleOf(metrics->body, "tarvik_channel_samples_stored_total" + labels),
                         std::round(catalogued));
        // Segment channels must report an explicit 0; a missing line would read as -1 and fail.
        EXPECT_EQ(sampleOf(metrics->body, "tarvik_channel_disk_loop" + labels),
                  std::string(e.mode) == "loop" ? 1 : 0);
        const double lastSample =
            sampleOf(metrics->body, "tarvik_channel_last_sample_timestamp_seconds" + labels);
        EXPECT_GT(lastSample, begin);
        // Strictly less, since the figure is the time of the last sample itself and not the end of
        // the interval it covers.
        EXPECT_LT(lastSample, end);
        const auto& c = json["channels"][static_cast<std::size_t>(e.group - 1)];
        EXPECT_EQ(c["channel"], e.channel->code);
        EXPECT_EQ(c["file_mode"], e.mode);
        EXPECT_DOUBLE_EQ(c["samples_stored"].get<double>(), std::round(catalogued));
        // Samples take 4 bytes each, so 4900 of them are 19600 bytes; the count must exceed the
        // bare samples.
        EXPECT_GT(c["bytes_written"].get<double>(), 4 * catalogued);
    }
    EXPECT_EQ(sampleOf(metrics->body, "tarvik_build_info{version=\"" TARVIK_VERSION_TEXT "\"}"), 1);
    EXPECT_EQ(service.stop(), 0);
}

// A server that refuses twice and then sends one malformed message: the refusals and the
// protocol error are counted, and the data still arrives.
TEST_P(Metrics, CountRefusalsAndProtocolErrors) {
    const double end = begin + 4 * blockSeconds;
    SimProcess sim(simOptions(end, {"--refuse", "2", "--fault-connections", "3", "--malformed",
                                    "bad-index", "--malformed-after", "5"}));
    ServiceProcess service(work.path(), withMetrics({"--nrts-port", std::to_string(sim.port())}));
    const int port = metricsPort(service);
    ASSERT_GT(port, 0) << log();
    // Waiting for the complete data also means that the refusals and the fault are behind us when
    // the counters are read.
    ASSERT_TRUE(waitForResumeTimes(end, service)) << log();
    httplib::Client client("127.0.0.1", port);
    const auto status = client.Get("/status");
    ASSERT_TRUE(status);
    const nlohmann::json json = nlohmann::json::parse(status->body);
    EXPECT_GE(json["refusals"].get<int>(), 2) << status->body;
    EXPECT_GE(json["reconnects"].get<int>(), 1) << status->body;
    // A bad index is a malformed message, counted under that code; a refusal is no error.
    const std::string badFormat = std::to_string(nrtsBadFormat);
    // The errors are keyed by the code as text; the default of 0 turns an absent code into a
    // failed check instead of an exception.
    EXPECT_GE(json["protocol_errors"].value(badFormat, 0), 1) << status->body;
    EXPECT_FALSE(json["protocol_errors"].contains(std::to_string(nrtsServerBusy))) << status->body;
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_GE(sampleOf(metrics->body, "tarvik_protocol_errors_total{code=\"" + badFormat + "\"}"),
              1)
        << metrics->body;
    EXPECT_EQ(service.stop(), 0);
    expectComplete(end);
}

// /status, asked until `done` holds for it (or 60 s passed); the last answer.
nlohmann::json statusWhen(int port, const std::function<bool(const nlohmann::json&)>& done) {
    httplib::Client client("127.0.0.1", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // On a timeout this is returned although the condition never held, so callers check the
    // condition again. It stays null if no answer with status 200 came.
    nlohmann::json last;
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed request or another status leaves the last good answer in place and is simply
        // tried again.
        if (const auto answer = client.Get("/status"); answer && answer->status == 200) {
            last = nlohmann::json::parse(answer->body);
            if (done(last))
                return last;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
}

// The result refers into the status passed in, which must therefore outlive it.
const nlohmann::json& channelOf(const nlohmann::json& status, const std::string& code) {
    for (const nlohmann::json& c : status["channels"])
        if (c["channel"] == code)
            return c;
    // Static, so that the reference returned for an unknown channel stays valid after the call.
    static const nlohmann::json none;
    return none;
}

// Nothing listens on the server's port: each attempt fails at once, and the operator hears why
// in the log (counted, not repeated), in /status and its metrics.
TEST_P(Metrics, AServerThatCannotBeReachedIsSaidSo) {
    // Stays in scope to the end of the test, as the service keeps trying this port throughout.
    const RefusingPort refusing;
    const int nobody = refusing.port();
    ASSERT_GT(nobody, 0) << std::strerror(errno);
    ServiceProcess service(work.path(), withMetrics({"--nrts-port", std::to_string(nobody)}));
    const int port = metricsPort(service);
    ASSERT_GT(port, 0) << log();
    const nlohmann::json status = statusWhen(port, [](const nlohmann::json& s) {
        // The defaults are values that do not satisfy the condition, so an answer lacking either
        // field keeps the polling going.
        return s.value("state", "") == "cannot connect" && s.value("connections", 1) == 0;
    });
    const std::string line =
        "Cannot connect to server 127.0.0.1:" + std::to_string(nobody) + ": Connection refused";
    EXPECT_EQ(status.value("state", ""), "cannot connect") << status.dump();
    EXPECT_EQ(status["last_error"], line) << status.dump();
    EXPECT_GT(status["last_error_time"].get<double>(), 0);
    // The attempts go on every second; the log writes the first and counts the rest.
    std::this_thread::sleep_for(std::chrono::seconds(4)); // a few attempts more
    const std::string lines = log();
    std::size_t written = 0;
    for (std::size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1))
        ++written;
    EXPECT_GE(written, 1u) << lines;
    // Two are allowed because the start and the sleep together may cross one 10 s boundary; a line
    // per attempt would give more.
    EXPECT_LE(written, 2u) << lines; // a line every 10 s at most, not one per attempt
    httplib::Client client("127.0.0.1", port);
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(sampleOf(metrics->body, "tarvik_state{state=\"cannot connect\"}"), 1);
    // Expecting 0 and not -1 requires a line for the states that do not hold as well.
    EXPECT_EQ(sampleOf(metrics->body, "tarvik_state{state=\"connected\"}"), 0);
    EXPECT_EQ(service.stop(), 0);
}

// A live stream: the 20-sps channel's first block (the backlog) is committed at once, the next
// fills for 245 s. Meanwhile its samples arrive but its latency, which counts from what is
// committed, grows. A channel the server does not offer has no latency at all. A reload then
// keeps every figure and is no reconnect.
TEST_P(Metrics, LatencyGrowsUntilTheBlockIsCommittedAndAReloadKeepsTheFigures) {
    // Starting 250 s back covers one block of 245 s and 5 s of the next, which leaves about 240 s
    // before a second commit, time enough for the checks between.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    config("GROUP1", segmentChannel.code, std::to_string(now - 250));
    config("GROUP2", loopChannel.code, std::to_string(now - 250));
    {
        // The braces close the stream, so the file is fully written before the simulator reads it.
        std::ofstream served(work.file("sim.conf")); // without the slow channel
        served << segmentChannel.simLine << "\n" << loopChannel.simLine << "\n";
    }
    // Twenty samples at 20 sps last one second, so the received time moves in small steps while
    // the block is still filling.
    SimProcess sim({"--config", work.file("sim.conf"), "--packet-samples", "20"});
    ServiceProcess service(work.path(), withMetrics({"--nrts-port", std::to_string(sim.port())}));
    const int port = metricsPort(service);
    ASSERT_GT(port, 0) << log();
    const auto committed = [](const nlohmann::json& s) {
        return channelOf(s, segmentChannel.code)["last_committed_time"].is_number();
    };
    const nlohmann::json first = statusWhen(port, committed);
    ASSERT_TRUE(committed(first)) << first.dump() << log();
    const nlohmann::json& a = channelOf(first, segmentChannel.code);
    // Two more seconds of data must arrive after the first answer, so that the two latencies can
    // be told apart.
    const nlohmann::json later = statusWhen(port, [&](const nlohmann::json& s) {
        return channelOf(s, segmentChannel.code)["last_received_time"].get<double>() >=
               a["last_received_time"].get<double>() + 2;
    });
    const nlohmann::json& b = channelOf(later, segmentChannel.code);
    // An unchanged commit time shows that the latency grew from waiting and not from another
    // block.
    EXPECT_EQ(b["last_committed_time"], a["last_committed_time"]) << later.dump();
    EXPECT_GT(b["latency_seconds"].get<double>(), a["latency_seconds"].get<double>());
    EXPECT_GT(b["last_received_time"].get<double>(), b["last_committed_time"].get<double>());
    EXPECT_DOUBLE_EQ(b["block_seconds"].get<double>(), blockSeconds);
    const nlohmann::json& unserved = channelOf(later, slowChannel.code);
    EXPECT_TRUE(unserved["latency_seconds"].is_null()) << later.dump();
    EXPECT_TRUE(unserved["last_received_time"].is_null());
    httplib::Client client("127.0.0.1", port);
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    // Where the JSON holds null, the Prometheus text leaves the line out altogether.
    EXPECT_EQ(metrics->body.find("tarvik_channel_latency_seconds" + labelsOf(slowChannel, 3)),
              std::string::npos);
    EXPECT_GT(
        sampleOf(metrics->body, "tarvik_channel_latency_seconds" + labelsOf(segmentChannel, 1)), 0);

    service.signal(SIGHUP);
    // The reload opens a second connection, so all three conditions together mean it has finished
    // and the stream is up again.
    const nlohmann::json reloaded = statusWhen(port, [](const nlohmann::json& s) {
        return s.value("reloads", 0) == 1 && s.value("connections", 0) == 2 &&
               s.value("state", "") == "connected";
    });
    EXPECT_EQ(reloaded.value("reloads", 0), 1) << reloaded.dump() << log();
    EXPECT_EQ(reloaded["connections"], 2);
    EXPECT_EQ(reloaded["reconnects"], later["reconnects"]);
    // The slow channel is left out, as it is not served and has no figures to keep.
    for (const Channel* c : {&segmentChannel, &loopChannel}) {
        SCOPED_TRACE(c->code);
        const nlohmann::json& before = channelOf(later, c->code);
        const nlohmann::json& after = channelOf(reloaded, c->code);
        // Equal is enough, since no further block need be committed between the two answers; a
        // counter reset by the reload would fall below.
        EXPECT_GE(after["samples_stored"].get<double>(), before["samples_stored"].get<double>());
        EXPECT_GT(after["samples_stored"].get<double>(), 0);
        EXPECT_EQ(after["last_committed_time"].is_number(), true);
    }
    EXPECT_EQ(service.stop(), 0);
}

STORAGE_TEST_SUITE(Metrics);

} // namespace
