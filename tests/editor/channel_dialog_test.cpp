// The channel dialog against the demo SITECHAN of a real SQLite database, offscreen.
#include "dblib/data_source.h"
#include "editor/channel_dialog.h"
#include "editor/editor_model.h"
#include "editor/groups_page.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <gtest/gtest.h>

namespace {

// The recording prompts below write to these three variables instead of opening boxes. They live
// outside the fixture and so outlast a test, which is why SetUp resets them.
std::vector<QString> told;
bool answer = true;
int asked = 0;
// Answers at once with whatever `answer` holds, so a commit that asks a question never waits for a
// click. `asked` shows whether the question came at all.
bool recordAsk(QWidget*, const QString&) {
    ++asked;
    return answer;
}
void recordInform(QWidget*, const QString& text, QMessageBox::Icon) {
    told.push_back(text);
}

class Channels : public ::testing::Test {
  protected:
    // The data source is registered and named before a dialog is made, because the dialog fills
    // its lists from SITECHAN. The group list and the prompts are program-wide too, so each test
    // starts by replacing what the one before it left.
    void SetUp() override {
        odbc.addSqliteTyx("TYX", true);
        dataSourceSettings() = {"TYX", "", "", ""};
        editorPrompts() = {&recordAsk, &recordInform};
        told.clear();
        asked = 0;
        answer = true;
        groupList().clear();
    }
    // TearDown runs before the fixture's members are destroyed, so the connection is let go while
    // `odbc` still exists.
    void TearDown() override { releaseDataSourceConnection(); }

    static QStringList items(QComboBox* list) {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out << list->itemText(i);
        return out;
    }

