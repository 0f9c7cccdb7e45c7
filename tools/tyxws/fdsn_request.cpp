/*
 * Turns the parameters of a GET query or the lines of a POST body into an FdsnRequest, and holds
 * the time and code rules that go with it. Both parsers hand their parameters to takeParameter,
 * which sorts each into a selection field, an option or a refusal, and they stop at the first
 * fault with the reason in error. A selection joins the request once checkSpan has found its times
 * in order. Wildcards and "--" stay in the pattern lists as sent until codeMatches compares them
 * with a code. No state outlives a call.
 */
#include "tools/tyxws/fdsn_request.h"

#include "common/text_rules.h"
#include "common/time_utils.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace {

std::string lowerCased(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for the negative values
    // a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    // Both positions are inclusive, hence the + 1: in "  a b " they are 2 and 4, so three
    // characters stay.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits at commas and drops empty items: "bhz,,BHN" gives BHZ and BHN. A value of nothing but
// commas gives an empty list.
std::vector<std::string> commaList(const std::string& value) {
    std::vector<std::string> items;
    std::size_t at = 0;
    while (at <= value.size()) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        std::string item = value.substr(at, comma - at);
        if (!item.empty())
            items.push_back(upperCased(item));
        at = comma + 1;
    }
    return items;
}

// The selection field a parameter names (long and short spellings), or null.
std::vector<std::string>* codesNamed(ChannelSelection& s, const std::string& name) {
    // The pointer both tells that the name is a code and gives the field to fill; parsePostBody
    // uses it only to recognise the name.
    if (name == "net" || name == "network")
        return &s.networks;
    if (name == "sta" || name == "station")
        return &s.stations;
    if (name == "loc" || name == "location")
        return &s.locations;
    if (name == "cha" || name == "channel")
        return &s.channels;
    return nullptr;
}

double* timeNamed(ChannelSelection& s, const std::string& name) {
    if (name == "start" || name == "starttime")
        return &s.start;
    if (name == "end" || name == "endtime")
        return &s.end;
    return nullptr;
}

// Takes one parameter into the selection or the options; false with the reason set.
bool takeParameter(const std::string& name, const std::string& value, const AllowedNames& allowed,
                   ChannelSelection& selection, FdsnRequest& request) {
    // The name must come in lower case already. A repeated code or time replaces the earlier one,
    // while a repeated option is appended to the others.
    if (std::vector<std::string>* codes = codesNamed(selection, name)) {
        *codes = commaList(value);
        // An empty value, as in "loc=", asks for everything; an empty list would match no code in
        // anyCodeMatches.
        if (codes->empty())
            codes->push_back("*");
        return true;
    }
    if (double* time = timeNamed(selection, name)) {
        if (!parseFdsnTime(value, *time)) {
            request.error = "Invalid " + name + " '" + value + "'";
            return false;
        }
        return true;
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        request.error = "Unrecognized parameter '" + name + "'";
        return false;
    }
    request.options.emplace_back(name, value);
    return true;
}

bool checkSpan(const ChannelSelection& s, FdsnRequest& request) {
    // A side that was not given is infinite, so a request without times passes. Equal times are
    // refused, as [start, end) would hold nothing.
    if (s.end <= s.start) {
        request.error = "The end time must come after the start time";
        return false;
    }
    return true;
}

// Reads exactly count decimal digits, or gives -1 when the text ends too early or holds anything
// else there, a sign or a blank included. Callers can therefore test for a bad field with a plain
// comparison.
int digitsAt(const std::string& text, std::size_t at, std::size_t count) {
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return -1;
        value = value * 10 + (text[k] - '0');
    }
    return value;
}

} // namespace

FdsnRequest parseQuery(const FdsnParameters& query, const AllowedNames& allowed) {
    FdsnRequest request;
    ChannelSelection selection;
    for (const auto& [name, value] : query)
        if (!takeParameter(lowerCased(name), value, allowed, selection, request))
            return request;
    if (checkSpan(selection, request))
        request.selections.push_back(selection);
    return request;
}

FdsnRequest parsePostBody(const std::string& body, const AllowedNames& allowed) {
    FdsnRequest request;
    std::istringstream lines(body);
    std::string line;
    // Stands in for the selection that takeParameter and the name lookups need; the check for code
    // and time names below keeps it from being filled.
    ChannelSelection unused;
    while (std::getline(lines, line)) {
        // getline leaves the carriage return of a CRLF line end. Kept, it would make an empty line
        // look like a selection and stick to the value of a parameter.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        // An equals sign alone makes a line a parameter, wherever it stands in the body.
        if (const std::size_t equals = line.find('='); equals != std::string::npos) {
            const std::string name = lowerCased(trimmed(line.substr(0, equals)));
            if (codesNamed(unused, name) || timeNamed(unused, name)) {
                request.error = "Parameter '" + name + "' belongs on a selection line";
                return request;
            }
            if (!takeParameter(name, trimmed(line.substr(equals + 1)), allowed, unused, request))
                return request;
            continue;
        }
        std::istringstream words(line);
        std::string net, sta, loc, cha, start, end;
        if (!(words >> net >> sta >> loc >> cha >> start >> end)) {
            request.error = "A selection line has six fields: '" + line + "'";
            return request;
        }
        ChannelSelection s;
        s.networks = commaList(net);
        s.stations = commaList(sta);
        s.locations = commaList(loc);
        s.channels = commaList(cha);
        // A "*" leaves the infinite default in place, so that side of the span stays open.
        if ((start != "*" && !parseFdsnTime(start, s.start)) ||
            (end != "*" && !parseFdsnTime(end, s.end))) {
            request.error = "Invalid time on the selection line '" + line + "'";
            return request;
        }
        if (!checkSpan(s, request))
            return request;
        request.selections.push_back(s);
    }
    // Options alone select nothing, unlike in parseQuery, where missing codes and times mean
    // everything. Selections read before a fault stay in the request, so error is what tells a
    // good body from a bad one.
    if (request.selections.empty())
        request.error = "The request has no selection line";
    return request;
}

