// What bringing a batch's samples to the disk costs: N waveform files take one 4900-sample block
// each per round, then the round is synced either with one syncfs() of their file system or with
// an fdatasync() per file and an fsync() of their directory (which a first round's new names
// need). Wall time and the process's CPU per form, on the file system of DIR.
//   sync_bench [--files N] [--rounds R] [--dir DIR]   (defaults 1000, 12, a directory in $TMPDIR)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t blockBytes = 4900 * 4;

struct Figures {
    double wall = 0;
    double sync = 0;
    double cpu = 0;
};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool syncRound(bool oneSyncfs, const std::vector<int>& files, int directory) {
    if (oneSyncfs)
        return ::syncfs(directory) == 0;
    for (const int fd : files)
        if (::fdatasync(fd) != 0)
            return false;
    return ::fsync(directory) == 0;
}

bool run(const std::string& directory, int fileCount, int rounds, bool oneSyncfs, Figures& out) {
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<int> files;
    for (int k = 0; k < fileCount; ++k)
        files.push_back(::open((directory + "/f" + std::to_string(k)).c_str(),
                               O_CREAT | O_WRONLY | O_TRUNC, 0644));
    const std::vector<char> block(blockBytes, 7);
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    bool ok = dir >= 0;
    for (int round = 0; ok && round < rounds; ++round) {
        const auto at = static_cast<off_t>(512 + round * blockBytes);
        for (const int fd : files)
            ok = ok &&
                 ::pwrite(fd, block.data(), block.size(), at) == static_cast<ssize_t>(block.size());
        const auto syncStart = std::chrono::steady_clock::now();
        ok = ok && syncRound(oneSyncfs, files, dir);
        out.sync += since(syncStart);
    }
    out.wall = since(start);
    out.cpu = cpuSeconds() - cpuBefore;
    for (const int fd : files)
        ::close(fd);
    ::close(dir);
    std::filesystem::remove_all(directory);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int fileCount = 1000;
    int rounds = 12;
    const char* tmp = std::getenv("TMPDIR");
    std::string directory = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvik-sync-bench";
    for (int k = 1; k + 1 < argc; k += 2) {
        if (std::strcmp(argv[k], "--files") == 0)
            fileCount = std::atoi(argv[k + 1]);
        else if (std::strcmp(argv[k], "--rounds") == 0)
            rounds = std::atoi(argv[k + 1]);
        else if (std::strcmp(argv[k], "--dir") == 0)
            directory = argv[k + 1];
    }
    if (argc % 2 == 0 || fileCount < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: sync_bench [--files N] [--rounds R] [--dir DIR]\n");
        return 2;
    }
    for (const bool oneSyncfs : {true, false}) {
        Figures f;
        if (!run(directory, fileCount, rounds, oneSyncfs, f)) {
            std::perror("sync_bench");
            return 1;
        }
        std::printf("%-22s %d files x %d rounds: wall %.3f s, syncing %.3f s, CPU %.3f s\n",
                    oneSyncfs ? "syncfs" : "fdatasync per file", fileCount, rounds, f.wall, f.sync,
                    f.cpu);
    }
    return 0;
}
