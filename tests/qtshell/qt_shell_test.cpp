// The Qt shell of the window programs: the message box behind the library's hook, Qt's
// translations and the bundled icon, offscreen.
#include "qtshell/app_icon.h"
#include "qtshell/qt_translations.h"
#include "qtshell/widget_message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The window programs show the library's reports (a connection test, an error) as real boxes.
TEST(WidgetMessageBox, ShowsTheTextTitleAndIconModally) {
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = dynamic_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            box->accept();
        }
    });
    poll.start(20);
    widgetMessageBox("first line\r\nsecond line", "Подключение", MessageIcon::error);
    EXPECT_EQ(text, "first line\nsecond line");
    EXPECT_EQ(title, "Подключение");
    EXPECT_EQ(icon, QMessageBox::Critical);
}

// On a Russian desktop the boxes' standard buttons are Russian as well, like their texts.
TEST(QtTranslations, GiveTheStandardButtonsTheLanguageOfTheLocale) {
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    installQtTranslations();
    QMessageBox box(QMessageBox::Question, "", "?", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), "&Да");
    EXPECT_EQ(box.button(QMessageBox::No)->text(), "&Нет");
    QLocale::setDefault(before);
}

// Whether two colours differ by no more than antialiasing would make them.
bool nearColour(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

// The picture comes with the program, not from a theme or a file beside it: the green trace on
// the dark field, whether the SVG is drawn or, without its image plugin, painted.
TEST(AppIcon, IsTheBundledPicture) {
    EXPECT_TRUE(QFile::exists(":/tarvik.svg"));
    const QImage icon = windowIcon().pixmap(32, 32).toImage();
    ASSERT_FALSE(icon.isNull());
    const QColor field(0x18, 0x30, 0x60);
    const QColor trace(0x78, 0xe6, 0x78);
    const struct {
        int x, y;
        QColor colour;
    } pixels[] = {{4, 16, trace}, {27, 16, trace}, {8, 26, field}, {26, 6, field}};
    for (const auto& p : pixels) {
        const QColor found = icon.pixelColor(p.x, p.y);
        EXPECT_TRUE(nearColour(found, p.colour))
            << p.x << "," << p.y << ": " << found.name().toStdString() << " for "
            << p.colour.name().toStdString();
    }
}

} // namespace
