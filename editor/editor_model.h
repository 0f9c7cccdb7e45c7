// The editor's configuration in memory: the groups, the additional settings, and their load
// from and save into ./tarvik.ini.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One channel of a group, as its section keeps it: the code in CHAN, the last time under the
// code's own key, the disk-loop file under FILE_<code>.
struct ChannelEntry {
    std::string code;
    std::int32_t lastTime = 0; // seconds since 1970
    std::string fileName;

    bool operator==(const ChannelEntry&) const = default;
};

struct GroupEntry {
    std::string station;
    std::vector<ChannelEntry> channels; // in CHAN's order
    std::uint32_t fileSizeMegabytes = 100;
    std::uint32_t samplesPerSecond = 20;
};

// Position k is written to section "GROUP<k+1>".
std::vector<GroupEntry>& groupList();

struct EditorSettings {
    std::string serverName;             // 127 characters
    std::string displayMode = "SILENT"; // 7
    std::string screenMode = "HIDE";    // 7
    int numberOfGroups = 1;             // 1 to 256
    std::string logDirectory;           // 255
};
EditorSettings& editorSettings();

// GROUP1 to GROUP256 until the first section without STATION or CHAN.
void loadGroups();
// What one group section held when the editor last read or wrote it.
struct SectionHolding {
    std::string station;
    std::vector<std::string> codes;
};
// GROUP1, GROUP2, ... as the last loadGroups found them, then as each save left them.
std::vector<SectionHolding>& heldSections();
// [SYSTEM] GROUPS, SERVER, MODE, SCREEN and [LOG] DIR with the editor's defaults.
void loadEditorSettings();
// Every group, the data-source settings (storeDataSourceSettings), then the additional
// settings, one key after another in the fixed order. Group sections that were loaded but are
// no longer saved (deleted or merged groups) get an empty STATION, so that neither the editor
// nor the service loads them again. A section that now holds another station (or none) first
// loses the channel keys (code, FILE_code) of the station it held, so that no channel inherits
// another station's resume time or loop file; every other key stays, the service's own among
// them.
void saveConfiguration();

// The groups the service will not take because [SYSTEM] GROUPS is smaller than the list: the
// section numbers from numberOfGroups + 1 on, with their stations.
struct UntakenGroup {
    int section;
    std::string station;
};
std::vector<UntakenGroup> groupsBeyondCount();

// The group of a station: the first entry with exactly that code, or -1.
int findGroup(const std::string& station);
// The position in `group` of the channel with exactly that code, or -1.
int findChannel(const GroupEntry& group, const std::string& code);
// The codes of the group's channels, in order.
std::vector<std::string> codesOfGroup(const GroupEntry& group);
