/*
 * Paints the segments of the given channels as rows of coloured bars above a shared time axis.
 * drawCoverage sizes the image by the number of rows and writes the title, then has drawRow paint
 * each channel and drawAxis the scale. Both turn times into pixels through plotColumn, so bars and
 * ticks line up as long as they get the same range and layout. coveredRange supplies a range that
 * takes in all the segments.
 */
#include "tools/spanplot/coverage_plot.h"

#include <QFont>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Steps of the time axis, from a second to a year; the first that leaves room for the labels.
constexpr std::array<double, 16> axisSteps = {
    1, 2, 5, 10, 30, 60, 300, 600, 1800, 3600, 10800, 21600, 43200, 86400, 604800, 2592000};
// In pixels; it is both the least room per step when drawAxis picks one and the width of the box a
// label is centred in.
constexpr int labelWidth = 110;

std::string utcText(double t, const char* format) {
    // Rounds down, so that a time before 1970 falls in the second that contains it: -0.5 becomes
    // -1, where truncation would give 0.
    const auto whole = static_cast<std::time_t>(std::floor(t));
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &utc);
    return std::string(text, n);
}

void drawAxis(QPainter& painter, const PlotLayout& layout, const PlotRange& range, int rows) {
    // The axis uses 46 pixels below the last row: 4 to the line, then 24 to the "UTC" text, which
    // is 18 high. A smaller axisHeight than that would cut the text.
    const int y = layout.titleHeight + rows * layout.rowHeight + 4;
    const int plotWidth = layout.width - layout.nameWidth - layout.rightMargin;
    painter.setPen(Qt::black);
    painter.drawLine(layout.nameWidth, y, layout.width - layout.rightMargin, y);
    const double span = range.to - range.from;
    double step = axisSteps.back();
    // Takes the finest step whose labels fit side by side. In the default layout the plot is 1026
    // pixels wide; for one day, hourly steps need 24 x 110 = 2640, while three-hour steps need 8 x
    // 110 = 880 and are chosen. If none fits, the largest step stays.
    for (const double candidate : axisSteps)
        if (span / candidate * labelWidth <= plotWidth) {
            step = candidate;
            break;
        }
    const char* format = step >= 86400 ? "%Y-%m-%d" : step >= 60 ? "%m-%d %H:%M" : "%H:%M:%S";
    // Starts at the first multiple of the step inside the range, so ticks fall on round times:
    // from 5000 with a step of 3600, the first is at 7200.
    for (double t = std::ceil(range.from / step) * step; t <= range.to; t += step) {
        const int x = plotColumn(layout, range, t);
        painter.drawLine(x, y, x, y + 5);
        if (x + labelWidth / 2 > layout.width || x - labelWidth / 2 < 0)
            continue; // a label the picture would cut
        const QString label = QString::fromStdString(utcText(t, format));
        painter.drawText(QRect(x - labelWidth / 2, y + 6, labelWidth, 18), Qt::AlignCenter, label);
    }
    painter.drawText(QRect(layout.nameWidth, y + 24, plotWidth, 18), Qt::AlignCenter, "UTC");
}

void drawRow(QPainter& painter, const PlotLayout& layout, const PlotRange& range,
             const PlotChannel& channel, int row) {
    const int middle = plotRowMiddle(layout, row);
    const int top = middle - layout.barHeight / 2;
    const int left = layout.nameWidth;
    const int right = layout.width - layout.rightMargin;
    painter.setPen(Qt::black);
    painter.drawText(QRect(6, top - 4, layout.nameWidth - 12, layout.barHeight + 8),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromStdString(channel.station + " " + channel.channel));
    // Laid down first over the full width, so the time before the first segment and after the last
    // keeps this colour and is not marked as a gap.
    painter.fillRect(QRect(left, top, right - left, layout.barHeight), plotRowBackground);
    auto span = [&](double from, double to, const QColor& color) {
        const double a = std::max(from, range.from);
        const double b = std::min(to, range.to);
        // Holds for a span wholly outside the range, and for the "gap" between two overlapping
        // segments, whose end lies before its start.
        if (b < a)
            return;
        const int x0 = plotColumn(layout, range, a);
        const int x1 = std::max(plotColumn(layout, range, b), x0 + 1); // a gap is never too narrow
        painter.fillRect(QRect(x0, top, x1 - x0, layout.barHeight), color);
    };
    for (std::size_t k = 0; k < channel.segments.size(); ++k) {
        const SegmentRecord& s = channel.segments[k];
        span(s.start, s.start + s.duration, plotStoredColor);
        if (k + 1 < channel.segments.size())
            span(s.start + s.duration, channel.segments[k + 1].start, plotGapColor);
    }
}

} // namespace

// Three rows in the default layout give 32 + 3 x 28 + 48 = 164.
int plotHeight(const PlotLayout& layout, int rows) {
    return layout.titleHeight + rows * layout.rowHeight + layout.axisHeight;
}

int plotColumn(const PlotLayout& layout, const PlotRange& range, double t) {
    // An empty range counts as one second long, which avoids a division by zero and puts its only
    // time at the left edge.
    const double span = range.to > range.from ? range.to - range.from : 1;
    const int plotWidth = layout.width - layout.nameWidth - layout.rightMargin;
    // By default, noon in a range of one day from midnight lands at 150 + 513 = 663. Times outside
    // the range are not clamped, so drawRow clips its spans beforehand.
    return layout.nameWidth + static_cast<int>(std::lround((t - range.from) / span * plotWidth));
}

int plotRowMiddle(const PlotLayout& layout, int row) {
    return layout.titleHeight + row * layout.rowHeight + layout.rowHeight / 2;
}

PlotRange coveredRange(const std::vector<PlotChannel>& channels) {
    PlotRange range{0, 0};
    bool any = false;
    for (const PlotChannel& c : channels)
        for (const SegmentRecord& s : c.segments) {
            // The first segment sets both ends outright; compared with the initial 0 instead, any
            // start after 1970 would lose and the range would begin at 0.
            range.from = any ? std::min(range.from, s.start) : s.start;
            range.to = any ? std::max(range.to, s.start + s.duration) : s.start + s.duration;
            any = true;
        }
    return range;
}

QImage drawCoverage(const std::vector<PlotChannel>& channels, const PlotRange& range,
                    const PlotLayout& layout) {
    const int rows = static_cast<int>(channels.size());
    QImage image(layout.width, plotHeight(layout, rows), QImage::Format_RGB32);
    image.fill(plotBackground);
    // Declared after the image and so destroyed before it, since a painter must not outlive what
    // it paints on.
    QPainter painter(&image);
    QFont font = painter.font();
    // A size in pixels keeps the text in step with the layout, which is in pixels too, whatever
    // the resolution.
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const std::string title = "Stored data " + utcText(range.from, "%Y-%m-%d %H:%M:%S") + " to " +
                              utcText(range.to, "%Y-%m-%d %H:%M:%S") + " UTC";
    painter.drawText(QRect(layout.nameWidth, 6, layout.width - layout.nameWidth, 20),
                     Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(title));
    for (int row = 0; row < rows; ++row)
        drawRow(painter, layout, range, channels[static_cast<std::size_t>(row)], row);
    drawAxis(painter, layout, range, rows);
    return image;
}
