// Time conversions. A time is a double of seconds since 1970-01-01 00:00:00 UTC with its
// fraction; both conversions work in UTC.
#pragma once

#include <string>

// Text of time x in layout `code`. Code 0 gives "%4.4d:%3.3d-%2.2d:%2.2d:%2.2d.%3.3d" (year, day
// of year, hour, minute, second, milliseconds), e.g. "2006:188-11:20:35.250". Milliseconds are
// rounded and never carried into the second, so a fraction of 0.9995 s or more prints ".1000".
// Codes 1 to 7 name layouts nobody uses; they give the code-0 layout. Results:
//   - a code below 0 or above 7: "Bad util_dttostr input!"
//   - a time whose whole seconds lie outside 0 to 2147483647: 21 blanks
std::string util_dttostr(double x, int code);

struct CalendarTime {
    int year = 0;
    int month = 0; // 1 to 12
    int day = 0;   // 1 to 31
    int hour = 0;
    int minute = 0;
    float seconds = 0; // 0 to just below 60, with the fraction
};

// Breaks time t into calendar fields. Result 1; 0 when t cannot be placed in the calendar
// (before year 1, or not a finite time within the range of years); on 0 the date fields are not
// set, as hour, minute and seconds may be.
int splitCalendar(double t, CalendarTime& out);

// Seconds since 1970 of a UTC calendar time (no time zone), with floor divisions, so that years
// before 1970 count back correctly; month 0 counts as January. The inverse of splitCalendar for
// whole seconds.
double dateToUnixSeconds(int year, int month, int day, int hour, int minute, int second);

bool isLeapYear(int year);

// Month and day of day `dayOfYear` (1 = 1 January) of `year`. Result 1; 0 with month and day 0
// when the day lies outside the year.
int dayOfYearToMonthDay(int dayOfYear, int year, int& month, int& day);

// A time given to a tool: Unix seconds, or "yyyy/mm/dd hh:MM:ss" (seconds may have a fraction)
// in UTC. False for anything else.
bool parseUtcTime(const std::string& text, double& seconds);
