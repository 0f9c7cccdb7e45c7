#include "common/activity_log.h"

#include "common/configuration_file.h"
#include "common/file_io.h"
#include "common/profile.h"
#include "common/text_rules.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view lineEnd = "\r\n";
constexpr std::string_view lineTag = "  #[TARVIK] ";

std::time_t systemClock() {
    return std::time(nullptr);
}

// What is known of one repeating text: when it was last written, and how often it came since.
struct Repeat {
    std::time_t lastWritten = 0;
    unsigned counted = 0;
};
// Enough for every failure text one process can have at once; past it the counts start afresh.
constexpr std::size_t repeatCapacity = 256;

struct LogState {
    std::mutex lock; // held for each call's file work, so lines never interleave
    std::mutex repeatLock;
    std::map<std::string, Repeat, std::less<>> repeats;
    std::atomic<bool> enabled{false};
    std::atomic<ActivityLog::Clock> clock{&systemClock};
    std::string directory = std::string(ActivityLog::defaultDirectory) + "/";
    std::string startTimeText;
    // The day file an ensure-only call last made sure of: the writer makes that call for every
    // block, and the file system is asked again only when the day (or the directory) changes.
    std::string ensuredPath;
    // The second of that call: within it the day is the same, and not even its name is made.
    std::time_t ensuredAt = -1;
    // Event lines lost since the log last took one (a full or broken disk), when the first went
    // and why: said in the log itself as soon as a line goes in again.
    std::atomic<std::uint64_t> unwritten{0};
    std::time_t unwrittenSince = 0;
    std::string unwrittenReason;
};

LogState& state() {
    static LogState s;
    return s;
}

std::string formatLocal(std::time_t when, const char* format) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

std::string lineTime(std::time_t when) {
    return formatLocal(when, "%H:%M:%S %d.%m.%Y");
}

std::string eventLine(std::string_view time, std::string_view message) {
    const std::size_t room = ActivityLog::lineCapacity - time.size() - lineTag.size() - 1;
    std::string line(time);
    line.append(lineTag).append(cutToCharacters(message, room)).append("#").append(lineEnd);
    return line;
}

// Creates the day's file with its first line. O_EXCL makes the creator the only writer of that
// line, also when a second process logs into the same directory.
void ensureDayFile(const std::string& path, std::string_view time, std::string_view since) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    const std::string line = eventLine(time, std::string("TARVIK is working since ").append(since));
    writeFully(fd, line.data(), line.size());
    ::close(fd);
}

// 0 when the whole line went in, else the errno of the failure.
int appendLine(const std::string& path, std::string_view line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return errno;
    return closeAfterWrites(fd, writeFully(fd, line.data(), line.size()));
}

// A line the log did not take is counted; the first of a run goes to stderr as well, since the
// log cannot say it, and the operator then knows when the gap in the file began.
void noteUnwrittenLine(LogState& s, const std::string& path, std::time_t now, int error) {
    if (s.unwritten.fetch_add(1) != 0)
        return;
    s.unwrittenSince = now;
    s.unwrittenReason = std::strerror(error);
    std::fprintf(stderr, "tarvik: log line could not be written to %s: %s\n", path.c_str(),
                 s.unwrittenReason.c_str());
}

// Appends the line; a line that goes in after lost ones is preceded by their count.
void appendEventLine(LogState& s, const std::string& path, std::time_t now, std::string_view time,
                     std::string_view text) {
    const std::uint64_t lost = s.unwritten.load();
    std::string lines;
    if (lost > 0)
        lines = eventLine(time, std::to_string(lost) + " log lines could not be written since " +
                                    lineTime(s.unwrittenSince) + ": " + s.unwrittenReason);
    lines += eventLine(time, text);
    const int error = appendLine(path, lines);
    if (error != 0)
        noteUnwrittenLine(s, path, now, error);
    else if (lost > 0)
        s.unwritten = 0;
}

