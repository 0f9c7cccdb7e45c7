// spanplot as a process against FILELIST rows on SQLite and PostgreSQL: the picture's size and
// the pixel columns of a known gap.
#include "service/storage_fixture.h"
#include "tools/spanplot/coverage_plot.h"

#include <QImage>
#include <cstdio>

namespace {

class Spanplot : public StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        writeFile(work.file("spanplot.ini"),
                  "[DATABASE]\nODBC=TYX\nUSER=" + dataSourceSettings().userName +
                      "\nPASSWORD=" + dataSourceSettings().password + "\n");
    }

    int plot(const std::string& arguments) { return runProgram(SPANPLOT_PATH, arguments); }
};

TEST_P(Spanplot, DrawsEachChannelsSpansAndGapsOverTheRange) {
    insertRow("ABC", "BHZ", 1000, 300, 20, "a", 512);
    insertRow("ABC", "BHZ", 1300, 200, 20, "b", 512); // joined with the first
    insertRow("ABC", "BHZ", 1700, 300, 20, "c", 512); // a gap of 200 s before it
    insertRow("ABC", "LHZ", 1200, 600, 1, "d", 512);
    ASSERT_EQ(plot("OUT=coverage.png FROM=1000 TO=2000 WIDTH=1000 ABC.BHZ abc.lhz"), 0);

    QImage image(QString::fromStdString(work.file("coverage.png")));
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
