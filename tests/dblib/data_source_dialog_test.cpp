// The data-source dialog in both forms, with real data sources of the SQLite driver.
#include "dblib/data_source_dialog.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

class Dialog : public ::testing::Test {
  protected:
    void SetUp() override {
        odbc.addSqliteTyx("XYZ", false, true); // a system data source, listed first
        odbc.addSqliteTyx("B", false, true);
        odbc.addSqliteTyx("ABC");
        odbc.addSqliteTyx("A");
    }
    void TearDown() override { releaseDataSourceConnection(); }

    OdbcConfig odbc;
    TempDir work;
    ScopedWorkingDirectory cwd{work.path()};
    ScopedEnvironment sysconf{"TYX_SYSCONFDIR", work.file("etc").c_str()};
    MessageRecorder boxes;
};

TEST_F(Dialog, TheServiceFormSelectsTheFirstEntry) {
    dataSourceSettings() = {"ABC", "me", "secret", ""};
    DataSourceDialog dialog(DataSourceDialog::Form::serviceDialog);
    dialog.initialise();
    ASSERT_EQ(dialog.dataSourceList()->count(), 4);
    EXPECT_EQ(dialog.dataSourceList()->itemText(0), "XYZ (System DSN)");
    EXPECT_EQ(dialog.dataSourceList()->itemText(3), "A (User DSN)");
    EXPECT_EQ(dialog.dataSourceList()->currentIndex(), 0);
    EXPECT_EQ(dialog.userEdit()->text(), "me");
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog.ok());
    EXPECT_EQ(dataSourceSettings().dataSourceName, "XYZ");
    EXPECT_TRUE(dataSourceConnection().connected);
}

TEST_F(Dialog, OkAndTestUseExactlyTheChosenName) {
    dataSourceSettings() = {"ABCDEF", "", "", ""};
    DataSourceDialog dialog(DataSourceDialog::Form::serviceDialog);
    dialog.initialise();
    dialog.dataSourceList()->setCurrentIndex(3); // A
    dialog.test();
    EXPECT_EQ(dataSourceSettings().dataSourceName, "A");
    ASSERT_EQ(MessageRecorder::boxes().size(), 1u); // the success report
    EXPECT_EQ(MessageRecorder::boxes()[0].title, connectReportTitle);
    dataSourceSettings().dataSourceName = "ABCDEF";
    EXPECT_TRUE(dialog.ok());
    EXPECT_EQ(dataSourceSettings().dataSourceName, "A");
}

TEST_F(Dialog, TheEditorPageFollowsTheStoredNameAndTakesEveryChange) {
    writeFile(work.file("ovk.ini"), "[DATABASE]\nODBC=abc\nUSER=u\n[DATA]\nDIR=/data\n");
    DataSourceDialog page(DataSourceDialog::Form::editorPage);
    page.initialise();
    EXPECT_EQ(page.dataSourceList()->currentText(), "ABC (User DSN)");
    EXPECT_EQ(page.dataPathEdit()->text(), "/data");
    page.dataSourceList()->setCurrentIndex(1); // B (System DSN)
    EXPECT_EQ(dataSourceSettings().dataSourceName, "B");
    page.userEdit()->setText("someone");
    page.dataPathEdit()->setText("/elsewhere");
    EXPECT_EQ(dataSourceSettings().userName, "someone");
    EXPECT_EQ(dataSourceSettings().dataPath, "/elsewhere");
    EXPECT_FALSE(dataSourceConnection().connected); // the page never connects by itself
}

// The stored name "abc" shows as the entry "ABC"; picking that very entry must store "ABC",
// although no index changes.
TEST_F(Dialog, PickingTheShownEntryTakesIt) {
    writeFile(work.file("ovk.ini"), "[DATABASE]\nODBC=abc\n");
    DataSourceDialog page(DataSourceDialog::Form::editorPage);
    page.initialise();
    ASSERT_EQ(page.dataSourceList()->currentText(), "ABC (User DSN)");
    dataSourceSettings().dataSourceName = "abc";
    emit page.dataSourceList()->activated(page.dataSourceList()->currentIndex());
    EXPECT_EQ(dataSourceSettings().dataSourceName, "ABC");
}

// Enter presses OK; the administrator button, first in the form, is no default.
TEST_F(Dialog, OkIsTheServiceFormsDefaultButton) {
    DataSourceDialog dialog(DataSourceDialog::Form::serviceDialog);
    dialog.initialise();
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_EQ(button->isDefault(), button->text() == "OK");
        EXPECT_EQ(button->autoDefault(), button->text() == "OK");
    }
}

// Debian's unixODBC opens no administrator program: the button says what serves instead.
TEST_F(Dialog, TheAdministratorButtonSaysWhereDataSourcesAreDefined) {
    DataSourceDialog dialog(DataSourceDialog::Form::serviceDialog);
    dialog.initialise();
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text().startsWith("Вызов ODBC"))
            button->click();
    ASSERT_EQ(MessageRecorder::boxes().size(), 1u);
    EXPECT_NE(MessageRecorder::boxes()[0].text.find("/etc/odbc.ini"), std::string::npos);
    EXPECT_NE(MessageRecorder::boxes()[0].text.find("scripts/make-db"), std::string::npos);
}

TEST_F(Dialog, CancelKeepsWhatTheLastTestLeft) {
    dataSourceSettings() = {"", "", "", ""};
    // Cancel straight away: nothing connected, and the service must not say it is.
    QTimer::singleShot(50, [] {
        if (auto* d = dynamic_cast<DataSourceDialog*>(QApplication::activeModalWidget()))
            d->reject();
    });
    EXPECT_FALSE(runDataSourceDialog());
    EXPECT_FALSE(dataSourceConnection().connected);

    // A successful Test, then Cancel: the tested settings and the open connection stay.
    QTimer::singleShot(50, [] {
        if (auto* d = dynamic_cast<DataSourceDialog*>(QApplication::activeModalWidget())) {
            d->dataSourceList()->setCurrentIndex(2); // ABC
            d->test();
            d->reject();
        }
    });
    EXPECT_TRUE(runDataSourceDialog());
    EXPECT_EQ(dataSourceSettings().dataSourceName, "ABC");
    EXPECT_TRUE(dataSourceConnection().connected);
}

// The data source that the start-up dialog connected with is stored in the program's settings
// file, which the next start reads first: the dialog does not come back at every start.
TEST_F(Dialog, TheStartUpDialogStoresTheDataSourceThatConnected) {
    const std::string settings = work.file("dialog_tests.ini"); // the program's own, as tarvik.ini
    writeFile(settings,
              "[DATABASE]\nODBC=NOSUCH_DSN\nUSER=old\nPASSWORD=old\n[SYSTEM]\nGROUPS=3\n");
    dataSourceSettings() = {"NOSUCH_DSN", "", "", ""};
    QTimer::singleShot(0, [] {
        if (auto* d = dynamic_cast<DataSourceDialog*>(QApplication::activeModalWidget())) {
            d->dataSourceList()->setCurrentIndex(2); // ABC
            d->userEdit()->clear();
            d->passwordEdit()->clear();
            d->ok();
        }
    });
    ASSERT_TRUE(runDataSourceDialog());
    EXPECT_EQ(readFile(settings), "[DATABASE]\nODBC=ABC\nUSER=\nPASSWORD=\n[SYSTEM]\nGROUPS=3\n");
    releaseDataSourceConnection();
    EXPECT_TRUE(DataSourceConnector(ProgramVariant::service).openWithStoredSettings());
    EXPECT_EQ(dataSourceSettings().dataSourceName, "ABC");
}

} // namespace
