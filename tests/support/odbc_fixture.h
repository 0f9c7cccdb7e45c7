// Real ODBC data sources for tests: an odbc.ini of the test's own, SQLite TYX databases and
// databases in a throw-away PostgreSQL cluster.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

// The two databases that tests run on, as a test parameter.
enum class Database { sqlite, postgresql };

inline std::string databaseName(const testing::TestParamInfo<Database>& info) {
    return info.param == Database::sqlite ? "SQLite" : "PostgreSQL";
}

// Runs a shell command; returns its exit status.
int runShell(const std::string& command);
// Quotes a text for the shell.
std::string shellQuoted(std::string_view text);
// The checkout's top directory.
std::string sourceDirectory();

// odbc.ini files of the test's own: ODBCSYSINI points at a directory that holds the system
// odbc.ini (and a copy of the machine's odbcinst.ini, so the drivers stay registered), ODBCINI
// at the user odbc.ini. unixODBC reads those variables once per process, so the files stay at
// one place for the whole process and each OdbcConfig starts them empty. It may also keep what
// it read for a while, so a test defines all its data sources before its first connection.
class OdbcConfig {
  public:
    OdbcConfig();
    OdbcConfig(const OdbcConfig&) = delete;
    OdbcConfig& operator=(const OdbcConfig&) = delete;
    ~OdbcConfig();

    const std::string& systemIni() const { return systemIni_; }
    const std::string& userIni() const { return userIni_; }
    // A file in the test's own directory.
    std::string file(const std::string& name) const { return dir_.file(name); }

    // An SQLite TYX database file (with the demo channels when asked) as data source `dsn`.
    std::string addSqliteTyx(const std::string& dsn, bool demo = false, bool system = false);
    // The same with the database file at `database`, in the user odbc.ini.
    void addSqliteTyxAt(const std::string& dsn, const std::string& database, bool demo = false);
    // A data source of the SQLite driver on an empty database file.
    std::string addSqliteEmpty(const std::string& dsn, bool system = false);

  private:
    TempDir dir_;
    std::string systemIni_;
    std::string userIni_;
};

// Where the tests' PostgreSQL cluster listens: the one scripts/test started (TARVIK_TEST_PG*),
// or one started for this test process on first use and stopped at its end.
struct PostgresServer {
    std::string host;
    std::string port;
    std::string user;
    std::string password;
    std::string directory;
};
const PostgresServer& testPostgres();

// A PostgreSQL cluster of its own (scripts/pg-cluster), stopped and removed afterwards.
class PostgresCluster {
  public:
    PostgresCluster(); // throws when the server does not start
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;
    ~PostgresCluster();

    const PostgresServer& server() const { return server_; }
    bool restart() const;

  private:
    TempDir dir_;
    PostgresServer server_;
};

// A database of its own in the test cluster (or in `server`), with the TYX schema loaded (and
// the demo channels when asked), as data source `dsn` of `config`; dropped afterwards.
class PostgresDatabase {
  public:
    PostgresDatabase(OdbcConfig& config, const std::string& dsn, bool withSchema = true,
                     bool demo = false, const PostgresServer* server = nullptr);
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;
    ~PostgresDatabase();

    const std::string& name() const { return name_; }
    // Runs SQL through psql in this database; returns psql's exit status.
    int execute(const std::string& sql) const;
    // The first value that a query returns, as psql prints it ("" when none).
    std::string scalar(const std::string& sql) const;

  private:
    PostgresServer server_;
    std::string name_;
};

// Runs `command` with the cluster's password in PGPASSWORD.
int runWithPostgresPassword(const std::string& command,
                            const PostgresServer& server = testPostgres());
