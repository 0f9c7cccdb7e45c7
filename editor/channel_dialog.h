// The channel dialog: adds a group, adds a channel to a group or changes one channel, with the
// station and channel codes chosen from the database's SITECHAN and the last time typed as Unix
// seconds or as "yyyy/mm/dd hh:MM:ss", both UTC. On OK it changes the group list itself.
#pragma once

#include "editor/editor_model.h"

#include <QDialog>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QRadioButton;

// A date text split at "/", ":", " ", ".", "-" (runs count as one): year, month, day, hour,
// minute, second, missing ones 0. Empty when the text holds no number at all.
std::optional<std::array<int, 6>> splitDateText(const std::string& text);

// Seconds since 1970 as the date format shows them, "yyyy/mm/dd hh:MM:ss" in UTC with every
// field but the year in two digits.
QString dateText(double seconds);

class ChannelDialog : public QDialog {
  public:
    // group -1: add a group; channel -1: add a channel to the group; else change that channel.
    ChannelDialog(int group, int channel, QWidget* parent = nullptr);

    void initialise();
    void stationChanged();
    void channelChanged();
    void dateFormatChosen();
    void unixTimeChosen();
    // OK: validates and changes the group list. False (after its message) keeps the dialog open.
    bool commit();

    QComboBox* stations() const { return stations_; }
    QComboBox* channels() const { return channels_; }
    QLineEdit* rate() const { return rate_; }
    QLineEdit* lastTime() const { return lastTime_; }
    QLineEdit* fileSize() const { return fileSize_; }
    QLineEdit* fileName() const { return fileName_; }
    QRadioButton* unixTime() const { return unixTime_; }
    QRadioButton* dateFormat() const { return dateFormat_; }
    bool modified() const { return modified_; }

  private:
    enum class Mode { addGroup, addChannel, changeChannel };
    // One channel as the fields give it, once every check has passed.
    struct TypedChannel {
        std::string station;
        ChannelEntry channel;
        std::uint32_t samplesPerSecond = 0;
        std::uint32_t fileSizeMegabytes = 0;
    };

    void fillList(QComboBox* list, const std::vector<std::string>& codes);
    void selectCode(QComboBox* list, const std::string& code);
    GroupEntry& chosenGroup() const;

    // OK's checks, in the order the user hears of them; each says what is wrong before it fails.
    bool everythingEntered();
    std::optional<std::uint32_t> typedFileSize();
    std::optional<std::int32_t> typedLastTime();
    std::optional<TypedChannel> typedChannel();
    // OK's change of the group list, one per mode; false (after its message) changes nothing.
    bool addAsNewGroup(const TypedChannel& typed);
    bool addToGroup(const TypedChannel& typed);
    bool changeInGroup(const TypedChannel& typed);

    Mode mode_;
    int group_;
    int channel_;
    bool modified_ = false;
    QComboBox* stations_;
    QComboBox* channels_;
    QLineEdit* rate_;
    QLineEdit* lastTime_;
    QLineEdit* fileSize_;
    QLineEdit* fileName_;
    QRadioButton* unixTime_;
    QRadioButton* dateFormat_;
};

// Runs the dialog modally; true on OK.
bool runChannelDialogModal(QWidget* parent, int group, int channel);
