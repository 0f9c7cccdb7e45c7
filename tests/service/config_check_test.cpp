// tarvik --check-config on broken tarvik.ini files, and the same mistakes in the log of the
// loading the start does.
#include "service/core/configuration.h"
#include "support/service_process.h"

#include "storage_fixture.h"

#include <filesystem>
#include <thread>

namespace {

// Runs the built program with --check-config on tarvik.ini texts with planted mistakes and
// compares its exit status and output with what each case expects. The fixture supplies the two
// halves of that: iniText() builds a file around the groups of a case, and check() runs the
// program in the working directory and hands back its status and standard output. Where the case
// allows it, the same file is then loaded inside the test process by loadConfiguration(), and the
// errors and warnings must turn up in the log too. That load comes after the checks that the
// program left nothing behind, because it writes a log itself.
class CheckConfig : public StorageTest {
  protected:
    // tarvik.ini: [SYSTEM] GROUPS, the data source and the directories, then `groups`.
    std::string iniText(const std::string& groupCount, const std::string& groups,
                        const std::string& dataSource = "TYX") const {
        return "[SYSTEM]\nGROUPS=" + groupCount +
               "\nSERVER=127.0.0.1\n[DATABASE]\nODBC=" + dataSource +
               "\nUSER=" + dataSourceSettings().userName +
               "\nPASSWORD=" + dataSourceSettings().password + "\n[DATA]\nDIR=" + dataPath() +
               "\n[LOG]\nDIR=" + work.file("log") + "\n" + groups;
    }

