// What nrts-sim sends is what the end-to-end tests compare stored samples with, so its samples
// and its byte stream are pinned here: a checksum of every message of a fixed configuration, for
// each message size and each fault that puts messages of its own into the stream.
#include "nrts/connection.h"
#include "nrts/wire.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "tools/nrts-sim/simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

struct SampleCase {
    SimChannel channel;
    std::int64_t index;
    std::int32_t value;
};

TEST(SimSamples, AreAFixedFunctionOfTheChannelAndTheIndex) {
    const SimChannel lhz{"ARU", "LHZ", "", 20, 4, true, true, 1, 1};
    const SimChannel bhz{"OBN", "BHZ", "", 100, 2, false, false, 1, 1};
    const SampleCase cases[] = {
        {lhz, 0, -1011},          {lhz, 1, -1046},           {lhz, 23040000000, -995},
        {lhz, 23040000123, -604}, {bhz, 115200000000, 1321}, {bhz, -7, 1548},
    };
    for (const SampleCase& c : cases)
        EXPECT_EQ(simulatedSample(c.channel, c.index), c.value)
            << c.channel.station << "." << c.channel.channel << " " << c.index;
}

// A run of samples reaches them another way than one sample does (each swing's table step from
// a line instead of from divisions, the sum rounded in whole units, four at a time in vectors
// where the processor has AVX2), so each sample of a run must be the sample, on either road: at
// rates whose slow swing falls on whole steps (100 per second) or not, from before 1970 to past
// 2038, near 2^52 and 2^53 where runs take the exact road, for runs shorter and longer than the
// simulator's own and with each remainder of four.
TEST(SimSamples, RunsAreTheSamplesOneByOne) {
    const double rates[] = {100, 20, 1, 0.1, 40, 33.3, 123.456, 1000, 20000, 1e6};
    const double times[] = {-1.5e9, 0, 1152000000, 2147483648.0, 4.1e9};
    std::mt19937_64 draw(20060710);
    std::vector<std::int32_t> run;
    std::vector<std::int32_t> expected;
    int wrong = 0;
    for (const double sps : rates)
        for (const char* station : {"ARU", "KIV"}) {
            const SimChannel c{station, "BHZ", "", sps, 4, true, true, 1, 1};
            const SimWave wave = simWave(c);
            std::vector<std::int64_t> firsts = {(std::int64_t{1} << 52) - 700,
                                                -(std::int64_t{1} << 52) - 10,
                                                (std::int64_t{1} << 53) - 700};
            for (const double t : times)
                for (int n = 0; n < 6; ++n)
                    firsts.push_back(static_cast<std::int64_t>(t * sps) +
                                     static_cast<std::int64_t>(draw() % 100000) - 50000);
            for (const std::int64_t first : firsts)
                for (const std::size_t count :
                     {std::size_t{1}, std::size_t{450}, std::size_t{451}, std::size_t{1300}}) {
                    expected.resize(count);
                    for (std::size_t i = 0; i < count; ++i)
                        expected[i] = simulatedSample(c, first + static_cast<std::int64_t>(i));
                    for (const auto road : {simulatedSamples, simulatedSamplesPortable}) {
                        run.assign(count, 0);
                        road(wave, first, run);
                        for (std::size_t i = 0; i < count; ++i)
                            if (run[i] != expected[i] && ++wrong <= 5)
                                ADD_FAILURE() << station << " at " << sps << " sps, sample "
                                              << first + static_cast<std::int64_t>(i) << ": "
                                              << run[i] << ", not " << expected[i]
                                              << (road == simulatedSamples ? "" : " (portable)");
                    }
                }
        }
    EXPECT_EQ(wrong, 0);
}

constexpr double from = 1152000000;

