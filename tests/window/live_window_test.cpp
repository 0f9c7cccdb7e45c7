// The window fed by a real acquisition: tarvik's start-up in this process against nrts-sim and
// an SQLite catalogue. The worker runs until the process ends, so the test ends the process.
#include "common/profile.h"
#include "dblib/data_source.h"
#include "dblib/data_source_dialog.h"
#include "service/core/acquisition.h"
#include "service/core/configuration.h"
#include "service/core/front_end.h"
#include "service/core/lifecycle.h"
#include "service/window/status_window.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"
#include "support/sim_process.h"
#include "support/widget_picture.h"

#include <QApplication>
#include <QPixmap>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(LiveWindow, ShowsWhatTheWorkerReceives) {
    OdbcConfig odbc;
    odbc.addSqliteTyx("TYX", true);
    TempDir work;
    ScopedWorkingDirectory cwd(work.path());
    ScopedEnvironment sysconf("TYX_SYSCONFDIR", work.file("etc").c_str());
    SimProcess sim({"--chan", "OBN.BHZ:20", "--chan", "KIV.HHZ:100", "--compress", "--fast",
                    "--from", "1152000000", "--end", "1152000600"});
    acquisitionSettings().port = sim.port();
    const std::string ini = "[SYSTEM]\nGROUPS=2\nSERVER=127.0.0.1\nMODE=DETAIL\nSCREEN=FULL\n"
                            "[DATABASE]\nODBC=TYX\n[DATA]\nDIR=" +
                            work.file("data") + "\n[LOG]\nDIR=" + work.file("log") +
                            "\n[GROUP1]\nSTATION=OBN\nCHAN=BHZ\n[GROUP2]\nSTATION=KIV\nCHAN=HHZ\n";
    writeFile(configurationFile, ini);
    // The data-source settings come from the program's own settings file, named after it.
    writeFile("live_window_tests.ini", ini);

    StatusWindow window(false);
    installWindowHooks(&window);
    ASSERT_TRUE(openServiceData());
    startAcquisition();
    window.applyDisplayMode();
    EXPECT_TRUE(window.isVisible());
    QTableWidget* list = window.channelList();
    ASSERT_EQ(list->rowCount(), 2);

    auto arrived = [list] {
        return list->item(0, 2)->text().startsWith("2006:") &&
               list->item(1, 2)->text().startsWith("2006:") &&
               list->item(0, 3)->text().endsWith(".OBN") &&
               list->item(1, 3)->text().endsWith(".KIV");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_TRUE(arrived()) << list->item(0, 2)->text().toStdString() << " "
                           << list->item(0, 3)->text().toStdString();
    EXPECT_TRUE(window.statusText().startsWith(" OBN") || window.statusText().startsWith(" KIV") ||
                window.statusText().startsWith("Conn"))
        << window.statusText().toStdString();

    // scripts/screenshot runs this test under Xvfb and keeps pictures of the two windows.
    if (const char* dir = std::getenv("TARVIK_SCREENSHOT_DIR")) {
        window.show();
        QApplication::processEvents();
        EXPECT_TRUE(saveWindowPicture(window, QString(dir) + "/status-window.png"));
        DataSourceDialog dialog(DataSourceDialog::Form::serviceDialog);
        dialog.initialise();
        dialog.show();
        QApplication::processEvents();
        EXPECT_TRUE(saveWindowPicture(dialog, QString(dir) + "/data-source-dialog.png"));
    }

    // Park the worker where it holds nothing, then end the process: it never stops by itself.
    AcquisitionWorker::instance().pause();
    std::atomic<bool> parked{false};
    std::thread([&parked] {
        AcquisitionWorker::instance().waitUntilParked();
        parked = true;
    }).detach();
    while (!parked)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    sim.stop();
    releaseDataSourceConnection();
    const bool failed = ::testing::Test::HasFailure();
    std::fflush(nullptr);
    std::_Exit(failed ? 1 : 0);
}

} // namespace
