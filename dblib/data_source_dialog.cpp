/*
 * Lets an operator pick an ODBC data source, type user and password, and try the connection, with
 * one class in two shapes. The constructor lays out the controls and wires them to connector_;
 * initialise() then fills them from the process-wide settings. The editor page passes each edit to
 * the connector as it happens, while the service form does so only when Test or OK is pressed.
 * List entries show a name plus a type suffix, so the name is cut back out of the entry text
 * before it goes to the connector.
 */
#include "dblib/data_source_dialog.h"

#include "common/message_box.h"
#include "qtshell/qt_text.h"
#include "qtshell/title_width.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

namespace {

// entryText() appends these and entryName() strips them, so both must use the same text. The
// leading blank belongs to the suffix; otherwise names would come back with a trailing blank.
constexpr const char* systemSuffix = " (System DSN)";
constexpr const char* userSuffix = " (User DSN)";

} // namespace

QString DataSourceDialog::entryText(const DataSourceEntry& entry) {
    return fromUtf8(entry.name) + (entry.isSystem == 1 ? systemSuffix : userSuffix);
}

QString DataSourceDialog::entryName(const QString& entry) {
    // The suffixes are plain ASCII, so strlen's bytes equal QString's characters: "Sales (User
    // DSN)" has 16, the suffix 11, and the first 5 give "Sales".
    for (const char* suffix : {systemSuffix, userSuffix})
        if (entry.endsWith(suffix))
            return entry.left(entry.size() - static_cast<qsizetype>(std::strlen(suffix)));
    return "";
}

namespace {

// unixODBC on Debian ships no administrator program: where none opens, say what serves instead.
constexpr const char* administratorUnavailable =
    "Программа настройки источников данных ODBC недоступна.\n"
    "Источники данных описываются в /etc/odbc.ini или в файле $ODBCINI; "
    "scripts/make-db записывает такую запись.";

} // namespace