// An ensure-only call (see ActivityLog::write).
bool ensureToday(LogState& s, std::time_t now) {
    if (!s.enabled)
        return false;
    std::lock_guard guard(s.lock);
    if (now == s.ensuredAt)
        return true;
    const std::string path = s.directory + formatLocal(now, "%d%m%Y") + ".log";
    if (path != s.ensuredPath) {
        ::mkdir(s.directory.c_str(), 0777); // one level; an existing directory or a failure is fine
        ensureDayFile(path, lineTime(now), s.startTimeText);
        s.ensuredPath = path;
    }
    s.ensuredAt = now;
    return true;
}

} // namespace

void ActivityLog::configure(const std::string& configurationPath) {
    std::string dir = readProfileString(configurationPath, logSection, directoryKey,
                                        std::string(defaultDirectory), logDirectoryCapacity);
    if (!dir.ends_with('/'))
        dir += '/';
    LogState& s = state();
    {
        std::lock_guard guard(s.lock);
        s.directory = std::move(dir);
        s.ensuredAt = -1;
    }
    s.enabled = true;
}

bool ActivityLog::write(std::string_view text, bool ensureOnly) {
    LogState& s = state();
    const std::time_t now = s.clock.load()();
    if (ensureOnly && text != startedMessage)
        return ensureToday(s, now);
    const std::string time = lineTime(now);
    if (text == startedMessage) {
        std::lock_guard guard(s.lock);
        s.startTimeText = time;
    }
    if (!s.enabled)
        return false;

    std::lock_guard guard(s.lock);
    const std::string path = s.directory + formatLocal(now, "%d%m%Y") + ".log";
    if (ensureOnly && path == s.ensuredPath)
        return true;
    ::mkdir(s.directory.c_str(), 0777); // one level; an existing directory or a failure is fine
    ensureDayFile(path, time, s.startTimeText);
    if (ensureOnly)
        s.ensuredPath = path;
    else
        appendEventLine(s, path, now, time, text);
    return true;
}

std::uint64_t ActivityLog::unwrittenLines() {
    return state().unwritten.load();
}

bool ActivityLog::writeRepeatable(std::string_view text) {
    LogState& s = state();
    const std::time_t now = s.clock.load()();
    std::string line(text);
    {
        std::lock_guard guard(s.repeatLock);
        if (s.repeats.size() >= repeatCapacity)
            s.repeats.clear();
        Repeat& r = s.repeats[line];
        if (r.lastWritten != 0 && now - r.lastWritten < repeatSeconds) {
            ++r.counted;
            return false;
        }
        if (r.counted > 0)
            line += " (" + std::to_string(r.counted) + " more times since " +
                    lineTime(r.lastWritten) + ")";
        r = {now, 0};
    }
    write(line);
    return true;
}

void ActivityLog::writeRecovery(std::string_view text) {
    LogState& s = state();
    std::vector<std::string> counted;
    {
        std::lock_guard guard(s.repeatLock);
        for (const auto& [line, r] : s.repeats)
            if (r.counted > 0)
                counted.push_back(line + " (" + std::to_string(r.counted) + " more times since " +
                                  lineTime(r.lastWritten) + ")");
        s.repeats.clear();
    }
    for (const std::string& line : counted)
        write(line);
    write(text);
}

std::string ActivityLog::startTimeText() {
    std::lock_guard guard(state().lock);
    return state().startTimeText;
}

std::string ActivityLog::directory() {
    std::lock_guard guard(state().lock);
    return state().directory;
}

void ActivityLog::setClock(Clock clock) {
    state().clock = clock ? clock : &systemClock;
}

void ActivityLog::reset() {
    LogState& s = state();
    std::lock_guard guard(s.lock);
    s.enabled = false;
    s.clock = &systemClock;
    s.directory = std::string(defaultDirectory) + "/";
    s.startTimeText.clear();
    s.ensuredPath.clear();
    s.ensuredAt = -1;
    s.unwritten = 0;
    s.unwrittenSince = 0;
    s.unwrittenReason.clear();
    std::lock_guard repeatGuard(s.repeatLock);
    s.repeats.clear();
}
