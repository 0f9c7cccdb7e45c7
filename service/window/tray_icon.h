// The tray icon with its popup menu, and the menu's commands: start the configuration editor,
// show the status window, end the service.
#pragma once

#include "service/window/status_window.h"

#include <QSystemTrayIcon>
#include <string>

class QMenu;

// The popup menu, in its order: "Конфигурация", a separator, "Активизировать программу",
// "Завершить работу". A child of the window named "commands".
QMenu* createCommandMenu(StatusWindow* window);

// A left click (the tray's trigger) pops the menu up at the cursor; other clicks open nothing.
// While the menu is open further clicks are ignored.
class TrayIcon {
  public:
    TrayIcon(StatusWindow* window, QMenu* commands);
    QSystemTrayIcon& icon() { return icon_; }
    // Pops the menu up as a click does (the tests call it; the tray calls it on a click).
    void activated(QSystemTrayIcon::ActivationReason reason);
    // The tooltip "NRTS->TYX: <state>"; renewed every second.
    void showState();

  private:
    QMenu* commands_;
    QSystemTrayIcon icon_;
    bool inCallback_ = false;
};

// Starts tarvedit (from tarvik's own directory, else from PATH) in the working directory and
// rebuilds the configuration when it ends, acquisition parked meanwhile. When it cannot be
// started, a warning box says so and acquisition goes on. Returns whether it started.
bool launchEditor(StatusWindow* window);

// Where launchEditor looks for the editor; tests point it elsewhere.
std::string& editorProgram();

// "Завершить работу": saves the column widths, removes the tray icon, logs "TARVIK stopped..."
// and ends the event loop.
void finishWork(StatusWindow* window);
