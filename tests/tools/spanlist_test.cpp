// spanlist as a process against FILELIST rows on SQLite and PostgreSQL.
#include "service/storage_fixture.h"
#include "tools/spanlist/segment_list.h"

#include <cstdio>

namespace {

class Spanlist : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        writeFile(work.file("spanlist.ini"),
                  "[DATABASE]\nODBC=TYX\nUSER=" + dataSourceSettings().userName +
                      "\nPASSWORD=" + dataSourceSettings().password + "\n");
    }

    // Runs spanlist with the arguments in the working directory, input from /dev/null.
    std::string list(const std::string& arguments, int* status = nullptr) {
        // TZ=EST5 fixes the printed local times at five hours behind UTC. The arguments reach the
        // shell as they are, so a test that passes spaces, semicolons or quotes must quote them
        // itself. With /dev/null as input the prompt for ENTER meets end of file instead of
        // waiting.
        const std::string command = "TZ=EST5 TYX_SYSCONFDIR=" + shellQuoted(work.file("etc")) +
                                    " " + shellQuoted(SPANLIST_PATH) + " " + arguments +
                                    " </dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        std::size_t n;
        // Read to the end before pclose(): closing the pipe earlier would cut the output and could
        // end the program by SIGPIPE.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        const int rc = ::pclose(pipe);
        if (status)
            *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        return out;
    }
};

TEST_P(Spanlist, WithoutArgumentsPrintsTheUsage) {
    int status = -1;
    EXPECT_EQ(list("", &status), "Format of command line:\nspanlist STA=[Station code] "
                                 "CHAN=[Channel code]\n\nPress [ENTER] to continue...");
    EXPECT_EQ(status, 0);
}

// A listing that cannot read the catalogue prints only the prompt and ends with status 1; one
// that finds nothing is no failure.
TEST_P(Spanlist, ExitsWithOneWhenTheCatalogueCannotBeRead) {
    insertRow("ABC", "BHZ", 1000, 60, 4, "a", 512);
    const struct {
        const char* arguments;
        int status;
    } cases[] = {
        {"STA=ABC CHAN=BHZ", 0},
        {"STA=XYZ CHAN=BHZ", 0},
        {"STA=ABC CHAN=BHZ ORDERBY=NOSUCH", 1},
        {"STA=ABC CHAN=BHZ ODBC=NOSUCH", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        int status = -1;
        const std::string out = list(c.arguments, &status);
        EXPECT_EQ(status, c.status);
        // Checked in both directions: a failure prints the prompt and nothing else, and an empty
        // result must print more than that.
        EXPECT_EQ(out == listerPrompt, c.status != 0) << out;
    }
}

// At 4 samples a second the interval is 0.25 s. A segment ends at its start plus its summed
// durations, so a and b end at 1000 + 120 = 1120, not at b's own end of 1120.125; c at 1120.25 is
// therefore a full interval away and opens a new segment. That one ends at 1180.25, which gives d
// its delta of -10.25. Row e adds its 10 s to d's despite the long gap, hence tqty=20.00.
TEST_P(Spanlist, JoinsRowsThatFollowWithinOneSampleInterval) {
    insertRow("ABC", "BHZ", 1000, 60, 4, "a", 512);
    insertRow("ABC", "BHZ", 1060.125, 60, 4, "b", 512); // gap 0.125 < 0.25: joined
    insertRow("ABC", "BHZ", 1120.25, 60, 4, "c", 512);  // gap 0.25: a new segment
    insertRow("ABC", "BHZ", 1170, 10, 4, "d", 512);     // overlaps by 10.25 s
    insertRow("ABC", "BHZ", 5000, 10, 0, "e", 512);     // sps 0 always continues
    insertRow("ABC", "LHZ", 1000.9, 5, 1, "f", 512);
    EXPECT_EQ(list("sta=abc CHAN=BHZ"),
              "Station code: ABC,  Channel code:BHZ\n"
              "Number of segments: 3\n\n"
              "1. tbegin=1000.0000 (31.12.1969 19:16:40), tqty=120.00\n"
              "2. tbegin=1120.2500 (31.12.1969 19:18:40), tqty=60.00, delta=0.2500\n"
              "3. tbegin=1170.0000 (31.12.1969 19:19:30), tqty=20.00, delta=-10.2500\n"
              "\n" +
                  std::string(listerPrompt));
    // The local time of the whole second (TZ=EST5).
    EXPECT_NE(
        list("STA=ABC CHAN=LHZ").find("1. tbegin=1000.9000 (31.12.1969 19:16:40), tqty=5.00\n"),
        std::string::npos);
    // A missing CHAN= counts as an empty channel code that finds nothing, not as a wildcard.
    EXPECT_NE(list("STA=ABC").find("Station code: ABC,  Channel code:\nNumber of segments: 0\n"),
              std::string::npos);
}

TEST_P(Spanlist, OrdersOnlyByAColumnOfTheCatalogue) {
    // The later row is the shorter one, so ordering by duration and by start gives opposite
    // listings.
    insertRow("ABC", "BHZ", 2000, 5, 1, "a", 512);
    insertRow("ABC", "BHZ", 1000, 50, 1, "b", 512);
    const std::string byDuration = list("STA=ABC CHAN=BHZ ORDERBY=TQTY");
    EXPECT_LT(byDuration.find("tbegin=2000"), byDuration.find("tbegin=1000"));
    const std::string byStart = list("STA=ABC CHAN=BHZ orderby=tbegin");
    EXPECT_LT(byStart.find("tbegin=1000"), byStart.find("tbegin=2000"));
    // The single quotes keep the semicolon from the shell, so the whole text reaches spanlist as
    // the column name; the two rows counted below show that the DELETE did not run.
    EXPECT_EQ(list("STA=ABC CHAN=BHZ 'ORDERBY=TBEGIN;DELETE FROM FILELIST'"), listerPrompt);
    EXPECT_EQ(list("STA=ABC CHAN=BHZ ORDERBY=NOSUCH"), listerPrompt);
    EXPECT_EQ(rows().size(), 2u);
    // Values reach the query as parameters only.
    EXPECT_NE(list("\"STA=ABC' OR '1'='1\" CHAN=BHZ").find("Number of segments: 0"),
              std::string::npos);
}

TEST_P(Spanlist, ListsMoreThan512Segments) {
    // Rows of 5 s start 10 s apart, far more than the 0.05 s interval, so each is a segment of its
    // own; the last starts at 1000 + 10 * 599 = 6990.
    for (int k = 0; k < 600; ++k)
        insertRow("MANY", "BHZ", 1000.0 + 10 * k, 5, 20, "r" + std::to_string(k), 512);
    const std::string out = list("STA=MANY CHAN=BHZ");
    EXPECT_NE(out.find("Number of segments: 600\n"), std::string::npos);
    EXPECT_NE(out.find("600. tbegin=6990.0000"), std::string::npos);
}

STORAGE_TEST_SUITE(Spanlist);

} // namespace
