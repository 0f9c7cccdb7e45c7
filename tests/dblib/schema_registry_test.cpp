/*
 * Checks which spelling of table and column names a SchemaRegistry holds after reading the
 * catalogue of a live SQLite or PostgreSQL data source. A test typically sets up a data source,
 * connects, passes the handle to resolve and looks names up by their logical upper-case form.
 * Until resolve finds another spelling, a lookup answers with the logical name itself. The
 * connection and its settings are shared state, so the fixture releases the connection after each
 * test.
 */
#include "dblib/schema_registry.h"

#include "dblib/data_source.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

namespace {

// PostgreSQL folds unquoted identifiers to lower case, so this gives the spelling expected there:
// LDDATE becomes lddate.
std::string lowerCased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

class Registry : public ::testing::Test {
  protected:
    // Runs before the odbc member is destroyed, so the connection is released while its data
    // source is still configured.
    void TearDown() override { releaseDataSourceConnection(); }

    SQLHDBC connectTo(const std::string& dsn, const std::string& user = "",
                      const std::string& password = "") {
        dataSourceSettings() = {dsn, user, password, ""};
        MessageRecorder quiet;
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connect is
        // only recorded. The handle returned still belongs to the shared connection; callers must
        // not free it.
        EXPECT_TRUE(
            DataSourceConnector(ProgramVariant::service, "tarvik", "/x/tarvik").connect(false));
        return dataSourceConnection().connection;
    }
    SQLHDBC connectToPostgres(const std::string& dsn) {
        return connectTo(dsn, testPostgres().user, testPostgres().password);
    }
    // Quoting keeps the SQL, with its spaces and semicolons, one shell argument. A failure returns
    // from this helper only; the calling test runs on.
    void sqlite(const std::string& file, const std::string& sql) {
        ASSERT_EQ(runShell("sqlite3 " + shellQuoted(file) + " " + shellQuoted(sql)), 0);
    }

