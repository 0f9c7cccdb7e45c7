// The service stores a channel's resume time after every block it writes: one
// writeProfileString into a configuration of up to 256 groups of 16 channels.
#include "common/profile.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Times one key write and one key read in a generated configuration file, both aimed at the last
// channel of the last group, so nearly the whole file lies before the key. Each benchmark builds
// its own file before its timed loop starts.
constexpr int groups = 256;
constexpr int channelsPerGroup = 16;

std::string channelCode(int c) {
    return "CH" + std::to_string(c);
}

class LargeConfiguration {
  public:
    LargeConfiguration() : path_(dir_.file("tarvik.ini")) {
        std::ofstream out(path_, std::ios::binary);
        out << "[SYSTEM]\r\nGROUPS=" << groups << "\r\nSERVER=nrts\r\nMODE=SILENT\r\n";
        for (int g = 1; g <= groups; ++g) {
            out << "[GROUP" << g << "]\r\nSTATION=S" << g << "\r\nCHAN=";
            for (int c = 0; c < channelsPerGroup; ++c)
                out << (c ? "," : "") << channelCode(c);
            out << "\r\nSIZEMB=100\r\n";
            for (int c = 0; c < channelsPerGroup; ++c)
                out << "FILE_" << channelCode(c) << "=S" << g << "_" << channelCode(c)
                    << ".DAT\r\n";
            // These lines close each section, so CH15 of GROUP256 is the very last line. The file
            // has 4 + 256 * 36 = 9220 lines.
            for (int c = 0; c < channelsPerGroup; ++c)
                out << channelCode(c) << "=1152000000\r\n";
        }
    }
    const std::string& path() const { return path_; }

  private:
    // Declared before path_, because members are initialised in this order and path_ is built from
    // dir_.
    TempDir dir_;
    std::string path_;
};

void BM_writeResumeTime(benchmark::State& state) {
    LargeConfiguration config;
    long seconds = 1152000000;
    for (auto _ : state) {
        // Each write stores a new value of the same length, 1152000049 after 1152000000, so the
        // value itself does not lengthen the file.
        seconds += 49;
        benchmark::DoNotOptimize(writeProfileString(config.path(), "GROUP256", channelCode(15),
                                                    std::to_string(seconds)));
    }
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(config.path()));
}
BENCHMARK(BM_writeResumeTime)->Unit(benchmark::kMicrosecond);

void BM_readKeyNearTheEnd(benchmark::State& state) {
    LargeConfiguration config;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            readProfileString(config.path(), "GROUP256", channelCode(15), "0", 127));
}
BENCHMARK(BM_readKeyNearTheEnd)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
