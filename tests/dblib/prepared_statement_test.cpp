/*
 * These tests run one prepared statement many times and check that each run uses its own values
 * and that the statement recovers from failures and lost connections. The fixture opens a
 * database, creates the table samples and supplies the SQL texts and helpers. A run binds its
 * parameters in order and executes; a query then binds its columns and fetches into them. Most of
 * this is done on both SQLite and PostgreSQL, while the outage test needs a server that it can
 * stop.
 */
#include "dblib/prepared_statement.h"

#include "dblib/data_source.h"
#include "support/odbc_fixture.h"
#include "support/postgres_outage.h"
#include "support/scoped.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

// A table of the test's own on SQLite or PostgreSQL, and the statements that run on it again and
// again.
class Prepared : public ::testing::TestWithParam<Database> {
  protected:
    void SetUp() override { open(nullptr); }
    void TearDown() override {
        // The interval is global and the outage test sets it to 0, so it is put back for the tests
        // that follow.
        serverProbeInterval() = std::chrono::milliseconds(1000);
        releaseDataSourceConnection();
    }

    // The database on SQLite, or on PostgreSQL in `server` (nullptr: the tests' cluster).
    void open(const PostgresServer* server) {
        if (GetParam() == Database::sqlite) {
            odbc.addSqliteEmpty("DB");
            dataSourceSettings() = {"DB", "", "", ""};
        } else {
            const PostgresServer& cluster = server ? *server : testPostgres();
            postgres = std::make_unique<PostgresDatabase>(odbc, "DB", false, false, &cluster);
            dataSourceSettings() = {"DB", cluster.user, cluster.password, ""};
        }
        // A failed ASSERT leaves only this function, so nothing may follow the call of open() in a
        // SetUp that relies on its success. The test body is then skipped.
        ASSERT_TRUE(connector.connect(false));
        SqlStatement create;
        ASSERT_EQ(create.execute("create table samples (t varchar(300), d double precision, "
                                 "i integer, w timestamp)"),
                  SqlResult::ok)
            << create.diagnostic();
    }

    // The order of the columns is the order of the bind calls in insert(); change both together.
    static std::string insertText() { return "insert into samples(t,d,i,w) values (?,?,?,?)"; }
    // Sorting by d fixes the row order, so test rows with the same i must be listed with rising d.
    static std::string selectText() { return "select t,d from samples where i=? order by d"; }
    static std::string countText() { return "select count(*) from samples"; }

    static SqlResult insert(PreparedStatement& s, const std::string& text, double d,
                            std::int32_t i) {
        s.bindText(text);
        s.bindDouble(d);
        s.bindInteger(i);
        s.bindTimestamp(1152271235 + i);
        return s.execute();
    }
    static std::int32_t count() {
        // Being static, this statement outlives each test and its connection, so from the second
        // test on it also depends on being prepared again.
        static PreparedStatement s(countText);
        // No real count is -1, so a failed query cannot pass for an empty table.
        std::int32_t n = -1;
        if (s.execute() != SqlResult::ok)
            return -1;
        s.columnInteger(1, n);
        s.fetch();
        s.closeCursor();
        return n;
    }

    DataSourceConnector connector{ProgramVariant::service, "tarvik", "/x/tarvik"};
    OdbcConfig odbc;
    // Declared after odbc, which it is built with, and so destroyed before it.
    std::unique_ptr<PostgresDatabase> postgres;
};

// Texts that grow past their buffer, shrink and come back empty: the driver must read each run's
// own value, whatever buffer its text ended up in.
TEST_P(Prepared, EachRunTakesItsOwnParameters) {
    const std::string longText(250, 'L');
    struct Case {
        std::string text;
        double d;
        std::int32_t i;
    };
    // The text lengths go 5, 250, 0, 14 and 251, so the buffer has to grow, shrink and grow again.
    // The doubles are exact in binary, which allows comparing them with EXPECT_EQ.
    const std::vector<Case> cases = {{"short", 0.5, 1},
                                     {longText, -2.25, 2},
                                     {"", 1e9 + 0.125, 3},
                                     {"mid-sized text", 8, 2},
                                     {longText + "x", 7, 1}};
    PreparedStatement add(insertText);
    for (const Case& c : cases)
        ASSERT_EQ(insert(add, c.text, c.d, c.i), SqlResult::ok) << add.diagnostic();

    PreparedStatement find(selectText);
    for (const std::int32_t i : {1, 2, 3, 2}) {
        find.bindInteger(i);
        ASSERT_EQ(find.execute(), SqlResult::ok) << find.diagnostic();
        char text[301];
        double d = 0;
        // Columns are bound after every run, since text and d are new variables in each pass.
        find.columnText(1, text, sizeof text);
        find.columnDouble(2, d);
        for (const Case& c : cases) {
            if (c.i != i)
                continue;
            ASSERT_EQ(find.fetch(), SqlResult::ok) << i;
            EXPECT_EQ(text, c.text) << i;
            EXPECT_EQ(d, c.d) << i;
        }
        // The cursor is left open after the runs for 2: the next run closes it.
        if (i != 2) {
            EXPECT_EQ(find.fetch(), SqlResult::noData) << i;
        }
    }
    // The last run for 2 has left its cursor open, so this also shows that another statement can
    // work beside it.
    EXPECT_EQ(count(), 5);
}

