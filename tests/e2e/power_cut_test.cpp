// Power cuts: the service's disk keeps only what had reached it when the power went, at a
// random moment while data flows, and the service starts again from that. Once it has run on,
// every sample the server sent must be stored once, at its place. And the order of the writes
// that makes this so, read from a trace of the service's system calls: the samples and the
// catalogue on the disk before the resume times that count on them.
#include "e2e/fault_runs.h"
#include "support/child_process.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- a disk that can lose its power ----

// A system program, also where root's PATH would find it when the test's PATH does not.
std::string systemProgram(const std::string& name) {
    const std::string found = programOnPath(name);
    if (!found.empty())
        return found;
    for (const std::string directory : {"/usr/sbin/", "/sbin/"})
        if (::access((directory + name).c_str(), X_OK) == 0)
            return directory + name;
    return "";
}

// The first line a shell command prints; empty when it fails.
std::string firstLineOf(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    std::string text = got && status == 0 ? line : "";
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A file of `bytes` that holds nothing yet.
void makeSparseFile(const std::string& path, std::uintmax_t bytes) {
    writeFile(path, "");
    fs::resize_file(path, bytes);
}

// A file system image on a loop device of its own, mounted; unmounted and detached again
// however the test ends.
class LoopMount {
  public:
    LoopMount(const std::string& image, const std::string& mountPoint, const std::string& options)
        : mountPoint_(fs::weakly_canonical(mountPoint)) {
        device_ = firstLineOf(shellQuoted(systemProgram("losetup")) + " --find --show " +
                              shellQuoted(image) + " 2>/dev/null");
        if (device_.empty())
            return;
        mounted_ = runShell("mount " + (options.empty() ? "" : "-o " + options + " ") +
                            shellQuoted(device_) + " " + shellQuoted(mountPoint_.string()) +
                            " 2>/dev/null") == 0;
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    ~LoopMount() {
        if (mounted_) {
            leave();
            if (runShell("umount " + shellQuoted(mountPoint_.string())) != 0)
                runShell("umount -l " + shellQuoted(mountPoint_.string()));
        }
        if (!device_.empty())
            runShell(shellQuoted(systemProgram("losetup")) + " -d " + shellQuoted(device_));
    }

    bool mounted() const { return mounted_; }

  private:
    // A working directory on the file system would keep it busy: the test's own moves up.
    void leave() const {
        std::error_code error;
        const fs::path here = fs::current_path(error);
        const auto relative = here.lexically_relative(mountPoint_);
        if (!error && !relative.empty() && *relative.begin() != "..")
            (void)!::chdir(mountPoint_.parent_path().c_str());
    }

    fs::path mountPoint_;
    std::string device_;
    bool mounted_ = false;
};

// A copy of `from` that shares its blocks (a reflink). XFS first writes back what the file has
// in the page cache and keeps writers out while it clones, so the copy holds exactly what had
// reached the file below the loop device at that moment: the disk as a power cut leaves it.
bool cloneFile(const std::string& from, const std::string& to) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool cloned = source >= 0 && target >= 0 && ::ioctl(target, FICLONE, source) == 0;
    if (source >= 0)
        ::close(source);
    if (target >= 0)
        ::close(target);
    return cloned;
}

// Seconds past `begin` for a report; "none" for a time not set.
std::string pastBegin(double time) {
    if (time <= 0)
        return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%.0f s", time - begin);
    return text;
}

// The service's whole working set (tarvik.ini, the activity log, the data directory and an
// SQLite catalogue's file) on an ext4 file system in a file on XFS, so that the file can be
// cloned as the disk holds it at any moment. PostgreSQL's catalogue lives in its own server,
// which keeps what it committed.
class PowerCut : public FaultRuns {
  protected:
    void openCatalogue() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "power cuts need root: they mount file system images on loop devices";
        for (const char* program : {"mkfs.xfs", "mkfs.ext4", "losetup"})
            if (systemProgram(program).empty())
                GTEST_SKIP() << program << " is not installed";
        const std::string xfsImage = disks.file("xfs.img");
        makeSparseFile(xfsImage, 512ull << 20); // mkfs.xfs makes nothing under 300 MB
        if (runShell(shellQuoted(systemProgram("mkfs.xfs")) + " -q -m reflink=1 " +
                     shellQuoted(xfsImage) + " >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "mkfs.xfs cannot make a file system with reflink=1 here";
        fs::create_directory(disks.file("xfs"));
        xfs = std::make_unique<LoopMount>(xfsImage, disks.file("xfs"), "");
        if (!xfs->mounted())
            GTEST_SKIP() << "cannot mount a file system image on a loop device here";
        image = disks.file("xfs/disk-0.img");
        makeSparseFile(image, 128ull << 20);
        // Inode tables and journal written now, so that no background work of ext4 writes the
        // disk while it is cut.
        ASSERT_EQ(runShell(shellQuoted(systemProgram("mkfs.ext4")) +
                           " -q -F -E lazy_itable_init=0,lazy_journal_init=0 " +
                           shellQuoted(image) + " >/dev/null 2>&1"),
                  0);
        if (!cloneFile(image, disks.file("xfs/probe.img")))
            GTEST_SKIP() << "this XFS cannot clone a file (FICLONE)";
        fs::remove(disks.file("xfs/probe.img"));
        if (!mountDisk())
            GTEST_SKIP() << "cannot mount an ext4 image on a loop device here";
        connectCatalogue(nullptr, work.file("TYX.db"));
    }

    // The disk in `image` mounted over the working directory. ext4 commits its journal every
    // 60 s here rather than every 5 s, and the kernel writes dirty pages back after 30 s at
    // the soonest: in runs this short nothing reaches the disk that the service did not sync.
    bool mountDisk() {
        ext4 = std::make_unique<LoopMount>(image, work.path(), "commit=60");
        // The test's working directory was the directory the disk now covers.
        return ext4->mounted() && ::chdir(work.path().c_str()) == 0;
    }

    // What the set-up wrote goes to the disk, as an installation's configuration would be there
    // before its service's first start.
    static bool settleDisk() {
        const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::syncfs(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        return synced;
    }

    // One channel's reach at a cut: as the running service saw it, and as the disk kept it.
    struct Reach {
        Expectation expected; // up to the end that the run's data allows
        std::int32_t resumeAtCut = 0;
        std::int32_t resumeOnDisk = 0;
        double cataloguedOnDisk = 0;
        std::vector<std::string> problemsOnDisk;
    };

    // One run cut off `delay` after its first resume-time write: the service is stopped, its
    // disk cloned as it stands (the page cache above it is lost), the service killed, and the
    // clone takes the disk's place, journal replayed. `flowing` tells whether the run's data
    // was still coming at the cut.
    void cutRun(double end, std::chrono::microseconds delay, int cut, std::vector<Reach>& reach,
                bool& flowing) {
        releaseDataSourceConnection(); // the test keeps nothing open on the disk
        const std::string clone = disks.file("xfs/disk-" + std::to_string(cut) + ".img");
        reach.clear();
        for (const Expectation& e : expectationsUpTo(end)) {
            reach.emplace_back();
            reach.back().expected = e;
        }
        bool stopped = false;
        bool cloned = false;
        interruptedRun(end, delay, [&](ServiceProcess& service) {
            stopped = service.suspend();
            flowing = !resumeTimesAtEnd(end);
            for (Reach& r : reach)
                r.resumeAtCut = resumeOf(r.expected.code);
            cloned = stopped && cloneFile(image, clone);
            service.signal(SIGKILL);
        });
        ASSERT_TRUE(stopped) << "the service ended before the cut\n" << lastLines(log(), 40);
        ASSERT_TRUE(cloned) << "the disk could not be cloned";
        ext4.reset();
        fs::remove(image);
        image = clone;
        ASSERT_TRUE(mountDisk()) << "the disk as the cut left it does not mount";
        connectDataSource();
        const std::vector<CatalogueRow> catalogue = rows();
        for (Reach& r : reach) {
            r.resumeOnDisk = resumeOf(r.expected.code);
            for (const CatalogueRow& row : catalogue)
                if (row.station == r.expected.station && row.channel == r.expected.code)
                    r.cataloguedOnDisk = std::max(r.cataloguedOnDisk, row.start + row.duration);
            Expectation sofar = r.expected;
            sofar.to.reset();
            r.problemsOnDisk = problemsOf(sofar, catalogue, dataPath());
        }
    }

    static void report(int cut, std::chrono::microseconds delay, bool flowing,
                       const std::vector<Reach>& reach) {
        std::printf("cut %d after %.3f ms, %s\n", cut, double(delay.count()) / 1000,
                    flowing ? "while data flowed" : "after the run's data had come");
        for (const Reach& r : reach) {
            const auto table = std::find_if(r.problemsOnDisk.begin(), r.problemsOnDisk.end(),
                                            [](const std::string& problem) {
                                                return problem.starts_with("the rows in TBEGIN");
                                            });
            const auto problems = table - r.problemsOnDisk.begin();
            const std::string disk = problems == 0
                                         ? "whole"
                                         : std::to_string(problems) +
                                               " problems, the first: " + r.problemsOnDisk.front();
            std::printf("    %s %s: the run's data to %s; resume time at the cut %s, on the disk "
                        "%s; catalogued on the disk to %s, %s\n",
                        r.expected.station.c_str(), r.expected.code.c_str(),
                        pastBegin(*r.expected.to).c_str(), pastBegin(r.resumeAtCut).c_str(),
                        pastBegin(r.resumeOnDisk).c_str(), pastBegin(r.cataloguedOnDisk).c_str(),
                        disk.c_str());
        }
    }

    TempDir disks;
    std::unique_ptr<LoopMount> xfs;
    std::unique_ptr<LoopMount> ext4;
    std::string image; // the disk's file on the XFS
};

// Several cuts in a row, each run starting from the disk the cut before left, then a clean run
// to the end of the data. A cut that came after the run's data had all come makes the next one
// come sooner; one that came while it flowed lets the next one come later, so that the cuts
// spread over the runs, whatever their pace (a fast run here takes some 150 ms when nothing is
// synced, about half a second when every batch is).
TEST_P(PowerCut, CutsWhileDataFlowsLoseNothingOnceTheServiceRunsOn) {
    const unsigned seed = faultSeed();
    std::printf("random moments from seed %u (TARVIK_FAULT_SEED)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ASSERT_TRUE(settleDisk());
    constexpr int wantedCuts = 5;
    constexpr int mostCuts = 10;
    int longestDelay = 500000; // microseconds
    int flowingCuts = 0;
    int cuts = 0;
    while (cuts < mostCuts && flowingCuts < wantedCuts) {
        const auto delay =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, longestDelay)(random));
        std::vector<Reach> reach;
        bool flowing = false;
        ASSERT_NO_FATAL_FAILURE(cutRun(stretchEnd(cuts), delay, cuts + 1, reach, flowing));
        ++cuts;
        report(cuts, delay, flowing, reach);
        flowingCuts += flowing ? 1 : 0;
        longestDelay = flowing ? std::min(longestDelay * 3 / 2, 4000000) : longestDelay / 2;
    }
    std::printf("%d of %d cuts landed while data flowed\n", flowingCuts, cuts);
    ASSERT_GT(flowingCuts, 0) << "no cut came while data flowed";
    const double end = stretchEnd(cuts);
    ASSERT_TRUE(runUntilStored(end)) << log();
    expectOracleUpTo(end);
}

STORAGE_TEST_SUITE(PowerCut);

// ---- the order of the writes, from a trace of the service's system calls ----

const char* const tracedCalls = "trace=openat,write,pwrite64,writev,pwritev,fdatasync,fsync,"
                                "syncfs,rename,renameat,renameat2,mkdir,mkdirat";

// One system call of a trace (strace -f -y), from the line it was made on to the line it
// returned on.
struct TracedCall {
    std::size_t made = 0;
    std::size_t returned = 0;
    std::string name;
    std::vector<std::string> arguments; // as strace wrote them
    long long result = -1;
    std::string resultPath; // the path of a descriptor it returned
};

struct Trace {
    std::vector<std::string> lines;
    std::vector<TracedCall> calls; // in the order they were made
};

std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    return first == std::string_view::npos ? "" : std::string(text.substr(first, last - first + 1));
}

// The arguments as strace wrote them, split at the commas between them.
std::vector<std::string> splitArguments(std::string_view text) {
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        current += c;
        if (quoted) {
            if (c == '\\' && i + 1 < text.size())
                current += text[++i];
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<' || c == '{' || c == '[') {
            ++depth;
        } else if (c == '>' || c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            current.pop_back();
            arguments.push_back(trimmed(current));
            current.clear();
        }
    }
    if (!trimmed(current).empty())
        arguments.push_back(trimmed(current));
    return arguments;
}

// The path that -y wrote after a descriptor ("7</a/b>", "AT_FDCWD</a>"); empty without one.
std::string descriptorPath(std::string_view text) {
    const std::size_t open = text.find('<');
    if (open == std::string_view::npos || !text.ends_with('>'))
        return "";
    return std::string(text.substr(open + 1, text.size() - open - 2));
}

// "name(arguments) = result" with strace's padding before the "=".
std::optional<TracedCall> parseCall(const std::string& text) {
    const std::size_t open = text.find('(');
    const std::size_t equals = text.rfind(" = ");
    if (open == std::string::npos || equals == std::string::npos || equals < open)
        return std::nullopt;
    const std::size_t close = text.rfind(')', equals);
    if (close == std::string::npos || close < open)
        return std::nullopt;
    TracedCall call;
    call.name = text.substr(0, open);
    call.arguments = splitArguments(std::string_view(text).substr(open + 1, close - open - 1));
    const std::string result = text.substr(equals + 3);
    char* after = nullptr;
    call.result = std::strtoll(result.c_str(), &after, 10);
    if (after == result.c_str())
        call.result = -1; // "?": it never returned
    const std::size_t space = result.find(' ');
    call.resultPath = descriptorPath(result.substr(0, space));
    return call;
}

// Reads a trace of strace -f: each line begins with the thread's id, and a call that another
// thread's call interrupted comes in two lines, "<unfinished ...>" and "<... name resumed>".
Trace readTrace(const std::string& path) {
    Trace trace;
    std::map<std::string, std::pair<std::size_t, std::string>> unfinished;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const std::size_t index = trace.lines.size();
        trace.lines.push_back(line);
        const std::size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        const std::string thread = line.substr(0, space);
        std::string text = trimmed(std::string_view(line).substr(space));
        std::size_t made = index;
        if (text.starts_with("<... ")) {
            const auto begun = unfinished.find(thread);
            const std::size_t resumed = text.find("resumed>");
            if (begun == unfinished.end() || resumed == std::string::npos)
                continue;
            made = begun->second.first;
            text = begun->second.second + text.substr(resumed + 8);
            unfinished.erase(begun);
        } else if (const std::string mark = "<unfinished ...>"; text.ends_with(mark)) {
            unfinished[thread] = {index, text.substr(0, text.size() - mark.size())};
            continue;
        }
        if (std::optional<TracedCall> call = parseCall(text)) {
            call->made = made;
            call->returned = index;
            trace.calls.push_back(*call);
        }
    }
    std::stable_sort(trace.calls.begin(), trace.calls.end(),
                     [](const TracedCall& a, const TracedCall& b) { return a.made < b.made; });
    return trace;
}

// An argument in quotes as strace wrote it, its escapes undone.
std::string unquoted(std::string_view text) {
    std::string out;
    for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i)
        out += text[i] == '\\' && i + 1 < text.size() ? text[++i] : text[i];
    return out;
}