    OdbcConfig odbc;
    MessageRecorder boxes;
};

TEST(SplitDateText, TakesSixNumbersBetweenRunsOfSeparators) {
    // The double space counts as one separator, and what follows the sixth number (" x") is
    // ignored. Text without a number gives an empty optional, not six zeros.
    EXPECT_EQ(*splitDateText("2006/6/29  5:22:21 x"), (std::array<int, 6>{2006, 6, 29, 5, 22, 21}));
    EXPECT_FALSE(splitDateText("//").has_value());
}

TEST_F(Channels, AddingAGroupProposesTheFirstStationAndChannel) {
    // The arguments are the indexes of the group and of the channel within it, -1 for none: (-1,
    // -1) makes a new group, (0, -1) adds a channel to the first group, (0, 0) changes that
    // group's first channel.
    ChannelDialog dialog(-1, -1);
    dialog.initialise();
    EXPECT_EQ(dialog.windowTitle(), "Добавление новой группы...");
    EXPECT_EQ(items(dialog.stations()), (QStringList{"ARU", "KIV", "OBN", "TLY"}));
    EXPECT_EQ(items(dialog.channels()), (QStringList{"BHZ", "LHZ"}));
    EXPECT_EQ(dialog.rate()->text(), "20");
    EXPECT_EQ(dialog.lastTime()->text(), "0");
    EXPECT_EQ(dialog.fileSize()->text(), "100");
    EXPECT_EQ(dialog.fileName()->text(), "ARU_BHZ.DAT");
    // Filling in the proposals must not count as an edit by the user.
    EXPECT_FALSE(dialog.modified());

    dialog.stations()->setCurrentIndex(1); // KIV
    // The test calls the handler itself after setting the index; it is what refills the channel
    // list and proposes the new file name.
    dialog.stationChanged();
    EXPECT_EQ(items(dialog.channels()), QStringList{"HHZ"});
    EXPECT_EQ(dialog.fileName()->text(), "KIV_HHZ.DAT");
    ASSERT_TRUE(dialog.commit());
    ASSERT_EQ(groupList().size(), 1u);
    EXPECT_EQ(groupList()[0].station, "KIV");
    EXPECT_EQ(codesOfGroup(groupList()[0]), std::vector<std::string>{"HHZ"});
    EXPECT_EQ(groupList()[0].samplesPerSecond, 20u);
}

TEST_F(Channels, TimesInBothFormats) {
    ChannelDialog dialog(-1, -1);
    dialog.initialise();
    dialog.lastTime()->setText("1151558541");
    dialog.dateFormat()->setChecked(true);
    dialog.dateFormatChosen();
    EXPECT_EQ(dialog.lastTime()->text(), "2006/06/29 05:22:21"); // two digits, as the label says
    dialog.unixTime()->setChecked(true);
    dialog.unixTimeChosen();
    EXPECT_EQ(dialog.lastTime()->text(), "1151558541");
    // Switching formats reads an empty field as time 0, whereas commit refuses an empty field, as
    // the end of this test shows.
    dialog.lastTime()->clear();
    dialog.dateFormat()->setChecked(true);
    dialog.dateFormatChosen();
    EXPECT_EQ(dialog.lastTime()->text(), "1970/01/01 00:00:00");
    bool saysUtc = false;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        saysUtc = saysUtc || label->text() == "Последнее время (UTC)";
    EXPECT_TRUE(saysUtc);

    // Times must fit 32 signed bits: 2039 lies past the last second, 2147483647, in January 2038.
    // Times before 1970 are negative: 1969 has 31536000 seconds, so the second before it began is
    // -31536001. A date without a time means midnight, and a zero year gives 0 whatever follows
    // it.
    const struct {
        bool dateFormat;
        const char* text;
        bool accepted;
        std::int32_t last;
    } cases[] = {
        {true, "2006/6/29 5:22:21", true, 1151558541},
        {true, "2006/6/29", true, 1151539200},
        {true, "0/5/6", true, 0},
        {true, "0", true, 0},
        {false, "0", true, 0},
        {true, "1968/12/31 23:59:59", true, -31536001},
        {true, "//", false, 0},
        {false, "2006/6/29", false, 0},
        {true, "2006/13/1", false, 0},
        {true, "2006/0/29 5:22:21", true, 1138512141}, // month 0 is January in the table
        {true, "2039/1/1", false, 0},
        {false, "1151558541", true, 1151558541},
    };
    for (const auto& c : cases) {
        // One dialog serves all the cases. An accepted case leaves ARU BHZ in the list, and the
        // next commit would be refused as a repeat if it stayed there.
        groupList().clear();
        told.clear();
        (c.dateFormat ? dialog.dateFormat() : dialog.unixTime())->setChecked(true);
        // Set after the format is chosen and without calling its handler, so commit parses the
        // text exactly as written in the table.
        dialog.lastTime()->setText(c.text);
        EXPECT_EQ(dialog.commit(), c.accepted) << c.text;
        if (c.accepted) {
            ASSERT_EQ(groupList().size(), 1u);
            EXPECT_EQ(groupList()[0].channels[0].lastTime, c.last) << c.text;
        } else {
            ASSERT_EQ(told.size(), 1u) << c.text;
            EXPECT_EQ(told[0], QString("Формат времени не соответствует выбранному\n"
                                       "Поле [Последнее время (UTC)]: «%1»")
                                   .arg(c.text))
                << c.text;
        }
    }
    // The last case left ARU BHZ in the list, yet the message reported is the one about the empty
    // field.
    dialog.lastTime()->clear();
    EXPECT_FALSE(dialog.commit());
    EXPECT_EQ(told.back(), "Необходимо заполнить все поля!");
}

// The service refuses a SIZEMB whose offsets FILELIST cannot hold; the editor does not write one.
TEST_F(Channels, RefusesAFileSizeTheCatalogueCannotHold) {
    ChannelDialog dialog(-1, -1);
    dialog.initialise();
    dialog.lastTime()->setText("0");
    // 2048 MiB is 2147483648 bytes, one more than a signed 32-bit number holds, and 4096 MiB would
    // wrap to 0 in 32 bits. A negative size gets the same message.
    for (const char* size : {"2048", "4096", "-1"}) {
        groupList().clear();
        told.clear();
        dialog.fileSize()->setText(size);
        EXPECT_FALSE(dialog.commit()) << size;
        ASSERT_EQ(told.size(), 1u) << size;
        EXPECT_EQ(told[0], "Размер файла не может быть больше 2047 МБ");
        EXPECT_TRUE(groupList().empty());
    }
    // A refusal leaves the dialog usable: the same one then accepts the largest size allowed.
    dialog.fileSize()->setText("2047");
    EXPECT_TRUE(dialog.commit());
    ASSERT_EQ(groupList().size(), 1u);
    EXPECT_EQ(groupList()[0].fileSizeMegabytes, 2047u);
}

// A group whose station or channel SITECHAN does not know: the dialog chooses nothing, and OK
// refuses instead of writing the first entries of the lists over the group.
TEST_F(Channels, ACodeMissingFromSitechanIsNotReplacedByAnother) {
    // After the channels come the file size in megabytes (50) and the samples per second (40). The
    // first group has an unknown station with a code other stations use, the second a known
    // station with an unknown code.
    for (const GroupEntry& group : {GroupEntry{"ZZZ", {{"BHZ", 1000, "ZZZ.DAT"}}, 50, 40},
                                    GroupEntry{"ARU", {{"XYZ", 1000, "ARU.DAT"}}, 50, 40}}) {
        SCOPED_TRACE(group.station + " " + group.channels[0].code);
        groupList() = {group};
        told.clear();
        ChannelDialog change(0, 0);
        change.initialise();
        if (group.station == "ZZZ") {
            EXPECT_EQ(change.stations()->currentIndex(), -1);
        }
        EXPECT_EQ(change.channels()->currentIndex(), -1);
        EXPECT_FALSE(change.commit());
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], "Выберите код станции и код канала");
        // The refused commit must leave the group as it was, its time and file name included.
        ASSERT_EQ(groupList().size(), 1u);
        EXPECT_EQ(groupList()[0].station, group.station);
        EXPECT_EQ(groupList()[0].channels, group.channels);
    }
}

