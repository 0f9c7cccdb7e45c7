/*
 * Shows the channels of all groups as table rows and turns button clicks into changes of the
 * shared group list. Adding and changing run an installed channel dialog that edits the list
 * itself; the page then brings the rows up to date and sorts. Sorting runs the other way round: it
 * discards the list and builds it again from the cell texts, so every channel must have its row
 * before a sort. Deletions edit the list directly and do not sort. A row finds its list entry by
 * station and channel code, not by index.
 */
#include "editor/groups_page.h"

#include "common/text_rules.h"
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
constexpr const char* reallyDeleteChannel = "Вы дейстивтельно хотите\nудалить канал?";
constexpr const char* reallyDeleteGroup = "Вы дейстивтельно хотите\nудалить группу?";

// Any result but Yes, such as closing the box, counts as a refusal.
bool askWithBox(QWidget* parent, const QString& text) {
    return QMessageBox::question(parent, QString(), text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}
void informWithBox(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
    QMessageBox box(icon, QString(), text, QMessageBox::Ok, parent);
    box.exec();
}

ChannelDialogRunner channelDialog = nullptr;

// Without an installed dialog the result is false, which callers treat like a cancelled dialog:
// list and rows stay as they are.
bool runChannelDialog(QWidget* parent, int group, int channel) {
    return channelDialog && channelDialog(parent, group, channel);
}

// Compares by unsigned byte value. Where plain char is signed, a Cyrillic UTF-8 lead byte such as
// 0xD0 would be negative and sort before "A" (65); here it counts as 208 and comes after it.
bool bytesBefore(const QByteArray& a, const QByteArray& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

} // namespace

EditorPrompts& editorPrompts() {
    static EditorPrompts prompts{&askWithBox, &informWithBox};
    return prompts;
}

void setChannelDialog(ChannelDialogRunner runner) {
    channelDialog = runner;
}

namespace {
// Room beside a heading's text for the sort mark and the margins.
constexpr int headingPadding = 18;
} // namespace

// The table starts empty until fillRows is called. appendRow and sortAndRebuild address the six
// columns by number, so a change of their order must be made in all three places.
GroupsPage::GroupsPage(QWidget* parent) : QWidget(parent), list_(new QTableWidget(0, 6, this)) {
    list_->setHorizontalHeaderLabels({"Код станции", "Код канала", "Отсчеты в секунду",
                                      "Последнее время", "Размер файла", "Имя файла"});
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setShowGrid(true);
    list_->setWordWrap(false);
    list_->verticalHeader()->setVisible(false);
    // Cells must stay read-only: sortAndRebuild reads the group list back from their texts, so
    // typed text would end up in the configuration.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Headings left-aligned and never clipped at first; the user may resize every column, and
    // the last takes the rest of the width.
    QHeaderView* header = list_->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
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
        // The init capture copies the member pointer, so the connection does not depend on the
        // array, which is gone after the constructor.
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

// `channel` must be a valid index into the group's channels. Samples per second and file size
// belong to the group but are repeated on each of its rows, because the rebuild reads them from
// there.
void GroupsPage::appendRow(const GroupEntry& group, std::size_t channel) {
    const int row = list_->rowCount();
    list_->insertRow(row);
    const ChannelEntry& entry = group.channels[channel];
    const QString texts[6] = {fromUtf8(group.station),
                              fromUtf8(entry.code),
                              QString::number(group.samplesPerSecond),
                              QString::number(entry.lastTime),
                              QString::number(group.fileSizeMegabytes),
                              fromUtf8(entry.fileName)};
    for (int c = 0; c < 6; ++c)
        list_->setItem(row, c, new QTableWidgetItem(texts[c]));
}

// Appends to whatever rows exist, so a refresh must first set the row count to 0, or channels
// would appear twice. A group without channels gets no row.
void GroupsPage::fillRows() {
    for (const GroupEntry& group : groupList())
        for (std::size_t c = 0; c < group.channels.size(); ++c)
            appendRow(group, c);
}

// Sorts copies of the texts, writes them back into the existing items and derives the groups from
// them. Ascending, the rows B/X, A/Y, B/Z become A with Y and B with X, Z.
void GroupsPage::sortAndRebuild() {
    const bool ascending = ascending_;
    ascending_ = !ascending_;
    std::vector<std::array<std::string, 6>> rows(static_cast<std::size_t>(list_->rowCount()));
    for (int r = 0; r < list_->rowCount(); ++r)
        for (int c = 0; c < 6; ++c)
            rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
                list_->item(r, c)->text().toStdString();
    // Rows of one station keep their relative order, and so each group its channel order.
    std::stable_sort(rows.begin(), rows.end(), [ascending](const auto& a, const auto& b) {
        const QByteArray x = QByteArray::fromStdString(a[0]);
        const QByteArray y = QByteArray::fromStdString(b[0]);
        // Descending order swaps the arguments instead of negating the result. Equal codes then
        // compare false both ways, as a strict ordering requires, and the stable sort leaves them
        // in place.
        return ascending ? bytesBefore(x, y) : bytesBefore(y, x);
    });
    for (int r = 0; r < list_->rowCount(); ++r)
        for (int c = 0; c < 6; ++c)
            list_->item(r, c)->setText(
                fromUtf8(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]));

    std::vector<GroupEntry>& groups = groupList();
    // References and indexes into the list taken before this point are no longer valid.
    groups.clear();
    for (std::size_t r = 0; r < rows.size() && !rows[r][0].empty();) {
        GroupEntry group;
        group.station = rows[r][0];
        // Takes at least one row, since the station was just copied from row r, and moves r past
        // the run; the outer loop has no step of its own.
        for (; r < rows.size() && rows[r][0] == group.station; ++r) {
            group.channels.push_back({rows[r][1], atoiRule(rows[r][3]), rows[r][5]});
            // Each row of the run overwrites the group's value, so the last one counts: merging
            // groups with 20 and then 50 samples gives 50.
            group.samplesPerSecond = static_cast<std::uint32_t>(atoiRule(rows[r][2]));
            group.fileSizeMegabytes = static_cast<std::uint32_t>(atoiRule(rows[r][4]));
        }
        groups.push_back(std::move(group));
    }
}

// The flag holds the direction of the next sort, so turning it first repeats the previous one:
// after an ascending sort it is false, becomes true here, and ends false again. Before any sort
// this would run descending.
void GroupsPage::sortAndRebuildKeepingDirection() {
    ascending_ = !ascending_;
    sortAndRebuild();
}

// The ranges need not come in row order, so the smallest top row is taken: ranges 5-6 and 2-3 give
// 2. With no selection the result is -1.
int GroupsPage::selectedRow() const {
    const QList<QTableWidgetSelectionRange> ranges = list_->selectedRanges();
    int top = -1;
    for (const QTableWidgetSelectionRange& range : ranges)
        if (top < 0 || range.topRow() < top)
            top = range.topRow();
    return top;
}

// Sorting by another column could separate rows of one station, and the rebuild would then split
// the group.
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
    // An unknown station must stop here, because -1 passed on as the group would ask the dialog
    // for a new group.
    if (group < 0 || !runChannelDialog(this, group, -1))
        return;
    // Looked up after the dialog, since its changes to the list could invalidate an earlier
    // reference. The new channel is expected last in its group.
    const GroupEntry& entry = groupList()[static_cast<std::size_t>(group)];
    appendRow(entry, entry.channels.size() - 1);
    sortAndRebuildKeepingDirection();
}