DataSourceDialog::DataSourceDialog(Form form, QWidget* parent)
    : QDialog(parent), form_(form),
      connector_(form == Form::editorPage ? ProgramVariant::editor : ProgramVariant::service),
      list_(new QComboBox(this)), user_(new QLineEdit(this)), password_(new QLineEdit(this)) {
    password_->setEchoMode(QLineEdit::Password);
    auto* administrator = new QPushButton("Вызов ODBC Data Source Administrator", this);
    auto* testButton = new QPushButton("Тест", this);
    connect(administrator, &QPushButton::clicked, this, [this] { openAdministrator(); });
    connect(testButton, &QPushButton::clicked, this, [this] { test(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(administrator);
    auto* fields = new QVBoxLayout;
    const bool page = form == Form::editorPage;
    fields->addWidget(new QLabel(
        page ? "Имя ресурса базы данных, объявленного в ODBC" : "Название источника данных", this));
    fields->addWidget(list_);
    fields->addWidget(new QLabel("Имя пользователя", this));
    fields->addWidget(user_);
    fields->addWidget(new QLabel("Пароль пользователя", this));
    fields->addWidget(password_);
    if (page) {
        // A QDialog is a window of its own by default; as a plain widget the page can sit inside
        // its parent.
        setWindowFlags(Qt::Widget);
        dataPath_ = new QLineEdit(this);
        auto* browse = new QPushButton("..", this);
        connect(browse, &QPushButton::clicked, this, [this] { chooseDataPath(); });
        fields->addWidget(
            new QLabel("Путь на данные для системы обработки сейсмических данных (TYX)", this));
        auto* pathRow = new QHBoxLayout;
        pathRow->addWidget(dataPath_);
        pathRow->addWidget(browse);
        fields->addLayout(pathRow);
        fields->addStretch(); // the fields stay under their labels; the room goes below them
        auto* frame = new QGroupBox(this);
        frame->setLayout(fields);
        layout->addWidget(frame);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(testButton);
        layout->addLayout(buttons);
        // Every change goes into the settings at once; the editor saves them.
        connect(user_, &QLineEdit::textChanged, this,
                [this] { connector_.setUserName(editText(user_)); });
        connect(password_, &QLineEdit::textChanged, this,
                [this] { connector_.setPassword(editText(password_)); });
        connect(dataPath_, &QLineEdit::textChanged, this,
                [this] { connector_.setDataPath(editText(dataPath_)); });
        // A pick of the entry already shown changes no index, and must take all the same.
        const auto take = [this](int index) {
            // Index -1 means that nothing is selected; the name set earlier then stays.
            if (index >= 0)
                connector_.setDataSourceName(entryName(list_->itemText(index)).toStdString());
        };
        connect(list_, &QComboBox::currentIndexChanged, this, take);
        connect(list_, &QComboBox::activated, this, take);
        connector_.enumerateDataSources();
        connector_.loadStoredSettings();
    } else {
        setWindowTitle("Подключение к базе данных...");
        widenForTitle(*this);
        layout->addLayout(fields);
        auto* okButton = new QPushButton("OK", this);
        auto* cancel = new QPushButton("Отмена", this);
        // ok() calls accept() itself once connected, so a failed attempt leaves the dialog open.
        connect(okButton, &QPushButton::clicked, this, [this] { ok(); });
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        // Enter means OK, not the administrator button that happens to come first.
        for (QPushButton* other : {administrator, testButton, cancel})
            other->setAutoDefault(false);
        okButton->setDefault(true);
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(okButton);
        buttons->addWidget(cancel);
        buttons->addWidget(testButton);
        layout->addLayout(buttons);
    }
}

void DataSourceDialog::initialise() {
    const DataSourceSettings& settings = dataSourceSettings();
    // The first addItem() into an empty list makes that entry current. Unblocked, the editor
    // page's handler would then put the first entry's name into the settings in place of the
    // stored one.
    const QSignalBlocker quietList(list_);
    user_->setText(fromUtf8(settings.userName));
    password_->setText(fromUtf8(settings.password));
    // Only the editor page creates this field; in the service form it stays null.
    if (dataPath_)
        dataPath_->setText(fromUtf8(settings.dataPath));
    connector_.enumerateDataSources();
    list_->clear();
    for (const DataSourceEntry& entry : connector_.dataSources()) {
        // The first entry with an empty name ends the list; entries after it are not shown.
        if (entry.name.empty())
            break;
        list_->addItem(entryText(entry));
    }
    if (form_ == Form::serviceDialog) {
        list_->setCurrentIndex(list_->count() > 0 ? 0 : -1);
        return;
    }
    list_->setCurrentIndex(-1);
    // The stored name carries no suffix, hence the comparison by beginning: "sales" selects "Sales
    // (System DSN)". When nothing matches, the selection stays empty. The list's signals are still
    // blocked, so this choice is not written back.
    const QString stored = fromUtf8(settings.dataSourceName);
    for (int i = 0; i < list_->count(); ++i)
        if (list_->itemText(i).startsWith(stored, Qt::CaseInsensitive)) {
            list_->setCurrentIndex(i);
            break;
        }
}

// The service form has no handlers on its edits, so the typed values reach the connector only
// through this call, which must come before connect().
void DataSourceDialog::takeUserAndPassword() const {
    connector_.setUserName(editText(user_));
    connector_.setPassword(editText(password_));
}

void DataSourceDialog::test() {
    const int index = list_->currentIndex();
    // With nothing selected the name is set to empty, unlike in ok(), which then keeps the name it
    // has.
    connector_.setDataSourceName(index >= 0 ? entryName(list_->itemText(index)).toStdString() : "");
    takeUserAndPassword();
    // Whatever connection is open is closed first, so that the attempt runs with the values just
    // handed over. A success stays open after the test.
    connector_.disconnect();
    connector_.connect(true);
}

bool DataSourceDialog::ok() {
    const int index = list_->currentIndex();
    // No selection, or an entry without a known suffix, leaves the data source name as it was.
    if (index >= 0) {
        const QString name = entryName(list_->itemText(index));
        if (!name.isEmpty())
            connector_.setDataSourceName(name.toStdString());
    }
    takeUserAndPassword();
    connector_.disconnect();
    if (!connector_.connect(false))
        return false; // the error box has been shown; another try
    accept();
    return true;
}

void DataSourceDialog::openAdministrator() {
    // winId() is an integer window handle, while the connector takes a pointer, hence the cast.
    if (!connector_.openAdministrator(reinterpret_cast<void*>(winId())))
        showMessageBox(administratorUnavailable, "ODBC Data Source Administrator",
                       MessageIcon::information);
}

void DataSourceDialog::chooseDataPath() {
    const QString chosen = QFileDialog::getExistingDirectory(
        nullptr, "Выбор каталога", dataPath_->text().left(255), QFileDialog::ShowDirsOnly);
    // An empty result means that the operator cancelled, and the old path stays. Setting the text
    // fires textChanged, which passes the new path to the connector.
    if (!chosen.isEmpty())
        dataPath_->setText(chosen);
}

// QDialog's own handler would close the page on Escape and press a default button on Enter, so
// these keys must not reach it.
void DataSourceDialog::keyPressEvent(QKeyEvent* event) {
    // The editor's page has no OK or Cancel of its own: Enter and Escape do nothing there.
    if (form_ == Form::editorPage &&
        (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
         event->key() == Qt::Key_Escape))
        return;
    QDialog::keyPressEvent(event);
}

bool runDataSourceDialog() {
    DataSourceDialog dialog(DataSourceDialog::Form::serviceDialog);
    dialog.initialise();
    // The result of exec() is not used; the state of the connection decides below. Settings are
    // therefore written to the file only after they have connected.
    dialog.exec();
    // Cancel keeps what a successful Test opened.
    if (!dataSourceConnection().connected)
        return false;
    // Kept where the next start reads first, or the dialog would come back at every start.
    storeDataSourceSettings(DataSourceConnector(ProgramVariant::service).programSettingsPath());
    return true;
}
