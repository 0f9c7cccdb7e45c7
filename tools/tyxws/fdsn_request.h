// What an FDSN web-service request asks: its parameters as the client sent them (a query string or
// the lines of a POST body), the times, codes and wildcards they carry, and the error text the
// services answer a bad one with.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// Parameter names and values in the order given; names lower-cased.
using FdsnParameters = std::vector<std::pair<std::string, std::string>>;

// One selection of channels and time: code patterns (FDSN wildcards ? and *, "--" for an empty
// location) and [start, end) in Unix seconds.
struct ChannelSelection {
    std::vector<std::string> networks{"*"};
    std::vector<std::string> stations{"*"};
    std::vector<std::string> locations{"*"};
    std::vector<std::string> channels{"*"};
    double start = -std::numeric_limits<double>::infinity();
    double end = std::numeric_limits<double>::infinity();
};

// A parsed request: its selections and the other parameters, or the reason it is refused.
struct FdsnRequest {
    std::vector<ChannelSelection> selections;
    FdsnParameters options; // every parameter that is no code or time of a selection
    std::string error;      // set: the request is bad (400)
};

// The parameter names of one service beyond the selections' codes and times; "" ends none.
using AllowedNames = std::vector<std::string>;

// A GET request: one selection of its codes and times, each other parameter checked against
// `allowed`.
FdsnRequest parseQuery(const FdsnParameters& query, const AllowedNames& allowed);

// A POST body: "name=value" lines first, then "NET STA LOC CHA START END" lines, one selection
// each.
FdsnRequest parsePostBody(const std::string& body, const AllowedNames& allowed);

// The value of parameter `name` in `options`, or `fallback`.
std::string optionValue(const FdsnParameters& options, const std::string& name,
                        const std::string& fallback = "");

// "true"/"false" (any case); false with `error` set for anything else.
bool parseBoolean(const std::string& text, bool& value);

// An FDSN time: YYYY-MM-DD, optionally followed by Thh:mm:ss with a fraction of up to six
// digits and a trailing Z. False for anything else.
bool parseFdsnTime(const std::string& text, double& seconds);

// A time as the services write it: 2006-07-04T00:00:00.000000Z ("micro" false: no fraction).
std::string fdsnTime(double seconds, bool micro = true);

// Whether `code` matches the FDSN pattern (? one character, * any run, case ignored; "--" and ""
// stand for the empty location).
bool codeMatches(const std::string& pattern, const std::string& code);
bool anyCodeMatches(const std::vector<std::string>& patterns, const std::string& code);

// The FDSN error text of `status` for `detail`, with the request's path and query.
std::string fdsnErrorText(int status, const std::string& detail, const std::string& servicePath,
                          const std::string& request, const std::string& version);