// The call's path arguments in order, each taken from the directory descriptor before it (the
// *at calls) or from the service's working directory.
std::vector<fs::path> pathArguments(const TracedCall& call, const fs::path& workDirectory) {
    std::vector<fs::path> paths;
    fs::path base = workDirectory;
    for (const std::string& argument : call.arguments) {
        if (argument.starts_with('"')) {
            paths.push_back((base / unquoted(argument)).lexically_normal());
            base = workDirectory;
        } else if (!descriptorPath(argument).empty()) {
            base = descriptorPath(argument);
        }
    }
    return paths;
}

bool isBelow(const fs::path& path, const fs::path& directory) {
    return path.string().starts_with(directory.string() + "/");
}

// The file system a path is on, found from the nearest part of it that still exists.
dev_t deviceOf(fs::path path) {
    struct stat status {};
    while (::stat(path.c_str(), &status) != 0) {
        if (path == path.parent_path())
            return 0;
        path = path.parent_path();
    }
    return status.st_dev;
}

// Where the service keeps what a rename onto tarvik.ini counts on.
struct TracedLayout {
    fs::path workDirectory;
    fs::path dataDirectory;
    std::vector<fs::path> catalogueFiles; // the SQLite database and its WAL; none on PostgreSQL
};

// The order a power cut needs, checked at every rename onto tarvik.ini: (i) every waveform
// file written since the rename before, and the directory of every entry made below the data
// directory since then, synced after the write and before this rename; (ii) so the catalogue's
// files; (iii) the temporary file synced before the rename, and the working directory after
// it, before any more data is written.
class SyncOrderCheck {
  public:
    SyncOrderCheck(Trace trace, TracedLayout layout)
        : trace_(std::move(trace)), layout_(std::move(layout)) {
        for (const TracedCall& call : trace_.calls)
            if (isResumeRename(call))
                renames_.push_back(&call);
    }

