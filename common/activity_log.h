// The activity log: one line per event, appended to the file of the current local day in the
// log directory. Safe to call from every thread.
//
// Files are named "%d%m%Y.log" in the directory; each day's file opens with the line
// "<time>  #[TARVIK] TARVIK is working since <startTimeText>#", and each event line is
// "<time>  #[TARVIK] <message>#", times as "%H:%M:%S %d.%m.%Y" in local time, every line
// ending with "\r\n" (the files are read on Windows desktops too).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

struct ActivityLog {
    // The message that records the start time given in every day's first line.
    static constexpr std::string_view startedMessage = "TARVIK started...";
    static constexpr std::string_view stoppedMessage = "TARVIK stopped...";
    static constexpr std::string_view defaultDirectory = "../log";
    // The longest line, without its line end; a longer message is cut to fit.
    static constexpr std::size_t lineCapacity = 4095;

    // Reads [LOG] DIR of the configuration file (default "../log", at most 1023 characters),
    // appends "/" when missing, and enables the log. May be called again to change directory.
    static void configure(const std::string& configurationPath);

    // Appends one event line; with ensureOnly, only makes sure that today's file exists with its
    // first line (once a day: a day file removed during its day comes back with the next event
    // line). Result: whether the log is enabled. A line the file does not take is counted
    // (unwrittenLines), the first of them also told on stderr; the first line that goes in
    // again is preceded by "N log lines could not be written since <time>: <reason>".
    static bool write(std::string_view text, bool ensureOnly = false);
    // Event lines lost since the log last took one; 0 while it takes them.
    static std::uint64_t unwrittenLines();

    // A failure that may repeat at every attempt (a database that is down, a statement it
    // refuses, a server that misbehaves): the first line of a text is written; the same text
    // again within repeatSeconds of its last written line is only counted, and the count goes
    // with the next line of it that is written, "<text> (N more times since <time>)". True when
    // the line was written.
    static constexpr std::time_t repeatSeconds = 10;
    static bool writeRepeatable(std::string_view text);
    // The end of a failure: writes what is still counted, then `text`, and starts afresh.
    static void writeRecovery(std::string_view text);

    // The local time at which startedMessage was written, "" before that.
    static std::string startTimeText();
    // The directory lines go to, with its trailing "/".
    static std::string directory();

    // The clock that stamps lines and picks the day's file; nullptr restores the system clock.
    using Clock = std::time_t (*)();
    static void setClock(Clock clock);
    // Back to the state at program start: disabled, no start time, the system clock.
    static void reset();
};