// A new group of a station that has one is joined with it by the list; a channel that station
// already has is refused rather than repeated.
TEST_F(Channels, ANewGroupCannotRepeatTheChannelOfItsStation) {
    groupList() = {GroupEntry{"ARU", {{"BHZ", 1000, "OWN.DAT"}}, 50, 40}};
    ChannelDialog add(-1, -1);
    add.initialise();
    ASSERT_EQ(add.stations()->currentText(), "ARU");
    ASSERT_EQ(add.channels()->currentText(), "BHZ");
    EXPECT_FALSE(add.commit());
    EXPECT_EQ(told.back(), "В данной группе уже есть такой канал!\n Выберите другой.");
    ASSERT_EQ(groupList().size(), 1u);
    add.channels()->setCurrentIndex(1); // LHZ: a channel of its own is welcome
    add.channelChanged();
    EXPECT_TRUE(add.commit());
    // Commit appends a second ARU entry; it does not merge the two itself.
    EXPECT_EQ(groupList().size(), 2u);
}

TEST_F(Channels, AddingAndChangingChannelsOfAGroup) {
    groupList().push_back({"ARU", {{"BHZ", 1000, "OWN.DAT"}}, 50, 40});
    {
        ChannelDialog add(0, -1);
        add.initialise();
        // The group fixes the station, so only the channel can be chosen, and the rate shown is
        // the group's 40, where a new group was offered 20.
        EXPECT_FALSE(add.stations()->isEnabled());
        EXPECT_EQ(add.stations()->currentText(), "ARU");
        EXPECT_EQ(add.rate()->text(), "40");
        EXPECT_FALSE(add.commit()); // BHZ is the first entry and the group has it
        EXPECT_EQ(told.back(), "В данной группе уже есть такой канал!\n Выберите другой.");
        add.channels()->setCurrentIndex(1); // LHZ
        add.channelChanged();
        ASSERT_TRUE(add.commit());
        EXPECT_EQ(codesOfGroup(groupList()[0]), (std::vector<std::string>{"BHZ", "LHZ"}));
    }
    ChannelDialog change(0, 0);
    change.initialise();
    EXPECT_EQ(change.channels()->currentText(), "BHZ");
    EXPECT_EQ(change.lastTime()->text(), "1000");
    EXPECT_EQ(change.fileName()->text(), "OWN.DAT");
    EXPECT_FALSE(change.modified());
    // The file size belongs to the whole group, so changing it makes commit ask first; No leaves
    // the dialog uncommitted.
    change.fileSize()->setText("60");
    answer = false;
    EXPECT_FALSE(change.commit()); // the group-wide question, answered No
    EXPECT_EQ(asked, 1);
    answer = true;
    change.channels()->setCurrentIndex(1); // LHZ: the group has it, a change to it is allowed
    change.channelChanged();
    ASSERT_TRUE(change.commit());
    // The entry is replaced in place, so the code now stands twice. Only adding a channel refuses
    // a repeat; changing one does not.
    EXPECT_EQ(codesOfGroup(groupList()[0]), (std::vector<std::string>{"LHZ", "LHZ"}));
    EXPECT_EQ(groupList()[0].fileSizeMegabytes, 50u); // refilled from the group
}

} // namespace