    std::size_t resumeTimeWrites() const { return renames_.size(); }
    std::size_t waveformWrites() const {
        return std::count_if(trace_.calls.begin(), trace_.calls.end(), [this](const auto& call) {
            return isWrite(call) &&
                   isBelow(descriptorPath(call.arguments[0]), layout_.dataDirectory);
        });
    }

    // The first rename that lacks what it needs, with the trace lines that show it.
    std::optional<std::string> firstViolation() const {
        for (std::size_t k = 0; k < renames_.size(); ++k) {
            const std::size_t since = k == 0 ? 0 : renames_[k - 1]->made + 1;
            if (auto v = unsyncedWrites(since, *renames_[k], "(i) waveform file",
                                        [this](const fs::path& p) { return isWaveform(p); }))
                return v;
            if (auto v = unsyncedEntries(since, *renames_[k]))
                return v;
            if (auto v = unsyncedWrites(since, *renames_[k], "(ii) catalogue file",
                                        [this](const fs::path& p) { return isCatalogue(p); }))
                return v;
            if (auto v = unsyncedTemporary(*renames_[k]))
                return v;
            if (auto v = unsyncedDirectory(*renames_[k],
                                           k + 1 < renames_.size() ? renames_[k + 1] : nullptr))
                return v;
        }
        return std::nullopt;
    }

