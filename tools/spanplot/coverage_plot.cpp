/*
 * Paints the stored spans of channels as a picture with one row per channel, through one painting
 * routine that serves both a raster image and an SVG file. Each of the two writers sizes its
 * device with plotHeight and hands a painter to paintCoverage, which lays the background, then the
 * title, the rows, the axis and the legend. Bars and ticks both get their column from plotColumn,
 * so they line up. Nothing is kept between calls. The time range must be settled beforehand;
 * coveredRange gives the whole stored span for that.
 */
#include "tools/spanplot/coverage_plot.h"

#include <QFile>
#include <QFont>
#include <QPainter>
#include <QSvgGenerator>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Steps of the time axis, from a second to a year; the first that leaves room for the labels.
constexpr std::array<double, 16> axisSteps = {
    1, 2, 5, 10, 30, 60, 300, 600, 1800, 3600, 10800, 21600, 43200, 86400, 604800, 2592000};
constexpr int labelWidth = 120;    // room for "2006-07-06 12:30"
constexpr int endLabelWidth = 140; // and for the seconds of the right end
constexpr const char* endFormat = "%Y-%m-%d %H:%M:%S";

// The floor takes a time before 1970 down to its own second too: -0.5 becomes -1, 23:59:59 of the
// day before, where a plain cast would give 0. A text too long for the buffer would come back
// empty, since strftime then returns 0; the formats used here need at most 19 characters.
std::string utcText(double t, const char* format) {
    const auto whole = static_cast<std::time_t>(std::floor(t));
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &utc);
    return std::string(text, n);
}

void drawAxis(QPainter& painter, const PlotLayout& layout, const PlotRange& range, int rows) {
    const int y = layout.titleHeight + rows * layout.rowHeight + 4;
    const int plotWidth = layout.width - layout.nameWidth - layout.rightMargin;
    painter.setPen(Qt::black);
    painter.drawLine(layout.nameWidth, y, layout.width - layout.rightMargin, y);
    const double span = range.to - range.from;
    double step = axisSteps.back();
    // The first step whose labels fit side by side wins. The default layout leaves 1026 columns
    // for the plot, so for a day a step of 3600 s would need 24 x 120 = 2880 columns, while 10800
    // s needs 8 x 120 = 960 and is taken. When none fits, the last step stays.
    for (const double candidate : axisSteps)
        if (span / candidate * labelWidth <= plotWidth) {
            step = candidate;
            break;
        }
    // A picture of seconds shows no date in its labels: the caption gives it, so that the
    // year is always on the axis.
    const char* format = step >= 86400 ? "%Y-%m-%d" : step >= 60 ? "%Y-%m-%d %H:%M" : "%H:%M:%S";
    const int right = layout.width - layout.rightMargin;
    painter.drawLine(right, y, right, y + 5);
    // Fixed before the ticks are drawn, because their labels are tested against it. At a width of
    // 1200 it begins at column 1058, so a tick from column 999 on keeps its mark but loses its
    // label.
    const QRect endLabel(layout.width - 2 - endLabelWidth, y + 6, endLabelWidth, 18);
    painter.drawText(endLabel, Qt::AlignRight | Qt::AlignVCenter,
                     QString::fromStdString(utcText(range.to, endFormat)));
    // Ticks stand on whole multiples of the step since 1970, not on offsets from the range's
    // start, so they fall on round UTC times: with a step of 10800 s, a range that starts at 01:10
    // has its first tick at 03:00.
    for (double t = std::ceil(range.from / step) * step; t <= range.to; t += step) {
        const int x = plotColumn(layout, range, t);
        painter.drawLine(x, y, x, y + 5);
        const QRect label(x - labelWidth / 2, y + 6, labelWidth, 18);
        if (label.left() < 0 || label.intersects(endLabel))
            continue; // a label the picture would cut, or one over the right end's
        painter.drawText(label, Qt::AlignCenter, QString::fromStdString(utcText(t, format)));
    }
    const std::string caption = "UTC, " + utcText(range.from, "%Y-%m-%d");
    painter.drawText(QRect(layout.nameWidth, y + 24, plotWidth, 18), Qt::AlignCenter,
                     QString::fromStdString(caption));
}

void drawLegend(QPainter& painter, const PlotLayout& layout, int rows) {
    // The colours are references to the constants the rows are painted with, so the legend follows
    // a change of them.
    const struct {
        const char* text;
        const QColor& color;
    } entries[] = {
        {"stored", plotStoredColor}, {"gap", plotGapColor}, {"not yet stored", plotRowBackground}};
    for (int k = 0; k < 3; ++k) {
        const QRect patch = plotLegendPatch(layout, rows, k);
        painter.fillRect(patch, entries[k].color);
        painter.setPen(Qt::black);
        // A one-pixel pen draws a rectangle one pixel wider and higher than its size; the
        // shrinking keeps the outline inside the patch.
        painter.drawRect(patch.adjusted(0, 0, -1, -1));
        painter.drawText(QRect(patch.right() + 6, patch.top() - 4, 120, patch.height() + 8),
                         Qt::AlignLeft | Qt::AlignVCenter, entries[k].text);
    }
}