    OdbcConfig odbc;
};

TEST_F(Registry, HoldsTheFourteenTablesAndTheirColumnsInOrder) {
    const SchemaRegistry registry;
    ASSERT_EQ(registry.tables().size(), 14u);
    std::size_t columns = 0;
    for (const SchemaTable& table : registry.tables())
        columns += table.columns.size();
    EXPECT_EQ(columns, 151u);
    EXPECT_EQ(registry.tables().front().name, "FILELIST");
    EXPECT_EQ(registry.tables().back().columns.back(), "MWA");
    EXPECT_EQ(registry.tableName("GEOGRAPHIC_REGION"), "GEOGRAPHIC_REGION");
    EXPECT_EQ(registry.columnName("ID_SENS", "ID_SENS"), "ID_SENS");
    // A name the registry does not know gives an empty string, unlike a known name missing from
    // the database, which gives its logical name.
    EXPECT_EQ(registry.tableName("NOSUCH"), "");
    EXPECT_EQ(registry.columnName("FILELIST", "NOSUCH"), "");
}

TEST_F(Registry, OnPostgresqlEveryNameTakesTheFoldedSpelling) {
    PostgresDatabase database(odbc, "PG");
    for (const auto variant :
         {SchemaRegistry::Variant::serviceAndEditor, SchemaRegistry::Variant::segmentLister}) {
        SchemaRegistry registry;
        const SQLHDBC connection = connectToPostgres("PG");
        registry.resolve(connection, variant);
        EXPECT_EQ(registry.connection(), connection);
        const SchemaRegistry logical;
        for (std::size_t t = 0; t < logical.tables().size(); ++t) {
            const SchemaTable& names = logical.tables()[t];
            EXPECT_EQ(registry.tableName(names.name), lowerCased(names.name));
            for (const std::string& column : names.columns)
                EXPECT_EQ(registry.columnName(names.name, column), lowerCased(column))
                    << names.name << "." << column;
        }
    }
}

TEST_F(Registry, OnSqliteNamesStayAsCreated) {
    odbc.addSqliteTyx("TYX");
    SchemaRegistry registry;
    registry.resolve(connectTo("TYX"));
    EXPECT_EQ(registry.tableName("FILELIST"), "FILELIST");
    EXPECT_EQ(registry.columnName("FILELIST", "CPATH"), "CPATH");

    const std::string file = odbc.addSqliteEmpty("LOWER");
    sqlite(file, "CREATE TABLE filelist (sta TEXT, tbegin REAL, LdDate TEXT);"
                 "CREATE TABLE Site (LDDATE TEXT)");
    registry.resolve(connectTo("LOWER"));
    EXPECT_EQ(registry.tableName("FILELIST"), "filelist");
    EXPECT_EQ(registry.columnName("FILELIST", "STA"), "sta");
    EXPECT_EQ(registry.columnName("FILELIST", "TBEGIN"), "tbegin");
    EXPECT_EQ(registry.columnName("FILELIST", "TQTY"), "TQTY"); // not in the catalogue
    // The same logical column in two tables is resolved from each table's own columns.
    EXPECT_EQ(registry.columnName("FILELIST", "LDDATE"), "LdDate");
    EXPECT_EQ(registry.tableName("SITE"), "Site");
    EXPECT_EQ(registry.columnName("SITE", "LDDATE"), "LDDATE");
    // A missing table keeps its logical names, and a resolve starts again from them.
    EXPECT_EQ(registry.tableName("SITECHAN"), "SITECHAN");
    EXPECT_EQ(registry.columnName("FILELIST", "CPATH"), "CPATH");
}

TEST_F(Registry, QuotedMixedCaseInTwoSchemasKeepsTheFirstSpelling) {
    PostgresDatabase database(odbc, "MIXED", false);
    // The driver looks columns up in the current schema; the second FileList only shows in the
    // table list.
    ASSERT_EQ(
        database.execute("CREATE SCHEMA b;"
                         "CREATE TABLE public.\"FileList\" (\"Sta\" TEXT, \"LdDate\" TIMESTAMP);"
                         "CREATE TABLE b.\"FileList\" ();"
                         "CREATE TABLE public.site (lddate TIMESTAMP);"),
        0);
    SchemaRegistry registry;
    registry.resolve(connectToPostgres("MIXED"));
    // Quoted identifiers keep their case in PostgreSQL while the unquoted site is stored folded,
    // so one registry holds FileList beside site.
    EXPECT_EQ(registry.tableName("FILELIST"), "FileList");
    EXPECT_EQ(registry.columnName("FILELIST", "STA"), "Sta");
    EXPECT_EQ(registry.columnName("FILELIST", "LDDATE"), "LdDate");
    EXPECT_EQ(registry.columnName("SITE", "LDDATE"), "lddate");
}

TEST_F(Registry, AFailedCatalogueLeavesEveryNameLogical) {
    SchemaRegistry registry;
    registry.resolve(SQL_NULL_HDBC);
    // A fresh registry answers with its own logical spelling or an empty string, so a name altered
    // by the failed resolve would not match.
    for (const SchemaTable& table : registry.tables())
        EXPECT_EQ(table.name, SchemaRegistry().tableName(table.name));

    // A connection that has gone: the catalogue cannot be asked.
    odbc.addSqliteTyx("TYX");
    const SQLHDBC connection = connectTo("TYX");
    // SQLDisconnect ends the connection but leaves the handle allocated, so resolve gets a handle
    // that is not null and has no connection behind it.
    SQLDisconnect(connection);
    // The call above bypasses the shared connection object, so its flag is cleared by hand to
    // match.
    dataSourceConnection().connected = false;
    registry.resolve(connection);
    EXPECT_EQ(registry.tableName("FILELIST"), "FILELIST");
}

TEST_F(Registry, OnlyTheListerLeavesUnlistedTablesUnresolved) {
    // SITECHAN as a view: the catalogue's table list leaves it out, but its columns are found.
    const std::string file = odbc.addSqliteEmpty("VIEWS");
    // The lower-case aliases in the view tell resolved columns from untouched ones: sta against
    // STA.
    sqlite(file, "CREATE TABLE filelist (sta TEXT, ch TEXT);"
                 "CREATE VIEW SITECHAN AS SELECT sta AS sta, ch AS chan FROM filelist");
    const SQLHDBC connection = connectTo("VIEWS");

    SchemaRegistry service;
    service.resolve(connection, SchemaRegistry::Variant::serviceAndEditor);
    EXPECT_EQ(service.tableName("SITECHAN"), "SITECHAN");
    EXPECT_EQ(service.columnName("SITECHAN", "STA"), "sta");
    EXPECT_EQ(service.columnName("SITECHAN", "CHAN"), "chan");

    // The lister takes columns only for tables it found in the table list, so STA stays logical
    // here; filelist is in that list and shows that this resolve did run.
    SchemaRegistry lister;
    lister.resolve(connection, SchemaRegistry::Variant::segmentLister);
    EXPECT_EQ(lister.columnName("SITECHAN", "STA"), "STA");
    EXPECT_EQ(lister.tableName("FILELIST"), "filelist");
    EXPECT_EQ(lister.columnName("FILELIST", "CH"), "ch");
}

TEST_F(Registry, AsksForTheColumnsOfTheNamedTablesOnly) {
    const std::string file = odbc.addSqliteEmpty("FEW");
    sqlite(file, "CREATE TABLE filelist (sta TEXT); CREATE TABLE site (lddate TEXT)");
    const SQLHDBC connection = connectTo("FEW");
    for (const auto variant :
         {SchemaRegistry::Variant::serviceAndEditor, SchemaRegistry::Variant::segmentLister}) {
        SchemaRegistry registry;
        registry.resolve(connection, variant, {"FILELIST"});
        EXPECT_EQ(registry.columnName("FILELIST", "STA"), "sta");
        EXPECT_EQ(registry.tableName("SITE"), "site"); // every table still takes its spelling
        EXPECT_EQ(registry.columnName("SITE", "LDDATE"), "LDDATE");
        // Without the list the same registry resolves the columns of SITE too, so LDDATE turns
        // into lddate and the earlier restriction leaves nothing behind.
        registry.resolve(connection, variant);
        EXPECT_EQ(registry.columnName("SITE", "LDDATE"), "lddate");
    }
}

} // namespace
