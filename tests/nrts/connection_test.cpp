/*
 * Runs the receiving functions against a simulator process or a bare loopback listener and checks
 * what they return, the code they leave in nrtsError and, for failed connects, errno. A typical
 * test starts a simulator with chosen faults, connects with the fixture's request, then calls
 * receiveNextPacket until its result is no longer 0: 1 stands for a regular end, -1 for a failure.
 * Hooks installed by the fixture write pauses and wait seconds into global vectors, so the tests
 * can check timing by its record instead of measuring it.
 */
#include "nrts/connection.h"

#include "nrts/samples.h"
#include "support/sim_process.h"
#include "tools/nrts-sim/simulator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Held by both hooks while they append, and by the tests that search clock.
std::mutex recordLock;
std::vector<int> pauses;
std::vector<int> clock;
// Records the pause and then really sleeps. The inner block releases the lock first, so that no
// one waits for it during the sleep.
void recordPause(int milliseconds) {
    {
        std::lock_guard guard(recordLock);
        pauses.push_back(milliseconds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
void recordClock(int seconds) {
    std::lock_guard guard(recordLock);
    clock.push_back(seconds);
}

// A new fixture object is built for each test, so the request, configuration and packets start
// afresh. The hooks, the timing and the two vectors are global, which is why SetUp and TearDown
// must reset them.
class Reception : public ::testing::Test {
  protected:
    void SetUp() override {
        pauses.clear();
        clock.clear();
        setPauseHook(&recordPause);
        setWaitClockHook(&recordClock);
        // The first value is the wait limit in seconds, kept short so that a test that runs it out
        // ends soon.
        receptionTiming() = {2, 100};
        // Asks for two of the three channels that chans() makes the simulator serve. BHE is left
        // out so that a test can tell requested data from the rest.
        request->stationCount = 1;
        RequestStation& obn = request->stations[0];
        obn.name = toWireName("OBN");
        obn.channelCount = 2;
        obn.channels[0].name = toWireName("BHZ");
        obn.channels[1].name = toWireName("BHN");
    }
    void TearDown() override {
        setPauseHook(nullptr);
        setWaitClockHook(nullptr);
        receptionTiming() = {};
    }

    // Connects to the simulator; ASSERTs in the caller check the result.
    int connect(const SimProcess& sim) {
        // The last argument allows retries; with 0 a busy server ends the call after one attempt.
        return connectToServer("127.0.0.1", nullptr, sim.port(), "tcp", *request, *config, 1);
    }

    // Options shared by the simulators here: three channels of 20 samples per second, starting at
    // 1152000000. The test's own options follow them.
    static std::vector<std::string> chans(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--chan",     "OBN.BHZ:20", "--chan",
                                         "OBN.BHN:20", "--chan",     "OBN.BHE:20",
                                         "--compress", "--from",     "1152000000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::unique_ptr<DataRequest> request = std::make_unique<DataRequest>();
    std::unique_ptr<ServerConfig> config = std::make_unique<ServerConfig>();
    std::unique_ptr<RawPacket> packet = std::make_unique<RawPacket>();
    std::unique_ptr<WaveformPacket> waveform = std::make_unique<WaveformPacket>();
};

TEST_F(Reception, StreamsTheRequestedChannelsFromTheirBeginTime) {
    SimProcess sim(chans({"--fast", "--end", "1152000060"}));
    // Has to be set before connect, which hands the request over. BHN then starts 30 s after BHZ.
    request->stations[0].channels[1].beginTime = 1152000030.0;
    const int connection = connect(sim);
    ASSERT_GE(connection, 0) << nrtsError;
    // The first attempt is also preceded by a recorded pause, of 0 ms.
    EXPECT_EQ(pauses, std::vector<int>{0});
    ASSERT_EQ(config->stationCount, 1);
    EXPECT_EQ(config->stations[0].channelCount, 3); // the server's whole configuration
    EXPECT_EQ(request->sendBufferSize, 16384);

    // These have to match the channels the simulator was started with, because simulatedSample
    // computes the expected values from them.
    SimChannel bhz{"OBN", "BHZ", "", 20, 4, true, true, 1, 1};
    SimChannel bhn{"OBN", "BHN", "", 20, 4, true, true, 1, 1};
    // Start time due for the next packet of each channel, BHZ first. Checking it at every packet
    // shows gaps, overlaps and a wrong begin time.
    double expectedNext[2] = {1152000000.0, 1152000030.0};
    std::int64_t samples[2] = {0, 0};
    int rc = 0;
    // The counter is shared and may already hold bytes, so only its growth is compared.
    const std::int32_t bytesBefore = receivedByteCount.load();
    while ((rc = receiveNextPacket(connection, *config, *packet)) == 0) {
        ASSERT_EQ(toWaveformPacket(*config, *packet, *waveform), 0);
        // Any name other than BHZ gives 1, so the next line has to rule out BHE.
        const int which = nameText(waveform->channel) == "BHZ" ? 0 : 1;
        ASSERT_NE(nameText(waveform->channel), "BHE"); // not requested
        EXPECT_NEAR(waveform->firstSampleTime, expectedNext[which], 1e-6);
        const SimChannel& c = which == 0 ? bhz : bhn;
        // Number of the sample counted from time 0, at 20 per second: 1152000030 s gives
        // 23040000600, too large for 32 bits. Rounding absorbs the small error of a time held as a
        // double.
        const auto first = static_cast<std::int64_t>(std::llround(waveform->firstSampleTime * 20));
        for (std::int32_t k = 0; k < waveform->sampleCount; ++k)
            ASSERT_EQ(waveform->samples[k], simulatedSample(c, first + k));
        expectedNext[which] = waveform->lastSampleTime + waveform->sampleInterval;
        samples[which] += waveform->sampleCount;
    }
    EXPECT_EQ(rc, 1); // the end code
    EXPECT_EQ(nrtsError, nrtsEndOfData);
    // 60 s at 20 samples per second make 1200; BHN's 30 s make 600.
    EXPECT_EQ(samples[0], 1200);
    EXPECT_EQ(samples[1], 600);
    EXPECT_GT(receivedByteCount.load(), bytesBefore);
    closeConnection(connection);
}

TEST_F(Reception, RetriesABusyServerWithGrowingPauses) {
    SimProcess sim(chans({"--refuse", "5"}));
    const int connection = connect(sim);
    ASSERT_GE(connection, 0) << nrtsError;
    // Five refusals take six attempts, each with its pause. The pause grows by 260 ms up to 780,
    // then starts again from 0, so the sixth attempt follows a pause of 260.
    EXPECT_EQ(pauses, (std::vector<int>{0, 260, 520, 780, 0, 260}));
    closeConnection(connection);
}

TEST_F(Reception, OneAttemptWithoutRetriesAndFailuresToConnect) {
    SimProcess sim(chans({"--refuse", "1"}));
    EXPECT_EQ(connectToServer("127.0.0.1", nullptr, sim.port(), "tcp", *request, *config, 0), -1);
    EXPECT_EQ(nrtsError, nrtsServerBusy);

    // Each result names the step that failed: -1 an empty host, -2 a host that can't be resolved,
    // -3 an unknown service, -4 neither service nor port, -6 the connect itself.
    EXPECT_EQ(openConnection("", nullptr, sim.port(), "tcp", 0, 0), -1);
    EXPECT_EQ(openConnection("no-such-host.invalid", nullptr, sim.port(), "tcp", 0, 0), -2);
    EXPECT_EQ(nrtsError, nrtsHostUnknown);
    EXPECT_EQ(openConnection("127.0.0.1", "no-such-service", 0, "tcp", 0, 0), -3);
    EXPECT_EQ(openConnection("127.0.0.1", nullptr, 0, "tcp", 0, 0), -4);
    // With the simulator stopped nothing listens on its port, so the system refuses the connect at
    // once.
    sim.stop();
    EXPECT_EQ(openConnection("127.0.0.1", nullptr, sim.port(), "tcp", 0, 0), -6);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// The receive buffer the system gives a socket by itself, which grows with the stream.
int systemReceiveBuffer() {
    // If a call here fails, size stays 0 and the caller's ASSERT_GT stops the test.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &length);
    ::close(s);
    return size;
}

int receiveBufferOf(int connection) {
    int size = 0;
    socklen_t length = sizeof size;
    ::getsockopt(connection, SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
}

// The request's 16384 bytes would fix the buffer below the system's and stop the window from
// growing: a buffer size only ever enlarges it.
TEST_F(Reception, ABufferSizeOnlyEnlargesTheSystemsBuffer) {
    SimProcess sim(chans({}));
    const int system = systemReceiveBuffer();
    // Linux reports twice the size that was set, so an applied 16384 would read back as 32768. The
    // system's own size must be above that for the next check to tell the two apart.
    ASSERT_GT(system, 2 * defaultSocketBufferBytes) << "this system's sockets start small";
    const int requested = openConnection("127.0.0.1", nullptr, sim.port(), "tcp",
                                         defaultSocketBufferBytes, defaultSocketBufferBytes);
    ASSERT_GE(requested, 0);
    EXPECT_EQ(receiveBufferOf(requested), system);
    closeConnection(requested);
    const int larger = openConnection("127.0.0.1", nullptr, sim.port(), "tcp", 0, 4 * system);
    ASSERT_GE(larger, 0);
    // The system may cap the size asked for, so the test only expects more than the default.
    EXPECT_GT(receiveBufferOf(larger), system);
    closeConnection(larger);
}

// A listener whose queue is full drops further handshakes, as a host behind a firewall that
// drops does: the attempt ends at the connect limit instead of the system's minutes of retries,
// and a connection made is an ordinary blocking one.
TEST_F(Reception, AConnectionNotMadeInTimeFails) {
    receptionTiming().connectLimitSeconds = 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the system pick a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With a backlog of 0 Linux still queues one connection. Nothing here accepts, so the first
    // connection fills the queue and the second can't complete.
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    const int first = openConnection("127.0.0.1", nullptr, port, "tcp", 0, 0);
    ASSERT_GE(first, 0);
    EXPECT_EQ(::fcntl(first, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(openConnection("127.0.0.1", nullptr, port, "tcp", 0, 0), -6);
    // The result is -6 for a refused connect too; only errno tells them apart.
    EXPECT_EQ(errno, ETIMEDOUT);
    closeConnection(first);
    ::close(listener);
}

// Receives until the connection ends; returns receiveNextPacket's last result.
int receiveAll(int connection, const ServerConfig& config, RawPacket& packet, int& packets) {
    int rc = 0;
    packets = 0;
    while ((rc = receiveNextPacket(connection, config, packet)) == 0)
        ++packets;
    return rc;
}

TEST_F(Reception, ASilentServerRunsOutTheWaitLimit) {
    SimProcess sim(chans({"--silent-after", "3"}));
    const int connection = connect(sim);
    ASSERT_GE(connection, 0);
    int packets = 0;
    EXPECT_EQ(receiveAll(connection, *config, *packet, packets), -1);
    EXPECT_EQ(nrtsError, nrtsTransferFailed);
    EXPECT_EQ(packets, 3);
    // The clock counted the wait past the limit of 2 s, then went back to 0.
    std::lock_guard guard(recordLock);
    EXPECT_EQ(*std::max_element(clock.begin(), clock.end()), 3);
    EXPECT_EQ(clock.back(), 0);
    closeConnection(connection);
}

TEST_F(Reception, AClosedConnectionIsNoticedAtOnce) {
    // With a limit of 30 s, a quick end can't be mistaken for the limit running out.
    receptionTiming() = {30, 100};
    for (const char* fault : {"--close-after", "--end-after"}) {
        SimProcess sim(chans({fault, "2"}));
        const int connection = connect(sim);
        ASSERT_GE(connection, 0);
        int packets = 0;
        const int rc = receiveAll(connection, *config, *packet, packets);
        EXPECT_EQ(packets, 2) << fault;
        if (std::string(fault) == "--end-after") {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(nrtsError, nrtsEndOfData);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(nrtsError, nrtsTransferFailed);
            std::lock_guard guard(recordLock);
            EXPECT_LE(*std::max_element(clock.begin(), clock.end()), 1) << "no wait for the limit";
        }
        closeConnection(connection);
    }
}

// Each case lets one good message through, so the count of 1 shows that the fault itself ended the
// connection. For "status" the expected code is the plain number 99, not a named one.
TEST_F(Reception, MalformedMessagesEndTheConnectionWithTheirCode) {
    const struct {
        const char* kind;
        std::int32_t code;
    } cases[] = {
        {"unknown-kind", nrtsBadFormat},     {"oversized-length", nrtsMessageTooLong},
        {"bad-index", nrtsBadFormat},        {"truncated", nrtsBadFormat},
        {"count-over", nrtsOverLimit},       {"long-value", nrtsBadFormat},
        {"bad-compression", nrtsOutOfRange}, {"negative-length", nrtsOutOfRange},
        {"data-too-long", nrtsOverLimit},    {"status", 99},
    };
    for (const auto& c : cases) {
        SimProcess sim(chans({"--malformed", c.kind, "--malformed-after", "1"}));
        const int connection = connect(sim);
        ASSERT_GE(connection, 0) << c.kind;
        int packets = 0;
        EXPECT_EQ(receiveAll(connection, *config, *packet, packets), -1) << c.kind;
        EXPECT_EQ(packets, 1) << c.kind;
        EXPECT_EQ(nrtsError, c.code) << c.kind;
        closeConnection(connection);
    }
}

TEST_F(Reception, SkipsStatusZeroAndCountsOtherData) {
    SimProcess sim(
        chans({"--fast", "--end", "1152000030", "--kind3-every", "2", "--status0-every", "3"}));
    const int connection = connect(sim);
    ASSERT_GE(connection, 0);
    // A status 0 message that came out of receiveNextPacket would be counted as a waveform and
    // push the count above 12.
    int waveforms = 0;
    int others = 0;
    int rc = 0;
    const std::int32_t before = receivedByteCount.load();
    while ((rc = receiveNextPacket(connection, *config, *packet)) == 0) {
        if (packet->kind == otherDataPacketKind) {
            ++others;
            EXPECT_EQ(toWaveformPacket(*config, *packet, *waveform), -1);
        } else {
            ++waveforms;
        }
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(waveforms, 12); // 600 samples of each channel in messages of 100
    // One kind-3 message for every two of the 12 waveforms.
    EXPECT_EQ(others, 6);
    // Kind-3 payloads (6 bytes of header and 32 of data) are counted with the rest.
    EXPECT_GT(receivedByteCount.load() - before, others * 38);
    closeConnection(connection);
}

} // namespace
