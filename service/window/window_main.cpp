// tarvik-window: the service with its status window and tray icon. tarvik starts it in its own
// place when a window is asked for; run by itself it does the same as tarvik.
#include "dblib/data_source_dialog.h"
#include "qtshell/qt_translations.h"
#include "service/config_check.h"
#include "service/core/acquisition.h"
#include "service/core/lifecycle.h"
#include "service/program.h"
#include "service/window/status_window.h"
#include "service/window/tray_icon.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>
#include <mutex>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The window's form: the same start-up with the window created between its two halves, the
// signals taken on a thread of their own and handed to the GUI thread.
int runWithWindow(int argc, char** argv, const sigset_t& handledSignals,
                  const std::string& metrics) {
    QApplication application(argc, argv);
    installQtTranslations();
    application.setQuitOnLastWindowClosed(false);
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    StatusWindow window(tray);
    installWindowHooks(&window);
    // Before start-up is through (a failure's box may be open) SIGTERM and SIGINT just end the
    // program; a SIGHUP is held and served once the service runs, as the headless form does.
    static std::mutex startLock;
    static bool running = false;
    static bool reloadHeld = false;
    std::thread([&window, handledSignals] {
        for (;;) {
            int received = 0;
            if (sigwait(&handledSignals, &received) != 0)
                continue;
            bool started = false;
            {
                std::lock_guard guard(startLock);
                started = running;
                if (!started && received == SIGHUP) {
                    reloadHeld = true;
                    continue;
                }
            }
            if (!started)
                std::_Exit(0);
            if (received == SIGHUP)
                startConfigReload();
            else
                QMetaObject::invokeMethod(
                    &window, [&window] { finishWork(&window); }, Qt::QueuedConnection);
        }
    }).detach();
    setDataSourceDialog(&runDataSourceDialog);
    if (!openServiceData())
        return 1;
    QMenu* commands = createCommandMenu(&window);
    std::unique_ptr<TrayIcon> trayIcon;
    if (tray)
        trayIcon = std::make_unique<TrayIcon>(&window, commands);
    startAcquisition();
    startMetrics(metrics);
    window.applyDisplayMode();
    bool reloadNow = false;
    {
        std::lock_guard guard(startLock);
        running = true;
        reloadNow = reloadHeld;
    }
    if (reloadNow)
        startConfigReload();
    application.exec();
    std::fflush(nullptr);
    std::_Exit(0); // nothing waits for the worker; buffered blocks are requested again
}

} // namespace

int main(int argc, char** argv) {
    ServiceOptions options;
    if (const int status = parseServiceOptions(argc, argv, options); status >= 0)
        return status;
    // Its settings are tarvik's, whose window form it is, in tarvik's data-source file.
    setServiceExecutable(programBesideThis("tarvik"));
    if (options.checkConfig)
        return runConfigurationCheck(stdout);
    const sigset_t handledSignals = prepareServiceProcess(options);
    if (!options.headless && displayAvailable())
        return runWithWindow(argc, argv, handledSignals, options.metrics);
    return runHeadless(handledSignals, options.metrics);
}
