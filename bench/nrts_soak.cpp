// Receives from an NRTS server for a given time and reports what came: the client side of
// scripts/soak-sim, which watches the simulator's memory meanwhile.
#include "nrts/connection.h"
#include "nrts/samples.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: nrts_soak HOST PORT SECONDS STA.CHA\n");
        return 2;
    }
    const std::string code = argv[4];
    const std::size_t dot = code.find('.');
    if (dot == std::string::npos) {
        std::fprintf(stderr, "nrts_soak: channel as STA.CHA\n");
        return 2;
    }
    auto request = std::make_unique<DataRequest>();
    request->stationCount = 1;
    request->stations[0].name = toWireName(code.substr(0, dot));
    request->stations[0].channelCount = 1;
    request->stations[0].channels[0].name = toWireName(code.substr(dot + 1));
    auto config = std::make_unique<ServerConfig>();
    auto packet = std::make_unique<RawPacket>();
    const int connection =
        connectToServer(argv[1], nullptr, std::atoi(argv[2]), "tcp", *request, *config, 1);
    if (connection < 0) {
        std::fprintf(stderr, "nrts_soak: no connection (%d, code %d)\n", connection, nrtsError);
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));
    long packets = 0;
    long long samples = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (receiveNextPacket(connection, *config, *packet) != 0) {
            std::fprintf(stderr, "nrts_soak: reception ended (code %d)\n", nrtsError);
            return 1;
        }
        ++packets;
        samples += packet->sampleCount;
    }
    closeConnection(connection);
    std::printf("packets %ld samples %lld\n", packets, samples);
    return 0;
}
