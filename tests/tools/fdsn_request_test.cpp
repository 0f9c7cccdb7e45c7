// What tyxws takes from a request: the FDSN wildcards, the times, the GET parameters and the POST
// body's lines, and what it refuses of them.
#include "tools/tyxws/fdsn_request.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

TEST(FdsnRequest, MatchesCodesWithTheWildcards) {
    struct Case {
        const char* pattern;
        const char* code;
        bool matches;
    };
    // A ? takes exactly one character, so BH? refuses BH, while * may take none. *H*H* needs two H
    // in turn: HHH has them, HZ does not. The pattern -- stands for the empty code and does not
    // match 00.
    for (const Case& c : std::vector<Case>{{"BHZ", "BHZ", true},
                                           {"bhz", "BHZ", true},
                                           {"BH?", "BHN", true},
                                           {"BH?", "BH", false},
                                           {"*Z", "BHZ", true},
                                           {"*Z", "BHN", false},
                                           {"B*Z*", "BHZZ", true},
                                           {"*H*H*", "HHH", true},
                                           {"*H*H*", "HZ", false},
                                           {"--", "", true},
                                           {"--", "00", false},
                                           {"*", "", true},
                                           {"?", "", false}})
        EXPECT_EQ(codeMatches(c.pattern, c.code), c.matches) << c.pattern << " " << c.code;
}

TEST(FdsnRequest, ReadsTimesToTheMicrosecondAndRefusesTheRest) {
    double t = 0;
    ASSERT_TRUE(parseFdsnTime("2006-07-04T08:00:00", t));
    EXPECT_DOUBLE_EQ(t, 1152000000);
    ASSERT_TRUE(parseFdsnTime("2006-07-04T08:00:00.000250Z", t));
    // Doubles near 1.15e9 lie about 2.4e-7 apart, so this tolerance accepts only the double
    // nearest to the expected value; EXPECT_DOUBLE_EQ would let four such steps pass, almost a
    // microsecond.
    EXPECT_NEAR(t, 1152000000.00025, 1e-7);
    ASSERT_TRUE(parseFdsnTime("2006-07-04", t));
    EXPECT_DOUBLE_EQ(t, 1151971200);
    // In turn: no date at all, month 13, hour 25, seconds left out, a seventh fraction digit, and
    // a point without digits.
    for (const char* bad : {"yesterday", "2006-13-01", "2006-07-04T25:00:00", "2006-07-04T08:00",
                            "2006-07-04T08:00:00.1234567", "2006-07-04T08:00:00."})
        EXPECT_FALSE(parseFdsnTime(bad, t)) << bad;
    EXPECT_EQ(fdsnTime(1152000000.00025), "2006-07-04T08:00:00.000250Z");
    // Without its fraction the time still rounds up instead of being cut to 08:00:00.
    EXPECT_EQ(fdsnTime(1152000000.9999996, false), "2006-07-04T08:00:01Z");
    EXPECT_EQ(fdsnTime(-1, false), "1969-12-31T23:59:59Z");
}

TEST(FdsnRequest, TakesOneSelectionFromTheQueryAndChecksTheOtherNames) {
    // Names are taken in either case and in short or long form (start, endtime); the second
    // argument lists the further names the caller accepts, which come back in options.
    const FdsnRequest r = parseQuery({{"NET", "TX"},
                                      {"sta", "OBN,ARU"},
                                      {"cha", "BH?"},
                                      {"start", "2006-07-04"},
                                      {"endtime", "2006-07-05"},
                                      {"nodata", "404"}},
                                     {"nodata"});
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.selections.size(), 1u);
    EXPECT_EQ(r.selections[0].networks, std::vector<std::string>{"TX"});
    EXPECT_EQ(r.selections[0].stations, (std::vector<std::string>{"OBN", "ARU"}));
    // A location that is not given selects all of them.
    EXPECT_EQ(r.selections[0].locations, std::vector<std::string>{"*"});
    EXPECT_DOUBLE_EQ(r.selections[0].end - r.selections[0].start, 86400);
    EXPECT_EQ(optionValue(r.options, "nodata"), "404");

    EXPECT_EQ(parseQuery({{"colour", "red"}}, {}).error, "Unrecognized parameter 'colour'");
    EXPECT_EQ(parseQuery({{"start", "2006-07-05"}, {"end", "2006-07-04"}}, {}).error,
              "The end time must come after the start time");
}

TEST(FdsnRequest, TakesASelectionALineFromThePostBody) {
    // Option lines come first, then lines of network, station, location, channel, start and end;
    // both line endings and an empty line are accepted.
    const FdsnRequest r = parsePostBody("quality=B\r\n\nTX OBN -- BHZ 2006-07-04T08:00:00 *\r\n"
                                        "TX ARU 00,-- L?Z 2006-07-04 2006-07-05\n",
                                        {"quality"});
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.selections.size(), 2u);
    EXPECT_EQ(r.selections[0].locations, std::vector<std::string>{"--"});
    // An end of * leaves the selection open, held as infinity.
    EXPECT_TRUE(std::isinf(r.selections[0].end));
    EXPECT_EQ(r.selections[1].locations, (std::vector<std::string>{"00", "--"}));
    EXPECT_EQ(optionValue(r.options, "quality"), "B");

    // Refused are an empty body, options without a selection, a line of only four fields, an
    // option the caller did not list, and a start that is no time.
    for (const char* bad : {"", "quality=B\n", "TX OBN -- BHZ\n", "sta=OBN\nTX OBN -- BHZ * *\n",
                            "TX OBN -- BHZ noon *\n"})
        EXPECT_FALSE(parsePostBody(bad, {"quality"}).error.empty()) << bad;
}

} // namespace
