/*
 * Runs the data source connector against real ODBC drivers: SQLite files for most tests and
 * PostgreSQL where a server has to restart or check a password. The connection, its settings and
 * the probe interval are shared by the whole process, so a test fills in dataSourceSettings(),
 * connects, and the fixture releases the connection afterwards. The tests follow that connection
 * from listing the data sources through the connect report, liveness checks and reconnects to
 * transactions that are lost or rolled back. Messages are caught with a MessageRecorder, and log
 * texts are read back from a temporary directory.
 */
#include "dblib/data_source.h"
#include "dblib/sql_error.h"
#include "dblib/sql_statement.h"
#include "dblib/transaction.h"

#include "common/activity_log.h"
#include "common/profile.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

class Connection : public ::testing::Test {
  protected:
    // Runs before the members are destroyed, so the connection is released while the ODBC
    // configuration it was made with still exists. The next test then starts unconnected.
    void TearDown() override { releaseDataSourceConnection(); }

    DataSourceConnector connector{ProgramVariant::service, "tarvik", "/x/tarvik"};
    OdbcConfig odbc;
};

// Runs one statement with plain ODBC calls on the current connection, without SqlStatement in
// between. The handle is looked up at each call, so after a reconnect the new connection is used.
// The cast is there because the ODBC function takes a pointer to non-const text.
bool statementSucceeds(const char* sql) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(
            SQLAllocHandle(SQL_HANDLE_STMT, dataSourceConnection().connection, &statement)))
        return false;
    const bool ok = SQL_SUCCEEDED(
        SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS));
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return ok;
}

TEST_F(Connection, ListsSystemDataSourcesBeforeUserOnes) {
    odbc.addSqliteEmpty("SYSTEM_A", true);
    odbc.addSqliteEmpty("SYSTEM_B", true);
    odbc.addSqliteEmpty("USER_C", false);
    connector.enumerateDataSources();
    const auto& list = connector.dataSources();
    EXPECT_EQ(list[0].name, "SYSTEM_A");
    EXPECT_EQ(list[0].isSystem, 1);
    EXPECT_EQ(list[1].name, "SYSTEM_B");
    EXPECT_EQ(list[1].isSystem, 1);
    EXPECT_EQ(list[2].name, "USER_C");
    EXPECT_EQ(list[2].isSystem, 0);
    // The first entry with an empty name marks the end of the list.
    EXPECT_EQ(list[3].name, "");
}

TEST_F(Connection, KeepsTheFirst256DataSources) {
    std::string ini;
    // Numbering from 1000 keeps all names four digits long, so sorting by name and file order are
    // the same. Of the 300 sources DSN1000 to DSN1255 are kept and the other 44 dropped. The
    // database path does not exist, since listing does not open anything.
    for (int i = 0; i < 300; ++i)
        ini += "[DSN" + std::to_string(1000 + i) + "]\nDriver=SQLite3\nDatabase=/nonexistent\n";
    writeFile(odbc.systemIni(), ini);
    connector.enumerateDataSources();
    EXPECT_EQ(connector.dataSources().front().name, "DSN1000");
    EXPECT_EQ(connector.dataSources().back().name, "DSN1255");
}

TEST_F(Connection, ReportListsTheTablesOfTheDatabase) {
    odbc.addSqliteTyx("TYX");
    odbc.addSqliteEmpty("EMPTY");
    MessageRecorder boxes;
    // The first two fields are the data source and the user, as the report below shows them; the
    // third is the password.
    dataSourceSettings() = {"EMPTY", "someone", "", ""};
    ASSERT_TRUE(connector.connect(true));
    ASSERT_EQ(MessageRecorder::boxes().size(), 1u);
    EXPECT_EQ(MessageRecorder::boxes()[0].text, "Успешное подключение к DSN: EMPTY\t\r\n"
                                                "Пользователь: someone\r\n\r\n"
                                                "Количество таблиц: 0\r\n");
    EXPECT_EQ(MessageRecorder::boxes()[0].title, connectReportTitle);
    EXPECT_EQ(MessageRecorder::boxes()[0].icon, MessageIcon::information);

    dataSourceSettings() = {"TYX", "TYX", "", ""};
    ASSERT_TRUE(connector.connect(true));
    ASSERT_EQ(MessageRecorder::boxes().size(), 2u);
    // Only the count line's beginning and two table names are checked, so the report may list
    // further tables.
    const std::string& report = MessageRecorder::boxes()[1].text;
    EXPECT_NE(report.find("\r\n\r\nКоличество таблиц: "), std::string::npos) << report;
    EXPECT_NE(report.find("\tFILELIST\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\tGEOGRAPHIC_REGION\r\n"), std::string::npos) << report;

    // Without report, and in the segment lister even with it, nothing is shown.
    ASSERT_TRUE(connector.connect(false));
    ASSERT_TRUE(DataSourceConnector(ProgramVariant::segmentLister, "spanlist", "/x/spanlist")
                    .connect(true));
    // Still the two boxes from before: the recorder has counted since the start of the test.
    EXPECT_EQ(MessageRecorder::boxes().size(), 2u);
}

