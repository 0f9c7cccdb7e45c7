/*
 * Supplies the window icon from the SVG resource, or paints a 32 by 32 picture when that resource
 * renders to nothing.
 */
#include "qtshell/app_icon.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPoint>

QIcon windowIcon() {
    const QIcon drawn(":/tarvik.svg");
    // Constructing a QIcon reports no failure, so rendering one pixmap is the test.
    if (!drawn.pixmap(32, 32).isNull())
        return drawn;
    // Without the SVG image plugin: the same picture, painted.
    QPixmap pixmap(32, 32);
    // A new QPixmap starts with undefined pixels, so this fill must precede the drawing.
    pixmap.fill(QColor(24, 48, 96));
    QPainter painter(&pixmap);
    painter.setPen(QPen(QColor(120, 230, 120), 2));
    const QPoint trace[] = {{1, 16}, {8, 16},  {11, 6},  {15, 27},
                            {19, 9}, {22, 20}, {25, 16}, {31, 16}};
    painter.drawPolyline(trace, 8);
    return QIcon(pixmap);
}
