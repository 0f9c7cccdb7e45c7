// The editor's window: three pages (channels, data source, additional settings) and OK, Cancel
// and Apply. OK and Apply write the whole configuration; Cancel writes nothing.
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

    void apply();

  private:
    GroupsPage* groups_;
    DataSourceDialog* dataSource_;
    AdditionalPage* additional_;
};
