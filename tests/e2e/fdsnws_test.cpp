// tyxws on a store the service made from nrts-sim data (segment files, a disk loop, a gap cut out
// of the catalogue), read back by libmseed and checked against the simulator's samples; the
// availability spans against the catalogue's stretches; the station document; the errors; many
// clients at once.
#include "e2e/e2e_fixture.h"
#include "support/child_process.h"
#include "support/scoped.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <httplib.h>
#include <libmseed.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace {

const std::string dataselectPath = "/fdsnws/dataselect/1/query";

struct Record {
    std::string channel;
    double start = 0;
    double rate = 0;
    std::vector<double> samples;
};

// Every record of a miniSEED answer, through libmseed.
std::vector<Record> parseRecords(const std::string& bytes, const std::string& file) {
    writeFile(file, bytes);
    std::vector<Record> records;
    MSRecord* msr = nullptr;
    while (ms_readmsr(&msr, file.c_str(), 0, nullptr, nullptr, 1, 1, 0) == MS_NOERROR) {
        Record r{msr->channel, static_cast<double>(msr->starttime) / HPTMODULUS, msr->samprate, {}};
        for (int64_t k = 0; k < msr->numsamples; ++k)
            r.samples.push_back(msr->sampletype == 'i'
                                    ? static_cast<const std::int32_t*>(msr->datasamples)[k]
                                    : static_cast<const float*>(msr->datasamples)[k]);
        records.push_back(std::move(r));
    }
    ms_readmsr(&msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return records;
}

// "2006-07-04T08:00:00.000000Z" in Unix seconds.
bool unixSeconds(const std::string& text, double& seconds) {
    std::tm t{};
    double second = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lfZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &second) != 6)
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    seconds = static_cast<double>(timegm(&t)) + second;
    return true;
}

// The catalogue's rows joined where one ends exactly where the next begins.
std::vector<std::pair<double, double>> stretchesOf(const std::vector<CatalogueRow>& rows) {
    std::vector<std::pair<double, double>> stretches;
    for (const CatalogueRow& row : rows) {
        if (!stretches.empty() && std::abs(stretches.back().second - row.start) < 1e-6)
            stretches.back().second = row.start + row.duration;
        else
            stretches.emplace_back(row.start, row.start + row.duration);
    }
    return stretches;
}

// The port of tyxws's "listening on http://127.0.0.1:PORT/" line; 0 before it.
int listeningPort(const std::string& told) {
    const std::string mark = "listening on http://127.0.0.1:";
    const std::size_t at = told.find(mark);
    return at == std::string::npos ? 0 : std::atoi(told.c_str() + at + mark.size());
}

class Fdsnws : public EndToEnd {
  protected:
    void TearDown() override {
        stopServer();
        EndToEnd::TearDown();
    }

