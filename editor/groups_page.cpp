/*
 * Shows the configured channels in a table and keeps that table and the shared group list in step.
 * The traffic runs both ways: filling makes rows from the groups, while sorting reads the rows
 * back, orders them and makes the groups anew from them. A row must therefore carry everything a
 * group needs, including raw values that its displayed text does not give back. The button
 * handlers find their group by the station text in the selected row, change the group list
 * directly or through the channel dialog, and then bring the rows up to date.
 */
#include "editor/groups_page.h"

#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "dblib/sitechan.h"
#include "editor/channel_dialog.h"
#include "editor/editor_model.h"
#include "qtshell/qt_text.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr const char* chooseGroup = "Выберите группу";
constexpr const char* chooseChannel = "Выберите канал";
// As the editor has always shown them.
constexpr const char* onlyByStation = "Сортирока возможна только \n по полю [Код станции] !";
constexpr const char* reallyDeleteChannel = "Вы дейстивтельно хотите\nудалить канал %1 группы %2?";
constexpr const char* reallyDeleteGroup =
    "Вы дейстивтельно хотите\nудалить группу %1 (каналы: %2)?";
// The service takes a channel only with a rate above 0 from SITECHAN.
constexpr const char* notInSitechan = "нет в SITECHAN: служба не возьмёт канал";
constexpr const char* zeroInSitechan = "0 в SITECHAN: служба не возьмёт канал";
constexpr const char* noLastTime = "нет";

// One runner for the whole program, null until setChannelDialog is called.
ChannelDialogRunner channelDialog = nullptr;

// Without a runner the result is false, which the callers treat like a cancelled dialog, so
// neither rows nor groups change.
bool runChannelDialog(QWidget* parent, int group, int channel) {
    return channelDialog && channelDialog(parent, group, channel);
}

// The rate column: the rate the service will take from SITECHAN while the catalogue answers,
// the group-wide field otherwise. Codes as the service reads them, in capitals.
QString rateText(const GroupEntry& group, const std::string& code) {
    const QString groupWide = QString::number(group.samplesPerSecond);
    if (!dataSourceConnection().connected)
        return groupWide;
    std::vector<SitechanRow> rows;
    const SqlResult asked = findSitechanRows(upperCased(group.station), rows, false);
    double rate = 0;
    // A channel absent from the catalogue and a failed query are kept apart: the first is marked
    // in the cell, the second falls back to the group-wide rate, so that a database error does not
    // look like a missing channel.
    switch (sitechanRateIn(rows, asked, upperCased(code), rate)) {
    case SqlResult::ok:
        return rate > 0 ? QString::number(rate) : zeroInSitechan;
    case SqlResult::noData:
        return notInSitechan;
    case SqlResult::error:
        break;
    }
    return groupWide;
}

// 0 stands for no time and shows as a word instead of the 1970 date. The text is for display only;
// the number itself is stored in the item's data.
QString lastTimeText(std::int32_t seconds) {
    return seconds == 0 ? QString(noLastTime) : dateText(seconds);
}

// Compares bytes as unsigned, because plain char may be signed and would then put non-ASCII UTF-8
// bytes before ASCII letters. A code that is a prefix of another comes first: "AB" before "ABC".
bool bytesBefore(const QByteArray& a, const QByteArray& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

} // namespace

void setChannelDialog(ChannelDialogRunner runner) {
    channelDialog = runner;
}

namespace {
// Room beside a heading's text for the sort mark and the margins.
constexpr int headingPadding = 18;
} // namespace

