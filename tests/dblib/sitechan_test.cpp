/*
 * Checks the SITECHAN lookups against rows inserted into an SQLite data source: a station's rows,
 * the rate of one channel among them, and the station and channel lists. Set-up opens the shared
 * connection and resolves the shared registry on it before it inserts. A rate takes two steps,
 * since sitechanRateIn receives both the rows and the result of findSitechanRows.
 */
#include "dblib/sitechan.h"

#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "support/odbc_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// SITECHAN as the service's loader and the editor's channel dialog read it, on the real driver.
class Sitechan : public ::testing::Test {
  protected:
    void SetUp() override {
        odbc.addSqliteTyx("TYX");
        DataSourceConnector connector(ProgramVariant::service, "tarvik ODBC=TYX", "/x/tarvik");
        ASSERT_TRUE(connector.openWithStoredSettings());
        schemaRegistry().resolve(dataSourceConnection().connection);
        // The rows cover a NULL rate, a channel code used by several stations, and a station name
        // longer than the limit of 7 used below.
        for (const char* row : {"('ABC','BHZ',20)", "('ABC','BHN',40)", "('ABC','LHZ',NULL)",
                                "('XYZ','BHZ',20)", "('LONGSTATION','BHZ',1)"}) {
            SqlStatement s;
            ASSERT_EQ(s.execute(std::string("insert into SITECHAN(STA,CHAN,SPS) values ") + row),
                      SqlResult::ok)
                << s.diagnostic();
        }
    }
    void TearDown() override { releaseDataSourceConnection(); }

    OdbcConfig odbc;
};

TEST_F(Sitechan, GivesARateOnlyForAKnownChannelWithOne) {
    struct Case {
        const char* station;
        const char* code;
        SqlResult result;
        double rate;
    };
    // The rate starts at -1 and keeps that value on noData, while the NULL rate of LHZ gives ok
    // and 0. Codes are compared untrimmed, so " BHZ" does not match BHZ.
    for (const Case& c :
         {Case{"ABC", "BHN", SqlResult::ok, 40}, Case{"ABC", "LHZ", SqlResult::ok, 0},
          Case{"ABC", "BHE", SqlResult::noData, -1}, Case{"ABC", " BHZ", SqlResult::noData, -1},
          Case{"NONE", "BHZ", SqlResult::noData, -1}}) {
        std::vector<SitechanRow> rows;
        const SqlResult asked = findSitechanRows(c.station, rows, true);
        double rate = -1;
        EXPECT_EQ(sitechanRateIn(rows, asked, c.code, rate), c.result) << c.code;
        EXPECT_EQ(rate, c.rate) << c.code;
    }
}

TEST_F(Sitechan, ListsDistinctStationsAndTheChannelsOfOne) {
    // The limit cuts LONGSTATION to LONGSTA, and the three ABC rows give one entry. Sorting makes
    // the comparison independent of row order.
    std::vector<std::string> stations = sitechanStations(7);
    std::sort(stations.begin(), stations.end());
    EXPECT_EQ(stations, (std::vector<std::string>{"ABC", "LONGSTA", "XYZ"}));
    std::vector<std::string> channels = sitechanChannels("ABC", 7);
    std::sort(channels.begin(), channels.end());
    EXPECT_EQ(channels, (std::vector<std::string>{"BHN", "BHZ", "LHZ"}));
    EXPECT_TRUE(sitechanChannels("NONE", 7).empty());
}

TEST_F(Sitechan, AQueryThatCannotRunIsAnErrorNotAMissingChannel) {
    SqlStatement drop;
    ASSERT_EQ(drop.execute("drop table SITECHAN"), SqlResult::ok);
    std::vector<SitechanRow> rows;
    const SqlResult asked = findSitechanRows("ABC", rows, false);
    EXPECT_EQ(asked, SqlResult::error);
    double rate = -1;
    // The failed result is passed through; the empty rows alone would look like an absent channel.
    EXPECT_EQ(sitechanRateIn(rows, asked, "BHZ", rate), SqlResult::error);
    EXPECT_TRUE(sitechanStations(7).empty());
}

} // namespace
