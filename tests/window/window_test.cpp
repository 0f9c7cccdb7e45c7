// The status window and its commands under Qt's offscreen platform.
#include "common/profile.h"
#include "nrts/connection.h"
#include "service/core/acquisition.h"
#include "service/core/configuration.h"
#include "service/core/front_end.h"
#include "service/core/lifecycle.h"
#include "service/core/service_state.h"
#include "service/window/status_window.h"
#include "service/window/tray_icon.h"
#include "support/scoped.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTableWidget>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Runs `work` on a thread of its own, as the worker would, while this (the GUI) thread goes on
// handling the window's events; the window calls of `work` wait for them.
void onOtherThread(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        work();
        done = true;
    });
    // Joining at once would deadlock: `work` may be waiting for this thread to handle a window
    // call. So events are pumped until `done` is set, and by then the join has next to nothing to
    // wait for.
    while (!done)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    thread.join();
}

// Each test starts with three rows, numbered in the order the channels were added: 0 is ABC BHZ, 1
// is ABC BHN, 2 is ARU LHZ. The group table, the hooks and the mode flags belong to the whole
// process, so a test that changes more of them than TearDown resets has to put them back itself.
class Window : public ::testing::Test {
  protected:
    void SetUp() override {
        groupTable().groups.clear();
        const int abc = groupTable().addGroup("ABC");
        groupTable().addChannel(abc, "BHZ", 20);
        groupTable().addChannel(abc, "BHN", 20);
        const int aru = groupTable().addGroup("ARU");
        groupTable().addChannel(aru, "LHZ", 1);
        window = std::make_unique<StatusWindow>(true);
        // The hooks come before the rows: free functions such as updateChannelRow reach the window
        // only through them.
        installWindowHooks(window.get());
        fillChannelRows(groupTable());
    }
    void TearDown() override {
        // The hooks were given a bare pointer to the window, so they are taken out before the
        // window is destroyed.
        installFrontEnd(FrontEnd{});
        installMessageBoxHook(nullptr);
        window.reset();
        groupTable().groups.clear();
    }

    // `row` is the position on screen, which changes with sorting. The cell must exist, as item()
    // gives null for a missing one.
    QString text(int row, int column) const {
        return window->channelList()->item(row, column)->text();
    }

    // Members are destroyed in reverse order, so the directory is declared first and outlives the
    // working directory set to it.
    TempDir work;
    ScopedWorkingDirectory cwd{work.path()};
    std::unique_ptr<StatusWindow> window;
};

TEST_F(Window, DisplayModesFollowModeAndScreen) {
    // A null leaves the key out of the file. An unknown word gives the same result as a missing
    // key, silent 1 and shown 0, and the two keys act independently: SILENT with FULL is silent
    // yet shown.
    const struct {
        const char* mode;
        const char* screen;
        int silent;
        int shown;
    } cases[] = {{nullptr, nullptr, 1, 0},
                 {"DETAIL", "FULL", 0, 1},
                 {"detail", "hide", 0, 0},
                 {"OTHER", "OTHER", 1, 0},
                 {"SILENT", "FULL", 1, 1}};
    for (const auto& c : cases) {
        // Starts the file anew, so that no key of the case before is left in it.
        writeFile(configurationFile, "[SYSTEM]\n");
        if (c.mode)
            writeProfileString(configurationFile, "SYSTEM", "MODE", c.mode);
        if (c.screen)
            writeProfileString(configurationFile, "SYSTEM", "SCREEN", c.screen);
        silentMode = 1;
        windowShown = 0;
        // Takes the keys into the two flags; applyDisplayMode then shows or hides the window to
        // match them, so the order matters.
        readDisplayMode();
        window->applyDisplayMode();
        EXPECT_EQ(silentMode.load(), c.silent) << c.mode << "/" << c.screen;
        EXPECT_EQ(windowShown.load(), c.shown) << c.mode << "/" << c.screen;
        EXPECT_EQ(window->isVisible(), c.shown == 1) << c.mode << "/" << c.screen;
    }
    window->close(); // closing hides and clears windowShown
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(windowShown.load(), 0);
}

