/*
 * Puts the service's icon in the system tray and carries out the commands of its menu. One menu,
 * built as a child of the status window, serves the tray click and, where there is no tray, the
 * window's context menu. The icon polls the service state on a timer owned by the window, so it
 * must live as long as that timer can fire. finishWork reaches the icon through a file-level
 * pointer and copes with there being none.
 */
#include "service/window/tray_icon.h"

#include "qtshell/app_icon.h"
#include "qtshell/qt_text.h"
#include "service/core/front_end.h"
#include "service/core/lifecycle.h"
#include "service/core/service_state.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* editorMissingText = "Не удалось обнаружить программу tarvedit";
constexpr const char* trayTooltip = "NRTS->TYX";
constexpr int stateMilliseconds = 1000;

QSystemTrayIcon* theTrayIcon = nullptr;

std::string locateEditor() {
    // A configured path is returned unchecked; launchEditor tests it, and also treats an empty
    // result as no editor found.
    const std::string& configured = editorProgram();
    if (!configured.empty())
        return configured;
    const QString besideUs = QCoreApplication::applicationDirPath() + "/tarvedit";
    if (::access(besideUs.toLocal8Bit().constData(), X_OK) == 0)
        return besideUs.toStdString();
    return QStandardPaths::findExecutable("tarvedit").toStdString();
}

} // namespace

std::string& editorProgram() {
    static std::string program;
    return program;
}

QMenu* createCommandMenu(StatusWindow* window) {
    auto* menu = new QMenu(window);
    // StatusWindow::contextMenuEvent looks the menu up by this name.
    menu->setObjectName("commands");
    menu->addAction(WindowCommands::configure, window, [window] { launchEditor(window); });
    menu->addSeparator();
    menu->addAction(WindowCommands::activate, window, [window] {
        windowShown = 1;
        window->showNormal();
        window->raise();
        window->activateWindow();
    });
    menu->addAction(WindowCommands::finish, window, [window] { finishWork(window); });
    return menu;
}

TrayIcon::TrayIcon(StatusWindow* window, QMenu* commands)
    : commands_(commands), icon_(windowIcon(), window) {
    // The tooltip is still empty here, so this call sets the first tooltip and icon before the
    // icon is shown.
    showState();
    auto* timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [this] { showState(); });
    timer->start(stateMilliseconds);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, window,
                     [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });
    theTrayIcon = &icon_;
    icon_.show();
}

// The tooltip names the state; the icon greys out whenever nothing is being stored.
void TrayIcon::showState() {
    const QString tooltip = QString(trayTooltip) + ": " + fromUtf8(serviceStateText());
    if (tooltip == icon_.toolTip())
        return;
    icon_.setToolTip(tooltip);
    const bool storing = serviceState() == ServiceState::connected;
    icon_.setIcon(storing ? windowIcon() : QIcon(windowIcon().pixmap(32, QIcon::Disabled)));
}

void TrayIcon::activated(QSystemTrayIcon::ActivationReason reason) {
    // exec() below runs a nested event loop, so a further click can arrive while the menu is open.
    if (inCallback_ || reason != QSystemTrayIcon::Trigger)
        return;
    inCallback_ = true;
    // Aligned with its right edge at the cursor.
    const QPoint at = QCursor::pos() - QPoint(commands_->sizeHint().width(), 0);
    // With the cursor at x 1000 and a menu 200 wide, its left edge goes to 800.
    commands_->exec(at);
    inCallback_ = false;
}

bool launchEditor(StatusWindow* window) {
    const std::string program = locateEditor();
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        QMessageBox::warning(window, "TARVIK", editorMissingText);
        return false;
    }
    // The path is captured by value, so it holds whenever the function is run.
    runEditorThenReload([program] {
        pid_t editor = -1;
        std::string argument0 = "tarvedit";
        char* argv[] = {argument0.data(), nullptr};
        // posix_spawn returns an error number on failure, not -1; the function reports that as pid
        // -1.
        if (::posix_spawn(&editor, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            return pid_t{-1};
        return editor;
    });
    return true;
}

void finishWork(StatusWindow* window) {
    static bool finishing = false; // a second request (another signal) changes nothing
    if (finishing)
        return;
    finishing = true;
    window->saveColumnWidths();
    if (theTrayIcon)
        theTrayIcon->hide();
    stopService();
    // Qt's quit asks every visible window to close first, and the status window refuses where
    // there is no tray; exit ends the loop whatever the windows say.
    window->allowClose();
    QCoreApplication::exit(0);
}
