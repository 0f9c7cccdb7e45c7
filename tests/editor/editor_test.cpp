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
#include "support/odbc_fixture.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <filesystem>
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

// The editor's own boxes, as the program shows them.
EditorPrompts defaultPrompts() {
    static const EditorPrompts original = editorPrompts();
    return original;
}

class Editor : public ::testing::Test {
  protected:
    void SetUp() override {
        defaultPrompts();
        informed.clear();
        asked = 0;
        answer = true;
        editorPrompts() = {&recordAsk, &recordInform};
        groupList().clear();
        editorSettings() = {};
        odbc.addSqliteTyx("TYX", true);
    }
    void TearDown() override { releaseDataSourceConnection(); }

    // Lists the stations in the order of groupList(), so one comparison covers sorting, merging
    // and dropping of groups.
    std::vector<std::string> stations() const {
        std::vector<std::string> out;
        for (const GroupEntry& g : groupList())
            out.push_back(g.station);
        return out;
    }

    OdbcConfig odbc; // before the editor's first connection attempt reads the odbc.ini files
    // Declared first because the members below use its path; being destroyed last, it outlives the
    // working directory and the environment values that point into it.
    TempDir work;
    ScopedWorkingDirectory cwd{work.path()};
    ScopedEnvironment sysconf{"TYX_SYSCONFDIR", work.file("etc").c_str()};
    ScopedEnvironment key{"TYX_SECRET_KEY", work.file("secret.key").c_str()};
};

TEST_F(Editor, WithoutAFileOkWritesTheDefaults) {
    MessageRecorder boxes;
    EditorDialog dialog;
    EXPECT_EQ(dialog.groupsPage()->rows()->rowCount(), 0);
    EXPECT_TRUE(dialog.apply());
    EXPECT_EQ(readFile(configurationFile),
              "[DATABASE]\nODBC=TYX\nUSER=TYX\nPASSWORD=" +
                  readProfileString(configurationFile, "DATABASE", "PASSWORD", "", 1023) +
                  "\n[DATA]\nDIR=" TYX_DEFAULT_DATA_PATH
                  "\n[SYSTEM]\nGROUPS=1\nSERVER=\nMODE=SILENT\n"
                  "SCREEN=HIDE\n[LOG]\nDIR=" TYX_DEFAULT_LOG_PATH "\n");
    const std::string stored =
        readProfileString(configurationFile, "DATABASE", "PASSWORD", "", 1023);
    EXPECT_EQ(unprotectPassword(stored), TYX_DEFAULT_PASSWORD);
    if (std::string_view(TYX_DEFAULT_PASSWORD).empty()) {
        // Nothing to protect: no key file is made, and no box waits for an answer.
        EXPECT_EQ(stored, "");
        EXPECT_FALSE(std::filesystem::exists(work.file("secret.key")));
        EXPECT_TRUE(MessageRecorder::boxes().empty());
    } else {
        EXPECT_TRUE(stored.starts_with(protectedPasswordPrefix));
    }
}

// Where the key file cannot be made (its directory is missing), an empty password still saves
// the data source at once.
TEST_F(Editor, AnEmptyPasswordNeedsNoKeyFile) {
    ScopedEnvironment unwritableKey{"TYX_SECRET_KEY", "/proc/no-such-directory/secret.key"};
    dataSourceSettings() = {"NEW", "new", "", "/data"};
    MessageRecorder boxes;
    saveConfiguration();
    EXPECT_TRUE(MessageRecorder::boxes().empty());
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "ODBC", "", 127), "NEW");
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "USER", "", 127), "new");
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "PASSWORD", "?", 127), "");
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
    EXPECT_EQ(asked, 0); // a question names what it deletes, so the selection comes first
    EXPECT_EQ(informed, (std::vector<QString>{"Выберите канал", "Выберите группу", "Выберите канал",
                                              "Выберите группу"}));

    writeFile(configurationFile,
              "[GROUP1]\nSTATION=ABC\nCHAN=BHZ,BHN\n[GROUP2]\nSTATION=XYZ\nCHAN=LHZ\n");
    groupList().clear();
    EditorDialog dialog;
    page = dialog.groupsPage();
    page->rows()->selectRow(2); // XYZ LHZ, the only channel of its group
    answer = false;
    page->deleteChannel();
    EXPECT_EQ(groupList().size(), 2u);
    answer = true;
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
    ScopedEnvironment unwritableKey{"TYX_SECRET_KEY", "/proc/no-such-directory/secret.key"};
    writeFile(configurationFile, "[DATABASE]\nODBC=OLD\nUSER=old\nPASSWORD=stored\n");
    dataSourceSettings() = {"NEW", "new", "secret", "/data"};
    MessageRecorder boxes;
    saveConfiguration();
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "ODBC", "", 127), "OLD");
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "USER", "", 127), "old");
    EXPECT_EQ(readProfileString(configurationFile, "DATABASE", "PASSWORD", "", 127), "stored");
    EXPECT_EQ(readFile(configurationFile).find("secret"), std::string::npos);
    ASSERT_EQ(MessageRecorder::boxes().size(), 1u);
    EXPECT_EQ(MessageRecorder::boxes()[0].title, "Сохранение параметров базы данных");
    // The key file and the cause, for the operator to put right.
    EXPECT_NE(MessageRecorder::boxes()[0].text.find(
                  "(файл ключа /proc/no-such-directory/secret.key: каталог /proc/no-such-directory "
                  "не существует)"),
              std::string::npos)
        << MessageRecorder::boxes()[0].text;
    EXPECT_EQ(readProfileString(configurationFile, "DATA", "DIR", "", 127), "/data");
}

} // namespace

