// What the service shows, through hooks the front end installs: the window sets them, the
// headless service leaves them empty. The worker and the reload call them on their own threads;
// a window executes them on its GUI thread and returns when done. Every display hook of the
// service is here; the window installs them together, before the worker starts.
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
    // Sets the "File (type)" cell of a row.
    void (*channelFile)(int listRow, std::string_view text) = nullptr;
    // The seconds the connection has been waiting for data; 0 hides the clock.
    void (*waitClock)(int seconds) = nullptr;
};
FrontEnd& frontEnd();

// Installs the hooks, the connection's wait clock among them; FrontEnd{} removes them all.
void installFrontEnd(const FrontEnd& hooks);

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
// Shows `time` in the channel's row.
void showChannelTime(const ChannelRecord& channel, double time);

// Shows `text` in the "File (type)" cell of the channel's row.
void showChannelFileCell(const ChannelRecord& channel, std::string_view text);
