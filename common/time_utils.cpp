/*
 * Converts between seconds since 1970 and calendar fields or text, using Gregorian rules for every
 * year. splitCalendar counts days from year 1, peels off blocks of 400, 100, 4 and 1 years and
 * leaves month and day to dayOfYearToMonthDay. dateToUnixSeconds goes the other way by counting
 * leap days. Formatting and parsing of date text use gmtime_r and timegm instead. Nothing is
 * shared between calls but constants.
 */
#include "common/time_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// 719162 days of 86400 seconds.
constexpr double secondsFromYear1To1970 = 62135596800.0;
constexpr std::int64_t lastConvertibleSecond = 2147483647;
// 400 years hold 97 leap days, 100 years 24 and 4 years 1; the longer blocks must be taken out
// first for the shorter counts to hold.
constexpr int daysPer400Years = 146097;
constexpr int daysPer100Years = 36524;
constexpr int daysPer4Years = 1461;

// The reciprocals are multiplied in rather than divided by, as the stored times of earlier
// releases were computed; a change here could move a file name across a boundary.
constexpr double perDay = 1.0 / 86400.0;
constexpr double perHour = 1.0 / 3600.0;
constexpr double perMinute = 1.0 / 60.0;
constexpr double perYear = 1.0 / 365.0;

// Keeps every intermediate day count well inside 64 bits; about 285 million years.
constexpr double largestSplittableTime = 9.0e15;

