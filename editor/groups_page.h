// The editor's first page: one row per configured channel, sorted by station code; after every
// sort the groups are rebuilt from the rows, each run of one station code becoming one group.
// The rate column shows what the service will take from SITECHAN where the catalogue answers,
// the last times are UTC dates.
#pragma once

#include "editor/editor_model.h"
#include "editor/editor_prompts.h"

#include <QMessageBox>
#include <QWidget>
#include <string>

class QTableWidget;

class GroupsPage : public QWidget {
  public:
    explicit GroupsPage(QWidget* parent = nullptr);

    QTableWidget* rows() const { return list_; }

    // One row per channel of each group, in list order.
    void fillRows();
    // Sorts by station code (ascending when the flag says so, then the flag turns) and rebuilds
    // the group list from the rows.
    void sortAndRebuild();
    // The same with the direction kept, as after adding or changing.
    void sortAndRebuildKeepingDirection();

    // The buttons' work.
    void addChannelToGroup();
    void addGroup();
    void changeChannel();
    void deleteChannel();
    void deleteGroup();
    void headerClicked(int column);

  private:
    // One row's values; the rate column shows rateText, while the group-wide SPS field and the
    // last time are kept in the items beside their texts.
    struct Row {
        std::string station;
        ChannelEntry channel;
        QString rateText;
        std::uint32_t samplesPerSecond = 0;
        std::uint32_t fileSize = 0;
    };
    void setRow(int row, const Row& values);
    Row rowAt(int row) const;
    void appendRow(const GroupEntry& group, std::size_t channel);
    int selectedRow() const;

    QTableWidget* list_;
    bool ascending_ = true;
};

// The channel dialog: group -1 adds a group, channel -1 adds a channel to the group, otherwise
// changes that channel. True when the user confirmed and the group list has been changed.
using ChannelDialogRunner = bool (*)(QWidget* parent, int group, int channel);
void setChannelDialog(ChannelDialogRunner runner);