  private:
    static bool isWrite(const TracedCall& call) {
        return (call.name == "write" || call.name == "pwrite64" || call.name == "writev" ||
                call.name == "pwritev") &&
               call.result >= 0 && !call.arguments.empty();
    }

    bool isResumeRename(const TracedCall& call) const {
        if (!call.name.starts_with("rename") || call.result != 0)
            return false;
        const std::vector<fs::path> paths = pathArguments(call, layout_.workDirectory);
        return paths.size() == 2 && paths[1] == layout_.workDirectory / "tarvik.ini";
    }

    bool isCatalogue(const fs::path& path) const {
        const auto& files = layout_.catalogueFiles;
        return std::find(files.begin(), files.end(), path) != files.end();
    }
    bool isWaveform(const fs::path& path) const { return isBelow(path, layout_.dataDirectory); }
    bool isData(const fs::path& path) const { return isWaveform(path) || isCatalogue(path); }
    // An fsync or fdatasync of `path`, or a syncfs of its file system, made after line `after`
    // and returned before line `before`.
    bool syncedBetween(const fs::path& path, std::size_t after, std::size_t before) const {
        for (const TracedCall& call : trace_.calls) {
            if (call.made <= after || call.returned >= before || call.result != 0 ||
                call.arguments.empty())
                continue;
            const fs::path synced = descriptorPath(call.arguments[0]);
            if ((call.name == "fsync" || call.name == "fdatasync") && synced == path)
                return true;
            if (call.name == "syncfs" && deviceOf(synced) == deviceOf(path))
                return true;
        }
        return false;
    }

