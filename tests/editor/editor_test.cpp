// The configuration editor's model and pages, offscreen, on real tarvik.ini files.
#include "common/build_settings.h"
#include "common/configuration_file.h"
#include "common/profile.h"
#include "dblib/data_source.h"
#include "dblib/password_protection.h"
#include "editor/additional_page.h"
#include "editor/editor_dialog.h"
#include "editor/editor_model.h"
#include "editor/groups_page.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

#include <QCheckBox>
#include <QSpinBox>
#include <QTableWidget>
#include <gtest/gtest.h>

namespace {

// Drives the real model and dialogs through a configuration file in a temporary directory. A
// typical test writes the file, constructs EditorDialog, which loads the groups, acts on a page,
// and then checks groupList() or reads the file back. The model is shared by the whole process, so
// SetUp empties it before each test. Questions and messages go to the two recorders below instead
// of to boxes: questions are counted and get the reply held in `answer`, message texts are
// collected in order.
std::vector<QString> informed;
int asked = 0;
bool answer = true;
bool recordAsk(QWidget*, const QString&) {
    ++asked;
    return answer;
}
void recordInform(QWidget*, const QString& text, QMessageBox::Icon) {
    informed.push_back(text);
}

class Editor : public ::testing::Test {
  protected:
    void SetUp() override {
        informed.clear();
        asked = 0;
        answer = true;
        // Replaced before a test makes its dialog, so that no modal box waits for a user who is
        // not there.
        editorPrompts() = {&recordAsk, &recordInform};
        groupList().clear();
        editorSettings() = {};
    }

    // Lists the stations in the order of groupList(), so one comparison covers sorting, merging
    // and dropping of groups.
    std::vector<std::string> stations() const {
        std::vector<std::string> out;
        for (const GroupEntry& g : groupList())
            out.push_back(g.station);
        return out;
    }