// Every kind of channel: compressed 32- and 16-bit, plain in either order, fast and slow ones;
// the slow ones' differences take two bytes, so that their long messages are cut where the
// data would pass 1024 bytes.
const char* const channelLines = "ARU.LHZ sps=20 compress=1\n"
                                 "ARU.BHZ sps=100 word=2 compress=1\n"
                                 "KIV.BHN sps=40 order=swapped\n"
                                 "KIV.SHZ sps=50 word=2\n"
                                 "KIV.HHZ sps=200 compress=1\n"
                                 "KIV.LHE sps=1 compress=1\n"
                                 "ARU.LHN sps=1 word=2 compress=1\n";

// All the channels from --from, but KIV.BHN from a time of its own.
std::unique_ptr<DataRequest> requestAll() {
    auto request = std::make_unique<DataRequest>();
    request->stationCount = 2;
    request->stations[0].name = toWireName("ARU");
    request->stations[0].channelCount = 3;
    request->stations[0].channels[0] = {toWireName("LHZ"), -1, -1};
    request->stations[0].channels[1] = {toWireName("BHZ"), -1, -1};
    request->stations[0].channels[2] = {toWireName("LHN"), -1, -1};
    request->stations[1].name = toWireName("KIV");
    request->stations[1].channelCount = 4;
    request->stations[1].channels[0] = {toWireName("BHN"), from + 30.5, -1};
    request->stations[1].channels[1] = {toWireName("SHZ"), -1, -1};
    request->stations[1].channels[2] = {toWireName("HHZ"), -1, -1};
    request->stations[1].channels[3] = {toWireName("LHE"), -1, -1};
    return request;
}

std::uint64_t fnv1a(std::uint64_t hash, const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}
constexpr std::uint64_t fnvBasis = 1469598103934665603ull;

struct Received {
    int messages = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hash = fnvBasis;
};