// Paints the row back to front: the background over the whole plot width, then the spans over it.
// What no span covers, before the first segment and after the last, keeps the background colour,
// which the legend calls "not yet stored".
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
    painter.fillRect(QRect(left, top, right - left, layout.barHeight), plotRowBackground);
    if (channel.segments.empty()) {
        painter.drawText(QRect(left, top, right - left, layout.barHeight), Qt::AlignCenter,
                         "nothing stored");
        return;
    }
    // Clipping to the range keeps a bar out of the names' column and the right margin. A span
    // wholly outside the range ends up with b < a and is left out, as is the "gap" between two
    // overlapping segments, which would end before it starts.
    auto span = [&](double from, double to, const QColor& color) {
        const double a = std::max(from, range.from);
        const double b = std::min(to, range.to);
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

// Two channels in the default layout give 32 + 2 x 28 + 48 + 24 = 160 pixels. The image, the SVG
// and the background fill all take their height from here, so a part added to the picture must be
// counted here or it is cut off.
int plotHeight(const PlotLayout& layout, int rows) {
    return layout.titleHeight + rows * layout.rowHeight + layout.axisHeight + layout.legendHeight;
}

QRect plotLegendPatch(const PlotLayout& layout, int rows, int k) {
    constexpr int entryWidth = 150;
    const int top = layout.titleHeight + rows * layout.rowHeight + layout.axisHeight + 4;
    return {layout.nameWidth + k * entryWidth, top, 28, 12};
}

// Maps the range linearly onto the plot: in the default layout its start falls on column 150, its
// middle on 663 and its end on 1176. An empty range counts as one second, which keeps the division
// defined. Times outside the range are not clamped; drawRow clips them before it asks.
int plotColumn(const PlotLayout& layout, const PlotRange& range, double t) {
    const double span = range.to > range.from ? range.to - range.from : 1;
    const int plotWidth = layout.width - layout.nameWidth - layout.rightMargin;
    return layout.nameWidth + static_cast<int>(std::lround((t - range.from) / span * plotWidth));
}

int plotRowMiddle(const PlotLayout& layout, int row) {
    return layout.titleHeight + row * layout.rowHeight + layout.rowHeight / 2;
}

// The flag lets the first segment replace the initial zeros; otherwise the minimum would stay at
// 1970 for all later data. The end is a maximum of its own, since the segment that starts last
// need not end last.
PlotRange coveredRange(const std::vector<PlotChannel>& channels) {
    PlotRange range{0, 0};
    bool any = false;
    for (const PlotChannel& c : channels)
        for (const SegmentRecord& s : c.segments) {
            range.from = any ? std::min(range.from, s.start) : s.start;
            range.to = any ? std::max(range.to, s.start + s.duration) : s.start + s.duration;
            any = true;
        }
    return range;
}

void paintCoverage(QPainter& painter, const std::vector<PlotChannel>& channels,
                   const PlotRange& range, const PlotLayout& layout) {
    const int rows = static_cast<int>(channels.size());
    // This must come first and cover the whole device: drawCoverage hands over an image whose
    // pixels are still uninitialised.
    painter.fillRect(QRect(0, 0, layout.width, plotHeight(layout, rows)), plotBackground);
    QFont font = painter.font();
    // A size in pixels, not points, keeps the text in its pixel-sized boxes whatever the device's
    // resolution.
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
    drawLegend(painter, layout, rows);
}

QImage drawCoverage(const std::vector<PlotChannel>& channels, const PlotRange& range,
                    const PlotLayout& layout) {
    QImage image(layout.width, plotHeight(layout, static_cast<int>(channels.size())),
                 QImage::Format_RGB32);
    QPainter painter(&image);
    paintCoverage(painter, channels, range, layout);
    return image;
}

bool writeCoverageSvg(const std::string& path, const std::vector<PlotChannel>& channels,
                      const PlotRange& range, const PlotLayout& layout) {
    const QSize size(layout.width, plotHeight(layout, static_cast<int>(channels.size())));
    QFile file(QString::fromStdString(path));
    // Opening truncates, so a file already there is emptied even when a later step fails.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QSvgGenerator svg;
    svg.setOutputDevice(&file);
    svg.setSize(size);
    svg.setResolution(96); // a browser's pixel: the file's width is the picture's in pixels
    svg.setViewBox(QRect(QPoint(0, 0), size));
    svg.setTitle("Stored data");
    QPainter painter;
    if (!painter.begin(&svg))
        return false;
    paintCoverage(painter, channels, range, layout);
    // The generator writes the closing tags when the painter ends; only a flush tells whether
    // the disk took them.
    return painter.end() && file.flush() && file.error() == QFileDevice::NoError;
}
