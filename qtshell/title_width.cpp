#include "qtshell/title_width.h"

#include <QWidget>
#include <algorithm>

void widenForTitle(QWidget& window) {
    constexpr int titleBarAllowance = 160; // pixels: the window manager's buttons and margins
    window.setMinimumWidth(
        std::max(window.minimumWidth(),
                 window.fontMetrics().horizontalAdvance(window.windowTitle()) + titleBarAllowance));
}
