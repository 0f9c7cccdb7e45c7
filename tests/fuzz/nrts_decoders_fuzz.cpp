// Fuzz target over the decoders of everything the NRTS server sends: configuration replies,
// data messages and their samples. The first byte picks the decoder; data messages are decoded
// against a fixed configuration of one station with channels of both word sizes and orders.
#include "nrts/records.h"
#include "nrts/samples.h"
#include "tools/nrts-sim/sim_encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const ServerConfig& fixedConfig() {
    static const std::unique_ptr<ServerConfig> config = [] {
        SimStationDescription station{toWireName("OBN"), {}};
        for (const auto& [wordSize, order] :
             {std::pair{4, HOST_ORDER_MARKER}, std::pair{4, 0x76543210u},
              std::pair{2, HOST_ORDER_MARKER}, std::pair{2, 0x76543210u}}) {
            SimChannelDescription c;
            c.name = toWireName("C" + std::to_string(station.channels.size()));
            c.wordSize = static_cast<std::uint16_t>(wordSize);
            c.byteOrder = order;
            station.channels.push_back(c);
        }
        auto made = std::make_unique<ServerConfig>();
        const std::vector<unsigned char> reply = encodeConfigReply({station});
        decodeConfig(reply.data(), reply.size(), *made);
        return made;
    }();
    return *config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static auto config = std::make_unique<ServerConfig>();
    static auto packet = std::make_unique<RawPacket>();
    static auto waveform = std::make_unique<WaveformPacket>();
    const std::uint8_t* payload = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 3) {
    case 0:
        decodeConfig(payload, length, *config);
        break;
    case 1:
        if (decodeDataMessage(payload, length, fixedConfig(), *packet) == 0)
            toWaveformPacket(fixedConfig(), *packet, *waveform);
        break;
    default: {
        // Raw sample data as it would follow a valid header: channel, compression, count.
        if (length < 4)
            return 0;
        packet->kind = waveformPacketKind;
        packet->stationIndex = 0;
        packet->channelIndex = payload[0] % 4;
        packet->compression = payload[1] % 3;
        packet->sampleCount = static_cast<std::int32_t>((payload[2] << 8 | payload[3]) % 2100);
        packet->dataLength = static_cast<std::int32_t>(std::min<std::size_t>(length - 4, 1024));
        std::memcpy(packet->dataBytes(), payload + 4, static_cast<std::size_t>(packet->dataLength));
        if (decodeSamples(fixedConfig(), *packet) == 0)
            toWaveformPacket(fixedConfig(), *packet, *waveform);
        break;
    }
    }
    return 0;
}