GroupsPage::GroupsPage(QWidget* parent) : QWidget(parent), list_(new QTableWidget(0, 6, this)) {
    // The column order is fixed by number elsewhere: setRow and rowAt index the cells 0 to 5, and
    // headerClicked takes 0 for the station. Moving a column means changing all of these.
    list_->setHorizontalHeaderLabels({"Код станции", "Код канала", "Отсчеты в секунду",
                                      "Последнее время (UTC)", "Размер файла", "Имя файла"});
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The list has nothing to edit: Tab goes on to the buttons instead of from cell to cell.
    list_->setTabKeyNavigation(false);
    list_->setShowGrid(true);
    list_->setWordWrap(false);
    list_->verticalHeader()->setVisible(false);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Headings left-aligned and never clipped at first; the user may resize every column, and
    // the last takes the rest of the width.
    QHeaderView* header = list_->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    // The heading items must exist by now, since each width is measured from its heading's text.
    for (int column = 0; column < list_->columnCount(); ++column)
        header->resizeSection(column, header->fontMetrics().horizontalAdvance(
                                          list_->horizontalHeaderItem(column)->text()) +
                                          headingPadding);
    connect(list_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { headerClicked(column); });
    auto* buttons = new QHBoxLayout;
    const std::array<std::pair<const char*, void (GroupsPage::*)()>, 5> actions = {{
        {"Добавить\nканал в группу", &GroupsPage::addChannelToGroup},
        {"Добавить группу", &GroupsPage::addGroup},
        {"Изменить канал в группе", &GroupsPage::changeChannel},
        {"Удалить канал из группы", &GroupsPage::deleteChannel},
        {"Удалить группу", &GroupsPage::deleteGroup},
    }};
    std::vector<QPushButton*> made;
    for (const auto& [text, action] : actions) {
        auto* button = new QPushButton(text, this);
        // The member pointer is copied into the lambda, because the array of actions is local and
        // is gone once the constructor returns, long before a click.
        connect(button, &QPushButton::clicked, this,
                [this, action = action] { (this->*action)(); });
        buttons->addWidget(button);
        made.push_back(button);
    }
    // One height for the row, that of the two-line caption.
    int height = 0;
    for (const QPushButton* button : made)
        height = std::max(height, button->sizeHint().height());
    for (QPushButton* button : made)
        button->setMinimumHeight(height);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(buttons);
}

namespace {

// The columns whose text is not the value: the value itself is kept beside it.
constexpr int rateColumn = 2;
constexpr int lastTimeColumn = 3;
constexpr int valueRole = Qt::UserRole;

} // namespace

// Creates the missing items of a new row and reuses those already there, so the same method serves
// appended rows and rows rewritten after a sort.
void GroupsPage::setRow(int row, const Row& values) {
    const QString texts[6] = {fromUtf8(values.station),
                              fromUtf8(values.channel.code),
                              values.rateText,
                              lastTimeText(values.channel.lastTime),
                              QString::number(values.fileSize),
                              fromUtf8(values.channel.fileName)};
    for (int c = 0; c < 6; ++c) {
        if (!list_->item(row, c))
            list_->setItem(row, c, new QTableWidgetItem);
        list_->item(row, c)->setText(texts[c]);
    }
    // The displayed rate may come from the catalogue or be a note. With a group-wide rate of 20
    // and a catalogue rate of 100, the cell reads "100" while its data stays 20, so a rebuild does
    // not replace the configured rate with the catalogue's.
    list_->item(row, rateColumn)->setData(valueRole, values.samplesPerSecond);
    list_->item(row, lastTimeColumn)->setData(valueRole, values.channel.lastTime);
}

// The inverse of setRow. The group list is rebuilt from these values, so a field added to a row
// must be handled in both methods or it is lost at the next sort.
GroupsPage::Row GroupsPage::rowAt(int row) const {
    const auto text = [this, row](int c) { return list_->item(row, c)->text().toStdString(); };
    Row values;
    values.station = text(0);
    values.channel = {text(1), list_->item(row, lastTimeColumn)->data(valueRole).toInt(), text(5)};
    values.rateText = list_->item(row, rateColumn)->text();
    values.samplesPerSecond = list_->item(row, rateColumn)->data(valueRole).toUInt();
    values.fileSize = static_cast<std::uint32_t>(atoiRule(text(4)));
    return values;
}

