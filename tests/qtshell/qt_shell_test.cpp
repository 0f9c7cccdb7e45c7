// The Qt shell of the window programs: the message box behind the library's hook, Qt's
// translations and the bundled icon, offscreen.
#include "qtshell/app_icon.h"
#include "qtshell/qt_translations.h"
#include "qtshell/widget_message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>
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

// The picture comes with the program, not from a theme or a file beside it.
TEST(AppIcon, IsTheBundledPicture) {
    EXPECT_TRUE(QFile::exists(":/tarvik.svg"));
    EXPECT_FALSE(windowIcon().pixmap(32, 32).isNull());
}

} // namespace