    // The last write of each file that `chosen` picks among the calls made from line `since` up
    // to the rename, each unsynced one a violation.
    template <typename Choice>
    std::optional<std::string> unsyncedWrites(std::size_t since, const TracedCall& rename,
                                              const std::string& what, Choice chosen) const {
        std::map<fs::path, std::size_t> lastWrite;
        for (const TracedCall& call : trace_.calls)
            if (call.made >= since && call.made < rename.made && isWrite(call)) {
                const fs::path path = descriptorPath(call.arguments[0]);
                if (chosen(path))
                    lastWrite[path] = std::max(lastWrite[path], call.returned);
            }
        for (const auto& [path, line] : lastWrite)
            if (!syncedBetween(path, line, rename.made))
                return violation(rename,
                                 what + " " + path.string() + " was written at line " +
                                     number(line) + " and not synced after that",
                                 line);
        return std::nullopt;
    }

    // A file or directory made below the data directory is only found after a power cut when
    // its directory was synced too.
    std::optional<std::string> unsyncedEntries(std::size_t since, const TracedCall& rename) const {
        for (const TracedCall& call : trace_.calls) {
            if (call.made < since || call.made >= rename.made)
                continue;
            fs::path entry;
            if (call.name == "openat" && call.result >= 0 && call.arguments.size() > 2 &&
                call.arguments[2].find("O_CREAT") != std::string::npos)
                entry = call.resultPath;
            else if (call.name.starts_with("mkdir") && call.result == 0)
                entry = pathArguments(call, layout_.workDirectory).at(0);
            if (isBelow(entry, layout_.dataDirectory) &&
                !syncedBetween(entry.parent_path(), call.returned, rename.made))
                return violation(rename,
                                 "(i) " + entry.string() + " was made at line " +
                                     number(call.returned) + " and its directory not synced after",
                                 call.returned);
        }
        return std::nullopt;
    }

