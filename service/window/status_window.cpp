/*
 * Shows the service's channels, status text, received-byte count and wait clock in one dialog.
 * Service code reaches it through hooks that carry each call to the GUI thread and block the
 * caller until it is done. A timer polls the counter and the service state, for which no hook is
 * installed here. A channel's listRow ties the shared group table to the list: updates address
 * rows by it, so sorting has to write the new numbers back. Closing only hides or minimises the
 * window until allowClose() has been called.
 */
#include "service/window/status_window.h"

#include "common/build_settings.h"
#include "common/message_box.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "nrts/connection.h"
#include "qtshell/app_icon.h"
#include "qtshell/qt_text.h"
#include "qtshell/widget_message_box.h"
#include "service/core/configuration.h"
#include "service/core/front_end.h"
#include "service/core/lifecycle.h"
#include "service/core/service_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Also the period at which the service state is polled, so a new state may take about 3 seconds to
// show.
constexpr int counterMilliseconds = 3000;
// In bytesBefore '-' (0x2D) sorts ahead of the digits (0x30 to 0x39), so an ascending sort by time
// puts these rows before times that begin with a digit.
constexpr const char* noTimeYet = "---------";
constexpr int stationColumn = 0;
constexpr int timeColumn = 2;

// Read by whichever thread calls a hook, hence atomic; while it is null, onWindowThread drops the
// work.
std::atomic<StatusWindow*> hookedWindow{nullptr};

// Runs `work` on the window's thread and returns when it is done.
template <typename Work> void onWindowThread(Work work) {
    StatusWindow* window = hookedWindow.load();
    if (!window)
        return;
    // A blocking queued call to one's own thread would deadlock, so the GUI thread runs the work
    // directly. Other callers wait, which keeps captured references valid; they must not hold a
    // lock the GUI thread may want, such as groupTableLock() in renumberRows.
    if (QThread::currentThread() == window->thread())
        work(window);
    else
        QMetaObject::invokeMethod(
            window, [window, &work] { work(window); }, Qt::BlockingQueuedConnection);
}

// Byte by byte as unsigned values, case-sensitive, the shorter text first on a common start.
bool bytesBefore(const QByteArray& a, const QByteArray& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Where char is signed, the UTF-8 byte 0xD0 would compare as -48 and land before 'A' (65);
        // as unsigned it is 208 and lands after.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// The item has no owner until setItem() hands it to the table. Only the editable flag is cleared,
// so the row can still be selected.
QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// Library code also calls from the worker thread; the box is shown on the GUI thread.
// The log says what the box said, as in the headless form, where nobody may see the box.
void windowMessageBox(std::string_view text, std::string_view title, MessageIcon icon) {
    (void)logMessageBox(text, title);
    onWindowThread([&](StatusWindow*) { widgetMessageBox(text, title, icon); });
}

} // namespace

StatusWindow::StatusWindow(bool trayAvailable)
    : trayAvailable_(trayAvailable), list_(new QTableWidget(0, 4, this)), status_(new QLabel(this)),
      counter_(new QLabel(this)), clock_(new QLabel("00:00", this)),
      silent_(new QCheckBox("Silent mode", this)), timer_(new QTimer(this)) {
    setWindowTitle("TARVIK");
    setWindowIcon(windowIcon());
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowSystemMenuHint);
    resize(640, 400);
    list_->setHorizontalHeaderLabels({"Station", "Channel", "Last count time", "File (type)"});
    list_->setShowGrid(true);
    list_->setWordWrap(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->verticalHeader()->setVisible(false);
    list_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Qt's own sorting would move rows without renumberRows, and the channels' listRow would then
    // point at the wrong rows.
    list_->setSortingEnabled(false);
    connect(list_->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int column) { sortColumn(column); });
    connect(silent_, &QCheckBox::toggled, this, [](bool checked) { silentMode = checked ? 1 : 0; });
    connect(timer_, &QTimer::timeout, this, [this] {
        showCounter();
        showServiceState();
    });

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(counter_);
    bottom->addStretch();
    bottom->addWidget(silent_);
    bottom->addStretch();
    bottom->addWidget(clock_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addWidget(status_);
    layout->addLayout(bottom);
    // The list's client width as the window will show it: the layout has not placed it yet.
    const QMargins margins = layout->contentsMargins();
    const int clientWidth = width() - margins.left() - margins.right() - 2 * list_->frameWidth();
    // With margins of 9 and a frame of 1, 640 - 18 - 2 leaves 620, so each column gets 206; four
    // of them are wider than the list, which then scrolls sideways.
    const int columnWidth = std::max(1, clientWidth / 3);
    for (int c = 0; c < 4; ++c)
        list_->setColumnWidth(c, columnWidth);
    restoreColumnWidths();
    showCounter();
    timer_->start(counterMilliseconds);
}

