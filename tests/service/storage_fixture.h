// A service's surroundings for storage and configuration tests: a working directory with
// tarvik.ini, a data directory, an activity log, and a TYX database with the demo channels on
// SQLite or PostgreSQL, connected and resolved as at the service's start.
#pragma once

#include "common/activity_log.h"
#include "common/profile.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "dblib/sql_statement.h"
#include "service/core/configuration.h"
#include "service/storage/segment_row_lists.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

struct CatalogueRow {
    std::string station;
    std::string channel;
    double start = 0;
    double duration = 0;
    double rate = 0;
    std::string path;
    std::int32_t offset = 0;
    std::int32_t gain = 0;
    std::int32_t dataType = 0;
    std::string creator;
};

class StorageTest : public ::testing::TestWithParam<Database> {
  protected:
    void SetUp() override { connectCatalogue(nullptr); }
    // Once the data source is defined, before the first connection: a test's own changes to it.
    virtual void beforeConnecting() {}

    // The catalogue on SQLite (its file at `sqliteFile` when given), or on PostgreSQL in
    // `server` (nullptr: the tests' cluster), connected and resolved as at the service's start.
    void connectCatalogue(const PostgresServer* server, const std::string& sqliteFile = {}) {
        std::filesystem::create_directories(dataPath());
        if (GetParam() == Database::sqlite) {
            if (sqliteFile.empty())
                odbc.addSqliteTyx("TYX", true);
            else
                odbc.addSqliteTyxAt("TYX", sqliteFile, true);
            dataSourceSettings() = {"TYX", "", "", dataPath()};
        } else {
            const PostgresServer& cluster = server ? *server : testPostgres();
            postgres = std::make_unique<PostgresDatabase>(odbc, "TYX", true, true, &cluster);
            dataSourceSettings() = {"TYX", cluster.user, cluster.password, dataPath()};
        }
        beforeConnecting();
        connectDataSource();
        config("LOG", "DIR", work.file("log"));
        config("DATA", "DIR", dataPath());
        ActivityLog::configure(configurationFile);
        groupTable().groups.clear();
    }
    // The catalogue on a PostgreSQL cluster of the test's own, for a test that stops or restarts
    // its server.
    void connectOwnCluster() {
        ownCluster = std::make_unique<PostgresCluster>();
        connectCatalogue(&ownCluster->server());
    }
    // The test's own connection to the data source made, as the service's start makes it (again
    // after releaseDataSourceConnection()).
    static void connectDataSource() {
        MessageRecorder quiet;
        ASSERT_TRUE(
            DataSourceConnector(ProgramVariant::service, "tarvik", "/x/tarvik").connect(false));
        schemaRegistry().resolve(dataSourceConnection().connection);
    }
    void TearDown() override {
        groupTable().groups.clear();
        ActivityLog::reset();
        releaseDataSourceConnection();
        serverProbeInterval() = std::chrono::milliseconds(1000); // a test may have changed it
    }

    virtual std::string dataPath() const { return work.file("data"); }
    void config(const std::string& section, const std::string& key, const std::string& value) {
        ASSERT_TRUE(writeProfileString(configurationFile, section, key, value));
    }
    // tarvik.ini with one group: `station` and its channels `codes` (a CHAN list).
    void configureOneGroup(const std::string& station, const std::string& codes) {
        config("SYSTEM", "GROUPS", "1");
        config("GROUP1", "STATION", station);
        config("GROUP1", "CHAN", codes);
    }

    std::string log() const {
        std::string all;
        if (std::filesystem::exists(work.file("log")))
            for (const auto& entry : std::filesystem::directory_iterator(work.file("log")))
                all += readFile(entry.path());
        return all;
    }

