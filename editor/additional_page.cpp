/*
 * Builds the page's controls and ties them to the object that editorSettings() returns. The
 * constructor lays out the widgets and connects them to slots that store a new value at once, so
 * the page has no save step of its own. initialise() runs the other way, from the settings to the
 * controls, and needs the settings loaded beforehand. The two directions must not trigger each
 * other while the controls are being filled.
 */
#include "editor/additional_page.h"

#include "common/configuration_file.h"

#include "common/text_rules.h"
#include "editor/editor_model.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>

AdditionalPage::AdditionalPage(QWidget* parent)
    : QWidget(parent), server_(new QLineEdit(this)),
      detailed_(new QCheckBox("Подробный (выводится [Last Count Time])", this)),
      shown_(new QCheckBox("Выводить основной диалог на экран", this)), groups_(new QSpinBox(this)),
      log_(new QLineEdit(this)) {
    groups_->setRange(1, 256);
    auto* mode = new QGroupBox("Режим отображения на экране", this);
    auto* modeLayout = new QVBoxLayout(mode);
    modeLayout->addWidget(detailed_);
    modeLayout->addWidget(shown_);
    auto* browse = new QPushButton("..", this);
    auto* logRow = new QHBoxLayout;
    logRow->addWidget(log_);
    logRow->addWidget(browse);
    auto* groupsRow = new QHBoxLayout;
    groupsRow->addWidget(new QLabel("Количество групп :", this));
    groupsRow->addWidget(groups_);
    groupsRow->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Название сервера обработки", this));
    layout->addWidget(server_);
    layout->addWidget(mode);
    layout->addLayout(groupsRow);
    layout->addWidget(new QLabel("Путь на файл протокола (Log-файл)", this));
    layout->addLayout(logRow);
    layout->addStretch();

    EditorSettings& s = editorSettings();
    connect(server_, &QLineEdit::textChanged, this, [&s](const QString& text) {
        s.serverName = cutToCharacters(text.toStdString(), editorValueCapacity);
    });
    connect(log_, &QLineEdit::textChanged, this, [&s](const QString& text) {
        s.logDirectory = cutToCharacters(text.toStdString(), editorLogDirectoryCapacity);
    });
    connect(groups_, &QSpinBox::valueChanged, this, [&s](int value) { s.numberOfGroups = value; });
    // clicked is not sent by setChecked(), so initialise() can tick the boxes without overwriting
    // a stored mode that is neither of the two words.
    connect(detailed_, &QCheckBox::clicked, this,
            [&s](bool checked) { s.displayMode = checked ? "DETAIL" : "SILENT"; });
    connect(shown_, &QCheckBox::clicked, this,
            [&s](bool checked) { s.screenMode = checked ? "FULL" : "HIDE"; });
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getExistingDirectory(
            nullptr, "Выбор каталога", log_->text(), QFileDialog::ShowDirsOnly);
        // An empty string means the user cancelled; otherwise setText() also stores the path
        // through the textChanged slot.
        if (!chosen.isEmpty())
            log_->setText(chosen);
    });
}

void AdditionalPage::initialise() {
    EditorSettings& s = editorSettings();
    const QSignalBlocker a(server_), b(groups_), c(log_);
    server_->setText(QString::fromStdString(s.serverName));
    s.displayMode = upperCased(s.displayMode);
    detailed_->setChecked(s.displayMode == "DETAIL");
    s.screenMode = upperCased(s.screenMode);
    shown_->setChecked(s.screenMode == "FULL");
    // The low 16 bits are taken first, then clamped: 0 becomes 1, 300 becomes 256, and -1 becomes
    // 65535 and then 256. With signals blocked, the result has to be stored by hand on the next
    // line.
    groups_->setValue(std::clamp(s.numberOfGroups & 0xFFFF, 1, 256));
    s.numberOfGroups = groups_->value();
    log_->setText(QString::fromStdString(s.logDirectory));
}
