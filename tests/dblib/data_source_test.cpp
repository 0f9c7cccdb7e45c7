/*
 * Exercises how DataSourceConnector picks a data source from the command line, the program's own
 * settings file, TYX.ini and the built-in defaults. A table lists the inputs and expected outcome
 * of each choice, and one test replays it against real files in temporary directories. The outcome
 * is read back through dataSourceSettings() and dataSourceConnection(), which outlive a connector,
 * so a test that depends on their starting state must reset them before it runs one. Two further
 * tests pin down where the command line tail begins and how long values may become.
 */
#include "dblib/data_source.h"

#include "common/build_settings.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace {

// PASSWORD= is present but empty, so a case that reads this text expects "" as password, while one
// that reads no file keeps PREVPW. An empty dsn likewise gives a key with no value, which is not
// the same as a missing key: the lister tries the empty name and fails, but replaces a missing one
// with TYX.
std::string settingsFile(const std::string& dsn, const std::string& user, const std::string& dir) {
    return "[DATABASE]\nODBC=" + dsn + "\nUSER=" + user + "\nPASSWORD=\n[DATA]\nDIR=" + dir + "\n";
}

// One row holds the inputs first and then the state expected after a single run. An empty optional
// means that the file does not exist, which differs from a file whose values are empty.
struct SourcesCase {
    const char* name;
    ProgramVariant variant;
    const char* commandLine;
    std::optional<std::string> programFile; // tarvik.ini, ovk.ini or spanlist.ini
    std::optional<std::string> systemFile;  // TYX.ini
    bool result;
    // 0 or 1 in this table, and 1 exactly where result is false: a failed attempt is reported once
    // and no further source is tried.
    int errorBoxes;
    // Separate from result because the editor succeeds without connecting: with ODBC=bad it
    // expects true here for result, no box and no connection.
    bool connected;
    const char* dataSourceName;
    const char* userName;
    const char* password;
    // Can come from another file than the name and user. With BAD and /p in tarvik.ini and /s in
    // TYX.ini, the failed attempt leaves BAD and f but the path /s. If the first path was empty,
    // it stays empty.
    const char* dataPath;
};

const char* const defaultDataPath = TYX_DEFAULT_DATA_PATH;
const char* const defaultPassword = TYX_DEFAULT_PASSWORD;

const ProgramVariant service = ProgramVariant::service;
const ProgramVariant editor = ProgramVariant::editor;
const ProgramVariant lister = ProgramVariant::segmentLister;

// Every case starts from the settings PREV, PREVUSER, PREVPW, PREVPATH, with the data sources
// GOOD, OTHER and TYX defined and BAD not.
const SourcesCase sourcesCases[] = {
    {"no source at all: the built-in defaults",
     service,
     "tarvik",
     {},
     {},
     true,
     0,
     true,
     "TYX",
     "TYX",
     defaultPassword,
     defaultDataPath},
    {"command line: keys in any case, values as typed",
     service,
     "tarvik odbc=GOOD User=u",
     settingsFile("OTHER", "f", "/p"),
     {},
     true,
     0,
     true,
     "GOOD",
     "u",
     "PREVPW",
     "PREVPATH"},
    {"command line in full order; text before ODBC= ignored",
     service,
     "tarvik -x ODBC=GOOD  USER=tyx PASSWORD=Secret DATA=/srv/Tyx/data EXTRA=1",
     {},
     {},
     true,
     0,
     true,
     "GOOD",
     "tyx",
     "Secret",
     "/srv/Tyx/data"},
    {"the scan stops where USER= was expected",
     service,
     "tarvik ODBC=GOOD PASSWORD=p USER=u",
     {},
     {},
     true,
     0,
     true,
     "GOOD",
     "PREVUSER",
     "PREVPW",
     "PREVPATH"},
    {"a failing command line reads no file", service, "tarvik ODBC=bad",
     settingsFile("GOOD", "f", "/p"), settingsFile("GOOD", "s", "/s"), false, 1, false, "bad",
     "PREVUSER", "PREVPW", "PREVPATH"},
    {"program settings file connects", service, "tarvik", settingsFile("OTHER", "f", "/p"),
     settingsFile("GOOD", "s", "/s"), true, 0, true, "OTHER", "f", "", "/p"},
    {"program settings file without a name: TYX.ini next", service, "tarvik",
     settingsFile("", "f", "/p"), settingsFile("OTHER", "s", "/s"), true, 0, true, "OTHER", "s", "",
     "/s"},
    {"program settings file fails: data path re-read from TYX.ini", service, "tarvik",
     settingsFile("BAD", "f", "/p"), settingsFile("GOOD", "s", "/s"), false, 1, false, "BAD", "f",
     "", "/s"},
    {"program settings file fails without TYX.ini: data path emptied",
     service,
     "tarvik",
     settingsFile("BAD", "f", "/p"),
     {},
     false,
     1,
     false,
     "BAD",
     "f",
     "",
     ""},
    {"program settings file fails with no data path: nothing re-read", service, "tarvik",
     settingsFile("BAD", "f", ""), settingsFile("GOOD", "s", "/s"), false, 1, false, "BAD", "f", "",
     ""},
    {"TYX.ini without a name: the built-in defaults",
     service,
     "tarvik",
     {},
     settingsFile("", "s", "/s"),
     true,
     0,
     true,
     "TYX",
     "TYX",
     defaultPassword,
     defaultDataPath},
    {"TYX.ini connects",
     service,
     "tarvik",
     {},
     settingsFile("OTHER", "s", "/s"),
     true,
     0,
     true,
     "OTHER",
     "s",
     "",
     "/s"},
    {"TYX.ini fails",
     service,
     "tarvik",
     {},
     settingsFile("BAD", "s", "/s"),
     false,
     1,
     false,
     "BAD",
     "s",
     "",
     "/s"},

    {"editor: a command line is taken without connecting",
     editor,
     "tarvedit ODBC=bad",
     settingsFile("GOOD", "f", "/p"),
     {},
     true,
     0,
     false,
     "bad",
     "PREVUSER",
     "PREVPW",
     "PREVPATH"},
    {"editor: ovk.ini", editor, "tarvedit", settingsFile("BAD", "f", "/p"),
     settingsFile("GOOD", "s", "/s"), true, 0, false, "BAD", "f", "", "/p"},
    {"editor: ovk.ini without a name re-reads the data path", editor, "tarvedit",
     settingsFile("", "f", "/p"), settingsFile("GOOD", "s", "/s"), true, 0, false, "GOOD", "s", "",
     "/s"},
    {"editor: the built-in defaults",
     editor,
     "tarvedit",
     {},
     {},
     true,
     0,
     false,
     "TYX",
     "TYX",
     defaultPassword,
     defaultDataPath},

    {"lister: missing keys default to the built-in source", lister, "Spanlist",
     std::string("[DATA]\nDIR=/p\n"), settingsFile("OTHER", "s", "/s"), true, 0, true, "TYX", "TYX",
     defaultPassword, "/p"},
    {"lister: an empty name is tried at once", lister, "Spanlist", settingsFile("", "f", "/p"),
     settingsFile("GOOD", "s", "/s"), false, 1, false, "", "f", "", "/p"},
    {"lister: TYX.ini with missing keys",
     lister,
     "Spanlist",
     {},
     std::string("[DATABASE]\nODBC=OTHER\n"),
     true,
     0,
     true,
     "OTHER",
     "TYX",
     defaultPassword,
     ""},
    {"lister: the built-in defaults have no data path",
     lister,
     "Spanlist",
     {},
     {},
     true,
     0,
     true,
     "TYX",
     "TYX",
     defaultPassword,
     ""},
};