    // Declared first because the members below use its path; being destroyed last, it outlives the
    // working directory and the environment values that point into it.
    TempDir work;
    ScopedWorkingDirectory cwd{work.path()};
    ScopedEnvironment sysconf{"TYX_SYSCONFDIR", work.file("etc").c_str()};
    ScopedEnvironment key{"TYX_SECRET_KEY", work.file("secret.key").c_str()};
};

TEST_F(Editor, WithoutAFileOkWritesTheDefaults) {
    EditorDialog dialog;
    EXPECT_EQ(dialog.groupsPage()->rows()->rowCount(), 0);
    dialog.apply();
    // The stored password is read back and put into the expected text, so this comparison pins the
    // rest of the file. The password is checked on its own below, by its prefix and by
    // unprotecting it.
    EXPECT_EQ(readFile(configurationFile),
              "[DATABASE]\nODBC=TYX\nUSER=TYX\nPASSWORD=" +
                  readProfileString(configurationFile, "DATABASE", "PASSWORD", "", 1023) +
                  "\n[DATA]\nDIR=" TYX_DEFAULT_DATA_PATH
                  "\n[SYSTEM]\nGROUPS=1\nSERVER=\nMODE=SILENT\n"
                  "SCREEN=HIDE\n[LOG]\nDIR=" TYX_DEFAULT_LOG_PATH "\n");
    const std::string stored =
        readProfileString(configurationFile, "DATABASE", "PASSWORD", "", 1023);
    EXPECT_TRUE(stored.starts_with(protectedPasswordPrefix));
    EXPECT_EQ(unprotectPassword(stored), TYX_DEFAULT_PASSWORD);
}

TEST_F(Editor, LoadingStopsAtTheFirstIncompleteSection) {
    // GROUP2 has an empty CHAN, so loading ends there and GROUP3 is not reached although it is
    // complete. In GROUP1 the empty name between the commas is skipped, BHN without a time gets 0,
    // and the missing SPS becomes 20.
    writeFile(configurationFile,
              "[GROUP1]\nSTATION=ZZZ\nCHAN=BHZ,,BHN\nBHZ=-1\nFILE_BHN=Z.DAT\nSIZEMB=7\n"
              "[GROUP2]\nSTATION=AAA\nCHAN=\n[GROUP3]\nSTATION=BBB\nCHAN=BHZ\n");
    loadGroups();
    ASSERT_EQ(groupList().size(), 1u);
    const GroupEntry& g = groupList()[0];
    EXPECT_EQ(g.channels, (std::vector<ChannelEntry>{{"BHZ", -1, ""}, {"BHN", 0, "Z.DAT"}}));
    EXPECT_EQ(g.fileSizeMegabytes, 7u);
    EXPECT_EQ(g.samplesPerSecond, 20u);
}

TEST_F(Editor, RowsSortByStationAndBecomeTheGroups) {
    // The two ZZZ sections differ in rate and size, so the merged group shows whose values win: 1
    // and 5 from GROUP3, not those of GROUP1.
    writeFile(configurationFile,
              "[GROUP1]\nSTATION=ZZZ\nCHAN=BHZ\nBHZ=-1\n[GROUP2]\nSTATION=ABC\nCHAN=BHN\nSPS=40\n"
              "[GROUP3]\nSTATION=ZZZ\nCHAN=LHZ\nSPS=1\nSIZEMB=5\n");
    EditorDialog dialog;
    GroupsPage* page = dialog.groupsPage();
    EXPECT_EQ(stations(), (std::vector<std::string>{"ABC", "ZZZ"})); // ascending, ZZZ merged
    EXPECT_EQ(codesOfGroup(groupList()[1]), (std::vector<std::string>{"BHZ", "LHZ"}));
    EXPECT_EQ(groupList()[1].samplesPerSecond, 1u); // the run's last row decides
    EXPECT_EQ(groupList()[1].fileSizeMegabytes, 5u);
    // Merging keeps what belongs to a single channel: BHZ still has the -1 from its own section.
    EXPECT_EQ(groupList()[1].channels[0].lastTime, -1);
    // Loading leaves the stations ascending, so the first click on column 0 turns them round and
    // the second turns them back.
    page->headerClicked(0);
    EXPECT_EQ(stations(), (std::vector<std::string>{"ZZZ", "ABC"}));
    page->headerClicked(0);
    EXPECT_EQ(stations(), (std::vector<std::string>{"ABC", "ZZZ"}));
    page->headerClicked(2);
    ASSERT_EQ(informed.size(), 1u);
    EXPECT_EQ(informed[0], "Сортирока возможна только \n по полю [Код станции] !");

    // Saved in row order, numbered from 1, modes in capitals, GROUPS from the setting.
    editorSettings().displayMode = "detail";
    dialog.additionalPage()->initialise();
    dialog.additionalPage()->groups()->setValue(3);
    dialog.apply();
    EXPECT_EQ(readProfileString(configurationFile, "GROUP1", "STATION", "", 7), "ABC");
    EXPECT_EQ(readProfileString(configurationFile, "GROUP2", "CHAN", "", 127), "BHZ,LHZ");
    EXPECT_EQ(readProfileString(configurationFile, "GROUP2", "BHZ", "", 127), "-1");
    EXPECT_EQ(readProfileString(configurationFile, "SYSTEM", "MODE", "", 7), "DETAIL");
    // Two groups are left in the list, so a 3 can only come from the spin box and not from
    // counting them.
    EXPECT_EQ(readProfileString(configurationFile, "SYSTEM", "GROUPS", "", 7), "3");
    // The third section held a group that is now merged into the second: it is emptied.
    EXPECT_EQ(readProfileString(configurationFile, "GROUP3", "STATION", "?", 7), "");
    EXPECT_EQ(readProfileString(configurationFile, "GROUP3", "CHAN", "", 7), "LHZ"); // kept
}

TEST_F(Editor, CommasOnlyApplyThenCancelAndTheSpinBounds) {
    // CHAN=,, is not empty, so loading goes on to GROUP2, unlike with CHAN= in the test above. AAA
    // yields no channel names and is left out afterwards.
    writeFile(configurationFile,
              "[GROUP1]\nSTATION=AAA\nCHAN=,,\n[GROUP2]\nSTATION=BBB\nCHAN=BHZ\n");
    EditorDialog dialog;
    EXPECT_EQ(stations(), std::vector<std::string>{"BBB"}); // a group without channels is dropped
    // The spin box limits 0 to 1 and 300 to 256, and its value reaches the settings at once,
    // without apply().
    dialog.additionalPage()->groups()->setValue(0);
    EXPECT_EQ(editorSettings().numberOfGroups, 1);
    dialog.additionalPage()->groups()->setValue(300);
    EXPECT_EQ(editorSettings().numberOfGroups, 256);
    dialog.apply();
    const std::string applied = readFile(configurationFile);
    // Changed after apply(), so the file would differ if reject() saved anything.
    editorSettings().serverName = "changed";
    dialog.reject();
    EXPECT_EQ(readFile(configurationFile), applied);
}

TEST_F(Editor, DeletesAskFirstAndNeedASelection) {
    EditorDialog empty;
    GroupsPage* page = empty.groupsPage();
    page->deleteChannel();
    page->deleteGroup();
    page->changeChannel();
    page->addChannelToGroup();
    // Only the two deletes ask, and they do so before looking at the selection: the count is 2
    // although nothing is selected, and all four calls end in a message.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(informed, (std::vector<QString>{"Выберите канал", "Выберите группу", "Выберите канал",
                                              "Выберите группу"}));

    writeFile(configurationFile,
              "[GROUP1]\nSTATION=ABC\nCHAN=BHZ,BHN\n[GROUP2]\nSTATION=XYZ\nCHAN=LHZ\n");
    // SetUp runs once for each test, so the shared list is emptied by hand before the second
    // dialog loads the new file.
    groupList().clear();
    EditorDialog dialog;
    page = dialog.groupsPage();
    // Each channel has a row, sorted by station: 0 and 1 are BHZ and BHN of ABC, 2 is LHZ of XYZ.
    page->rows()->selectRow(2); // XYZ LHZ, the only channel of its group
    answer = false;
    page->deleteChannel();
    EXPECT_EQ(groupList().size(), 2u);
    answer = true;
    // The refusal left the selection in place, so the same row is deleted now, and its group goes
    // with its last channel.
    page->deleteChannel();
    EXPECT_EQ(stations(), std::vector<std::string>{"ABC"});
    page->rows()->selectRow(0);
    page->deleteChannel(); // BHZ of ABC
    EXPECT_EQ(codesOfGroup(groupList()[0]), std::vector<std::string>{"BHN"});
    page->rows()->selectRow(0);
    page->deleteGroup();
    EXPECT_TRUE(groupList().empty());
    EXPECT_EQ(page->rows()->rowCount(), 0);
}

} // namespace

