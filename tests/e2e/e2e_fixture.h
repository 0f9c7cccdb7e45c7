// The service end to end: nrts-sim in fast mode, tarvik --headless as its own process, a real
// catalogue, and the comparison of what was stored with what the simulator's samples are.
#pragma once

#include "service/storage_fixture.h"
#include "support/service_process.h"
#include "support/sim_process.h"
#include "tools/nrts-sim/simulator.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

inline constexpr double begin = 1152000000.0;
inline constexpr double blockSeconds = 245.0; // 4900 samples at 20 sps

// The service's options with its metrics served on a port its own bind picks: no other process
// can take that port between a choice and the bind. EndToEnd::metricsPort() reads which it was.
inline std::vector<std::string> withMetrics(std::vector<std::string> options) {
    options.insert(options.end(), {"--metrics", "127.0.0.1:0"});
    return options;
}

// A port of 127.0.0.1 that refuses every connection for as long as this lives: bound, so that no
// other process can take it, and never listening.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    ~RefusingPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // 0 when no port could be bound.
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

struct Channel {
    const char* station;
    const char* code;
    double rate;
    const char* simLine; // the channel's line in the simulator's configuration
};

inline const Channel segmentChannel = {"OBN", "BHZ", 20, "OBN.BHZ sps=20 compress=1"};
inline const Channel loopChannel = {"OBN", "BHN", 20, "OBN.BHN sps=20 word=2 order=swapped"};
inline const Channel slowChannel = {"ARU", "LHZ", 1, "ARU.LHZ sps=1 compress=1"};

class EndToEnd : public StorageTest {
  protected:
    // The catalogue of the test; a fixture that needs its files elsewhere opens its own.
    virtual void openCatalogue() { StorageTest::SetUp(); }

    void SetUp() override {
        openCatalogue();
        if (HasFatalFailure() || IsSkipped())
            return;
        config("SYSTEM", "SERVER", "127.0.0.1");
        config("SYSTEM", "GROUPS", "3");
        config("SYSTEM", "MODE", "DETAIL");
        config("DATABASE", "ODBC", "TYX");
        config("DATABASE", "USER", dataSourceSettings().userName);
        config("DATABASE", "PASSWORD", dataSourceSettings().password);
        // OBN in two groups: BHN belongs to the second, whose packets must find it there. The
        // disk-loop test reads the station's first section, the initial file set the channel's.
        config("GROUP1", "STATION", "OBN");
        config("GROUP1", "CHAN", "BHZ");
        config("GROUP1", "FILE_BHN", "OBN_BHN.DAT");
        config("GROUP1", "SIZEMB", "2");
        config("GROUP2", "STATION", "OBN");
        config("GROUP2", "CHAN", "BHN");
        config("GROUP2", "FILE_BHN", "OBN_BHN.DAT");
        config("GROUP2", "SIZEMB", "2");
        config("GROUP3", "STATION", "ARU");
        config("GROUP3", "CHAN", "LHZ");
        std::ofstream sim(work.file("sim.conf"));
        for (const Channel* c : {&segmentChannel, &loopChannel, &slowChannel})
            sim << c->simLine << "\n";
    }

    std::vector<std::string> simOptions(double end, std::vector<std::string> faults = {}) {
        std::vector<std::string> options = {"--config",         work.file("sim.conf"), "--fast",
                                            "--from",           std::to_string(begin), "--end",
                                            std::to_string(end)};
        options.insert(options.end(), faults.begin(), faults.end());
        return options;
    }

