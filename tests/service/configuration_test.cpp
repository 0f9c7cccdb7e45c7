#include "common/build_settings.h"
#include "service/core/configuration.h"
#include "service/core/lifecycle.h"

#include "storage_fixture.h"

namespace {

using Loader = StorageTest;

std::vector<std::string> codesOf(const StationGroup& group) {
    std::vector<std::string> codes;
    for (const ChannelRecord& c : group.channels)
        codes.push_back(c.code);
    return codes;
}

TEST_P(Loader, WithoutGroupsTheTableIsEmpty) {
    config("SYSTEM", "GROUPS", "x3");
    loadConfiguration();
    EXPECT_TRUE(groupTable().groups.empty());
    EXPECT_NE(log().find("#[TARVIK] Number of channels: 0#"), std::string::npos) << log();
    EXPECT_EQ(serverName(), "localhost");
}

TEST_P(Loader, BuildsGroupsAndChannelsFromTheDatabase) {
    config("SYSTEM", "GROUPS", "4");
    config("SYSTEM", "SERVER", "nrts.example.org");
    config("GROUP1", "STATION", "obn");
    config("GROUP1", "CHAN", "bhz, bhn;bhe");
    config("GROUP1", "SIZEMB", "0");
    config("GROUP2", "CHAN", "BHZ"); // no STATION: no group
    config("GROUP3", "STATION", "ARU");
    config("GROUP3", "CHAN", "BHZ,BHZ,bhz,LHZ");
    config("GROUP3", "FILELENGTH(MIN)", "15");
    config("GROUP4", "STATION", "TLY");
    config("GROUP4", "CHAN", "BHZ,XXX"); // BHZ has no rate, XXX is unknown
    loadConfiguration();

    const GroupTable& table = groupTable();
    EXPECT_EQ(serverName(), "nrts.example.org");
    ASSERT_EQ(table.groups.size(), 3u);
    EXPECT_EQ(table.groups[0].station, "OBN");
    EXPECT_EQ(codesOf(table.groups[0]), (std::vector<std::string>{"BHZ", "BHN", "BHE"}));
    EXPECT_EQ(table.groups[0].loopSize, 0);
    EXPECT_EQ(table.groups[0].segmentMinutes, 60);
    EXPECT_DOUBLE_EQ(table.groups[0].channels[0].sampleRate, 20);
    EXPECT_EQ(table.groups[1].station, "ARU");
    EXPECT_EQ(codesOf(table.groups[1]), (std::vector<std::string>{"BHZ", "LHZ"}));
    EXPECT_EQ(table.groups[1].loopSize, 1048576);
    EXPECT_EQ(table.groups[1].segmentMinutes, 15);
    EXPECT_DOUBLE_EQ(table.groups[1].channels[1].sampleRate, 1);
    EXPECT_TRUE(table.groups[2].channels.empty());

    // The presence check tests BHZ and " BHN;BHE"; BHZ, BHZ, BHZ, LHZ; BHZ, XXX.
    const std::string text = log();
    EXPECT_NE(text.find("#[TARVIK] Not Found. Station: OBN  Channel:  BHN;BHE#"), std::string::npos)
        << text;
    EXPECT_NE(text.find("#[TARVIK] Not Found. Station: TLY  Channel: XXX#"), std::string::npos);
    EXPECT_NE(text.find("#[TARVIK] Number of channels: 6#"), std::string::npos) << text;

    // The group from GROUP3 sits at position 1 and keeps its resume times under GROUP2.
    config("GROUP2", "BHZ", "1152000000");
    EXPECT_EQ(readResumeTime(1, "BHZ"), 1152000000);
    EXPECT_EQ(readResumeTime(1, "LHZ"), 0);
    ASSERT_TRUE(writeResumeTime(1, 1, 1152000123));
    EXPECT_EQ(readProfileString(configurationFile, "GROUP2", "LHZ", "", 127), "1152000123");
}

TEST_P(Loader, RefusesCodesTheWireCannotCarry) {
    config("SYSTEM", "GROUPS", "2");
    config("GROUP1", "STATION", "TOOLONGST");
    config("GROUP1", "CHAN", "BHZ");
    config("GROUP2", "STATION", "OBN");
    config("GROUP2", "CHAN", "BHZ,ABCDEFGHIJ");
    loadConfiguration();
    ASSERT_EQ(groupTable().groups.size(), 1u);
    EXPECT_EQ(codesOf(groupTable().groups[0]), std::vector<std::string>{"BHZ"});
    EXPECT_NE(log().find("Station code too long"), std::string::npos);
    EXPECT_NE(log().find("Channel code too long, not loaded: OBN ABCDEFGHIJ"), std::string::npos);
}

// A station code names a directory below the data path; a size names the offsets of a loop file,
// which FILELIST.FOFF holds in 32 bits.
TEST_P(Loader, RefusesStationsAndSizesThatCannotBeStored) {
    const struct {
        const char* station;
        const char* sizeMegabytes;
        const char* refusal; // nullptr: loaded
    } cases[] = {
        {"..", "1", "Station code is not a plain name"},
        {".", "1", "Station code is not a plain name"},
        {"A/B", "1", "Station code is not a plain name"},
        {"A\x01B", "1", "Station code is not a plain name"},
        {"OBN", "2047", nullptr},
        {"OBN", "2048", "SIZEMB outside 0 to 2047"},
        {"OBN", "4096", "SIZEMB outside 0 to 2047"},
        {"OBN", "-1", "SIZEMB outside 0 to 2047"},
    };
    config("SYSTEM", "GROUPS", "1");
    config("GROUP1", "CHAN", "BHZ");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.station + std::string(" ") + c.sizeMegabytes);
        groupTable().groups.clear();
        config("GROUP1", "STATION", c.station);
        config("GROUP1", "SIZEMB", c.sizeMegabytes);
        const std::size_t logged = log().size();
        loadConfiguration();
        const std::string lines = log().substr(logged);
        if (c.refusal) {
            EXPECT_TRUE(groupTable().groups.empty());
            EXPECT_NE(lines.find(c.refusal), std::string::npos) << lines;
        } else {
            ASSERT_EQ(groupTable().groups.size(), 1u);
            EXPECT_EQ(groupTable().groups[0].loopSize, std::int64_t{2047} * 1048576);
        }
    }
}