// Gives the tests three working data sources and private directories for both settings files. BAD
// is deliberately not registered, so connecting to it fails.
class ConnectorSources : public ::testing::Test {
  protected:
    void SetUp() override {
        odbc.addSqliteTyx("GOOD");
        odbc.addSqliteTyx("OTHER");
        odbc.addSqliteTyx("TYX");
    }
    // Runs before the fixture's members are destroyed, so the connection is given up while the
    // ODBC configuration and directories still exist.
    void TearDown() override { releaseDataSourceConnection(); }

    // Where each program lives and the settings file of its own that it reads.
    struct Program {
        ProgramVariant variant;
        const char* executable;
        const char* settingsFile;
    };
    static const Program& programOf(ProgramVariant variant) {
        // Static, since the function returns a reference into the table that must stay valid after
        // the call.
        static const Program programs[] = {
            {ProgramVariant::service, "/opt/tyx/bin/tarvik", "tarvik.ini"},
            {ProgramVariant::editor, "/opt/tyx/bin/tarvedit", "ovk.ini"},
            {ProgramVariant::segmentLister, "/opt/tyx/bin/Spanlist.exe", "spanlist.ini"},
        };
        for (const Program& p : programs)
            if (p.variant == variant)
                return p;
        // Reached when a new variant has no row above. The test is marked as failed, and the first
        // row is returned only so that callers have a valid reference.
        ADD_FAILURE() << "no program of this variant in the table";
        return programs[0];
    }
    static const char* executableOf(ProgramVariant variant) {
        return programOf(variant).executable;
    }
    static const char* programFileOf(ProgramVariant variant) {
        return programOf(variant).settingsFile;
    }

    OdbcConfig odbc;
    TempDir work;
    TempDir etc;
    // Members are initialised in declaration order, so etc has to stand above the two variables
    // that take its path, and work above cwd. Destruction runs the other way round, ending the
    // overrides before the directories go.
    ScopedEnvironment sysconf{"TYX_SYSCONFDIR", etc.path().c_str()};
    ScopedEnvironment key{"TYX_SECRET_KEY", etc.file("secret.key").c_str()};
    ScopedWorkingDirectory cwd{work.path()};
};

