// A picture of a top-level window as the desktop shows it, for scripts/screenshot: under a window
// manager with its frame and title, without one the window alone.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QWidget>

inline bool saveWindowPicture(QWidget& window, const QString& path) {
    window.raise();
    window.activateWindow();
    // The window manager maps, frames and paints the window in its own time.
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < 500)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    const QRect frame = window.frameGeometry();
    QScreen* screen = window.screen();
    const QPixmap picture =
        screen ? screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
               : window.grab();
    return picture.save(path);
}