namespace {

// Three groups not in station order, each with keys of the service (FILELENGTH(MIN)) and a
// channel the next station lacks.
constexpr const char* threeStations =
    "[GROUP1]\nSTATION=OBN\nCHAN=BHZ,BHN,BHE\nBHZ=1000\nBHN=1001\nBHE=1002\nFILE_BHZ=OBN_BHZ.DAT\n"
    "FILE_BHN=OBN_BHN.DAT\nFILE_BHE=OBN_BHE.DAT\nFILELENGTH(MIN)=30\nSIZEMB=10\nSPS=20\n"
    "[GROUP2]\nSTATION=ARU\nCHAN=BHZ,LHZ\nBHZ=2000\nLHZ=2001\nFILE_BHZ=ARU_BHZ.DAT\n"
    "FILE_LHZ=ARU_LHZ.DAT\nSIZEMB=20\nSPS=40\n"
    "[GROUP3]\nSTATION=KIV\nCHAN=HHZ\nHHZ=3000\nFILE_HHZ=KIV_HHZ.DAT\nFILELENGTH(MIN)=15\n"
    "[SYSTEM]\nGROUPS=3\n";

std::string sectionKey(int section, const std::string& name) {
    return readProfileString(configurationFile, groupSection(section), name, "<none>", 127);
}

// OK without a change sorts the groups by station over the old sections: each section ends with
// its new station's keys only, and the service's own keys stay.
TEST_F(Editor, ASectionThatChangesStationKeepsNoChannelKeyOfTheOldOne) {
    writeFile(configurationFile, threeStations);
    const std::vector<GroupEntry> before = [] {
        loadGroups();
        return groupList();
    }();
    EditorDialog dialog;
    ASSERT_EQ(stations(), (std::vector<std::string>{"ARU", "KIV", "OBN"}));
    ASSERT_TRUE(dialog.apply());

    const struct {
        int section;
        const char* name;
        const char* value;
    } expected[] = {
        {1, "STATION", "ARU"},        {1, "CHAN", "BHZ,LHZ"},
        {1, "BHZ", "2000"},           {1, "FILE_BHZ", "ARU_BHZ.DAT"},
        {1, "BHN", "<none>"},         {1, "BHE", "<none>"},
        {1, "FILE_BHN", "<none>"},    {1, "FILE_BHE", "<none>"},
        {1, "FILELENGTH(MIN)", "30"}, {2, "STATION", "KIV"},
        {2, "HHZ", "3000"},           {2, "BHZ", "<none>"},
        {2, "LHZ", "<none>"},         {2, "FILE_BHZ", "<none>"},
        {2, "FILE_LHZ", "<none>"},    {2, "SIZEMB", "100"},
        {3, "STATION", "OBN"},        {3, "CHAN", "BHZ,BHN,BHE"},
        {3, "BHZ", "1000"},           {3, "FILE_BHE", "OBN_BHE.DAT"},
        {3, "HHZ", "<none>"},         {3, "FILE_HHZ", "<none>"},
        {3, "FILELENGTH(MIN)", "15"},
    };
    for (const auto& e : expected)
        EXPECT_EQ(sectionKey(e.section, e.name), e.value) << "GROUP" << e.section << " " << e.name;

    // The file reads back as the same groups, and another Apply changes nothing.
    const std::string saved = readFile(configurationFile);
    loadGroups();
    for (const GroupEntry& group : before) {
        const int found = findGroup(group.station);
        ASSERT_GE(found, 0) << group.station;
        EXPECT_EQ(groupList()[static_cast<std::size_t>(found)].channels, group.channels);
    }
    ASSERT_TRUE(dialog.apply());
    EXPECT_EQ(readFile(configurationFile), saved);
}

// A deleted group's section is emptied, and with it go the channel keys of its station.
TEST_F(Editor, AnEmptiedSectionKeepsNoChannelKeys) {
    writeFile(configurationFile, threeStations);
    EditorDialog dialog;
    dialog.groupsPage()->rows()->selectRow(dialog.groupsPage()->rows()->rowCount() - 1); // OBN
    dialog.groupsPage()->deleteGroup();
    ASSERT_EQ(stations(), (std::vector<std::string>{"ARU", "KIV"}));
    ASSERT_TRUE(dialog.apply());
    EXPECT_EQ(sectionKey(3, "STATION"), "");
    EXPECT_EQ(sectionKey(3, "HHZ"), "<none>");
    EXPECT_EQ(sectionKey(3, "FILE_HHZ"), "<none>");
    EXPECT_EQ(sectionKey(3, "FILELENGTH(MIN)"), "15");
}

// More groups than the number of groups: the save names the groups the service will not take
// and lets the operator go back.
TEST_F(Editor, GroupsBeyondTheNumberOfGroupsAreNamedBeforeSaving) {
    writeFile(configurationFile, threeStations);
    editorPrompts().ask = [](QWidget*, const QString& text) {
        informed.push_back(text);
        return answer;
    };
    EditorDialog dialog;
    dialog.additionalPage()->groups()->setValue(1);
    answer = false;
    EXPECT_FALSE(dialog.apply());
    EXPECT_EQ(readFile(configurationFile), threeStations); // nothing written
    ASSERT_EQ(informed.size(), 1u);
    EXPECT_EQ(informed[0], "Служба возьмёт только первые 1 групп (поле «Количество групп :» на "
                           "странице «Дополнительно»).\nНе будут взяты:\nGROUP2 KIV\nGROUP3 OBN\n"
                           "Сохранить всё же?");
    answer = true;
    EXPECT_TRUE(dialog.apply());
    EXPECT_EQ(sectionKey(3, "STATION"), "OBN");
    EXPECT_EQ(readProfileString(configurationFile, "SYSTEM", "GROUPS", "", 7), "1");
    dialog.additionalPage()->groups()->setValue(3);
    informed.clear();
    EXPECT_TRUE(dialog.apply());
    EXPECT_TRUE(informed.empty());
}

std::vector<QString> columnTexts(const QTableWidget* rows, int column) {
    std::vector<QString> texts;
    for (int r = 0; r < rows->rowCount(); ++r)
        texts.push_back(rows->item(r, column)->text());
    return texts;
}

// With the demo catalogue the rate column shows SITECHAN's rates, as the service takes them; the
// group-wide SPS stays what is saved. The times are dates.
TEST_F(Editor, TheListShowsTheRatesTheServiceTakesAndDates) {
    writeFile(configurationFile, "[GROUP1]\nSTATION=aru\nCHAN=BHZ,xyz\nBHZ=1151558541\nSPS=20\n"
                                 "[GROUP2]\nSTATION=TLY\nCHAN=BHZ\nBHZ=-1\nSPS=20\n");
    {
        EditorDialog dialog;
        const QTableWidget* rows = dialog.groupsPage()->rows();
        EXPECT_EQ(columnTexts(rows, 2),
                  (std::vector<QString>{"0 в SITECHAN: служба не возьмёт канал", "40",
                                        "нет в SITECHAN: служба не возьмёт канал"}));
        EXPECT_EQ(columnTexts(rows, 3),
                  (std::vector<QString>{"1969/12/31 23:59:59", "2006/06/29 05:22:21", "нет"}));
        EXPECT_EQ(rows->horizontalHeaderItem(3)->text(), "Последнее время (UTC)");
        dialog.groupsPage()->headerClicked(0); // rows sorted through their texts and back
        dialog.groupsPage()->headerClicked(0);
        ASSERT_TRUE(dialog.apply());
        EXPECT_EQ(sectionKey(1, "SPS"), "20");
        EXPECT_EQ(sectionKey(1, "BHZ"), "-1");
        EXPECT_EQ(sectionKey(2, "BHZ"), "1151558541");
        EXPECT_EQ(sectionKey(2, "xyz"), "0");
    }
    // A catalogue that does not answer: the group-wide field, as before.
    releaseDataSourceConnection();
    ASSERT_TRUE(writeProfileString(configurationFile, "DATABASE", "ODBC", "NOSUCH_DSN"));
    EditorDialog dialog;
    EXPECT_EQ(columnTexts(dialog.groupsPage()->rows(), 2),
              (std::vector<QString>{"20", "20", "20"}));
}

// Tab leaves the list for the buttons; a delete question names the group and answers No to a
// stray Enter.
TEST_F(Editor, TabLeavesTheListAndDeleteQuestionsDefaultToNo) {
    writeFile(configurationFile, threeStations);
    editorPrompts() = defaultPrompts();
    EditorDialog dialog;
    dialog.show();
    QTableWidget* rows = dialog.groupsPage()->rows();
    rows->setFocus();
    ASSERT_EQ(dialog.focusWidget(), rows);
    for (int press = 0; press < 6 && !qobject_cast<QPushButton*>(dialog.focusWidget()); ++press) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(dialog.focusWidget(), &tab);
    }
    EXPECT_TRUE(qobject_cast<QPushButton*>(dialog.focusWidget()));

    rows->selectRow(rows->rowCount() - 1); // OBN
    static QString shown;
    static bool noIsDefault = false;
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        shown = box->text();
        noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(box, &enter);
    });
    dialog.groupsPage()->deleteGroup();
    EXPECT_EQ(shown, "Вы дейстивтельно хотите\nудалить группу OBN (каналы: BHZ, BHN, BHE)?");
    EXPECT_TRUE(noIsDefault);
    EXPECT_EQ(stations(), (std::vector<std::string>{"ARU", "KIV", "OBN"}));
}

} // namespace
