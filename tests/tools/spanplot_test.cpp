// spanplot as a process against FILELIST rows on SQLite and PostgreSQL: the picture's size, the
// pixel columns of a known gap and the legend, as PNG and as SVG (drawn back by Qt's renderer).
#include "service/storage_fixture.h"
#include "tools/spanplot/coverage_plot.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

namespace {

// The picture of the rows DrawsEachChannelsSpansAndGapsOverTheRange stores, 1000 pixels wide:
// its size, the colours along the rows, the legend; with `exactColumns` the gap's first and last
// pixel column too.
void expectCoverage(const QImage& image, bool exactColumns) {
    ASSERT_FALSE(image.isNull());
    PlotLayout layout;
    layout.width = 1000;
    EXPECT_EQ(image.width(), 1000);
    EXPECT_EQ(image.height(), plotHeight(layout, 2));
    const PlotRange range{1000, 2000};
    auto colorAt = [&](int row, double t) {
        return QColor(image.pixel(plotColumn(layout, range, t), plotRowMiddle(layout, row)));
    };
    EXPECT_EQ(colorAt(0, 1250), plotStoredColor);
    EXPECT_EQ(colorAt(0, 1510), plotGapColor);
    EXPECT_EQ(colorAt(0, 1690), plotGapColor);
    EXPECT_EQ(colorAt(0, 1710), plotStoredColor);
    EXPECT_EQ(colorAt(1, 1100), plotRowBackground); // before its first segment: nothing stored
    EXPECT_EQ(colorAt(1, 1500), plotStoredColor);
    // The legend's patches, in their colours.
    const QColor patches[] = {plotStoredColor, plotGapColor, plotRowBackground};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(QColor(image.pixel(plotLegendPatch(layout, 2, k).center())), patches[k]) << k;
    if (!exactColumns)
        return; // an SVG drawn back blends the colours at the edges
    // The gap's columns, from its first to its last pixel.
    const int middle = plotRowMiddle(layout, 0);
    int first = -1;
    int last = -1;
    for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, middle)) == plotGapColor) {
            first = first < 0 ? x : first;
            last = x;
        }
    EXPECT_EQ(first, plotColumn(layout, range, 1500));
    EXPECT_EQ(last, plotColumn(layout, range, 1700) - 1);
}

class Spanplot : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        writeFile(work.file("spanplot.ini"),
                  "[DATABASE]\nODBC=TYX\nUSER=" + dataSourceSettings().userName +
                      "\nPASSWORD=" + dataSourceSettings().password + "\n");
    }

    int plot(const std::string& arguments, const std::string& errors = "/dev/null") {
        return runProgram(SPANPLOT_PATH, arguments, errors);
    }

    // The picture as its file holds it: a PNG read, an SVG drawn at its own size. Null when the
    // file is not what its name says.
    QImage picture(const std::string& name) const {
        const QString path = QString::fromStdString(work.file(name));
        if (!name.ends_with(".svg"))
            return QImage(path, "PNG");
        QSvgRenderer svg(path);
        if (!svg.isValid())
            return {};
        QImage image(svg.viewBox().size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        svg.render(&painter);
        return image;
    }
};

TEST_P(Spanplot, DrawsEachChannelsSpansAndGapsOverTheRange) {
    insertRow("ABC", "BHZ", 1000, 300, 20, "a", 512);
    insertRow("ABC", "BHZ", 1300, 200, 20, "b", 512); // joined with the first
    insertRow("ABC", "BHZ", 1700, 300, 20, "c", 512); // a gap of 200 s before it
    insertRow("ABC", "LHZ", 1200, 600, 1, "d", 512);
    for (const std::string name : {"coverage.png", "coverage.svg"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(plot("OUT=" + name + " FROM=1000 TO=2000 WIDTH=1000 ABC.BHZ abc.lhz"), 0);
        expectCoverage(picture(name), name.ends_with(".png"));
    }
    // The axis's labels carry the year, and its right end is labelled (beside the title).
    const std::string svg = readFile(work.file("coverage.svg"));
    EXPECT_NE(svg.find("1970-01-01 00:20"), std::string::npos);
    const std::string end = "1970-01-01 00:33:20";
    EXPECT_NE(svg.find(end, svg.find(end) + 1), std::string::npos);
    for (const char* entry : {"stored", "gap", "not yet stored"})
        EXPECT_NE(svg.find(std::string(">") + entry + "<"), std::string::npos) << entry;
}

// A requested channel without rows is said on standard error and in its row; the others are
// drawn. A name that is neither .png nor .svg is refused: the file would not hold what it says.
TEST_P(Spanplot, SaysWhichChannelHasNothingStoredAndRefusesOtherNames) {
    insertRow("ABC", "BHZ", 1000, 300, 20, "a", 512);
    ASSERT_EQ(plot("OUT=some.svg ABC.BHZ ABC.XYZ", work.file("some.err")), 0);
    EXPECT_NE(readFile(work.file("some.err")).find("spanplot: nothing stored of ABC XYZ"),
              std::string::npos);
    EXPECT_NE(readFile(work.file("some.svg")).find(">nothing stored<"), std::string::npos);
    EXPECT_EQ(plot("OUT=x.jpg ABC.BHZ"), 2);
    EXPECT_EQ(plot("OUT=x ABC.BHZ"), 2);
    EXPECT_FALSE(std::filesystem::exists(work.file("x.jpg")));
    EXPECT_EQ(plot("OUT=/nonexistent/dir/x.svg ABC.BHZ"), 1);
}

TEST_P(Spanplot, RefusesWhatItCannotDraw) {
    insertRow("ABC", "BHZ", 1000, 300, 20, "a", 512);
    EXPECT_EQ(plot("ABC.BHZ"), 2);                                        // no OUT=
    EXPECT_EQ(plot("OUT=x.png"), 2);                                      // no channel
    EXPECT_EQ(plot("OUT=x.png ABC"), 2);                                  // not STA.CHAN
    EXPECT_EQ(plot("OUT=x.png FROM=2000 TO=1000 ABC.BHZ"), 1);            // TO before FROM
    EXPECT_EQ(plot("OUT=x.png FROM=yesterday ABC.BHZ"), 1);               // no time
    EXPECT_EQ(plot("OUT=x.png XYZ.BHZ"), 1);                              // nothing stored
    EXPECT_EQ(plot("OUT=/nonexistent/dir/x.png ABC.BHZ"), 1);             // cannot write
    EXPECT_EQ(plot("'OUT=y.png' 'FROM=1970/01/01 00:10:00' ABC.BHZ"), 0); // a UTC time
}

STORAGE_TEST_SUITE(Spanplot);

} // namespace
