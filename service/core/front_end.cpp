/*
 * Passes what the service wants shown to the installed hooks and does nothing where a hook is
 * empty. Channel cells are addressed by list row, so fillChannelRows has to number the table
 * before times or file texts are shown.
 */
#include "service/core/front_end.h"

#include "common/time_utils.h"
#include "nrts/connection.h"
#include "service/core/configuration.h"

std::atomic<int> silentMode{0};
std::atomic<int> windowShown{0};

FrontEnd& frontEnd() {
    static FrontEnd hooks;
    return hooks;
}

namespace {

// Looks the hook up at each call, so it follows the hooks now installed.
void forwardWaitClock(int seconds) {
    if (auto hook = frontEnd().waitClock)
        hook(seconds);
}

} // namespace

void installFrontEnd(const FrontEnd& hooks) {
    frontEnd() = hooks;
    setWaitClockHook(hooks.waitClock ? &forwardWaitClock : nullptr);
}

void showStatusText(std::string_view text) {
    if (auto hook = frontEnd().statusText)
        hook(text);
}

void fillChannelRows(GroupTable& table) {
    {
        // The lock is released before the hook runs, because a hook that takes it too would block
        // for good. Rows run on across groups: groups of 3 and 2 channels get 0 to 2 and 3 to 4.
        std::lock_guard guard(groupTableLock());
        int row = 0;
        for (StationGroup& group : table.groups)
            for (ChannelRecord& channel : group.channels)
                channel.listRow = row++;
    }
    if (auto hook = frontEnd().channelRows)
        hook(table);
}

void updateChannelRow(std::string_view station, std::string_view channel, double time) {
    int group = 0;
    int index = 0;
    // The hook is tested first, which spares the search when nothing is shown. An unknown channel
    // is ignored.
    if (frontEnd().channelTime && findChannel(groupTable(), station, channel, group, index))
        showChannelTime(groupTable()
                            .groups[static_cast<std::size_t>(group)]
                            .channels[static_cast<std::size_t>(index)],
                        time);
}

void showChannelTime(const ChannelRecord& channel, double time) {
    if (auto hook = frontEnd().channelTime)
        hook(listRowOf(channel), util_dttostr(time, 0));
}

void showChannelFileCell(const ChannelRecord& channel, std::string_view text) {
    if (auto hook = frontEnd().channelFile)
        hook(listRowOf(channel), text);
}