// Without a tray the window is the only way to the commands: the close box and Escape both
// minimise it, and neither hides it.
TEST_F(Window, WithoutATrayEscapeMinimisesLikeTheCloseBox) {
    StatusWindow alone(false);
    for (const char* how : {"close box", "Escape"}) {
        // Undoes the minimising of the round before, so that Escape is tried on a normal window
        // too.
        alone.showNormal();
        QApplication::processEvents();
        if (std::string_view(how) == "Escape") {
            // sendEvent delivers before it returns and does not take ownership, so the event can
            // live on the stack.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(&alone, &escape);
        } else {
            alone.close();
        }
        QApplication::processEvents();
        EXPECT_TRUE(alone.isVisible()) << how;
        EXPECT_TRUE(alone.isMinimized()) << how;
        // Qt still counts a minimised window as visible, but windowShown does not count it as
        // shown.
        EXPECT_EQ(windowShown.load(), 0) << how;
    }
    alone.allowClose(); // the service ends: now it closes
    alone.close();
    EXPECT_FALSE(alone.isVisible());
}

TEST_F(Window, RowsSortAndFollowTheirChannels) {
    ASSERT_EQ(window->channelList()->rowCount(), 3);
    EXPECT_EQ(window->channelList()->horizontalHeaderItem(2)->text(), "Last count time");
    EXPECT_EQ(text(0, 2), "---------");
    // The worker's thread updates a row; the call returns once the window has done it.
    onOtherThread([] { updateChannelRow("abc", "bhn", 1152271235.25); });
    // The names were given in lower case and still found row 1. The time is 13336 whole days after
    // 1970, which is day 188 of 2006, and 40835.25 s, which is 11:20:35.250.
    EXPECT_EQ(text(1, 2), "2006:188-11:20:35.250");

    window->sortColumn(2); // ascending: rows without data first
    EXPECT_EQ(text(0, 2), "---------");
    EXPECT_EQ(text(2, 2), "2006:188-11:20:35.250");
    EXPECT_EQ(text(2, 1), "BHN");
    // BHN now stands in row 2 instead of 1, so the update has to find it by its names and not by
    // its first position.
    onOtherThread([] { updateChannelRow("ABC", "BHN", 1152271236.5); });
    EXPECT_EQ(text(2, 2), "2006:188-11:20:36.500"); // the moved row

    window->sortColumn(0); // by station, byte by byte: ABC before ARU
    EXPECT_EQ(text(2, 0), "ARU");
    // The same column a second time reverses the order, while a newly chosen column starts
    // ascending.
    window->sortColumn(0); // descending
    EXPECT_EQ(text(0, 0), "ARU");
    window->sortColumn(1); // columns 1 and 3 do not sort
    EXPECT_EQ(text(0, 0), "ARU");
    // Zero is a time like any other and shows as the start of 1970; the dashes stand only for a
    // channel without data.
    onOtherThread([] { updateChannelRow("ARU", "LHZ", 0.0); });
    EXPECT_EQ(text(0, 2), "1970:001-00:00:00.000");
    // The first cell of a row carries the row's number, which must agree with its position after
    // every sort: ARU began as row 2 and is row 0 here.
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(window->channelList()->item(r, 0)->data(Qt::UserRole).toInt(), r);
}