    // tyxws in the working directory with its settings file, once it answers.
    void startServer(std::vector<std::string> options = {}) {
        writeFile(work.file("tyxws.ini"),
                  "[DATABASE]\nODBC=TYX\nUSER=" + dataSourceSettings().userName +
                      "\nPASSWORD=" + dataSourceSettings().password +
                      "\n[DATA]\nDIR=" + dataPath() + "\n[EXPORT]\nNET=TX\n");
        // It binds a port of the system's choice and tells it on standard error.
        const std::string told = work.file("tyxws.err");
        std::vector<std::string> args = {
            "/bin/sh",  "-c",       "exec \"$0\" \"$@\" 2>>'" + told + "'",
            TYXWS_PATH, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        const ScopedEnvironment etc("TYX_SYSCONFDIR", work.file("etc").c_str());
        server = spawnChild(args, work.path());
        ASSERT_GT(server, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            port = listeningPort(readFile(told));
            if (port > 0 && get("/fdsnws/dataselect/1/version").first == 200)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "tyxws does not answer";
    }

    void stopServer() {
        if (server <= 0)
            return;
        ::kill(server, SIGTERM);
        int status = 0;
        ::waitpid(server, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        server = -1;
    }

    std::pair<int, std::string> get(const std::string& target) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        const auto res = client.Get(target.c_str());
        return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
    }

    std::pair<int, std::string> post(const std::string& target, const std::string& body) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        const auto res = client.Post(target.c_str(), body, "text/plain");
        return res ? std::pair{res->status, res->body} : std::pair{-1, std::string()};
    }

    // The answer's records of the channel hold the simulator's samples at their times, every
    // catalogued sample once.
    void expectSimulated(const Channel& channel, const std::vector<Record>& records) {
        SCOPED_TRACE(channel.code);
        const SimChannel sim{channel.station, channel.code, "", channel.rate, 4, true, false, 1, 1};
        std::size_t served = 0;
        for (const Record& r : records) {
            if (r.channel != channel.code)
                continue;
            ASSERT_DOUBLE_EQ(r.rate, channel.rate);
            const auto first = std::llround(r.start * channel.rate);
            ASSERT_NEAR(r.start, static_cast<double>(first) / channel.rate, 1e-6);
            for (std::size_t k = 0; k < r.samples.size(); ++k)
                ASSERT_EQ(r.samples[k], static_cast<float>(simulatedSample(
                                            sim, first + static_cast<long long>(k))))
                    << "record at " << r.start << " sample " << k;
            served += r.samples.size();
        }
        std::size_t stored = 0;
        for (const CatalogueRow& row : rowsOf(channel))
            stored += static_cast<std::size_t>(std::llround(row.duration * channel.rate));
        EXPECT_EQ(served, stored);
    }

    // The service's store of the simulator's data, with a gap (the segment channel's row loses
    // its third block, which the catalogue then lacks) and a SITE row for OBN.
    void makeStore() {

        const double end = begin + 6 * blockSeconds;
        ASSERT_TRUE(runUntilStored(end)) << log();
        // A gap: the segment channel's row loses its third block, which the catalogue then lacks.
        const std::vector<CatalogueRow> before = rowsOf(segmentChannel);
        ASSERT_EQ(before.size(), 1u);
        const CatalogueRow& whole = before.front();
        const SchemaRegistry& r = schemaRegistry();
        ASSERT_TRUE(run(sqlText(
            "update %s set %s=" + std::to_string(2 * blockSeconds) + " where %s='OBN' and %s='BHZ'",
            {r.tableName("FILELIST"), r.columnName("FILELIST", "TQTY"),
             r.columnName("FILELIST", "STA"), r.columnName("FILELIST", "CH")})));
        const auto blockSamples = static_cast<std::int32_t>(blockSeconds * segmentChannel.rate);
        insertRow("OBN", "BHZ", whole.start + 3 * blockSeconds, whole.duration - 3 * blockSeconds,
                  segmentChannel.rate, whole.path, whole.offset + 3 * 4 * blockSamples);
        ASSERT_EQ(stretchesOf(rowsOf(segmentChannel)).size(), 2u);
        ASSERT_TRUE(
            run(sqlText("insert into %s (%s,%s,%s,%s,%s) values ('OBN',55.1,36.6,0.15,'Obninsk')",
                        {r.tableName("SITE"), r.columnName("SITE", "STA"),
                         r.columnName("SITE", "LAT"), r.columnName("SITE", "LON"),
                         r.columnName("SITE", "ELEV"), r.columnName("SITE", "DESCR")})));
    }

    int port = 0;
    pid_t server = -1;
};

TEST_P(Fdsnws, ServesTheStoreToAnFdsnClient) {
    makeStore();
    if (HasFatalFailure())
        return;
    // Room for more requests at once than the clients below make: a request holds its place until
    // its answer is gone, a moment after the client has it.
    startServer({"--max-samples", "40000", "--max-requests", "16"});

    // dataselect, GET and POST alike; the disk loop's channel too.
    const auto [status, mseed] =
        get(dataselectPath + "?net=TX&sta=OBN&cha=BHZ&starttime=2006-07-04T08:00:00");
    ASSERT_EQ(status, 200) << mseed;
    expectSimulated(segmentChannel, parseRecords(mseed, work.file("bhz.mseed")));
    EXPECT_EQ(post(dataselectPath, "TX OBN -- BHZ 2006-07-04T08:00:00 *\n").second, mseed);
    const auto [loopStatus, loop] = get(dataselectPath + "?sta=OB%3F&cha=*N&loc=--");
    ASSERT_EQ(loopStatus, 200) << loop;
    expectSimulated(loopChannel, parseRecords(loop, work.file("bhn.mseed")));

    // availability: a span per stored stretch.
    const auto [availabilityStatus, json] =
        get("/fdsnws/availability/1/query?sta=OBN&cha=BHZ&format=json");
    ASSERT_EQ(availabilityStatus, 200) << json;
    const auto spans = nlohmann::json::parse(json)["datasources"][0]["timespans"];
    const auto stretches = stretchesOf(rowsOf(segmentChannel));
    ASSERT_EQ(spans.size(), stretches.size()) << json;
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        double start = 0, stop = 0;
        ASSERT_TRUE(unixSeconds(spans[k][0], start) && unixSeconds(spans[k][1], stop));
        EXPECT_NEAR(start, stretches[k].first, 1e-6);
        EXPECT_NEAR(stop, stretches[k].second, 1e-6);
    }
    const auto [extentStatus, extent] = get("/fdsnws/availability/1/extent?sta=OBN");
    ASSERT_EQ(extentStatus, 200);
    EXPECT_NE(extent.find("TX OBN -- BHZ D 20.0"), std::string::npos) << extent;