    // tarvik with `arguments` in the working directory; its exit status, its output in `out`.
    int check(const std::string& arguments, std::string& out) const {
        // `arguments` goes in unquoted, so the shell splits it into words. Standard error goes to
        // a file of its own: expected lines are looked for in standard output alone.
        const std::string command = "cd " + shellQuoted(work.path()) +
                                    " && TYX_SYSCONFDIR=" + shellQuoted(work.file("etc")) + " " +
                                    shellQuoted(ServiceProcess::builtProgram()) + " " + arguments +
                                    " >" + shellQuoted(work.file("out")) + " 2>" +
                                    shellQuoted(work.file("err"));
        const int rc = std::system(command.c_str());
        out = readFile(work.file("out"));
        // A program ended by a signal gives -1, which no case expects as a status.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
};

// BHN has a FILE_ key and is reported with a loop file, BHZ has none and is reported with segment
// files. The closing newline lets a case append further keys or sections.
constexpr const char* goodGroup = "[GROUP1]\nSTATION=OBN\nCHAN=BHZ,BHN\nSIZEMB=2\n"
                                  "FILE_BHN=OBN_BHN.DAT\nBHZ=1152000000\n";

TEST_P(CheckConfig, NamesEachMistakeAndTouchesNothing) {
    // The connector takes the command line's words in upper case, which a PostgreSQL password
    // does not survive: the override is tried on SQLite.
    const bool overridable = GetParam() == Database::sqlite;
    // The leading space matters: the text is joined directly to "--check-config".
    const std::string overrides = " ODBC=TYX";
    const struct {
        const char* name;
        std::string ini;
        std::string arguments;
        int status;
        std::vector<std::string> lines; // in the output; without "error: " and so on, in the log
        bool logged;                    // the in-process start reaches the same database
        bool run = true;
    } cases[] = {
        {"a good file",
         iniText("1", goodGroup),
         "",
         0,
         {"[GROUP1] STATION=OBN SIZEMB=2 FILELENGTH(MIN)=60: 2 channel(s)",
          "  BHZ 20 sps, segment files below " + dataPath() + "/OBN/",
          "  BHN 20 sps, loop file " + dataPath() + "/OBN/OBN_BHN.DAT (made at the start)",
          "0 error(s), 0 warning(s)"},
         true},
        {"GROUPS=two",
         iniText("two", goodGroup),
         "",
         1,
         {"error: Not a number: [SYSTEM] GROUPS=two (read as 0)",
          "error: Section beyond [SYSTEM] GROUPS=0, group not loaded: GROUP1 STATION=OBN"},
         true},
        {"an unclosed header",
         iniText("2", std::string(goodGroup) + "[GROUP2\nSTATION=ARU\nCHAN=LHZ\n"),
         "",
         1,
         {": [GROUP2 (the keys below it count to [GROUP1])",
          "error: No STATION, group not loaded: GROUP2",
          "warning: Key given again, only its first line is read: [GROUP1] STATION (line 19)"},
         true},
        {"SIZEMB=abc",
         iniText("1", "[GROUP1]\nSTATION=OBN\nCHAN=BHZ\nSIZEMB=abc\n"),
         "",
         1,
         {"error: Not a number: [GROUP1] SIZEMB=abc (read as 0)", "[GROUP1] STATION=OBN SIZEMB=0"},
         true},
        {"a channel SITECHAN lacks",
         iniText("1", "[GROUP1]\nSTATION=OBN\nCHAN=BHZ;XXX\n"),
         "",
         1,
         {"error: Not Found. Station: OBN  Channel: BHZ;XXX",
          "error: Not Found. Station: OBN  Channel: XXX", "  BHZ 20 sps"},
         true},
        {"a channel of rate 0",
         iniText("1", "[GROUP1]\nSTATION=TLY\nCHAN=BHZ\n"),
         "",
         1,
         {"error: No sample rate in SITECHAN, not loaded: TLY BHZ",
          "[GROUP1] STATION=TLY SIZEMB=1 FILELENGTH(MIN)=60: 0 channel(s)"},
         true},
        {"an unknown key",
         iniText("1", std::string(goodGroup) + "SIZE_MB=2\n[DATA]\nPATH=x\n"),
         "",
         0,
         {"warning: Key no program reads: [GROUP1] SIZE_MB (line 18)",
          "warning: Key no program reads: [DATA] PATH (line 20)", "0 error(s), 2 warning(s)"},
         true},
        {"no database",
         iniText("1", goodGroup, "NOSUCH"),
         "",
         1,
         {"error: Not connected to database. ODBC: NOSUCH",
          "error: SITECHAN not read, channels not loaded: GROUP1 STATION=OBN",
          "[GROUP1] STATION=OBN SIZEMB=2"},
         false},
        {"the data source given on the command line",
         iniText("1", goodGroup, "NOSUCH"),
         overrides,
         0,
         {"  BHZ 20 sps"},
         false,
         overridable},
    };
    for (const auto& c : cases) {
        if (!c.run)
            continue;
        SCOPED_TRACE(c.name);
        writeFile(configurationFile, c.ini);
        std::string out;
        EXPECT_EQ(check("--check-config" + c.arguments, out), c.status)
            << out << readFile(work.file("err"));
        // A substring is enough here, so a case may give only part of a line; order and further
        // output are not checked.
        for (const std::string& line : c.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        // Nothing written: no log, no loop file or station directory, tarvik.ini as it was.
        EXPECT_FALSE(std::filesystem::exists(work.file("log")));
        EXPECT_FALSE(std::filesystem::exists(dataPath() + "/OBN"));
        EXPECT_EQ(readFile(configurationFile), c.ini);
        if (!c.logged)
            continue;
        // Groups left by the case before must not pass for ones loaded from this file.
        groupTable().groups.clear();
        // The service's own reading of the file looks again only after this long.
        std::this_thread::sleep_for(2 * configurationRecheckInterval);
        loadConfiguration();
        const std::string text = log();
        for (std::string line : c.lines) {
            // "error: Not a number: [SYSTEM] GROUPS=two (read as 0)" becomes "#[TARVIK] Not a
            // number: [SYSTEM] GROUPS=two (read as 0)#". The closing # makes the log's message end
            // where the expected one does.
            for (const char* prefix : {"error: ", "warning: "})
                if (line.starts_with(prefix))
                    line = "#[TARVIK] " + line.substr(std::string_view(prefix).size()) + "#";
            // Lines without a prefix, such as the channel list and the totals, are expected from
            // the program alone.
            if (line.starts_with("#")) {
                EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
            }
        }
        // Otherwise the next case would find this log directory and fail its check that the
        // program wrote none.
        std::filesystem::remove_all(work.file("log"));
    }
    EXPECT_TRUE(rows().empty());
}

TEST_P(CheckConfig, ABadOptionIsABadUsage) {
    // The file itself is good, so status 2 can come only from the option; mistakes in a file give
    // 1.
    writeFile(configurationFile, iniText("1", goodGroup));
    std::string out;
    EXPECT_EQ(check("--check-config --no-such-option", out), 2);
}

STORAGE_TEST_SUITE(CheckConfig);

} // namespace