    // "http://HOST:PORT" where the service serves its metrics, once its log says so; "" when it
    // did not within a minute.
    std::string metricsAddress(const ServiceProcess& service) const {
        static const std::regex served(R"(Metrics on (http://[^ /]+)/metrics)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && service.running()) {
            const std::string text = log();
            if (std::smatch m; std::regex_search(text, m, served))
                return m[1].str();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }
    // The port of metricsAddress(), 0 when none was logged.
    int metricsPort(const ServiceProcess& service) const {
        const std::string address = metricsAddress(service);
        const std::size_t colon = address.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    }

    std::int32_t resumeOf(const char* section, const char* code) {
        return readProfileInt(configurationFile, section, code, 0);
    }
    // The resume time of one of the three channels, from the group SetUp gave it.
    std::int32_t resumeOf(const std::string& code) {
        const char* section = code == segmentChannel.code ? "GROUP1"
                              : code == loopChannel.code  ? "GROUP2"
                                                          : "GROUP3";
        return resumeOf(section, code.c_str());
    }

    // Where the 1-sps channel's catalogue ends: its last packet (of 100 samples or fewer) stays
    // in memory, since nothing follows it.
    static double slowEnd(double end) { return begin + std::floor((end - begin - 1) / 100) * 100; }

    // Where the 20-sps channels' catalogue ends: their last block stays in memory, since
    // nothing follows it.
    static double blocksEnd(double end) {
        return begin + std::floor((end - begin) / blockSeconds - 1) * blockSeconds;
    }

    // The stored resume times have reached the ends the data up to `end` allows.
    bool resumeTimesAtEnd(double end) {
        return resumeOf(segmentChannel.code) >= blocksEnd(end) &&
               resumeOf(loopChannel.code) >= blocksEnd(end) &&
               resumeOf(slowChannel.code) >= slowEnd(end);
    }

    bool waitForResumeTimes(double end, ServiceProcess& service) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline && service.running()) {
            if (resumeTimesAtEnd(end))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // One run: the simulator up to `end` (with its faults), the service until it has stored what
    // it can, then SIGTERM. False when the data did not arrive.
    bool runUntilStored(double end, std::vector<std::string> faults = {},
                        std::vector<std::string> serviceOptions = {}) {
        SimProcess sim(simOptions(end, std::move(faults)));
        serviceOptions.insert(serviceOptions.begin(), {"--nrts-port", std::to_string(sim.port())});
        ServiceProcess service(work.path(), serviceOptions);
        const bool stored = waitForResumeTimes(end, service);
        EXPECT_EQ(service.stop(), 0);
        return stored;
    }

    static std::vector<CatalogueRow> rowsOf(const char* code) {
        std::vector<CatalogueRow> out;
        for (const CatalogueRow& row : rows())
            if (row.channel == code)
                out.push_back(row);
        return out;
    }

    static std::vector<CatalogueRow> rowsOf(const Channel& channel) {
        std::vector<CatalogueRow> out;
        for (const CatalogueRow& row : rows())
            if (row.station == channel.station && row.channel == channel.code)
                out.push_back(row);
        return out;
    }

    // Every catalogued sample is in its file at its place, equal to the simulator's; the rows
    // follow each other without gap or overlap from `begin` to `end`.
    void expectStoredExactly(const Channel& channel, double end) {
        EXPECT_NEAR(expectStoredUpTo(channel, end), begin, 1e-6) << channel.code;
    }

    // The same from wherever the channel's rows begin (trimming and a wrapping loop take the
    // oldest); returns that start.
    double expectStoredUpTo(const Channel& channel, double end) {
        SCOPED_TRACE(std::string(channel.station) + " " + channel.code);
        const std::vector<CatalogueRow> catalogue = rowsOf(channel);
        EXPECT_FALSE(catalogue.empty());
        if (catalogue.empty())
            return 0;
        const SimChannel sim{channel.station, channel.code, "", channel.rate, 4, true, false, 1, 1};
        double expectedStart = catalogue.front().start;
        for (const CatalogueRow& row : catalogue) {
            EXPECT_NEAR(row.start, expectedStart, 1e-6);
            const auto count = static_cast<std::size_t>(std::llround(row.duration * channel.rate));
            const std::string path =
                row.path.starts_with("/") ? row.path : dataPath() + "/" + row.path;
            const std::string bytes = readFile(path);
            EXPECT_GE(bytes.size(), static_cast<std::size_t>(row.offset) + 4 * count) << path;
            if (bytes.size() < static_cast<std::size_t>(row.offset) + 4 * count)
                return 0;
            const auto first = std::llround(row.start * channel.rate);
            for (std::size_t k = 0; k < count; ++k) {
                float stored = 0;
                std::memcpy(&stored, bytes.data() + row.offset + 4 * k, 4);
                if (stored !=
                    static_cast<float>(simulatedSample(sim, first + static_cast<long long>(k)))) {
                    ADD_FAILURE() << path << " sample " << k;
                    return 0;
                }
            }
            expectedStart = row.start + row.duration;
        }
        EXPECT_NEAR(expectedStart, end, 1e-6);
        return catalogue.front().start;
    }

    void expectComplete(double end) {
        expectStoredExactly(segmentChannel, blocksEnd(end));
        expectStoredExactly(loopChannel, blocksEnd(end));
        expectStoredExactly(slowChannel, slowEnd(end)); // one block per packet of 100 s
    }
};