TEST_F(ConnectorSources, TakesTheSourcesInTurnWithAtMostOneAttempt) {
    for (const SourcesCase& c : sourcesCases) {
        SCOPED_TRACE(c.name);
        // Only the current variant's own file is cleared, so the order of the table matters: the
        // editor also looks at tarvik.ini, and the last service case has no program file, which
        // leaves none behind for the editor cases. Removing a file that does not exist is no
        // error.
        std::filesystem::remove(work.file(programFileOf(c.variant)));
        std::filesystem::remove(etc.file("TYX.ini"));
        if (c.programFile)
            writeFile(work.file(programFileOf(c.variant)), *c.programFile);
        if (c.systemFile)
            writeFile(etc.file("TYX.ini"), *c.systemFile);
        // Without this, a connection left by the preceding case could satisfy the connected check
        // of the next one.
        releaseDataSourceConnection();
        // Recognisable values show which fields a source left alone: "tarvik ODBC=GOOD PASSWORD=p
        // USER=u" changes the name only, so PREVUSER, PREVPW and PREVPATH must survive.
        dataSourceSettings() = {"PREV", "PREVUSER", "PREVPW", "PREVPATH"};

        MessageRecorder boxes;
        DataSourceConnector connector(c.variant, c.commandLine, executableOf(c.variant));
        // The executables are given under /opt/tyx/bin, so this also proves that the program's
        // settings file is looked up in the working directory and not beside the executable.
        EXPECT_EQ(connector.programSettingsPath(), work.path() + "/" + programFileOf(c.variant));
        EXPECT_EQ(connector.systemSettingsPath(), etc.file("TYX.ini"));
        // The editor only loads the settings for display or change, while the service and the
        // lister must also open the connection.
        const bool result = c.variant == ProgramVariant::editor
                                ? connector.loadStoredSettings()
                                : connector.openWithStoredSettings();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(static_cast<int>(MessageRecorder::boxes().size()), c.errorBoxes);
        for (const RecordedBox& box : MessageRecorder::boxes()) {
            EXPECT_EQ(box.title, connectErrorTitle);
            // Just the beginning is compared, as further text may follow the fixed part; the whole
            // text is printed on a mismatch.
            EXPECT_TRUE(box.text.starts_with(connectErrorText)) << box.text;
            EXPECT_EQ(box.icon, MessageIcon::error);
        }
        EXPECT_EQ(dataSourceConnection().connected, c.connected);
        EXPECT_EQ(dataSourceSettings().dataSourceName, c.dataSourceName);
        EXPECT_EQ(dataSourceSettings().userName, c.userName);
        EXPECT_EQ(dataSourceSettings().password, c.password);
        EXPECT_EQ(dataSourceSettings().dataPath, c.dataPath);
    }
}

// The match ignores case and need not start a word: in "x=odbc=1 odbc=a" the tail begins inside
// the first argument. Without a match the tail is empty.
TEST_F(ConnectorSources, CommandLineTailStartsAtTheFirstOdbcToken) {
    const struct {
        const char* commandLine;
        const char* tail;
    } cases[] = {
        {"tarvik", ""},
        {"tarvik x=odbc=1 odbc=a", "odbc=1 odbc=a"},
        {"tarvik --headless ODBC=tyx user=Me", "ODBC=tyx user=Me"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataSourceConnector(ProgramVariant::service, c.commandLine, "/x/tarvik")
                      .commandLineTail(),
                  c.tail);
    // From ODBC= onwards the line has 5 + 1000 = 1005 characters, more than the tail keeps, so its
    // size must equal the capacity exactly.
    const std::string longLine = "tarvik ODBC=" + std::string(1000, 'a');
    EXPECT_EQ(DataSourceConnector(ProgramVariant::service, longLine, "/x/tarvik")
                  .commandLineTail()
                  .size(),
              DataSourceConnector::commandLineTailCapacity);
}

TEST_F(ConnectorSources, ValuesAreCutToTheirCapacities) {
    const std::string longText(3000, 'x');
    writeFile(etc.file("TYX.ini"), "[DATABASE]\nODBC=" + longText + "\nUSER=" + longText +
                                       "\nPASSWORD=" + longText + "\n[DATA]\nDIR=" + longText +
                                       "\n");
    MessageRecorder boxes;
    // The editor variant is used because it does not connect, so the overlong name need not exist
    // as a data source. There is no ovk.ini in the working directory, which makes TYX.ini the
    // source.
    DataSourceConnector(ProgramVariant::editor, "tarvedit", "/x/tarvedit").loadStoredSettings();
    EXPECT_EQ(dataSourceSettings().dataSourceName.size(), 511u);
    EXPECT_EQ(dataSourceSettings().userName.size(), 127u);
    EXPECT_EQ(dataSourceSettings().password.size(), 127u);
    EXPECT_EQ(dataSourceSettings().dataPath.size(), 2047u);

    // The name is short and registered here because the lister connects. The overlong TYX.ini is
    // still in place, but spanlist.ini is taken first.
    writeFile(work.file("spanlist.ini"), "[DATABASE]\nODBC=TYX\n[DATA]\nDIR=" + longText + "\n");
    DataSourceConnector(ProgramVariant::segmentLister, "spanlist", "/x/spanlist")
        .openWithStoredSettings();
    // The lister's limit for the path is lower: the same 3000 characters end at 511, where the
    // editor kept 2047.
    EXPECT_EQ(dataSourceSettings().dataPath.size(), 511u);
}

} // namespace
