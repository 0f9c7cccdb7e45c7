// The editor's window: three pages (channels, data source, additional settings) and OK, Cancel
// and Apply. OK and Apply write the whole configuration; Cancel writes nothing. At its start it
// connects quietly, for the channel list to show the rates the service will take.
#pragma once

#include <QDialog>

class AdditionalPage;
class DataSourceDialog;
class GroupsPage;

class EditorDialog : public QDialog {
  public:
    explicit EditorDialog(QWidget* parent = nullptr);

    GroupsPage* groupsPage() const { return groups_; }
    DataSourceDialog* dataSourcePage() const { return dataSource_; }
    AdditionalPage* additionalPage() const { return additional_; }

    // OK's and Apply's save. When the list holds more groups than the number of groups lets the
    // service take, it first names those groups and asks; false (No) saves nothing, and the
    // operator goes back to the pages.
    bool apply();

  private:
    GroupsPage* groups_;
    DataSourceDialog* dataSource_;
    AdditionalPage* additional_;
};
