/*
 * Builds the window around settings and groups that live outside it. The constructor loads both,
 * then lets the pages fill themselves and connects the buttons. apply() saves what is in memory at
 * that moment; OK and Apply differ only in whether the window closes afterwards.
 */
#include "editor/editor_dialog.h"

#include "dblib/data_source_dialog.h"
#include "editor/additional_page.h"
#include "editor/channel_dialog.h"
#include "editor/editor_model.h"
#include "editor/groups_page.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

EditorDialog::EditorDialog(QWidget* parent)
    : QDialog(parent), groups_(new GroupsPage),
      dataSource_(new DataSourceDialog(DataSourceDialog::Form::editorPage)),
      additional_(new AdditionalPage) {
    setWindowTitle("Изменение настроек системы чтения NRTS...");
    setChannelDialog(&runChannelDialogModal);
    // Both loads must precede the filling of the pages: additional_->initialise(), for one, copies
    // what is in memory into its controls. They also throw away group and settings edits left by a
    // dialog that was cancelled earlier.
    loadEditorSettings();
    loadGroups();
    auto* tabs = new QTabWidget(this);
    tabs->addTab(groups_, "Просмотр каналов");
    tabs->addTab(dataSource_, "Источник данных");
    tabs->addTab(additional_, "Дополнительно");
    groups_->fillRows();
    groups_->sortAndRebuild();
    dataSource_->initialise();
    additional_->initialise();

    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Отмена", this);
    auto* applyButton = new QPushButton("Применить", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] {
        apply();
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(applyButton, &QPushButton::clicked, this, [this] { apply(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(applyButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addLayout(buttons);
    resize(720, 560);
}

void EditorDialog::apply() {
    saveConfiguration();
}
