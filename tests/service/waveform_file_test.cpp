/*
 * Checks the exact text of segment and loop file headers and the names built for files and
 * directories. Both header tests split the check between two helpers: one takes the text before
 * the first zero byte, the other requires zeros from there to the end, so together they cover the
 * whole header. The times used all derive from one constant, from which the expected dates can be
 * read.
 */
#include "service/storage/waveform_file.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string textOf(const WaveformHeader& header) {
    const auto end = std::find(header.begin(), header.end(), 0);
    return std::string(header.begin(), end);
}

// `from` must not exceed the header's size; when equal to it, the range is empty and the result is
// true.
bool zerosFrom(const WaveformHeader& header, std::size_t from) {
    return std::all_of(header.begin() + static_cast<long>(from), header.end(),
                       [](unsigned char b) { return b == 0; });
}

constexpr double july7 = 1152271235.0; // 2006-07-07 11:20:35 UTC

TEST(WaveformHeader, SegmentFileHeaderByteForByte) {
    // The quarter second leaves no trace in the expected start time; 245 seconds become 00 04 05.
    const WaveformHeader header = segmentHeader("ABC", "BHZ", 20, july7 + 0.25, 245.0);
    const std::string text = "[TYX5.x]\r\n"
                             "Data offset=512\r\n"
                             "Start time=11 20 35\r\n"
                             "Start date=07 07 2006\r\n"
                             "Time duration=00 04 05\r\n"
                             "Data Type=FLOAT\r\n"
                             "SpS=20.000000\r\n"
                             "Gain=1\r\n"
                             "Station=ABC\r\n"
                             "Channels=\"BHZ\"\r\n";
    EXPECT_EQ(textOf(header), text);
    EXPECT_TRUE(zerosFrom(header, text.size()));
}

TEST(WaveformHeader, LoopFileHeaderDescribesTheCatalogue) {
    // The duration runs from the first start to the last start plus the last length, and its day
    // field counts from 01: 86400 + 3600 seconds is one day and one hour, written 02 01:00:00. A
    // last start of 0 adds nothing, and an offset of 0 is written as 512.
    const struct {
        LoopExtent extent;
        const char* offsetLine;
        const char* durationLine;
    } cases[] = {
        {{512, july7, july7, 245}, "Data offset=512\r\n", "Time duration=01 00:04:05\r\n"},
        {{0, july7, july7, 245}, "Data offset=512\r\n", "Time duration=01 00:04:05\r\n"},
        {{4096, july7, july7 + 3600, 0}, "Data offset=4096\r\n", "Time duration=01 01:00:00\r\n"},
        {{512, july7, july7 + 86400, 3600}, "Data offset=512\r\n", "Time duration=02 01:00:00\r\n"},
        {{512, july7, 0, 3600}, "Data offset=512\r\n", "Time duration=01 01:00:00\r\n"},
    };
    for (const auto& c : cases) {
        const WaveformHeader header = loopHeader("ABC", "BHZ", 20, c.extent);
        const std::string text = std::string("[TYX5.x]\r\n") + c.offsetLine +
                                 "Start time=11 20 35\r\nStart date=07 07 2006\r\n" +
                                 c.durationLine +
                                 "Data Type=FLOAT\r\nSpS=20.00\r\nGain=1\r\nStation=ABC\r\n"
                                 "Channels=\"BHZ\"\r\n";
        EXPECT_EQ(textOf(header), text);
        EXPECT_TRUE(zerosFrom(header, text.size()));
    }
}

TEST(WaveformFileNames, FollowTheStartTimeAndTheCodes) {
    CalendarTime start;
    ASSERT_EQ(splitCalendar(july7, start), 1);
    EXPECT_EQ(segmentFileName(start, "BHZ", "ABC"), "07072006-112035-BHZ.ABC");
    // A one-letter channel is padded on the left to three characters, while a four-letter station
    // stays whole.
    EXPECT_EQ(segmentFileName(start, "Z", "ABCD"), "07072006-112035-  Z.ABCD");
    EXPECT_EQ(hourDirectoryName(start), "11");
    EXPECT_EQ(stationDirectory("/data", "ABC"), "/data/ABC");
    EXPECT_EQ(defaultLoopFileName("ABC", "BHZ"), "ABC_BHZ.DAT");
    for (const char* plain : {"ABC_BHZ.DAT", "x", "..x"})
        EXPECT_TRUE(isPlainFileName(plain)) << plain;
    for (const char* leaving : {"", ".", "..", "../x", "/etc/passwd", "a/b"})
        EXPECT_FALSE(isPlainFileName(leaving)) << leaving;
}

} // namespace
