/*
 * Checks the conversions between Unix seconds, calendar dates, days of the year and their text
 * forms. Tables fix the edges: leap years, the ends of calendar cycles, the first and last times
 * accepted, and values that are not numbers. Two loops then go through each day from 1900 to the
 * end of 2099, one comparing splitCalendar with the system's gmtime_r and the other taking its
 * result back through dateToUnixSeconds. The UTC parser at the end accepts both notations and
 * refuses incomplete or out-of-range text.
 */
#include "common/time_utils.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <gtest/gtest.h>

namespace {

TEST(UtilDttostr, FormatsCodeZeroAndRejectsWhatItCannotShow) {
    // As long as a normal result: "1970:001-00:00:00.000" has 21 characters. Negative times, times
    // from 2147483648 on, NaN and infinity give these blanks, while a code outside 0 to 7 gives an
    // error text.
    const std::string blanks(21, ' ');
    const struct {
        double time;
        int code;
        std::string expected;
    } cases[] = {
        {0.0, 0, "1970:001-00:00:00.000"},
        {1152271235.25, 0, "2006:188-11:20:35.250"},
        {1152271235.0078125, 0, "2006:188-11:20:35.008"}, // 7.8125 ms rounds up
        {1152271235.001953125, 0, "2006:188-11:20:35.002"},
        {0.9995, 0, "1970:001-00:00:00.1000"}, // not carried into the second
        {59.99951171875, 0, "1970:001-00:00:59.1000"},
        {2147483647.5, 0, "2038:019-03:14:07.500"},
        {951782400.0, 0, "2000:060-00:00:00.000"}, // 29 February 2000
        {-1.0, 0, blanks},
        {-0.5, 0, blanks},
        {2147483648.0, 0, blanks},
        {NAN, 0, blanks},
        {INFINITY, 0, blanks},
        {0.0, 8, "Bad util_dttostr input!"},
        {0.0, -1, "Bad util_dttostr input!"},
        {0.0, 7, "1970:001-00:00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util_dttostr(c.time, c.code), c.expected) << c.time << " code " << c.code;
    // Milliseconds are rounded on their own: 0.9995 s gives 1000 and four digits, so the text is
    // one character longer than usual. A caller with a fixed field has to allow for 22.
    EXPECT_EQ(util_dttostr(0.9995, 0).size(), 22u);
}

TEST(SplitCalendar, PlacesTimesOnTheGregorianCalendar) {
    // The last days of the 4-year and 400-year cycles are here because splitting days by plain
    // division tends to put them into the following year.
    const struct {
        double time;
        int year, month, day, hour, minute;
        float seconds;
    } cases[] = {
        {0.0, 1970, 1, 1, 0, 0, 0.0f},
        {1152271235.25, 2006, 7, 7, 11, 20, 35.25f},
        {978264000.0, 2000, 12, 31, 12, 0, 0.0f}, // last day of a 400-year cycle
        {1104451200.0, 2004, 12, 31, 0, 0, 0.0f}, // last day of a 4-year cycle
        {951782400.0, 2000, 2, 29, 0, 0, 0.0f},
        {951868799.5, 2000, 2, 29, 23, 59, 59.5f},
        {-2203891200.0, 1900, 3, 1, 0, 0, 0.0f}, // 1900 has no 29 February
        {-62135596800.0, 1, 1, 1, 0, 0, 0.0f},   // the first second of year 1
        {4102444799.0, 2099, 12, 31, 23, 59, 59.0f},
    };
    for (const auto& c : cases) {
        CalendarTime t;
        ASSERT_EQ(splitCalendar(c.time, t), 1) << c.time;
        EXPECT_EQ(t.year, c.year) << c.time;
        EXPECT_EQ(t.month, c.month) << c.time;
        EXPECT_EQ(t.day, c.day) << c.time;
        EXPECT_EQ(t.hour, c.hour) << c.time;
        EXPECT_EQ(t.minute, c.minute) << c.time;
        EXPECT_FLOAT_EQ(t.seconds, c.seconds) << c.time;
    }
    // The first value is half a second before year 1, so a check made after cutting off the
    // fraction would let it in. The huge, NaN and infinite values must be refused before any
    // conversion to an integer, which would be undefined for them.
    for (double before : {-62135596800.5, -62135596801.0, -1e300, double(NAN), double(INFINITY)}) {
        CalendarTime t;
        EXPECT_EQ(splitCalendar(before, t), 0) << before;
    }
}

TEST(SplitCalendar, AgreesWithTheSystemCalendarAtEveryMidnight) {
    // Day -25567 is 1 January 1900 and day 47482 is 1 January 2100, which the loop leaves out.
    for (std::int64_t day = -25567; day < 47482; ++day) { // 1900 to 2100
        const std::int64_t second = day * 86400;
        // The first and the last second of the day, where a wrong rounding would show as the
        // neighbouring date.
        for (std::int64_t s : {second, second + 86399}) {
            const std::time_t tt = static_cast<std::time_t>(s);
            std::tm utc{};
            ASSERT_NE(::gmtime_r(&tt, &utc), nullptr);
            CalendarTime t;
            ASSERT_EQ(splitCalendar(static_cast<double>(s), t), 1);
            // The system counts years from 1900 and months from 0.
            ASSERT_EQ(t.year, utc.tm_year + 1900) << s;
            ASSERT_EQ(t.month, utc.tm_mon + 1) << s;
            ASSERT_EQ(t.day, utc.tm_mday) << s;
            ASSERT_EQ(t.hour, utc.tm_hour) << s;
            ASSERT_EQ(t.minute, utc.tm_min) << s;
            ASSERT_EQ(static_cast<int>(t.seconds), utc.tm_sec) << s;
        }
    }
}

TEST(DateToUnixSeconds, CountsDaysAsTheEditorAlwaysHas) {
    const struct {
        int y, m, d, h, n, s;
        double seconds;
    } cases[] = {{2006, 6, 29, 5, 22, 21, 1151558541},
                 {2006, 6, 29, 0, 0, 0, 1151539200},
                 {1960, 1, 1, 0, 0, 0, -315619200},
                 {1968, 12, 31, 23, 59, 59, -31536001},
                 {1970, 1, 1, 0, 0, 0, 0},
                 {2000, 3, 1, 0, 0, 0, 951868800}};
    for (const auto& c : cases)
        EXPECT_EQ(dateToUnixSeconds(c.y, c.m, c.d, c.h, c.n, c.s), c.seconds) << c.y << "/" << c.m;
}

TEST(DateToUnixSeconds, UndoesSplitCalendarOnEveryDay) {
    for (std::int64_t day = -25567; day < 47482; ++day) {               // 1900 to 2100
        // Cutting the seconds to an integer below loses nothing, because a float holds 56 exactly.
        const double second = static_cast<double>(day * 86400 + 45296); // 12:34:56
        CalendarTime t;
        ASSERT_EQ(splitCalendar(second, t), 1);
        ASSERT_EQ(dateToUnixSeconds(t.year, t.month, t.day, t.hour, t.minute,
                                    static_cast<int>(t.seconds)),
                  second)
            << second;
    }
}

TEST(DayOfYearToMonthDay, WalksTheMonths) {
    const struct {
        int dayOfYear, year, result, month, day;
    } cases[] = {
        {60, 2004, 1, 2, 29}, {60, 2005, 1, 3, 1}, {366, 2005, 0, 0, 0}, {366, 2004, 1, 12, 31},
        {1, 2005, 1, 1, 1},   {0, 2005, 0, 0, 0},  {-3, 2005, 0, 0, 0},  {365, 1900, 1, 12, 31},
        {60, 2000, 1, 2, 29}, {60, 1900, 1, 3, 1},
    };
    for (const auto& c : cases) {
        // Starting from -1 shows that a refused day, such as 366 in 2005, sets both outputs to 0
        // and does not leave them as they were.
        int month = -1, day = -1;
        EXPECT_EQ(dayOfYearToMonthDay(c.dayOfYear, c.year, month, day), c.result)
            << c.dayOfYear << "/" << c.year;
        EXPECT_EQ(month, c.month) << c.dayOfYear << "/" << c.year;
        EXPECT_EQ(day, c.day) << c.dayOfYear << "/" << c.year;
    }
}

TEST(IsLeapYear, FollowsTheGregorianRule) {
    EXPECT_TRUE(isLeapYear(2000));
    EXPECT_TRUE(isLeapYear(2004));
    // Divisible by 100 but not by 400, like 2100 below.
    EXPECT_FALSE(isLeapYear(1900));
    EXPECT_FALSE(isLeapYear(2005));
    EXPECT_FALSE(isLeapYear(2100));
}

TEST(UtcTime, TakesUnixSecondsOrAUtcDate) {
    double t = 0;
    EXPECT_TRUE(parseUtcTime("1152271235.5", t));
    EXPECT_DOUBLE_EQ(t, 1152271235.5);
    EXPECT_TRUE(parseUtcTime("2006/07/07 11:20:35", t));
    EXPECT_DOUBLE_EQ(t, 1152271235);
    EXPECT_TRUE(parseUtcTime("2006/07/07 11:20:35.25", t));
    EXPECT_DOUBLE_EQ(t, 1152271235.25);
    // A month of 13, an hour of 24, a date without a time and text after the seconds are all
    // refused.
    for (const char* bad : {"", "x", "2006/13/07 11:20:35", "2006/07/07 24:00:00", "2006/07/07",
                            "2006/07/07 11:20:35 extra"})
        EXPECT_FALSE(parseUtcTime(bad, t)) << bad;
}

} // namespace
