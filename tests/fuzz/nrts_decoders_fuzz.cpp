// Fuzz target over the decoders of everything the NRTS server sends: configuration replies,
// data messages and their samples. The first byte picks the decoder; data messages are decoded
// against a fixed configuration of one station with channels of both word sizes and orders.
// Compressed samples are also unpacked by the bulk and the portable decoder side by side, which
// must agree on the result and on every slot of the output.
#include "nrts/records.h"
#include "nrts/samples.h"
#include "tools/nrts-sim/sim_encoding.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Unpacks with both decoders into outputs filled alike and stops the run where they differ.
template <typename Sample, typename Unpack>
void unpackBothWays(Unpack bulk, Unpack portable, const std::uint8_t* bytes, std::size_t size,
                    std::int32_t count) {
    static std::array<Sample, 2100> fromBulk;
    static std::array<Sample, 2100> fromPortable;
    fromBulk.fill(static_cast<Sample>(0x5A5A5A5A));
    fromPortable.fill(static_cast<Sample>(0x5A5A5A5A));
    if (bulk(fromBulk.data(), bytes, size, count) !=
            portable(fromPortable.data(), bytes, size, count) ||
        fromBulk != fromPortable)
        std::abort();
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
    switch (data[0] % 4) {
    case 0:
        decodeConfig(payload, length, *config);
        break;
    case 1:
        if (decodeDataMessage(payload, length, fixedConfig(), *packet) == 0)
            toWaveformPacket(fixedConfig(), *packet, *waveform);
        break;
    case 2: {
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
    default: {
        // Compressed data behind a count of up to 2099 values.
        if (length < 2)
            return 0;
        const auto count = static_cast<std::int32_t>((payload[0] << 8 | payload[1]) % 2100);
        unpackBothWays<std::int32_t>(unpackDifferences32, unpackDifferences32Portable, payload + 2,
                                     length - 2, count);
        unpackBothWays<std::int16_t>(unpackDifferences16, unpackDifferences16Portable, payload + 2,
                                     length - 2, count);
        break;
    }
    }
    return 0;
}