QString StatusWindow::statusText() const {
    return status_->text();
}
QString StatusWindow::counterText() const {
    return counter_->text();
}
QString StatusWindow::waitClockText() const {
    return clock_->text();
}

// Rebuilds the list from nothing, so earlier times and file texts are lost. Rows follow table
// order while setChannelTime and setChannelFile address them by listRow, so the table must number
// its channels 0, 1, 2 and on in that order. Each cell gets an item, because later code uses
// item() without a null check.
void StatusWindow::fillChannelRows(const GroupTable& table) {
    list_->setRowCount(0);
    for (const StationGroup& group : table.groups)
        for (const ChannelRecord& channel : group.channels) {
            const int row = list_->rowCount();
            list_->insertRow(row);
            QTableWidgetItem* station = cell(fromUtf8(group.station));
            station->setData(Qt::UserRole, channel.listRow);
            list_->setItem(row, 0, station);
            list_->setItem(row, 1, cell(fromUtf8(channel.code)));
            list_->setItem(row, 2, cell(noTimeYet));
            list_->setItem(row, 3, cell(""));
        }
}

void StatusWindow::setChannelTime(int listRow, const QString& text) {
    if (listRow >= 0 && listRow < list_->rowCount())
        list_->item(listRow, 2)->setText(text);
}

void StatusWindow::setChannelFile(int listRow, const QString& text) {
    if (listRow >= 0 && listRow < list_->rowCount())
        list_->item(listRow, 3)->setText(text);
}

void StatusWindow::setStatusText(const QString& text) {
    status_->setText(text);
}

// 75 seconds show as 01:15. A hidden window leaves lastWaitSeconds_ alone, so a changed value is
// still drawn by the first call after it is shown; the initial 0 matches the label's 00:00.
void StatusWindow::showWaitClock(int seconds) {
    if (!isVisible() || seconds == lastWaitSeconds_)
        return;
    lastWaitSeconds_ = seconds;
    clock_->setText(QString::asprintf("%02d:%02d", seconds / 60, seconds % 60));
}

// While connecting or connected the worker's own texts stand; in every other state the status
// text says why nothing is stored, until the worker has news of its own.
void StatusWindow::showServiceState() {
    const QString text = fromUtf8(serviceStateText());
    if (text == shownState_)
        return;
    // Remembers the state text last seen, not what the label holds: a text the worker sets
    // afterwards stays until the state text changes again.
    shownState_ = text;
    const ServiceState state = serviceState();
    if (state != ServiceState::connected && state != ServiceState::connecting &&
        state != ServiceState::starting)
        setStatusText(text);
}

void StatusWindow::showCounter() {
    counter_->setText(QString::asprintf("%d", receivedByteCount.load(std::memory_order_relaxed)));
}

