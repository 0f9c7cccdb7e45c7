// The data-source dialog: choose the ODBC data source of the TYX database, type user and
// password, test the connection, open the ODBC administrator. Two forms from one code: the
// service's modal dialog, and the editor's page with the TYX data path as well. Every value it
// shows and changes is the process-wide DataSourceSettings.
#pragma once

#include "dblib/data_source.h"

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;

class DataSourceDialog : public QDialog {
  public:
    enum class Form { serviceDialog, editorPage };

    explicit DataSourceDialog(Form form, QWidget* parent = nullptr);

    // Fills the controls: the settings, the data-source list, the selection (the service form
    // selects the first entry, the editor form the first whose text begins with the stored name,
    // ignoring case).
    void initialise();

    // The buttons' work, also for tests.
    void test();
    bool ok(); // service form: true when it connected (and the dialog closed)
    void openAdministrator();

    QComboBox* dataSourceList() const { return list_; }
    QLineEdit* userEdit() const { return user_; }
    QLineEdit* passwordEdit() const { return password_; }
    QLineEdit* dataPathEdit() const { return dataPath_; }

    // "<name> (System DSN)" or "<name> (User DSN)".
    static QString entryText(const DataSourceEntry& entry);
    // The entry text's name, "" when it carries no type suffix.
    static QString entryName(const QString& text);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void takeUserAndPassword() const;
    void chooseDataPath();

    Form form_;
    DataSourceConnector connector_;
    QComboBox* list_;
    QLineEdit* user_;
    QLineEdit* password_;
    QLineEdit* dataPath_ = nullptr;
};

// The service's fallback when the stored settings do not connect: runs the service form
// modally. True when a connection is open once it has closed (OK, or a successful Test before
// Cancel); false otherwise, so that a failure is never reported as a connection. The settings
// that connected are stored in the program's settings file (storeDataSourceSettings).
bool runDataSourceDialog();
