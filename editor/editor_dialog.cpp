/*
 * Builds the editor's window and ties its pages to the configuration held in memory. The
 * constructor loads the settings and groups first, then has the pages show them, with the
 * connection attempt in between because the channel rows depend on it. OK and Apply both go
 * through apply(), which is where the window asks for the configuration to be saved.
 */
#include "editor/editor_dialog.h"

#include "dblib/data_source.h"
#include "dblib/data_source_dialog.h"
#include "dblib/schema_registry.h"
#include "editor/additional_page.h"
#include "editor/channel_dialog.h"
#include "editor/editor_model.h"
#include "editor/groups_page.h"
#include "qtshell/qt_text.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

EditorDialog::EditorDialog(QWidget* parent)
    : QDialog(parent), groups_(new GroupsPage),
      dataSource_(new DataSourceDialog(DataSourceDialog::Form::editorPage)),
      additional_(new AdditionalPage) {
    setWindowTitle("Изменение настроек системы чтения NRTS...");
    // The channel page opens its dialog through this pointer; while it is unset, adding and
    // changing channels count as cancelled.
    setChannelDialog(&runChannelDialogModal);
    loadEditorSettings();
    loadGroups();
    auto* tabs = new QTabWidget(this);
    tabs->addTab(groups_, "Просмотр каналов");
    tabs->addTab(dataSource_, "Источник данных");
    tabs->addTab(additional_, "Дополнительно");
    dataSource_->initialise();
    // The page has loaded the data-source settings; without an answer the list shows the
    // group-wide rates, as it did without a catalogue.
    if (DataSourceConnector(ProgramVariant::editor, "", "tarvedit").connectQuietly())
        schemaRegistry().resolve(dataSourceConnection().connection);
    // Rows read the connection state as they are filled, so this follows the connection attempt.
    // The sort also rebuilds the group list, merging groups that share a station code.
    groups_->fillRows();
    groups_->sortAndRebuild();
    additional_->initialise();

    auto* ok = new QPushButton("OK", this);
    auto* cancel = new QPushButton("Отмена", this);
    auto* applyButton = new QPushButton("Применить", this);
    ok->setDefault(true);
    // A No to the question in apply() leaves the window open with the edits intact.
    connect(ok, &QPushButton::clicked, this, [this] {
        if (apply())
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

namespace {

constexpr const char* untakenGroupsAhead = "Служба возьмёт только первые %1 групп (поле "
                                           "«Количество групп :» на странице «Дополнительно»).\n"
                                           "Не будут взяты:";
constexpr const char* saveAnyway = "Сохранить всё же?";

QString untakenGroupsQuestion(const std::vector<UntakenGroup>& untaken) {
    QString text = QString(untakenGroupsAhead).arg(editorSettings().numberOfGroups);
    // The section number already counts from 1, so it matches the name in the configuration file.
    for (const UntakenGroup& group : untaken)
        text += QString("\nGROUP%1 %2").arg(group.section).arg(fromUtf8(group.station));
    return text + "\n" + saveAnyway;
}

} // namespace

bool EditorDialog::apply() {
    const std::vector<UntakenGroup> untaken = groupsBeyondCount();
    if (!untaken.empty() && !editorPrompts().ask(this, untakenGroupsQuestion(untaken)))
        return false;
    saveConfiguration();
    return true;
}