void StatusWindow::sortColumn(int column) {
    if (column != stationColumn && column != timeColumn)
        return;
    const bool ascending = ascending_[column];
    ascending_[column] = !ascending;
    std::vector<std::array<QString, 4>> rows(static_cast<std::size_t>(list_->rowCount()));
    for (int r = 0; r < list_->rowCount(); ++r)
        for (int c = 0; c < 4; ++c)
            rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
                list_->item(r, c)->text();
    // Stable, so equal keys keep their present order: sorting by time and then by station leaves
    // each station's rows in time order. Descending swaps the arguments rather than reversing the
    // result, which keeps this true.
    std::stable_sort(rows.begin(), rows.end(), [column, ascending](const auto& a, const auto& b) {
        const QByteArray x = a[static_cast<std::size_t>(column)].toUtf8();
        const QByteArray y = b[static_cast<std::size_t>(column)].toUtf8();
        return ascending ? bytesBefore(x, y) : bytesBefore(y, x);
    });
    for (int r = 0; r < list_->rowCount(); ++r)
        for (int c = 0; c < 4; ++c)
            list_->item(r, c)->setText(
                rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
    // Must follow the write-back, because it finds the channels by the texts now in the cells.
    renumberRows();
}

// Each row's channel (exact codes, first group in table order) learns its new row.
void StatusWindow::renumberRows() {
    std::lock_guard guard(groupTableLock());
    GroupTable& table = groupTable();
    for (int r = 0; r < list_->rowCount(); ++r) {
        const std::string station = list_->item(r, 0)->text().toStdString();
        const std::string code = list_->item(r, 1)->text().toStdString();
        bool found = false;
        for (StationGroup& group : table.groups) {
            if (group.station != station)
                continue;
            for (ChannelRecord& channel : group.channels)
                if (channel.code == code) {
                    channel.listRow = r;
                    found = true;
                    break;
                }
            // More than one group may carry the station's name; when this one lacks the code, the
            // search goes on to the next.
            if (found)
                break;
        }
        list_->item(r, 0)->setData(Qt::UserRole, r);
    }
}

// Reads the form saveColumnWidths writes. A stored "120,80" sets the first two columns and stops
// at the missing comma; a width of zero or less is passed over and its column left as it was.
void StatusWindow::restoreColumnWidths() {
    const std::string widths = readProfileString(configurationFile, columnWidthsSection,
                                                 columnWidthsKey, "", columnWidthsCapacity);
    if (widths.empty())
        return;
    std::size_t start = 0;
    for (int c = 0; c < 4; ++c) {
        const std::size_t comma = widths.find(',', start);
        const int width = atoiRule(std::string_view(widths).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (width > 0)
            list_->setColumnWidth(c, width);
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

void StatusWindow::saveColumnWidths() const {
    std::string widths;
    for (int c = 0; c < 4; ++c) {
        if (c > 0)
            widths += ',';
        widths += std::to_string(list_->columnWidth(c));
    }
    writeProfileString(configurationFile, columnWidthsSection, columnWidthsKey, widths);
}

void StatusWindow::applyDisplayMode() {
    silent_->setChecked(silentMode.load() != 0);
    if (windowShown.load() || !trayAvailable_)
        show();
    else
        hide();
}

void StatusWindow::reject() {
    close();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    if (closing_) {
        event->accept();
        return;
    }
    // Ignoring the event stops Qt from closing the window; it is hidden or minimised here instead,
    // and windowShown records that it was put away.
    event->ignore();
    windowShown = 0;
    if (trayAvailable_)
        hide();
    else
        showMinimized(); // without a tray the window is the only way to the commands
}

void StatusWindow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(WindowCommands::about, this, [this] { showAboutDialog(this); });
    if (!trayAvailable_) {
        menu.addSeparator();
        // The command menu's actions are borrowed: addAction() takes no ownership of them, so they
        // outlive this temporary menu. createCommandMenu must have run for this window, or
        // findChild() finds nothing.
        for (QAction* action : findChild<QMenu*>("commands")->actions())
            menu.addAction(action);
    }
    menu.exec(event->globalPos());
}

void showAboutDialog(QWidget* parent) {
    QDialog about(parent);
    about.setWindowTitle("About TARVIK");
    auto* icon = new QLabel(&about);
    icon->setPixmap(windowIcon().pixmap(32, 32));
    auto* text = new QLabel(TARVIK_VERSION_TEXT, &about);
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, &about);
    QObject::connect(ok, &QDialogButtonBox::accepted, &about, &QDialog::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text);
    auto* layout = new QVBoxLayout(&about);
    layout->addLayout(row);
    layout->addWidget(ok);
    about.exec();
}

void installWindowHooks(StatusWindow* window) {
    // Set before the hooks are installed, so that the first call finds its window. The window must
    // outlive the hooks' use of it.
    hookedWindow = window;
    FrontEnd hooks;
    hooks.statusText = [](std::string_view text) {
        const QString t = fromUtf8(text);
        onWindowThread([&t](StatusWindow* w) { w->setStatusText(t); });
    };
    hooks.channelRows = [](const GroupTable& table) {
        onWindowThread([&table](StatusWindow* w) { w->fillChannelRows(table); });
    };
    hooks.channelTime = [](int row, std::string_view text) {
        const QString t = fromUtf8(text);
        onWindowThread([row, &t](StatusWindow* w) { w->setChannelTime(row, t); });
    };
    hooks.channelFile = [](int row, std::string_view text) {
        const QString t = fromUtf8(text);
        onWindowThread([row, &t](StatusWindow* w) { w->setChannelFile(row, t); });
    };
    hooks.waitClock = [](int seconds) {
        onWindowThread([seconds](StatusWindow* w) { w->showWaitClock(seconds); });
    };
    installFrontEnd(hooks);
    installMessageBoxHook(&windowMessageBox);
}