// Every message after the request, lengths included, up to `limit` messages or the end code.
Received receiveStream(int port, int limit) {
    Received got;
    const int connection = openConnection("127.0.0.1", nullptr, port, "tcp", 0, 0);
    EXPECT_GE(connection, 0);
    if (connection < 0)
        return got;
    std::vector<unsigned char> buffer(std::max(messageBufferBytes, maxRequestBytes + 4));
    const int length = encodeRequest(*requestAll(), buffer.data() + 4);
    EXPECT_EQ(sendMessage(connection, buffer.data(), static_cast<std::size_t>(length)), 0);
    bool announcement = false;
    while (got.messages < limit) {
        std::int32_t n = 0;
        if (receiveMessage(connection, buffer.data(), buffer.size(), n) != 0)
            break;
        unsigned char lengthBytes[4] = {
            static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        ++got.messages;
        got.bytes += 4 + static_cast<std::uint64_t>(n);
        got.hash =
            fnv1a(fnv1a(got.hash, lengthBytes, 4), buffer.data(), static_cast<std::size_t>(n));
        const unsigned char endCode[4] = {0, 0, 0, 1};
        if (announcement && n == 4 && std::equal(endCode, endCode + 4, buffer.data()))
            break;
        announcement = n == 0;
    }
    closeConnection(connection);
    return got;
}

struct StreamCase {
    const char* what;
    bool fast;
    std::vector<std::string> options;
    Received expected;
    std::uint64_t summaryHash; // fast mode only: a real-time summary depends on the clock
};

std::uint64_t textHash(const std::string& text) {
    return fnv1a(fnvBasis, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(SimStream, SendsTheSameBytesForEachMessageSizeAndFault) {
    TempDir work;
    writeFile(work.file("sim.conf"), channelLines);
    const StreamCase cases[] = {
        {"default size", true, {}, {4935, 852064, 13386500743087261920u}, 3047022490287759192u},
        {"450 samples",
         true,
         {"--packet-samples", "450"},
         {1181, 736573, 12774091367441509171u},
         3047022490287759192u},
        {"1024 samples, cut short",
         true,
         {"--packet-samples", "1024"},
         {691, 721415, 14705581421329296041u},
         3047022490287759192u},
        {"faults that add or move messages",
         true,
         {"--kind3-every", "7", "--status0-every", "5", "--gap-every", "3:1.5", "--overlap-every",
          "4:0.5"},
         {5257, 652759, 15923245265218028897u},
         10989324620860187942u},
        {"end code after 20",
         true,
         {"--end-after", "20"},
         {23, 4819, 3917251268934054762u},
         7468102860277494111u},
        {"real time from the past",
         false,
         {"--packet-samples", "50"},
         {300, 37363, 9468797276781704847u},
         0u},
    };
    const std::string summary = work.file("summary.txt");
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"--config",           work.file("sim.conf"), "--from",
                                            std::to_string(from), "--summary",           summary};
        if (c.fast)
            options.insert(options.end(), {"--fast", "--end", std::to_string(from + 1200)});
        options.insert(options.end(), c.options.begin(), c.options.end());
        SimProcess sim(options);
        // Real time from the past never catches up, so only its first messages are compared.
        const Received got = receiveStream(sim.port(), c.fast ? 1 << 30 : 300);
        sim.stop();
        EXPECT_EQ(got.messages, c.expected.messages);
        EXPECT_EQ(got.bytes, c.expected.bytes);
        EXPECT_EQ(got.hash, c.expected.hash);
        if (c.fast) {
            const std::string sent = readFile(summary);
            EXPECT_EQ(textHash(sent), c.summaryHash) << sent;
        }
    }
}

// The ring sends what generating sends, keeps exactly that, and the next client that asks the
// same gets what the ring holds; a session with faults, whose stream depends on more than the
// request, cannot use one.
TEST(SimStream, ARingKeepsTheStreamAndServesItToTheNextClientThatAsksTheSame) {
    TempDir work;
    writeFile(work.file("sim.conf"), channelLines);
    const std::string ring = work.file("ring");
    std::filesystem::create_directory(ring);
    const Received expected{1181, 736573, 12774091367441509171u}; // 450 samples, as above
    SimProcess sim({"--config", work.file("sim.conf"), "--from", std::to_string(from), "--fast",
                    "--end", std::to_string(from + 1200), "--packet-samples", "450", "--ring",
                    ring});
    const Received generated = receiveStream(sim.port(), 1 << 30);
    EXPECT_EQ(generated.messages, expected.messages);
    EXPECT_EQ(generated.bytes, expected.bytes);
    EXPECT_EQ(generated.hash, expected.hash);
    // The stream is kept just after its last byte went: wait for it to be in place.
    auto keptFile = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(ring))
            if (entry.path().extension() == ".stream")
                return entry.path().string();
        return std::string();
    };
    for (int i = 0; i < 500 && keptFile().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string file = keptFile();
    ASSERT_FALSE(file.empty());
    std::string bytes = readFile(file);
    EXPECT_EQ(bytes.size(), expected.bytes);
    EXPECT_EQ(textHash(bytes), expected.hash);

    // A changed sample byte of the first data message (past the configuration reply) shows
    // that the next stream comes from the ring.
    auto lengthAt = [&](std::size_t at) {
        return static_cast<std::size_t>(wire::get32(reinterpret_cast<unsigned char*>(&bytes[at])));
    };
    const std::size_t second = 4 + lengthAt(0);
    bytes[second + 4 + lengthAt(second) - 1] ^= 0x5A;
    writeFile(file, bytes);
    const Received served = receiveStream(sim.port(), 1 << 30);
    sim.stop();
    EXPECT_EQ(served.messages, expected.messages);
    EXPECT_EQ(served.bytes, expected.bytes);
    EXPECT_EQ(served.hash, textHash(bytes));

    const std::string refused = "\"" + nrtsSimPath() + "\" --chan XX.BHZ:20 --fast --end 10 " +
                                "--close-after 3 --ring " + ring + " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(refused.c_str())), 2);
}

} // namespace