// Every loop over the sections is bounded by the 256 that the writer has always searched.
TEST_P(Loader, AHugeGroupCountReadsNoMoreThan256Sections) {
    config("SYSTEM", "GROUPS", "100000000");
    config("GROUP1", "STATION", "OBN");
    config("GROUP1", "CHAN", "BHZ");
    config("GROUP256", "STATION", "ARU");
    config("GROUP256", "CHAN", "LHZ");
    config("GROUP257", "STATION", "KIV");
    config("GROUP257", "CHAN", "HHZ");
    loadConfiguration();
    ASSERT_EQ(groupTable().groups.size(), 2u);
    EXPECT_EQ(groupTable().groups[1].station, "ARU");
    EXPECT_EQ(configuredGroupCount(), 256);
}

TEST_P(Loader, QuotesAndPercentSignsReachTheDatabaseAsValues) {
    ASSERT_TRUE(run(sqlText("insert into %s(%s,%s,%s) values ('O''B', 'B%Z', 5)",
                            {schemaRegistry().tableName("SITECHAN"),
                             schemaRegistry().columnName("SITECHAN", "STA"),
                             schemaRegistry().columnName("SITECHAN", "CHAN"),
                             schemaRegistry().columnName("SITECHAN", "SPS")})));
    configureOneGroup("o'b", "b%z,x' OR '1'='1");
    loadConfiguration();
    ASSERT_EQ(groupTable().groups.size(), 1u);
    EXPECT_EQ(groupTable().groups[0].station, "O'B");
    EXPECT_EQ(codesOf(groupTable().groups[0]), std::vector<std::string>{"B%Z"});
}

STORAGE_TEST_SUITE(Loader);

// A cluster of the test's own, since it is restarted.
class LoaderAfterARestart : public StorageTest {
  protected:
    void SetUp() override { connectOwnCluster(); }
};

// A server restarted since the connection last answered fails the first statement: the station's
// rates are asked again on the connection made anew, not taken for a station without channels.
TEST_P(LoaderAfterARestart, AsksForTheRatesAgainOnANewConnection) {
    configureOneGroup("OBN", "BHZ");
    ASSERT_TRUE(ownCluster->restart());
    serverProbeInterval() = std::chrono::hours(1); // the last answer still vouches for it
    MessageRecorder quiet;
    loadConfiguration();
    ASSERT_EQ(groupTable().groups.size(), 1u);
    EXPECT_EQ(codesOf(groupTable().groups[0]), std::vector<std::string>{"BHZ"});
    EXPECT_NE(log().find("#[TARVIK] Number of channels: 1#"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, LoaderAfterARestart, ::testing::Values(Database::postgresql),
                         databaseName);

using StartUp = StorageTest;

// TYX.ini names a data source that connects but no data path: the waveform files must not go
// below the file system's root. The service's own [DATA] DIR serves, else the built-in one.
TEST_P(StartUp, ADataSourceWithoutDataPathTakesTheConfiguredOne) {
    const DataSourceSettings database = dataSourceSettings();
    std::filesystem::create_directories(work.file("etc"));
    const std::string tyxIni = work.file("etc") + "/TYX.ini";
    ASSERT_TRUE(writeProfileString(tyxIni, "DATABASE", "ODBC", database.dataSourceName));
    ASSERT_TRUE(writeProfileString(tyxIni, "DATABASE", "USER", database.userName));
    ASSERT_TRUE(writeProfileString(tyxIni, "DATABASE", "PASSWORD", database.password));
    ScopedEnvironment sysconf{"TYX_SYSCONFDIR", work.file("etc").c_str()};
    for (const std::string& configured : {dataPath(), std::string()}) {
        SCOPED_TRACE(configured);
        config("DATA", "DIR", configured);
        releaseDataSourceConnection();
        dataSourceSettings() = {};
        MessageRecorder quiet;
        ASSERT_TRUE(openCatalogue());
        const std::string expected = configured.empty() ? TYX_DEFAULT_DATA_PATH : configured;
        EXPECT_EQ(dataSourceSettings().dataPath, expected);
        EXPECT_NE(log().find("Catalog with data: " + expected + "#"), std::string::npos) << log();
    }
}

// The data-source dialog closed without a connection (Cancel): the start reports no database,
// never "Connected to database".
TEST_P(StartUp, ADialogClosedWithoutAConnectionIsNoDatabase) {
    if (GetParam() == Database::sqlite)
        GTEST_SKIP() << "the built-in data source TYX is this test's SQLite file, which connects";
    ScopedEnvironment sysconf{"TYX_SYSCONFDIR", work.file("no-etc").c_str()};
    config("DATABASE", "ODBC", "NOSUCHDSN");
    releaseDataSourceConnection();
    dataSourceSettings() = {};
    setDataSourceDialog([] { return false; });
    MessageRecorder quiet;
    const std::size_t logged = log().size();
    EXPECT_FALSE(openCatalogue());
    setDataSourceDialog(nullptr);
    const std::string lines = log().substr(logged);
    EXPECT_EQ(lines.find("Connected to database"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Not connected to database. ODBC: "), std::string::npos) << lines;
}

STORAGE_TEST_SUITE(StartUp);

} // namespace
