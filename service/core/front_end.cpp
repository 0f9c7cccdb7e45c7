#include "service/core/front_end.h"

#include "common/text_rules.h"
#include "common/time_utils.h"
#include "service/core/configuration.h"

std::atomic<int> silentMode{0};
std::atomic<int> windowShown{0};

FrontEnd& frontEnd() {
    static FrontEnd hooks;
    return hooks;
}

void showStatusText(std::string_view text) {
    if (auto hook = frontEnd().statusText)
        hook(text);
}

void fillChannelRows(GroupTable& table) {
    int row = 0;
    for (StationGroup& group : table.groups)
        for (ChannelRecord& channel : group.channels)
            channel.listRow = row++;
    if (auto hook = frontEnd().channelRows)
        hook(table);
}

bool findChannel(const GroupTable& table, std::string_view station, std::string_view channel,
                 int& group, int& index) {
    for (std::size_t g = 0; g < table.groups.size(); ++g) {
        if (!equalsIgnoringCase(table.groups[g].station, station))
            continue;
        const std::vector<ChannelRecord>& channels = table.groups[g].channels;
        for (std::size_t c = 0; c < channels.size(); ++c)
            if (equalsIgnoringCase(channels[c].code, channel)) {
                group = static_cast<int>(g);
                index = static_cast<int>(c);
                return true;
            }
    }
    return false;
}

void updateChannelRow(std::string_view station, std::string_view channel, double time) {
    int group = 0;
    int index = 0;
    auto hook = frontEnd().channelTime;
    if (!hook || !findChannel(groupTable(), station, channel, group, index))
        return;
    hook(groupTable()
             .groups[static_cast<std::size_t>(group)]
             .channels[static_cast<std::size_t>(index)]
             .listRow,
         util_dttostr(time, 0));
}
