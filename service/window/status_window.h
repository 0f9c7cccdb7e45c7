// The status window: the channel list, the connection's status text, the received-byte counter,
// the wait clock and the "Silent mode" box. Everything here runs on the GUI thread; other
// threads reach it through installWindowHooks, whose calls wait until the GUI thread is done.
#pragma once

#include "service/core/group_table.h"

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QTableWidget;
class QTimer;

class StatusWindow : public QDialog {
  public:
    // Without a system tray, closing the window minimises it, so that its commands stay at hand.
    explicit StatusWindow(bool trayAvailable);

    QTableWidget* channelList() const { return list_; }
    QString statusText() const;
    QString counterText() const;
    QString waitClockText() const;

    void fillChannelRows(const GroupTable& table);
    void setChannelTime(int listRow, const QString& text);
    void setChannelFile(int listRow, const QString& text);
    void setStatusText(const QString& text);
    void showWaitClock(int seconds);
    void showCounter();
    // Shows the service's state in the status text when it explains why nothing is stored.
    void showServiceState();
    // Column 0 or 2: ascending, then descending, each column with its own flag.
    void sortColumn(int column);
    void restoreColumnWidths();
    void saveColumnWidths() const;
    // Shows or hides the window as windowShown says; sets the "Silent mode" box.
    void applyDisplayMode();
    // The service ends: from now on the window closes instead of hiding or minimising, so that
    // nothing holds the application's quit back.
    void allowClose() { closing_ = true; }
    // Escape takes the close box's path (QDialog's own reject would hide the window for good
    // where there is no tray to bring it back).
    void reject() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void renumberRows();

    bool trayAvailable_;
    bool closing_ = false;
    QTableWidget* list_;
    QLabel* status_;
    QLabel* counter_;
    QLabel* clock_;
    QCheckBox* silent_;
    QTimer* timer_;
    bool ascending_[4] = {true, true, true, true};
    int lastWaitSeconds_ = 0;
    QString shownState_;
};

// The window's commands, shared by the tray menu and the window's own context menu.
struct WindowCommands {
    static constexpr const char* configure = "Конфигурация";
    static constexpr const char* activate = "Активизировать программу";
    static constexpr const char* finish = "Завершить работу";
    static constexpr const char* about = "&About TARVIK...";
};

// Routes the front-end hooks (status text, channel rows, times, files, wait clock) and the
// message boxes to `window`, on its thread.
void installWindowHooks(StatusWindow* window);

void showAboutDialog(QWidget* parent);
