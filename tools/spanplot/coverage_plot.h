// The coverage picture: the stored segments of one or several channels over a time range, one
// row per channel with its station and channel names, stored spans as bars, the gaps between
// them marked, a time axis in UTC with its years and its right end labelled, and a legend of
// the colours. Drawn with Qt's painter into an image or an SVG file, so it needs no display.
#pragma once

#include "tools/spanlist/segment_list.h"

#include <QColor>
#include <QImage>
#include <QRect>
#include <string>

class QPainter;
#include <vector>

struct PlotChannel {
    std::string station;
    std::string channel;
    std::vector<SegmentRecord> segments; // in time order
};

struct PlotRange {
    double from = 0; // Unix seconds
    double to = 0;
};

struct PlotLayout {
    int width = 1200;
    int nameWidth = 150; // the names' column on the left
    int rightMargin = 24;
    int titleHeight = 32;
    int rowHeight = 28;
    int barHeight = 16;
    int axisHeight = 48;
    int legendHeight = 24;
};

inline const QColor plotBackground{255, 255, 255};
inline const QColor plotRowBackground{236, 236, 236};
inline const QColor plotStoredColor{46, 139, 87};
inline const QColor plotGapColor{214, 39, 40};

// The image's height for `rows` channels.
int plotHeight(const PlotLayout& layout, int rows);
// The legend's colour patch of entry `k`: 0 stored, 1 gap, 2 not yet stored.
QRect plotLegendPatch(const PlotLayout& layout, int rows, int k);
// The column of time `t`, and the vertical middle of row `row`.
int plotColumn(const PlotLayout& layout, const PlotRange& range, double t);
int plotRowMiddle(const PlotLayout& layout, int row);

// The whole span of the channels' segments; from == to when there are none.
PlotRange coveredRange(const std::vector<PlotChannel>& channels);

// Draws the picture with `painter`, on a device of layout.width x plotHeight pixels.
void paintCoverage(QPainter& painter, const std::vector<PlotChannel>& channels,
                   const PlotRange& range, const PlotLayout& layout);

QImage drawCoverage(const std::vector<PlotChannel>& channels, const PlotRange& range,
                    const PlotLayout& layout);

// Writes the picture as an SVG file (Qt's SVG generator). False when the file cannot be written.
bool writeCoverageSvg(const std::string& path, const std::vector<PlotChannel>& channels,
                      const PlotRange& range, const PlotLayout& layout);