// The new row goes to the bottom, out of station order until the next sort. The channel index must
// be valid for the group.
void GroupsPage::appendRow(const GroupEntry& group, std::size_t channel) {
    const int row = list_->rowCount();
    list_->insertRow(row);
    const ChannelEntry& entry = group.channels[channel];
    setRow(row, {group.station, entry, rateText(group, entry.code), group.samplesPerSecond,
                 group.fileSizeMegabytes});
}

// Only appends; a caller that refreshes the table empties it first, or the rows would appear
// twice.
void GroupsPage::fillRows() {
    for (const GroupEntry& group : groupList())
        for (std::size_t c = 0; c < group.channels.size(); ++c)
            appendRow(group, c);
}

void GroupsPage::sortAndRebuild() {
    // The flag is turned before the sort, and the local copy decides this pass: the first call
    // sorts ascending, the second descending.
    const bool ascending = ascending_;
    ascending_ = !ascending_;
    std::vector<Row> rows;
    for (int r = 0; r < list_->rowCount(); ++r)
        rows.push_back(rowAt(r));
    // Rows of one station keep their relative order, and so each group its channel order.
    std::stable_sort(rows.begin(), rows.end(), [ascending](const Row& a, const Row& b) {
        // Descending order swaps the arguments instead of negating the result, so equal stations
        // still compare as equal and the stable sort keeps their order.
        const QByteArray x = QByteArray::fromStdString(a.station);
        const QByteArray y = QByteArray::fromStdString(b.station);
        return ascending ? bytesBefore(x, y) : bytesBefore(y, x);
    });
    for (int r = 0; r < list_->rowCount(); ++r)
        setRow(r, rows[static_cast<std::size_t>(r)]);

    std::vector<GroupEntry>& groups = groupList();
    groups.clear();
    // The inner loop moves the index on, so each outer pass starts at a new station. Rows S2/A,
    // S1/B, S2/C sort to S1/B, S2/A, S2/C and give two groups, S2 with channels A and C.
    for (std::size_t r = 0; r < rows.size() && !rows[r].station.empty();) {
        GroupEntry group;
        group.station = rows[r].station;
        for (; r < rows.size() && rows[r].station == group.station; ++r) {
            group.channels.push_back(rows[r].channel);
            // Each row of the run overwrites these, so the last one decides: if two groups of one
            // station with rates 20 and 50 merge in that order, the merged group gets 50.
            group.samplesPerSecond = rows[r].samplesPerSecond;
            group.fileSizeMegabytes = rows[r].fileSize;
        }
        groups.push_back(std::move(group));
    }
}

void GroupsPage::sortAndRebuildKeepingDirection() {
    // Turning the flag first cancels the turn inside the sort. After an ascending sort the flag is
    // false; it becomes true here, the rows are sorted ascending again, and it ends as false.
    ascending_ = !ascending_;
    sortAndRebuild();
}

// The topmost row of the selection, or -1 when nothing is selected. The ranges are searched in
// full, so their order does not matter.
int GroupsPage::selectedRow() const {
    const QList<QTableWidgetSelectionRange> ranges = list_->selectedRanges();
    int top = -1;
    for (const QTableWidgetSelectionRange& range : ranges)
        if (top < 0 || range.topRow() < top)
            top = range.topRow();
    return top;
}

void GroupsPage::headerClicked(int column) {
    if (column == 0)
        sortAndRebuild();
    else
        editorPrompts().inform(this, onlyByStation, QMessageBox::Information);
}

