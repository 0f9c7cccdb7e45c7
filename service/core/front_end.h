// What the service shows, through hooks the front end installs: the window sets them, the
// headless service leaves them empty. The worker and the reload call them on their own threads;
// a window executes them on its GUI thread and returns when done.
#pragma once

#include "service/core/group_table.h"

#include <atomic>
#include <string_view>

struct FrontEnd {
    void (*statusText)(std::string_view text) = nullptr;
    // Replaces every row of the channel list by the table's channels (listRow already set).
    void (*channelRows)(const GroupTable& table) = nullptr;
    // Sets the "Last count time" cell of a row.
    void (*channelTime)(int listRow, std::string_view text) = nullptr;
};
FrontEnd& frontEnd();

// Set: the worker leaves the status text and the channel list alone. Written by the window,
// read by the worker.
extern std::atomic<int> silentMode;
// Whether the status window is to be visible.
extern std::atomic<int> windowShown;

void showStatusText(std::string_view text);

// Numbers the table's channels as list rows and hands them to the front end.
void fillChannelRows(GroupTable& table);

// Shows `time` in the row of the channel that dispatchPacket would choose for station/channel.
void updateChannelRow(std::string_view station, std::string_view channel, double time);

// The channel that a packet of station/channel belongs to: in the first group of that station
// (ignoring case) that has the channel; later groups are searched when one lacks it. Returns
// false when none has it.
bool findChannel(const GroupTable& table, std::string_view station, std::string_view channel,
                 int& group, int& index);