    // station, from SITE and SITECHAN.
    const auto [stationStatus, xml] = get("/fdsnws/station/1/query?sta=OBN&level=station");
    ASSERT_EQ(stationStatus, 200) << xml;
    EXPECT_NE(xml.find("<Station code=\"OBN\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Latitude>55.1</Latitude>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Elevation>150</Elevation>"), std::string::npos) << xml;

    // Many clients at once, each getting the same bytes.
    std::vector<std::thread> clients;
    std::atomic<int> wrong = 0;
    const std::pair<int, std::string> first{200, mseed};
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&] {
            for (int k = 0; k < 4; ++k)
                if (get(dataselectPath + "?net=TX&sta=OBN&cha=BHZ&starttime=2006-07-04T08:00:00") !=
                    first)
                    ++wrong;
        });
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(wrong, 0);

    // The errors, as the services give them.
    for (const CatalogueRow& row : rowsOf(slowChannel))
        std::filesystem::remove(row.path.starts_with('/') ? row.path : dataPath() + "/" + row.path);
    struct Case {
        std::string target;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {dataselectPath + "?sta=OBN&starttime=yesterday", 400, "Invalid starttime 'yesterday'"},
        {dataselectPath + "?sta=OBN&colour=red", 400, "Unrecognized parameter 'colour'"},
        {dataselectPath + "?sta=OBN&starttime=2006-07-05&endtime=2006-07-04", 400, "end time"},
        {dataselectPath + "?sta=XYZ", 204, ""},
        {dataselectPath + "?sta=XYZ&nodata=404", 404, "Error 404: Not Found"},
        {dataselectPath + "?net=ZZ&sta=OBN&nodata=404", 404, "Error 404"},
        {dataselectPath + "?sta=OBN&cha=BH%3F", 413, "Error 413"},
        {dataselectPath + "?sta=ARU", 500, "cannot be read"},
        {"/fdsnws/availability/1/query?format=xml", 400, "Unsupported format 'xml'"},
        {"/fdsnws/station/1/query?level=response", 400, "Unsupported level"},
    };
    for (const Case& c : cases) {
        const auto [code, body] = get(c.target);
        EXPECT_EQ(code, c.status) << c.target << "\n" << body;
        EXPECT_NE(body.find(c.text), std::string::npos) << c.target << "\n" << body;
    }
    // The server lived through them all.
    EXPECT_EQ(get("/fdsnws/dataselect/1/version").first, 200);
    const std::string metrics = get("/metrics").second;
    EXPECT_NE(metrics.find("tyxws_requests_total{service=\"dataselect\",code=\"500\"} 1"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tyxws_segment_file_errors_total"), std::string::npos);
}

// seisplotjs's own clients (npm, pinned in fdsn_client/package-lock.json) read the same store:
// every sample and record time, a span per stretch, the station document parsed.
TEST_P(Fdsnws, SeisplotjsClientsReadTheStore) {
    const std::string client = TARVIK_SOURCE_DIR "/tests/e2e/fdsn_client";
    if (!std::filesystem::exists(client + "/node_modules/seisplotjs"))
        GTEST_SKIP() << "no seisplotjs in " << client << "/node_modules (scripts/node-modules)";
    if (runShell("command -v node >/dev/null") != 0)
        GTEST_SKIP() << "node is not installed";
    makeStore();
    if (HasFatalFailure())
        return;
    startServer();
    const std::string out = work.file("seisplotjs.json");
    ASSERT_EQ(runShell("node " + shellQuoted(client + "/fdsn_client_test.mjs") + " " +
                       shellQuoted(out) + " " + std::to_string(port) +
                       " TX OBN BHZ 2006-07-04T08:00:00 2006-07-05T00:00:00 >/dev/null 2>" +
                       shellQuoted(work.file("seisplotjs.err"))),
              0)
        << readFile(work.file("seisplotjs.err"));
    const auto read = nlohmann::json::parse(readFile(out));
    std::vector<Record> records;
    for (const auto& r : read["records"])
        records.push_back({r.at("channel").get<std::string>(), r.at("start").get<double>(),
                           r.at("rate").get<double>(), r.at("samples").get<std::vector<double>>()});
    ASSERT_FALSE(records.empty());
    expectSimulated(segmentChannel, records);
    const auto stretches = stretchesOf(rowsOf(segmentChannel));
    ASSERT_EQ(read["spans"].size(), stretches.size()) << read["spans"];
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        EXPECT_NEAR(read["spans"][k]["start"], stretches[k].first, 1e-3);
        EXPECT_NEAR(read["spans"][k]["end"], stretches[k].second, 1e-3);
    }
    ASSERT_EQ(read["stations"].size(), 1u) << read["stations"];
    EXPECT_EQ(read["stations"][0]["network"], "TX");
    EXPECT_EQ(read["stations"][0]["station"], "OBN");
    EXPECT_DOUBLE_EQ(read["stations"][0]["latitude"], 55.1);
}

STORAGE_TEST_SUITE(Fdsnws);

} // namespace