namespace {

// The data-source values go together or not at all: a password that cannot be protected keeps
// the stored user and data source too, and a box says why.
TEST_F(Editor, ADataSourceWhosePasswordCannotBeProtectedIsNotWrittenAtAll) {
    // Overrides the fixture's key path for this test. Directories cannot be created under /proc,
    // even by root, so no key can be stored there.
    ScopedEnvironment unwritableKey{"TYX_SECRET_KEY", "/proc/no-such-directory/secret.key"};
    writeFile(configurationFile, "[DATABASE]\nODBC=OLD\nUSER=old\nPASSWORD=stored\n");
    dataSourceSettings() = {"NEW", "new", "secret", "/data"};
    MessageRecorder boxes;
    saveConfiguration();
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "ODBC", "", 127), "OLD");
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "USER", "", 127), "old");
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "PASSWORD", "", 127), "stored");
    // The plain password must not reach the file as a substitute for the protected one.
    EXPECT_EQ(readFile(configurationFile).find("secret"), std::string::npos);
    ASSERT_EQ(MessageRecorder::boxes().size(), 1u);
    EXPECT_NE(MessageRecorder::boxes()[0].text.find("/proc/no-such-directory/secret.key"),
              std::string::npos);
    // The data directory is not one of the values held back together, so it is written in spite of
    // the failure.
    EXPECT_EQ(readProfileString(configurationFile, "DATA", "DIR", "", 127), "/data");
}

} // namespace