const int daysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days of a common year before the first of month m, at m; month 0 counts as January.
const int daysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Rounds toward minus infinity where C++ division rounds toward zero: -1 / 4 gives -1 here, not 0.
long long floorDivision(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

std::string util_dttostr(double x, int code) {
    if (code < 0 || code > 7)
        return "Bad util_dttostr input!";
    // A time just below 0 truncates to second 0 but is still before the convertible range.
    if (!(x >= 0.0 && x < static_cast<double>(lastConvertibleSecond) + 1.0))
        return std::string(21, ' ');
    const auto s = static_cast<std::int64_t>(std::trunc(x));
    const double f = (x - static_cast<double>(s)) * 1000.0;
    const double wholeMs = std::trunc(f);
    const int ms = static_cast<int>(wholeMs) + ((f - wholeMs) >= 0.5 ? 1 : 0);

    const std::time_t seconds = static_cast<std::time_t>(s);
    std::tm utc{};
    if (!::gmtime_r(&seconds, &utc))
        return std::string(21, ' ');
    char text[80];
    // The usual result is 21 characters, as wide as the blank one; milliseconds of 1000 make it
    // 22. tm_yday counts from 0, hence the + 1.
    std::snprintf(text, sizeof text, "%4.4d:%3.3d-%2.2d:%2.2d:%2.2d.%3.3d", utc.tm_year + 1900,
                  utc.tm_yday + 1, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

bool isLeapYear(int year) {
    if (year % 400 == 0)
        return true;
    return year % 4 == 0 && year % 100 != 0;
}

// Takes whole months off until the rest fits into one. Day 60 leaves 29 after January: that is 29
// February in 2004, but in 2006 February's 28 go too and 1 March remains. Day 366 of a common year
// outlasts December and gives 0.
int dayOfYearToMonthDay(int dayOfYear, int year, int& month, int& day) {
    month = 0;
    day = 0;
    if (dayOfYear < 1)
        return 0;
    int n = dayOfYear;
    for (int m = 1; m <= 12; ++m) {
        const int length = (m == 2 && isLeapYear(year)) ? 29 : daysInMonth[m - 1];
        if (n <= length) {
            month = m;
            day = n;
            return 1;
        }
        n -= length;
    }
    return 0;
}

int splitCalendar(double t, CalendarTime& out) {
    const double x = t + secondsFromYear1To1970;
    // Written as a negated range so that NaN, which fails every comparison, is turned away before
    // the casts below.
    if (!(x >= 0.0 && x < largestSplittableTime))
        return 0;
    const double w = std::trunc(x);
    const double fr = x - w;

    auto D = static_cast<std::int64_t>(w * perDay);
    double r = w - static_cast<double>(D) * 86400.0;
    const auto hour = static_cast<int>(r * perHour);
    r -= hour * 3600.0;
    const auto minute = static_cast<int>(r * perMinute);
    out.hour = hour;
    out.minute = minute;
    out.seconds = static_cast<float>(r - minute * 60.0 + fr);

    // For 1 July 1970, D is 719343: q400 = 4 leaves 134955, q100 = 3 leaves 25383, q4 = 17 leaves
    // 546 and q1 = 1. That makes year 1600 + 300 + 68 + 1 + 1 = 1970 and day of year 546 - 365 + 1
    // = 182.
    const std::int64_t q400 = D / daysPer400Years;
    D -= q400 * daysPer400Years;
    // The last day of a 400-year block, 146096, divides by 36524 to exactly 4 and would land on 1
    // January of the next block. Held at 3, it stays 31 December of a year such as 2000.
    const std::int64_t q100 = (D == daysPer400Years - 1) ? 3 : D / daysPer100Years;
    D -= q100 * daysPer100Years;
    const std::int64_t q4 = D / daysPer4Years;
    D -= q4 * daysPer4Years;
    std::int64_t q1 = static_cast<std::int64_t>(static_cast<double>(D) * perYear);
    // The same edge in a 4-year block: day 1460 is the leap year's day 366, not the start of a
    // fifth year.
    if (q1 == 4)
        q1 = 3;

    const std::int64_t year = 400 * q400 + 100 * q100 + 4 * q4 + q1 + 1;
    const auto dayOfYear = static_cast<int>(D - 365 * q1 + 1);
    int month = 0;
    int day = 0;
    if (!dayOfYearToMonthDay(dayOfYear, static_cast<int>(year), month, day))
        return 0;
    out.year = static_cast<int>(year);
    out.month = month;
    out.day = day;
    return 1;
}

double dateToUnixSeconds(int y, int m, int d, int h, int n, int s) {
    // The offsets 1969, 1901 and 1601 count only leap days of earlier years; the year's own is
    // added from March on. 1 March 2000 gives 30 * 365 + 7 - 0 + 0 + 59 + 1 + 1 - 1 = 11017 days.
    const long long days = (y - 1970LL) * 365 + floorDivision(y - 1969LL, 4) -
                           floorDivision(y - 1901LL, 100) + floorDivision(y - 1601LL, 400) +
                           daysBeforeMonth[std::clamp(m, 0, 12)] +
                           (isLeapYear(y) && m > 2 ? 1 : 0) + d - 1;
    return static_cast<double>(days) * 86400.0 + h * 3600.0 + n * 60.0 + s;
}

bool parseUtcTime(const std::string& text, double& seconds) {
    char* end = nullptr;
    const double plain = std::strtod(text.c_str(), &end);
    // The number must use up the whole text, so a date, where strtod stops at the first "/", goes
    // on to the scan below. Infinities and NaN are not taken as times.
    if (!text.empty() && end && *end == '\0' && std::isfinite(plain)) {
        seconds = plain;
        return true;
    }
    std::tm utc{};
    double second = 0;
    int consumed = 0;
    // %n stores how far the scan came and is not counted among the six results; comparing it with
    // the length refuses trailing text. The fields are checked as typed, before the shift to tm's
    // counting.
    if (std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%lf%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &second, &consumed) != 6 ||
        static_cast<std::size_t>(consumed) != text.size() || utc.tm_mon < 1 || utc.tm_mon > 12 ||
        utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59 || second < 0 ||
        second >= 61)
        return false;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // tm_sec stays 0 and the seconds are added afterwards, since tm holds whole numbers and would
    // lose the fraction.
    seconds = static_cast<double>(::timegm(&utc)) + second;
    return true;
}