TEST_F(Window, ColumnWidthsComeFromHdrsize) {
    // The default widths are read and not written out as numbers, since they may differ with style
    // and font.
    const int defaults[4] = {
        window->channelList()->columnWidth(0), window->channelList()->columnWidth(1),
        window->channelList()->columnWidth(2), window->channelList()->columnWidth(3)};
    // An empty field and a missing one both leave their column as it is: here the second is empty
    // and the fourth is missing.
    writeProfileString(configurationFile, "LISTBOXHEADER", "HDRSIZE", "100,,80");
    window->restoreColumnWidths();
    EXPECT_EQ(window->channelList()->columnWidth(0), 100);
    EXPECT_EQ(window->channelList()->columnWidth(1), defaults[1]);
    EXPECT_EQ(window->channelList()->columnWidth(2), 80);
    EXPECT_EQ(window->channelList()->columnWidth(3), defaults[3]);
    writeProfileString(configurationFile, "LISTBOXHEADER", "HDRSIZE", "80,,0,120");
    window->restoreColumnWidths();
    EXPECT_EQ(window->channelList()->columnWidth(0), 80);
    EXPECT_EQ(window->channelList()->columnWidth(2), 80); // 0 leaves it
    EXPECT_EQ(window->channelList()->columnWidth(3), 120);
    // All four widths are written, including the one no setting ever changed, so the empty second
    // field comes back as a number.
    window->saveColumnWidths();
    EXPECT_EQ(readProfileString(configurationFile, "LISTBOXHEADER", "HDRSIZE", "", 127),
              "80," + std::to_string(defaults[1]) + ",80,120");
}

TEST_F(Window, CounterAndWaitClock) {
    receivedByteCount = INT_MAX;
    window->showCounter();
    EXPECT_EQ(window->counterText(), "2147483647");
    // Adding to an atomic integer wraps round without undefined behaviour, so one past INT_MAX is
    // INT_MIN, and the counter shows it with its sign.
    receivedByteCount.fetch_add(1);
    window->showCounter();
    EXPECT_EQ(window->counterText(), "-2147483648");

    window->hide();
    onOtherThread([] { showWaitClock(5); });
    EXPECT_EQ(window->waitClockText(), "00:00"); // hidden: the old text stays
    window->show();
    onOtherThread([] { showWaitClock(65); });
    EXPECT_EQ(window->waitClockText(), "01:05");
    onOtherThread([] { showWaitClock(0); });
    EXPECT_EQ(window->waitClockText(), "00:00");
}

TEST_F(Window, TheMenuOffersTheThreeCommandsInOrder) {
    QMenu* menu = createCommandMenu(window.get());
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Конфигурация");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Активизировать программу");
    EXPECT_EQ(actions[3]->text(), "Завершить работу");
    // Hidden and flagged as hidden first, so that the checks after the trigger prove the command
    // changes both.
    window->hide();
    windowShown = 0;
    actions[2]->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(windowShown.load(), 1);

    // A right click or a double click on the tray icon opens nothing.
    TrayIcon tray(window.get(), menu);
    tray.activated(QSystemTrayIcon::Context);
    tray.activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_TRUE(tray.icon().toolTip().startsWith("NRTS->TYX"))
        << tray.icon().toolTip().toStdString();
}

// Whatever keeps the service from storing shows in the status text and the tray's tooltip, and
// the texts of a flowing connection are left to the worker.
TEST_F(Window, TheServiceStateShowsInTheStatusTextAndTheTooltip) {
    TrayIcon tray(window.get(), createCommandMenu(window.get()));
    using Shown = std::pair<std::string, std::string>; // status text, tooltip
    // Has both views take up the current state before their texts are read, so each expectation
    // compares the two for the same state.
    const auto shown = [&] {
        window->showServiceState();
        tray.showState();
        return Shown{window->statusText().toStdString(), tray.icon().toolTip().toStdString()};
    };
    window->setStatusText("Connected to server: here");
    setLinkState(LinkState::connected);
    EXPECT_EQ(shown(), Shown("Connected to server: here", "NRTS->TYX: connected"));
    noteServiceError("Cannot connect to server here:14002: Connection refused");
    setLinkState(LinkState::cannotConnect);
    const std::string cannot =
        "cannot connect: Cannot connect to server here:14002: Connection refused";
    EXPECT_EQ(shown(), Shown(cannot, "NRTS->TYX: " + cannot));
    // The link is up again, yet the storing failure set below takes the place of the worker's
    // text, with the newest noted error as its detail.
    setLinkState(LinkState::connected);
    noteServiceError("File create error '/data/OBN': Not a directory");
    setStoringFails(true);
    const std::string failing = "storing fails: File create error '/data/OBN': Not a directory";
    EXPECT_EQ(shown(), Shown(failing, "NRTS->TYX: " + failing));
    beginEditing(); // outranks the failure until the editor ends
    EXPECT_EQ(shown(), Shown("paused for editing", "NRTS->TYX: paused for editing"));
    endEditing();
    setReloading(true);
    // Storing still fails at this point, so reloading outranks that failure as well.
    EXPECT_EQ(shown().second, "NRTS->TYX: reloading");
    setReloading(false);
    setStoringFails(false);
    EXPECT_EQ(shown().second, "NRTS->TYX: connected");
    // The link state outlives the test, so it is not left at connected for the next one.
    setLinkState(LinkState::starting);
}