void GroupsPage::addGroup() {
    if (!runChannelDialog(this, -1, -1) || groupList().empty())
        return;
    // Relies on the dialog having put the new group last, with its channel at index 0.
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
    // Refills everything, because a changed group value stands on all rows of the group, not just
    // the selected one.
    list_->setRowCount(0);
    fillRows();
    sortAndRebuildKeepingDirection();
}

void GroupsPage::deleteChannel() {
    if (!editorPrompts().ask(this, reallyDeleteChannel))
        return;
    const int row = selectedRow();
    if (row < 0) {
        editorPrompts().inform(this, chooseChannel, QMessageBox::Information);
        return;
    }
    std::vector<GroupEntry>& groups = groupList();
    const int found = findGroup(list_->item(row, 0)->text().toStdString());
    const std::size_t group = static_cast<std::size_t>(std::max(0, found));
    // Copied before removeRow, which deletes the row's items.
    const std::string code = list_->item(row, 1)->text().toStdString();
    list_->removeRow(row);
    if (groups.empty())
        return;
    GroupEntry& entry = groups[group];
    const int channel = std::max(0, findChannel(entry, code));
    // The last channel takes its group along, as a group without channels would have no row to
    // select. `entry` refers to the erased element, hence the immediate return.
    if (entry.channels.size() == 1) {
        groups.erase(groups.begin() + static_cast<long>(group));
        return;
    }
    entry.channels.erase(entry.channels.begin() + channel);
}

void GroupsPage::deleteGroup() {
    if (!editorPrompts().ask(this, reallyDeleteGroup))
        return;
    const int row = selectedRow();
    if (row < 0) {
        editorPrompts().inform(this, chooseGroup, QMessageBox::Information);
        return;
    }
    std::vector<GroupEntry>& groups = groupList();
    if (!groups.empty()) {
        const int found = findGroup(list_->item(row, 0)->text().toStdString());
        groups.erase(groups.begin() + std::max(0, found));
    }
    // A group may own many rows, so the table is filled again. The list keeps its order, so no
    // sort is needed and the direction flag stays untouched.
    list_->setRowCount(0);
    fillRows();
}