    // Runs a program of the suite with `arguments` (shell words) in the working directory with
    // the test's TYX.ini, its output dropped and its standard error into `errors`. Its exit
    // status, -1 when it did not exit.
    int runProgram(const std::string& program, const std::string& arguments,
                   const std::string& errors = "/dev/null") const {
        const std::string command = "cd " + shellQuoted(work.path()) +
                                    " && TYX_SYSCONFDIR=" + shellQuoted(work.file("etc")) + " " +
                                    shellQuoted(program) + " " + arguments + " >/dev/null 2>" +
                                    shellQuoted(errors);
        const int rc = std::system(command.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // The resume time as the file holds it once the batch in memory is written.
    static std::int32_t storedResumeTime(int position, const std::string& code) {
        flushResumeTimes();
        return readResumeTime(position, code);
    }

    // Runs SQL with table and column names from the registry ("%s" in order), as another
    // program would: after the blocks stored so far are committed.
    static bool run(const std::string& text) {
        flushResumeTimes();
        SqlStatement s;
        return s.execute(text) != SqlResult::error;
    }

    // The catalogue as the service's own connection sees it: with the rows of its open batch.
    static std::vector<CatalogueRow> rows() {
        EXPECT_TRUE(sendWaitingSegmentRows());
        const SchemaRegistry& r = schemaRegistry();
        auto c = [&r](const char* name) { return r.columnName("FILELIST", name); };
        SqlStatement s;
        EXPECT_EQ(SqlResult::ok,
                  s.execute(sqlText("select %s,%s,%s,%s,%s,%s,%s,%s,%s,%s from %s order by %s, %s",
                                    {c("STA"), c("CH"), c("TBEGIN"), c("TQTY"), c("SPS"),
                                     c("CPATH"), c("FOFF"), c("GAIN"), c("DATATYPE"), c("CREATER"),
                                     r.tableName("FILELIST"), c("TBEGIN"), c("FOFF")})));
        char station[64], channel[64], path[256], creator[64];
        CatalogueRow row;
        s.columnText(1, station, sizeof station);
        s.columnText(2, channel, sizeof channel);
        s.columnDouble(3, row.start);
        s.columnDouble(4, row.duration);
        s.columnDouble(5, row.rate);
        s.columnText(6, path, sizeof path);
        s.columnInteger(7, row.offset);
        s.columnInteger(8, row.gain);
        s.columnInteger(9, row.dataType);
        s.columnText(10, creator, sizeof creator);
        std::vector<CatalogueRow> out;
        while (s.fetch() == SqlResult::ok) {
            row.station = station;
            row.channel = channel;
            row.path = path;
            row.creator = creator;
            out.push_back(row);
        }
        return out;
    }

    // Makes every statement of one kind ("INSERT", "UPDATE", "DELETE") on FILELIST fail, as a
    // database that refuses it would; allow() takes that back.
    void refuse(const std::string& kind) {
        const std::string table = schemaRegistry().tableName("FILELIST");
        const std::string trigger = "refuse_" + kind;
        if (GetParam() == Database::sqlite) {
            ASSERT_TRUE(run("CREATE TRIGGER " + trigger + " BEFORE " + kind + " ON " + table +
                            " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
            return;
        }
        ASSERT_TRUE(run("CREATE OR REPLACE FUNCTION refuse_statement() RETURNS trigger LANGUAGE "
                        "plpgsql AS $$BEGIN RAISE EXCEPTION 'refused by the test'; END$$"));
        ASSERT_TRUE(run("CREATE TRIGGER " + trigger + " BEFORE " + kind + " ON " + table +
                        " FOR EACH STATEMENT EXECUTE FUNCTION refuse_statement()"));
    }
    void allow(const std::string& kind) {
        const std::string table = schemaRegistry().tableName("FILELIST");
        ASSERT_TRUE(run("DROP TRIGGER refuse_" + kind +
                        (GetParam() == Database::sqlite ? std::string() : " ON " + table)));
    }
    // Makes every UPDATE of the rows of one station fail.
    void refuseUpdatesOf(const std::string& station) {
        const std::string table = schemaRegistry().tableName("FILELIST");
        if (GetParam() == Database::sqlite) {
            ASSERT_TRUE(run("CREATE TRIGGER refuse_station BEFORE UPDATE ON " + table +
                            " WHEN OLD.STA = '" + station +
                            "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
            return;
        }
        ASSERT_TRUE(run("CREATE OR REPLACE FUNCTION refuse_station() RETURNS trigger LANGUAGE "
                        "plpgsql AS $$BEGIN IF OLD.sta = '" +
                        station +
                        "' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END$$"));
        ASSERT_TRUE(run("CREATE TRIGGER refuse_station BEFORE UPDATE ON " + table +
                        " FOR EACH ROW EXECUTE FUNCTION refuse_station()"));
    }

    // Takes FILELIST away (every statement on it fails) and brings it back.
    static void renameCatalogue(bool away) {
        const std::string table = schemaRegistry().tableName("FILELIST");
        const std::string from = away ? table : table + "_gone";
        const std::string to = away ? table + "_gone" : table;
        ASSERT_TRUE(run("ALTER TABLE " + from + " RENAME TO " + to));
    }

    // Inserts a catalogue row directly.
    static void insertRow(const std::string& station, const std::string& channel, double start,
                          double duration, double rate, const std::string& path,
                          std::int32_t offset) {
        const SchemaRegistry& r = schemaRegistry();
        auto c = [&r](const char* name) { return r.columnName("FILELIST", name); };
        SqlStatement s;
        s.bindText(station);
        s.bindText(channel);
        s.bindDouble(start);
        s.bindDouble(duration);
        s.bindDouble(rate);
        s.bindText(path);
        s.bindInteger(offset);
        s.bindText("VIVEDEDEZUVE");
        ASSERT_EQ(
            SqlResult::ok,
            s.execute(sqlText("insert into %s(%s,%s,%s,%s,%s,%s,%s,%s) values (?,?,?,?,?,?,?,?)",
                              {r.tableName("FILELIST"), c("STA"), c("CH"), c("TBEGIN"), c("TQTY"),
                               c("SPS"), c("CPATH"), c("FOFF"), c("CREATER")})))
            << s.diagnostic();
    }

    OdbcConfig odbc;
    std::unique_ptr<PostgresCluster> ownCluster; // outlives the database in it
    std::unique_ptr<PostgresDatabase> postgres;
    TempDir work;
    ScopedWorkingDirectory cwd{work.path()};
};

#define STORAGE_TEST_SUITE(name)                                                                   \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Databases, name, ::testing::Values(Database::sqlite, Database::postgresql), databaseName)