TEST_F(Window, AMissingEditorIsReportedAndAcquisitionGoesOn) {
    editorProgram() = work.file("no-such-tarvedit");
    QString seen;
    // launchEditor blocks in the message box, whose own event loop runs this timer. The timer
    // notes the text and closes the box; without it the call would not return.
    QTimer::singleShot(100, [&seen] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen = box->text();
            box->accept();
        }
    });
    EXPECT_FALSE(launchEditor(window.get()));
    EXPECT_EQ(seen, "Не удалось обнаружить программу tarvedit");
    // A launch that failed must leave no pause behind, or the worker would stay parked with no
    // editor to end it.
    EXPECT_EQ(AcquisitionWorker::instance().pauseCount(), 0);
    editorProgram().clear();
}

// Polls on the GUI thread, so a condition may read widgets, but it is called many times and should
// change nothing. Handling events between polls lets the end of an editor and the reload reach the
// window. The last call decides, so a condition met just at the deadline still counts.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST_F(Window, EveryEditorLaunchPausesUntilItsEditorEnded) {
    // A configuration without channels makes the reload visible: the fixture's three rows must go.
    writeFile(configurationFile, "[SYSTEM]\nGROUPS=0\n");
    for (const char* name : {"editor1", "editor2"}) {
        writeFile(work.file(name), std::string("#!/bin/sh\nwhile [ ! -f ") +
                                       work.file(std::string(name) + ".done") +
                                       " ]; do sleep 0.02; done\n");
        std::filesystem::permissions(work.file(name), std::filesystem::perms::owner_all);
    }
    editorProgram() = work.file("editor1");
    ASSERT_TRUE(launchEditor(window.get()));
    editorProgram() = work.file("editor2");
    ASSERT_TRUE(launchEditor(window.get()));
    // Pauses are counted, one for each open editor, so the first to end cannot resume acquisition
    // under the other.
    EXPECT_EQ(AcquisitionWorker::instance().pauseCount(), 2);
    EXPECT_EQ(serviceState(), ServiceState::pausedForEditing);
    writeFile(work.file("editor1.done"), "");
    EXPECT_TRUE(waitFor([] { return AcquisitionWorker::instance().pauseCount() == 1; }));
    EXPECT_EQ(serviceState(), ServiceState::pausedForEditing); // the other editor is still open
    writeFile(work.file("editor2.done"), "");
    EXPECT_TRUE(waitFor([] { return AcquisitionWorker::instance().pauseCount() == 0; }));
    // Waited for separately, since the state need not change at the moment the count reaches 0.
    EXPECT_TRUE(waitFor([] { return serviceState() != ServiceState::pausedForEditing; }));
    // The reload refilled the list from the configuration, which now has no channels.
    EXPECT_TRUE(waitFor([this] { return window->channelList()->rowCount() == 0; }));
    editorProgram().clear();
}

} // namespace