// Rows are fetched into the same buffer: a NULL text after another must not read as that one.
TEST_P(Prepared, ANullTextReadsAsEmptyNotAsTheRowBefore) {
    SqlStatement add;
    ASSERT_EQ(add.execute("insert into samples(t,d,i) values ('BHZ',1,1),(NULL,2,1),('BHN',3,1)"),
              SqlResult::ok)
        << add.diagnostic();
    PreparedStatement find(selectText);
    find.bindInteger(1);
    ASSERT_EQ(find.execute(), SqlResult::ok) << find.diagnostic();
    char text[301];
    double d = 0;
    find.columnText(1, text, sizeof text);
    find.columnDouble(2, d);
    std::vector<std::string> texts;
    // The buffer is not cleared between rows. If a NULL left it untouched, the list would read
    // BHZ, BHZ, BHN.
    while (find.fetch() == SqlResult::ok)
        texts.emplace_back(text);
    EXPECT_EQ(texts, (std::vector<std::string>{"BHZ", "", "BHN"}));
}

TEST_P(Prepared, PreparesAgainOnEveryNewConnection) {
    PreparedStatement add(insertText);
    ASSERT_EQ(insert(add, "first", 1, 1), SqlResult::ok);
    ASSERT_TRUE(connector.connect(false)); // replaces the connection
    EXPECT_EQ(insert(add, "second", 2, 2), SqlResult::ok) << add.diagnostic();

    connector.disconnect();
    EXPECT_EQ(insert(add, "lost", 3, 3), SqlResult::error);
    EXPECT_FALSE(add.allocated()); // never a handle of the closed connection
    connector.ensureConnected();
    EXPECT_EQ(insert(add, "third", 3, 3), SqlResult::ok) << add.diagnostic();
    // The rows are first, second and third; "lost" was refused and must not turn up later.
    EXPECT_EQ(count(), 3);
}

// Renaming the table makes a run fail while the connection stays good. Unlike after a disconnect,
// the statement keeps its handle and has a diagnostic to show.
TEST_P(Prepared, PreparesAgainAfterAFailedRun) {
    PreparedStatement add(insertText);
    ASSERT_EQ(insert(add, "before", 1, 1), SqlResult::ok);
    SqlStatement away;
    ASSERT_EQ(away.execute("alter table samples rename to samples_away"), SqlResult::ok);
    EXPECT_EQ(insert(add, "refused", 2, 2), SqlResult::error);
    EXPECT_TRUE(add.allocated());
    EXPECT_NE(add.diagnostic(), "");
    SqlStatement back;
    ASSERT_EQ(back.execute("alter table samples_away rename to samples"), SqlResult::ok);
    EXPECT_EQ(insert(add, "after", 3, 3), SqlResult::ok) << add.diagnostic();
    EXPECT_EQ(count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Databases, Prepared,
                         ::testing::Values(Database::sqlite, Database::postgresql), databaseName);

// A cluster of the test's own, since it is stopped for a while.
class PreparedOutage : public Prepared {
  protected:
    // Does not call the base SetUp, which would open the database on the shared cluster.
    void SetUp() override {
        cluster = std::make_unique<PostgresCluster>();
        open(&cluster->server());
    }
    void TearDown() override {
        Prepared::TearDown();
        postgres.reset(); // while its cluster still runs
    }

    // A member of the derived class is destroyed before those of the base, so without the reset in
    // TearDown the database object would outlive its cluster.
    std::unique_ptr<PostgresCluster> cluster;
};

TEST_P(PreparedOutage, RunsAgainOnceTheServerIsBack) {
    PreparedStatement add(insertText);
    ASSERT_EQ(insert(add, "before", 1, 1), SqlResult::ok);
    ASSERT_TRUE(stopPostgres(cluster->server()));
    EXPECT_EQ(insert(add, "on a lost connection", 2, 2), SqlResult::error);

    serverProbeInterval() = std::chrono::milliseconds(0); // whatever the stop took
    MessageRecorder boxes;
    connector.ensureConnected(); // the server is away: no connection
    // The failed attempt to reconnect is reported exactly once.
    EXPECT_EQ(MessageRecorder::boxes().size(), 1u);
    EXPECT_EQ(insert(add, "without a connection", 2, 2), SqlResult::error);
    EXPECT_FALSE(add.allocated());

    ASSERT_TRUE(startPostgres(cluster->server()));
    connector.ensureConnected();
    EXPECT_EQ(insert(add, "after", 3, 3), SqlResult::ok) << add.diagnostic();
    // Only "before" and "after" are stored: the first survived the stop, and neither failed run
    // was made up for later.
    EXPECT_EQ(count(), 2);
}

// SQLite has no server to stop, so this fixture is run for PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, PreparedOutage, ::testing::Values(Database::postgresql),
                         databaseName);

} // namespace
