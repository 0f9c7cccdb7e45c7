#include "service/storage/loop_file_names.h"

#include "common/activity_log.h"
#include "common/configuration_file.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "service/core/configuration.h"
#include "service/storage/waveform_file.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unordered_map>

namespace {

// A FILE_ value that would leave the station directory is refused; each is logged once.
void reportRefusedName(const std::string& station, const std::string& code,
                       const std::string& name) {
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard guard(lock);
    if (reported.insert(station + "/" + code + "/" + name).second)
        ActivityLog::write(fileKey(code) + " of station " + station +
                           " is not a plain file name, stored in segment files: '" + name + "'");
}

// What tarvik.ini alone says of a channel's disk-loop file: the writer asks for every block, and
// the lookups cost more than the rest of a block's bookkeeping, so the answers are kept per
// station and code for as long as the keys they come from stay the same (loopFileKeysVersion).
// Whether the file exists is still looked at for each block.
enum class LoopTest { inLoop, notInLoop, lookForFile };
struct LoopTestAnswer {
    LoopTest test = LoopTest::notInLoop;
    std::string name; // the file to look for
};

struct KeptLoopAnswers {
    std::mutex lock;
    std::uint64_t version = std::numeric_limits<std::uint64_t>::max();
    std::unordered_map<std::string, LoopTestAnswer> tests;
    std::unordered_map<std::string, std::string> names;
};

// The answer kept in `answers` (a member of the kept answers) for the station and code, worked
// out by `work` when none is kept for the current keys.
template <class Answer, class Work>
Answer keptLoopAnswer(std::unordered_map<std::string, Answer> KeptLoopAnswers::*answers,
                      const std::string& station, const std::string& code, Work work) {
    static KeptLoopAnswers kept;
    const std::uint64_t version = loopFileKeysVersion();
    const std::string key = station + '\n' + code;
    {
        std::lock_guard guard(kept.lock);
        if (kept.version != version) {
            kept.tests.clear();
            kept.names.clear();
            kept.version = version;
        }
        std::unordered_map<std::string, Answer>& known = kept.*answers;
        if (const auto found = known.find(key); found != known.end())
            return found->second;
    }
    Answer answer = work();
    std::lock_guard guard(kept.lock);
    if (kept.version == version)
        (kept.*answers).emplace(key, answer);
    return answer;
}

} // namespace

std::string loopFileName(const std::string& station, const std::string& code) {
    return keptLoopAnswer(&KeptLoopAnswers::names, station, code, [&] {
        const int last = lastSectionOfStation(station, configuredGroupCount());
        std::string name;
        if (last != 0)
            name = configurationSnapshot().readString(groupSection(last), fileKey(upperCased(code)),
                                                      defaultLoopFileName(station, code),
                                                      loopFileNameCapacity);
        if (!name.empty() && !isPlainFileName(name)) {
            reportRefusedName(station, code, name);
            return std::string();
        }
        return name;
    });
}

bool isDiskLoopFilePresent(const std::string& station, const std::string& code) {
    const LoopTestAnswer answer = keptLoopAnswer(&KeptLoopAnswers::tests, station, code, [&] {
        const int sections = configuredGroupCount();
        if (sections < 1)
            return LoopTestAnswer{LoopTest::inLoop, ""};
        const int first = firstSectionOfStation(station, sections);
        if (first == 0)
            return LoopTestAnswer{LoopTest::inLoop, ""};
        std::string name = configurationSnapshot().readString(
            groupSection(first), fileKey(upperCased(code)), "", loopFileNameCapacity);
        if (name.empty())
            return LoopTestAnswer{};
        if (!isPlainFileName(name)) {
            reportRefusedName(station, code, name);
            return LoopTestAnswer{};
        }
        return LoopTestAnswer{LoopTest::lookForFile, std::move(name)};
    });
    if (answer.test != LoopTest::lookForFile)
        return answer.test == LoopTest::inLoop;
    struct stat st {};
    const std::string path =
        stationDirectory(dataSourceSettings().dataPath, station) + "/" + answer.name;
    return ::stat(path.c_str(), &st) == 0;
}
