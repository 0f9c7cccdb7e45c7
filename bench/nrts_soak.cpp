// Receives from an NRTS server for a given time (0: until the server's end code) and reports
// what came: the client side of scripts/soak-sim, and the network-and-decoding floor of
// bench/e2e. Channels are STA.CHA, or STA.C for every channel of the station the server lists.
#include "nrts/connection.h"
#include "nrts/samples.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// Merges the STA.CHA arguments into one request, connects once and then counts packets and samples
// until the time is up or the stream ends. The configuration handed to connectToServer is the same
// object that receiveNextPacket gets for each packet. The exit status is 2 for wrong arguments, 1
// for a failed connection or a broken reception, and 0 after the totals are printed.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: nrts_soak HOST PORT SECONDS STA.CHA...\n");
        return 2;
    }
    auto request = std::make_unique<DataRequest>();
    for (int a = 4; a < argc; ++a) {
        const std::string code = argv[a];
        const std::size_t dot = code.find('.');
        if (dot == std::string::npos) {
            std::fprintf(stderr, "nrts_soak: channel as STA.CHA\n");
            return 2;
        }
        const WireName station = toWireName(code.substr(0, dot));
        int s = 0;
        // Stops at the station's entry or at stationCount, which is then the index of the free
        // slot: A.X B.Y A.Z gives two stations, the first with two channels.
        while (s < request->stationCount && request->stations[s].name != station)
            ++s;
        if (s == request->stationCount) {
            // A full table drops just this argument; later ones may still name a station already
            // listed.
            if (s == maxStations)
                continue;
            request->stations[request->stationCount++].name = station;
        }
        RequestStation& entry = request->stations[s];
        if (entry.channelCount < maxChannels)
            entry.channels[entry.channelCount++].name = toWireName(code.substr(dot + 1));
    }
    auto config = std::make_unique<ServerConfig>();
    auto packet = std::make_unique<RawPacket>();
    const int connection =
        connectToServer(argv[1], nullptr, std::atoi(argv[2]), "tcp", *request, *config, 1);
    if (connection < 0) {
        std::fprintf(stderr, "nrts_soak: no connection (%d, code %d: %s)\n", connection, nrtsError,
                     std::string(nrtsErrorText(nrtsError)).c_str());
        return 1;
    }
    const int seconds = std::atoi(argv[3]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long packets = 0;
    long long samples = 0;
    // The clock is read between packets, so a call that waits for data can run past the end time.
    while (seconds == 0 || std::chrono::steady_clock::now() < end) {
        const int rc = receiveNextPacket(connection, *config, *packet);
        // Result 1 is the expected finish when no time was given; in a timed run it counts as a
        // failure like other nonzero results.
        if (rc == 1 && seconds == 0)
            break;
        if (rc != 0) {
            std::fprintf(stderr, "nrts_soak: reception ended (code %d: %s)\n", nrtsError,
                         std::string(nrtsErrorText(nrtsError)).c_str());
            return 1;
        }
        ++packets;
        samples += packet->sampleCount;
    }
    closeConnection(connection);
    std::printf("packets %ld samples %lld\n", packets, samples);
    return 0;
}