TEST_F(Connection, LivenessFollowsTheConnection) {
    odbc.addSqliteTyx("TYX");
    EXPECT_FALSE(connector.isAlive()); // no connection yet
    dataSourceSettings() = {"TYX", "TYX", "", ""};
    ASSERT_TRUE(connector.connect(false));
    EXPECT_TRUE(connector.isAlive());
    connector.disconnect();
    EXPECT_FALSE(connector.isAlive());
    // Connects again with the settings left from the first connect; nothing sets them in between.
    connector.ensureConnected();
    EXPECT_TRUE(connector.isAlive());
    EXPECT_TRUE(statementSucceeds("SELECT COUNT(*) FROM FILELIST"));
}

// Within the probe interval an answer vouches for the connection until a statement fails: the
// connection closed behind the connector's back here goes unseen until then.
TEST_F(Connection, AFailedStatementMakesTheNextCheckProbe) {
    odbc.addSqliteTyx("TYX");
    dataSourceSettings() = {"TYX", "TYX", "", ""};
    ASSERT_TRUE(connector.connect(false));
    // Closes the connection directly through ODBC, so the connector does not learn of it.
    SQLDisconnect(dataSourceConnection().connection);
    EXPECT_TRUE(connector.isAlive());
    SqlStatement lost;
    // This error ends the trust in the last answer, and the next isAlive() asks the database and
    // finds the connection gone.
    EXPECT_EQ(lost.execute("SELECT COUNT(*) FROM FILELIST"), SqlResult::error);
    EXPECT_FALSE(connector.isAlive());
    connector.ensureConnected();
    EXPECT_TRUE(statementSucceeds("SELECT COUNT(*) FROM FILELIST"));
}

TEST_F(Connection, EnsureConnectedReconnectsAfterTheServerRestarted) {
    // A cluster of this test's own, so that restarting it disturbs no other test.
    PostgresCluster cluster;
    writeFile(odbc.userIni(),
              "[RESTARTED]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" +
                  cluster.server().port + "\nDatabase=postgres\n");
    const std::string password = cluster.server().password;
    dataSourceSettings() = {"RESTARTED", "tarvik_test", password, ""};
    ASSERT_TRUE(connector.connect(false));
    ASSERT_TRUE(statementSucceeds("SELECT 1"));

    ASSERT_TRUE(cluster.restart());
    serverProbeInterval() = std::chrono::milliseconds(0); // the restart may take less than 1 s
    MessageRecorder boxes;
    connector.ensureConnected();
    EXPECT_TRUE(statementSucceeds("SELECT 1"));
    // A reconnect that works is silent.
    EXPECT_TRUE(MessageRecorder::boxes().empty());
    // The cluster is a local of this test and stops before TearDown runs, so the connection is
    // released here while its server is still up.
    releaseDataSourceConnection();
}

// Returns -1 when the query or the fetch fails, so a missing table is not mistaken for an empty
// one. The column is bound before the fetch, which fills in rows.
std::int32_t rowsOf(const std::string& table) {
    SqlStatement count;
    std::int32_t rows = -1;
    if (count.execute("SELECT COUNT(*) FROM " + table) != SqlResult::ok)
        return -1;
    count.columnInteger(1, rows);
    return count.fetch() == SqlResult::ok ? rows : -1;
}

// A batch whose connection is replaced (the server restarted) stays open and lost: nothing of it
// or after it commits by itself on the new connection, and its commit says so.
TEST_F(Connection, AReconnectInTheMiddleOfABatchLosesItWhole) {
    PostgresCluster cluster;
    writeFile(odbc.userIni(),
              "[RESTARTED]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" +
                  cluster.server().port + "\nDatabase=postgres\n");
    dataSourceSettings() = {"RESTARTED", "tarvik_test", cluster.server().password, ""};
    ASSERT_TRUE(connector.connect(false));
    // Created before the batch begins, so the table is committed and still there after the
    // restart.
    ASSERT_TRUE(statementSucceeds("CREATE TABLE batch_test (x integer)"));
    ASSERT_TRUE(beginTransaction());
    ASSERT_TRUE(statementSucceeds("INSERT INTO batch_test VALUES (1)"));
    ASSERT_TRUE(cluster.restart());
    serverProbeInterval() = std::chrono::milliseconds(0);
    MessageRecorder boxes;
    connector.ensureConnected();
    // The batch must stay open although its connection is new. Otherwise the second insert would
    // be committed alone, without the first.
    EXPECT_TRUE(transactionOpen());
    ASSERT_TRUE(statementSucceeds("INSERT INTO batch_test VALUES (2)"));
    EXPECT_FALSE(commitTransaction());
    EXPECT_FALSE(transactionOpen());
    // Row 1 went with the old connection and row 2 was taken back by the failed commit.
    EXPECT_EQ(rowsOf("batch_test"), 0);
}