std::string optionValue(const FdsnParameters& options, const std::string& name,
                        const std::string& fallback) {
    // The first of several equal names wins.
    for (const auto& [key, value] : options)
        if (key == name)
            return value;
    return fallback;
}

bool parseBoolean(const std::string& text, bool& value) {
    const std::string lower = lowerCased(text);
    if (lower != "true" && lower != "false")
        return false;
    value = lower == "true";
    return true;
}

bool parseFdsnTime(const std::string& text, double& seconds) {
    std::string t = text;
    // The trailing Z is optional and is taken off first, so the lengths below count without it,
    // also for a date alone.
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z'))
        t.pop_back();
    // The fields stand at fixed places. digitsAt copes with a short text, and the size is tested
    // before t[4] and t[7] are read.
    const int year = digitsAt(t, 0, 4), month = digitsAt(t, 5, 2), day = digitsAt(t, 8, 2);
    if (t.size() < 10 || year < 0 || month < 1 || month > 12 || day < 1 || day > 31 ||
        t[4] != '-' || t[7] != '-')
        return false;
    int hour = 0, minute = 0, second = 0;
    double fraction = 0;
    if (t.size() > 10) {
        hour = digitsAt(t, 11, 2), minute = digitsAt(t, 14, 2), second = digitsAt(t, 17, 2);
        // Second 60 is let through because a leap second is written that way.
        if (t.size() < 19 || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':' ||
            hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
            return false;
        if (t.size() > 19) {
            const std::size_t digits = t.size() - 20;
            // Position 19 is the point and the digits start at 20. A point with nothing behind it
            // gives -1 and is refused.
            const int micro = digits ? digitsAt(t, 20, digits) : -1;
            if (t[19] != '.' || digits > 6 || micro < 0)
                return false;
            // The digit count sets the scale: ".25" is 25 / 10^2 = 0.25.
            fraction = micro / std::pow(10.0, static_cast<double>(digits));
        }
    }
    // The result is written only here, so a refused text leaves the caller's value, such as an
    // open bound, as it was.
    seconds = dateToUnixSeconds(year, month, day, hour, minute, second) + fraction;
    return true;
}

std::string fdsnTime(double seconds, bool micro) {
    const double whole = std::floor(seconds);
    // Rounding can reach a full second: 1.9999999 gives 1000000 microseconds, which are carried
    // below to make 2.000000 rather than a seven-digit fraction.
    auto microseconds = static_cast<long long>(std::llround((seconds - whole) * 1e6));
    auto t = static_cast<long long>(whole);
    if (microseconds >= 1000000)
        ++t, microseconds -= 1000000;
    // The civil date of a day count (Howard Hinnant's algorithm): availability writes two times a
    // span, and gmtime with strftime cost more than the rest of a span's line.
    const long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    // The day count is rounded down for times before 1970 too, so this is never negative: t = -1
    // is day -1, second 86399.
    const long long second = t - days * 86400;
    // Counts days from 1 March of year 0, so that a leap day ends its year. For 2006-07-04, day
    // 13333: z = 732801, era 5, doe 2316, yoe 6, doy 125, mp 4, which gives day 4, month 7, year 6
    // + 2000.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year.
    const long long year = yoe + era * 400 + (month <= 2);
    char text[48];
    const int length =
        micro ? std::snprintf(text, sizeof text,
                              "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ", year, month, day,
                              second / 3600, second / 60 % 60, second % 60, microseconds)
              : std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year,
                              month, day, second / 3600, second / 60 % 60, second % 60);
    return std::string(text, static_cast<std::size_t>(std::max(0, length)));
}

bool codeMatches(const std::string& pattern, const std::string& code) {
    // Only a pattern that is "--" as a whole means the empty code; an empty pattern matches
    // nothing else either.
    const std::string p = pattern == "--" ? "" : upperCased(pattern);
    const std::string c = upperCased(code);
    // Backtracking over the last star: patterns are a few characters long.
    std::size_t pi = 0, ci = 0, star = std::string::npos, mark = 0;
    // On a mismatch the last star takes one more character and matching resumes behind it. "B*Z"
    // on "BHZZ": the star first takes H, the first Z matches but leaves a character over, so the
    // star takes "HZ" and the last Z fits.
    while (ci < c.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == c[ci]))
            ++pi, ++ci;
        else if (pi < p.size() && p[pi] == '*')
            star = pi++, mark = ci;
        else if (star != std::string::npos)
            pi = star + 1, ci = ++mark;
        else
            return false;
    }
    // Stars left at the end match an empty run, so "BHZ*" fits "BHZ".
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool anyCodeMatches(const std::vector<std::string>& patterns, const std::string& code) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&code](const std::string& p) { return codeMatches(p, code); });
}

std::string fdsnErrorText(int status, const std::string& detail, const std::string& servicePath,
                          const std::string& request, const std::string& version) {
    // A status outside the four named gets the title of a 500 but keeps its own number in the
    // text.
    const char* title = status == 400   ? "Bad Request"
                        : status == 404 ? "Not Found"
                        : status == 413 ? "Request Entity Too Large"
                        : status == 503 ? "Service Unavailable"
                                        : "Internal Server Error";
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return "Error " + std::to_string(status) + ": " + title + "\n\n" + detail +
           "\n\nUsage details are available from " + servicePath + "\n\nRequest:\n" + request +
           "\n\nRequest Submitted:\n" + fdsnTime(now, false) + "\n\nService version:\n" + version +
           "\n";
}
