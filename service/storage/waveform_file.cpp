/*
 * Composes the text headers of waveform files and the names of their files and directories, from
 * the arguments alone and without touching the disk. Both header builders append lines to a
 * zero-filled HeaderText between a shared head and tail; they differ in how they derive and print
 * the duration, the data offset and the sample rate.
 */
#include "service/storage/waveform_file.h"

#include "common/text_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Lines are packed one after another from the start, and the bytes after the last one stay zero.
// The used count never passes headerBytes, so the subtraction in line() cannot wrap.
class HeaderText {
  public:
    HeaderText() { bytes_.fill(0); }
    // One header line; printf-style, so that the compiler checks every format.
    __attribute__((format(printf, 2, 3))) void line(const char* format, ...) {
        char text[256];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // vsnprintf returns the length the full text would need, or a negative number on error. A
        // 300-character line therefore counts as the 255 that fit, and a failed one as 0.
        const std::size_t length =
            n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1) : 0;
        // Text beyond the end of the header is dropped silently.
        const std::size_t kept = std::min(length, headerBytes - used_);
        std::memcpy(bytes_.data() + used_, text, kept);
        used_ += kept;
    }
    const WaveformHeader& bytes() const { return bytes_; }

  private:
    WaveformHeader bytes_;
    std::size_t used_ = 0;
};

CalendarTime calendarOf(double time) {
    CalendarTime c;
    splitCalendar(time, c);
    return c;
}

// Cuts the fraction instead of rounding, so 59.7 prints as 59 and not as 60.
int wholeSeconds(const CalendarTime& c) {
    return static_cast<int>(c.seconds);
}

void commonHead(HeaderText& h, int dataOffset, const CalendarTime& start) {
    h.line("[TYX5.x]\r\n");
    h.line("Data offset=%d\r\n", dataOffset);
    h.line("Start time=%02d %02d %02d\r\n", start.hour, start.minute, wholeSeconds(start));
    h.line("Start date=%02d %02d %04d\r\n", start.day, start.month, start.year);
}

void commonTail(HeaderText& h, const std::string& station, const std::string& code) {
    h.line("Gain=%d\r\n", 1);
    h.line("Station=%s\r\n", station.c_str());
    h.line("Channels=\"%s\"\r\n", code.c_str());
}

} // namespace

WaveformHeader segmentHeader(const std::string& station, const std::string& code, double sampleRate,
                             double start, double duration) {
    HeaderText h;
    commonHead(h, static_cast<int>(headerBytes), calendarOf(start));
    // Converting NaN, infinity or a huge value to an integer is undefined; the first two, and
    // negative durations, become 0 here. 3725.9 seconds print as "01 02 05", and hours run past a
    // day: 90000 seconds print as "25 00 00".
    const long whole = std::isfinite(duration) && duration > 0 ? static_cast<long>(duration) : 0;
    h.line("Time duration=%02ld %02ld %02ld\r\n", whole / 3600, whole % 3600 / 60, whole % 60);
    h.line("Data Type=FLOAT\r\n");
    h.line("SpS=%f\r\n", sampleRate);
    commonTail(h, station, code);
    return h.bytes();
}

WaveformHeader loopHeader(const std::string& station, const std::string& code, double sampleRate,
                          const LoopExtent& extent) {
    HeaderText h;
    // Offset 0 lies inside the header and cannot be a sample position, so it is read as data that
    // begins right after the header.
    const int offset =
        extent.earliestOffset == 0 ? static_cast<int>(headerBytes) : extent.earliestOffset;
    commonHead(h, offset, calendarOf(extent.earliestStart));
    // The span runs from the earliest start to the end of the latest segment, gaps included:
    // starts 1000 and 1600 with a latest duration of 60 give 660 seconds. A latest start of 0
    // leaves just the latest duration.
    const double duration = extent.latestStart == 0
                                ? extent.latestDuration
                                : extent.latestStart + extent.latestDuration - extent.earliestStart;
    // The day field of a calendar date counts from 01: one hour reads "01 01:00:00".
    const CalendarTime d = calendarOf(duration);
    h.line("Time duration=%02d %02d:%02d:%02d\r\n", d.day, d.hour, d.minute, wholeSeconds(d));
    h.line("Data Type=FLOAT\r\n");
    // Two decimals here against six in segmentHeader: a rate of 100 reads "100.00" and
    // "100.000000".
    h.line("SpS=%0.2f\r\n", sampleRate);
    commonTail(h, station, code);
    return h.bytes();
}

std::string stationDirectory(const std::string& dataPath, const std::string& station) {
    return dataPath + "/" + station;
}

std::string hourDirectoryName(const CalendarTime& start) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", start.hour);
    return text;
}

// A start on 5 March 2024 at 07:08:09.6 with code BHZ and station ABC gives
// "05032024-070809-BHZ.ABC". Codes shorter than three characters are padded with blanks on the
// left, and two starts within the same second get the same name.
std::string segmentFileName(const CalendarTime& start, const std::string& code,
                            const std::string& station) {
    char text[96];
    std::snprintf(text, sizeof text, "%02d%02d%04d-%02d%02d%02d-%3s.%3s", start.day, start.month,
                  start.year, start.hour, start.minute, wholeSeconds(start), code.c_str(),
                  station.c_str());
    return text;
}

std::string defaultLoopFileName(const std::string& station, const std::string& code) {
    return station + "_" + code + ".DAT";
}

bool isPlainFileName(const std::string& name) {
    return isPlainName(name);
}