// A statement of the batch that failed takes the whole batch back at its commit.
TEST_F(Connection, ABatchWithAFailedStatementIsNotCommitted) {
    odbc.addSqliteTyx("TYX");
    dataSourceSettings() = {"TYX", "", "", ""};
    ASSERT_TRUE(connector.connect(false));
    ASSERT_TRUE(statementSucceeds("CREATE TABLE batch_test (x integer)"));
    ASSERT_TRUE(beginTransaction());
    ASSERT_TRUE(statementSucceeds("INSERT INTO batch_test VALUES (1)"));
    SqlStatement failing;
    // The failure has to come through SqlStatement to count against the batch. The insert before
    // it succeeded, and the commit must still take it back.
    EXPECT_EQ(failing.execute("SELECT * FROM no_such_table"), SqlResult::error);
    EXPECT_FALSE(commitTransaction());
    EXPECT_EQ(rowsOf("batch_test"), 0);
}

TEST_F(Connection, ThePasswordIsNeitherLoggedNorShown) {
    TempDir logs;
    const std::string config = logs.file("tarvik.ini");
    ASSERT_TRUE(writeProfileString(config, "LOG", "DIR", logs.file("log")));
    ActivityLog::configure(config);
    PostgresDatabase database(odbc, "PG");

    const std::string wrong = "Wr0ng-S3cret-Password";
    dataSourceSettings() = {"PG", testPostgres().user, wrong, ""};
    // No recorder is installed yet, so the message takes the console form and reaches the log,
    // which is read at the end.
    EXPECT_FALSE(connector.connect(true)); // the console form: stderr and the log
    {
        MessageRecorder boxes;
        EXPECT_FALSE(connector.connect(true));
        ASSERT_EQ(MessageRecorder::boxes().size(), 1u);
        EXPECT_EQ(MessageRecorder::boxes()[0].text.find(wrong), std::string::npos);

        // Only the password changes, so the same settings now connect and the success report can
        // be searched for the real password too.
        dataSourceSettings().password = testPostgres().password;
        ASSERT_TRUE(connector.connect(true));
        ASSERT_EQ(MessageRecorder::boxes().size(), 2u);
        EXPECT_NE(MessageRecorder::boxes()[1].text.find("Количество таблиц: 14\r\n"),
                  std::string::npos);
        EXPECT_EQ(MessageRecorder::boxes()[1].text.find(testPostgres().password),
                  std::string::npos);
    }
    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(logs.file("log")))
        logged += readFile(entry.path());
    // Shows that the failure did reach the log. Without this the next check would also pass on an
    // empty log.
    EXPECT_NE(logged.find("Ошибка при подключении к базе данных"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(wrong), std::string::npos) << logged;
    ActivityLog::reset();
}

} // namespace

namespace {

TEST(Administrator, NeedsAWindowAndAUserInterfacePlugin) {
    DataSourceConnector connector(ProgramVariant::editor, "tarvedit", "/x/tarvedit");
    // Without a parent window the call is refused.
    EXPECT_FALSE(connector.openAdministrator(nullptr));
    // Debian's unixODBC has no user-interface plugin, so the administrator cannot open.
    int window = 0;
    EXPECT_FALSE(connector.openAdministrator(&window));
}

} // namespace

namespace {

TEST_F(Connection, AFailedStatementLeavesTheDriversMessageInTheLog) {
    odbc.addSqliteTyx("TYX");
    TempDir logs;
    const std::string config = logs.file("tarvik.ini");
    ASSERT_TRUE(writeProfileString(config, "LOG", "DIR", logs.file("log")));
    ActivityLog::configure(config);
    dataSourceSettings() = {"TYX", "TYX", "", ""};
    ASSERT_TRUE(connector.connect(false));

    SQLHSTMT statement = SQL_NULL_HSTMT;
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLAllocHandle(SQL_HANDLE_STMT, dataSourceConnection().connection, &statement)));
    const char* sql = "SELECT NOSUCHCOLUMN FROM FILELIST";
    ASSERT_FALSE(SQL_SUCCEEDED(
        SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)));
    // Has to come before the handle is freed, because the driver's message is read from it. The
    // function gets no SQL text, so the column name found in the log below comes from the driver.
    logSqlError(statement);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);

    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(logs.file("log")))
        logged += readFile(entry.path());
    EXPECT_NE(logged.find("NOSUCHCOLUMN"), std::string::npos) << logged;
    ActivityLog::reset();
}

} // namespace