void GroupsPage::addChannelToGroup() {
    const int row = selectedRow();
    if (row < 0) {
        editorPrompts().inform(this, chooseGroup, QMessageBox::Information);
        return;
    }
    const int group = findGroup(list_->item(row, 0)->text().toStdString());
    if (group < 0 || !runChannelDialog(this, group, -1))
        return;
    // Looked up after the dialog has returned, because the dialog changes the group list and an
    // earlier reference might no longer be valid.
    const GroupEntry& entry = groupList()[static_cast<std::size_t>(group)];
    // Takes the new channel to be the last in its group. Its row lands at the bottom of the table
    // and the stable sort keeps it last in its station's run, so the rebuilt group takes rate and
    // file size from this row.
    appendRow(entry, entry.channels.size() - 1);
    sortAndRebuildKeepingDirection();
}

void GroupsPage::addGroup() {
    if (!runChannelDialog(this, -1, -1) || groupList().empty())
        return;
    // Takes the new group to be the last in the list, with its channel at position 0. If its
    // station already has a group, the rebuild merges the two.
    appendRow(groupList().back(), 0);
    sortAndRebuildKeepingDirection();
}

void GroupsPage::changeChannel() {
    const int row = selectedRow();
    if (row < 0) {
        editorPrompts().inform(this, chooseChannel, QMessageBox::Information);
        return;
    }
    const int group = std::max(0, findGroup(list_->item(row, 0)->text().toStdString()));
    if (groupList().empty())
        return;
    const int found = findChannel(groupList()[static_cast<std::size_t>(group)],
                                  list_->item(row, 1)->text().toStdString());
    const int channel = std::max(0, found);
    if (!runChannelDialog(this, group, channel))
        return;
    // The whole table is refilled rather than one row, since rate and file size belong to the
    // group and are repeated in each of its rows; a stale row at the end of the run would bring
    // the old values back at the rebuild.
    list_->setRowCount(0);
    fillRows();
    sortAndRebuildKeepingDirection();
}

void GroupsPage::deleteChannel() {
    const int row = selectedRow();
    if (row < 0) {
        editorPrompts().inform(this, chooseChannel, QMessageBox::Information);
        return;
    }
    if (!editorPrompts().ask(this,
                             QString(reallyDeleteChannel)
                                 .arg(list_->item(row, 1)->text(), list_->item(row, 0)->text())))
        return;
    std::vector<GroupEntry>& groups = groupList();
    const int found = findGroup(list_->item(row, 0)->text().toStdString());
    const std::size_t group = static_cast<std::size_t>(std::max(0, found));
    // The code must be read before the row is removed, because removal deletes the row's items. No
    // sort follows, as taking out a row leaves the others in order.
    const std::string code = list_->item(row, 1)->text().toStdString();
    list_->removeRow(row);
    if (groups.empty())
        return;
    GroupEntry& entry = groups[group];
    const int channel = std::max(0, findChannel(entry, code));
    // A group goes with its last channel. Left empty, it would be saved with an empty code list,
    // and loading stops at such a section, losing the groups after it.
    if (entry.channels.size() == 1) {
        groups.erase(groups.begin() + static_cast<long>(group));
        return;
    }
    entry.channels.erase(entry.channels.begin() + channel);
}

void GroupsPage::deleteGroup() {
    const int row = selectedRow();
    if (row < 0) {
        editorPrompts().inform(this, chooseGroup, QMessageBox::Information);
        return;
    }
    std::vector<GroupEntry>& groups = groupList();
    if (groups.empty())
        return;
    const int found = std::max(0, findGroup(list_->item(row, 0)->text().toStdString()));
    // Refers into the group list, so it may be used only up to the erase below; the question's
    // text is built from it before that.
    const GroupEntry& doomed = groups[static_cast<std::size_t>(found)];
    QStringList codes;
    for (const std::string& code : codesOfGroup(doomed))
        codes << fromUtf8(code);
    if (!editorPrompts().ask(
            this, QString(reallyDeleteGroup).arg(fromUtf8(doomed.station), codes.join(", "))))
        return;
    groups.erase(groups.begin() + found);
    list_->setRowCount(0);
    // The remaining groups keep their order, so the rows come back as last sorted and the sort
    // direction stays untouched.
    fillRows();
}