    std::optional<std::string> unsyncedTemporary(const TracedCall& rename) const {
        const fs::path temporary = pathArguments(rename, layout_.workDirectory).at(0);
        return unsyncedWrites(0, rename, "(iii) temporary file",
                              [&temporary](const fs::path& path) { return path == temporary; });
    }

    // The rename itself is on the disk only once its directory is synced, and that must come
    // before more data counts on the times it wrote.
    std::optional<std::string> unsyncedDirectory(const TracedCall& rename,
                                                 const TracedCall* nextRename) const {
        std::size_t limit = nextRename ? nextRename->made : trace_.lines.size();
        for (const TracedCall& call : trace_.calls)
            if (call.made > rename.returned && call.made < limit && isWrite(call) &&
                isData(descriptorPath(call.arguments[0]))) {
                limit = call.made;
                break;
            }
        if (syncedBetween(layout_.workDirectory, rename.returned, limit))
            return std::nullopt;
        const std::string next = limit == trace_.lines.size()
                                     ? "the end of the trace"
                                     : "the next write of data or rename at line " + number(limit);
        return violation(
            rename, "(iii) the working directory was not synced between the rename and " + next,
            limit < trace_.lines.size() ? limit : rename.returned);
    }

    static std::string number(std::size_t line) { return std::to_string(line + 1); }

    std::string excerpt(std::size_t line) const {
        std::string text;
        const std::size_t from = line < 3 ? 0 : line - 3;
        for (std::size_t k = from; k < std::min(trace_.lines.size(), line + 3); ++k)
            text += "    " + number(k) + (k == line ? " > " : "   ") + trace_.lines[k] + "\n";
        return text;
    }

    std::string violation(const TracedCall& rename, const std::string& what,
                          std::size_t line) const {
        return "at the rename onto tarvik.ini at trace line " + number(rename.made) + ": " + what +
               "\n" + excerpt(line) + "  ...\n" + excerpt(rename.made);
    }

    Trace trace_;
    TracedLayout layout_;
    std::vector<const TracedCall*> renames_;
};

class SyncOrder : public FaultRuns {
  protected:
    TracedLayout layout() const {
        TracedLayout layout{fs::canonical(work.path()), fs::canonical(dataPath()), {}};
        if (GetParam() == Database::sqlite) {
            const fs::path database = fs::canonical(odbc.file("TYX.db"));
            layout.catalogueFiles = {database, database.string() + "-wal"};
        }
        return layout;
    }
};

// Some thirty batches under strace, and the stop's batch.
TEST_P(SyncOrder, EveryResumeTimeWriteFollowsTheSyncOfWhatItCountsOn) {
    const std::string strace = programOnPath("strace");
    if (strace.empty())
        GTEST_SKIP() << "strace is not installed";
    const double end = stretchEnd(2);
    const std::string tracePath = work.file("service.trace");
    {
        SimProcess sim(simOptions(end));
        const pid_t traced =
            spawnChild({strace, "-f", "-y", "-s", "0", "-o", tracePath, "-e", tracedCalls,
                        TARVIK_PATH, "--headless", "--nrts-port", std::to_string(sim.port())},
                       work.path());
        ASSERT_GT(traced, 0);
        int status = 0;
        bool ended = false;
        const bool stored = waitFor(
                                [&] {
                                    ended = ended || ::waitpid(traced, &status, WNOHANG) != 0;
                                    return ended || resumeTimesAtEnd(end);
                                },
                                std::chrono::milliseconds(100), std::chrono::seconds(90)) &&
                            !ended;
        if (!ended)
            endTracees(traced, status, SIGTERM);
        ASSERT_TRUE(stored) << "the service did not store the data under strace\n"
                            << lastLines(log(), 40);
    }
    const SyncOrderCheck check(readTrace(tracePath), layout());
    ASSERT_GE(check.resumeTimeWrites(), 3u) << "too few batches in the trace to tell an order";
    ASSERT_GT(check.waveformWrites(), 0u) << "no waveform file written in the trace";
    const std::optional<std::string> violation = check.firstViolation();
    EXPECT_FALSE(violation.has_value()) << violation.value_or("");
}

STORAGE_TEST_SUITE(SyncOrder);

} // namespace
