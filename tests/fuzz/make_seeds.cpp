// Writes seed inputs for the decoder fuzz target: messages as the simulator sends them, each
// behind the byte that picks its decoder.
#include "tools/nrts-sim/sim_encoding.h"
#include "tools/nrts-sim/simulator.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Writes files seed0, seed1 and so on, each a decoder number followed by a payload. Decoder 0 gets
// configuration replies, 1 whole data messages, 2 sample data behind a short header, and 3
// compressed samples behind a count. The main loop makes one set of samples for each channel and
// compression and wraps it in each form that suits it. Numbers and layouts have to agree with what
// the fuzz target reads.
void writeSeed(const std::string& dir, int number, unsigned char decoder,
               const std::vector<unsigned char>& payload) {
    std::ofstream out(dir + "/seed" + std::to_string(number), std::ios::binary);
    out.put(static_cast<char>(decoder));
    out.write(reinterpret_cast<const char*>(payload.data()),
              static_cast<std::streamsize>(payload.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    int n = 0;
    SimStationDescription station{toWireName("OBN"), {}};
    for (int c = 0; c < 4; ++c) {
        SimChannelDescription d;
        d.name = toWireName("C" + std::to_string(c));
        // Channels 0 and 1 have four-byte words, 2 and 3 two-byte words, and the odd ones are
        // swapped. The fuzz target's fixed configuration has the same order, which matters because
        // a data message names its channel by index only.
        d.wordSize = c < 2 ? 4 : 2;
        d.byteOrder = c % 2 ? 0x76543210u : HOST_ORDER_MARKER;
        station.channels.push_back(d);
    }
    writeSeed(dir, n++, 0, encodeConfigReply({station}));
    writeSeed(dir, n++, 0, encodeConfigReply({station, station}));
    const SimChannel channel{"OBN", "C0", "", 20, 4, true, true, 1, 1};
    for (std::uint16_t c = 0; c < 4; ++c)
        for (std::uint16_t compression = 0; compression < 2; ++compression) {
            std::vector<std::int32_t> samples;
            for (std::int64_t k = 0; k < 200; ++k)
                samples.push_back(simulatedSample(channel, k) % 30000);
            SimDataMessage m;
            m.channelIndex = c;
            m.compression = compression;
            m.sampleCount = c < 2 ? 200 : 200;
            if (compression) {
                if (c < 2) {
                    packDifferences32(samples, m.data);
                } else {
                    std::vector<std::int16_t> narrow(samples.begin(), samples.end());
                    packDifferences16(narrow, m.data);
                }
            } else {
                samples.resize(c < 2 ? 200 : 200);
                appendPlainSamples(samples, c < 2 ? 4 : 2, c % 2 == 0, m.data);
                if (m.data.size() > 1024)
                    m.data.resize(1024);
                // The count follows from the bytes present: 800 / 4 or 400 / 2, 200 either way.
                m.sampleCount = static_cast<std::int32_t>(m.data.size() / (c < 2 ? 4 : 2));
            }
            const std::vector<unsigned char> message = encodeDataMessage(m);
            writeSeed(dir, n++, 1, message);
            // The target reads the count high byte first: 0 and 200 give 200.
            std::vector<unsigned char> raw = {static_cast<unsigned char>(c),
                                              static_cast<unsigned char>(compression), 0, 200};
            raw.insert(raw.end(), m.data.begin(), m.data.end());
            writeSeed(dir, n++, 2, raw);
            // Decoder 3 only unpacks differences, so plain samples get no seed for it.
            if (compression) {
                std::vector<unsigned char> counted = {0, 200};
                counted.insert(counted.end(), m.data.begin(), m.data.end());
                writeSeed(dir, n++, 3, counted);
            }
        }
    // Louder traces, whose differences take three bytes and more, for the bulk decoder's other
    // chunks and the way between them and the byte-wise decoder.
    for (const std::int32_t gain : {300, 20000}) {
        std::vector<std::int32_t> samples;
        for (std::int64_t k = 0; k < 300; ++k)
            samples.push_back(simulatedSample(channel, k) * gain);
        // 300 is split into 1 and 44, which the target joins again as 1 * 256 + 44. The packed
        // samples are appended behind these two bytes.
        std::vector<unsigned char> counted = {300 >> 8, 300 & 0xFF};
        packDifferences32(samples, counted);
        writeSeed(dir, n++, 3, counted);
    }
    SimDataMessage other;
    other.kind = 3;
    other.data.assign(16, 1);
    writeSeed(dir, n++, 1, encodeDataMessage(other));
    return 0;
}
