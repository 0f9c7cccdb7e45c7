/*
 * Keeps the editor's groups and settings in memory and moves them between there and the
 * configuration file. The data lives in function-local statics, so the pages and the save work on
 * the same objects. Beside the groups, a second list records what each section of the file held at
 * the last load or save. Saving compares the two by position to find keys and sections that are
 * out of date, then brings the record up to date, so a load must come before the first save.
 */
#include "editor/editor_model.h"

#include "common/build_settings.h"
#include "common/configuration_file.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"

#include <algorithm>

namespace {

std::string section(std::size_t position) {
    return groupSection(static_cast<int>(position) + 1);
}

void write(const std::string& sectionName, const std::string& key, const std::string& value) {
    writeProfileString(configurationFile, sectionName, key, value); // results are not reported
}

// The counterpart of the splitting at commas in loadGroups: codes "A" and "B" give "A,B", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& codes) {
    std::string text;
    for (const std::string& code : codes) {
        if (!text.empty())
            text += ',';
        text += code;
    }
    return text;
}

} // namespace

std::vector<GroupEntry>& groupList() {
    static std::vector<GroupEntry> groups;
    return groups;
}

EditorSettings& editorSettings() {
    static EditorSettings settings;
    return settings;
}

int findGroup(const std::string& station) {
    const std::vector<GroupEntry>& groups = groupList();
    for (std::size_t k = 0; k < groups.size(); ++k)
        if (groups[k].station == station)
            return static_cast<int>(k);
    return -1;
}

int findChannel(const GroupEntry& group, const std::string& code) {
    for (std::size_t i = 0; i < group.channels.size(); ++i)
        if (group.channels[i].code == code)
            return static_cast<int>(i);
    return -1;
}

std::vector<std::string> codesOfGroup(const GroupEntry& group) {
    std::vector<std::string> codes;
    for (const ChannelEntry& channel : group.channels)
        codes.push_back(channel.code);
    return codes;
}

std::vector<SectionHolding>& heldSections() {
    static std::vector<SectionHolding> sections;
    return sections;
}

void loadGroups() {
    std::vector<GroupEntry>& groups = groupList();
    // Both lists are emptied together, since saving relies on position k meaning the same section
    // in each.
    groups.clear();
    heldSections().clear();
    for (int n = 1; n <= maxGroupSections; ++n) {
        const std::string name = groupSection(n);
        GroupEntry group;
        group.station =
            readProfileString(configurationFile, name, stationKey, "", editorValueCapacity);
        const std::string chan =
            readProfileString(configurationFile, name, chanKey, "", editorValueCapacity);
        // A gap ends the load: with GROUP1 and GROUP3 filled but GROUP2 lacking a station, only
        // GROUP1 is read.
        if (group.station.empty() || chan.empty())
            break;
        group.fileSizeMegabytes = static_cast<std::uint32_t>(
            readProfileInt(configurationFile, name, sizeMegabytesKey, 100));
        group.samplesPerSecond = static_cast<std::uint32_t>(
            readProfileInt(configurationFile, name, samplesPerSecondKey, 20));
        // A code without a time key gets 0, which the channel list shows as no last time; a
        // missing file key gives an empty name.
        for (const std::string& code : splitAtCommas(chan))
            group.channels.push_back({code, readProfileInt(configurationFile, name, code, 0),
                                      readProfileString(configurationFile, name, fileKey(code), "",
                                                        editorValueCapacity)});
        // Record the section before the next line moves the group away and leaves its strings and
        // channels unspecified.
        heldSections().push_back({group.station, codesOfGroup(group)});
        groups.push_back(std::move(group));
    }
}

void loadEditorSettings() {
    EditorSettings& s = editorSettings();
    s.serverName =
        readProfileString(configurationFile, systemSection, serverKey, "", editorValueCapacity);
    s.displayMode =
        readProfileString(configurationFile, systemSection, modeKey, "SILENT", editorModeCapacity);
    s.screenMode =
        readProfileString(configurationFile, systemSection, screenKey, "HIDE", editorModeCapacity);
    s.numberOfGroups = readProfileInt(configurationFile, systemSection, groupsKey, 1);
    s.logDirectory = readProfileString(configurationFile, logSection, directoryKey,
                                       TYX_DEFAULT_LOG_PATH, editorLogDirectoryCapacity);
}

namespace {

// Protects the section's own fields when stale channel keys are collected: a channel code spelled
// like one of these names, in whatever case, must not cause the group's field to be removed.
bool isGroupKey(const std::string& name) {
    for (const char* key : {stationKey, chanKey, sizeMegabytesKey, samplesPerSecondKey})
        if (equalsIgnoringCase(name, key))
            return true;
    return false;
}

bool holdsCode(const std::vector<std::string>& codes, const std::string& code) {
    return std::any_of(codes.begin(), codes.end(),
                       [&code](const std::string& c) { return equalsIgnoringCase(c, code); });
}

// The channel keys of the stations that sections held before and hold no longer; a code the
// section's new group has is written anew and is left to that write.
std::vector<ProfileKey> keysOfReplacedStations(const std::vector<GroupEntry>& groups,
                                               const std::vector<SectionHolding>& held) {
    std::vector<ProfileKey> stale;
    for (std::size_t k = 0; k < held.size(); ++k) {
        const std::string station = k < groups.size() ? groups[k].station : "";
        // A section that keeps its station is left alone, even if some of its channels were
        // deleted. A section blanked by an earlier save has an empty station on both sides and is
        // skipped too, unless a group has moved into it again.
        if (equalsIgnoringCase(held[k].station, station))
            continue;
        const std::vector<std::string> kept =
            k < groups.size() ? codesOfGroup(groups[k]) : std::vector<std::string>{};
        // If GROUP2 held station S1 with codes A and B and now holds S2 with B, then A and FILE_A
        // are listed for removal, while B and FILE_B are overwritten by the save.
        for (const std::string& code : held[k].codes)
            if (!isGroupKey(code) && !holdsCode(kept, code)) {
                stale.push_back({section(k), code});
                stale.push_back({section(k), fileKey(code)});
            }
    }
    return stale;
}

} // namespace

void saveConfiguration() {
    const std::vector<GroupEntry>& groups = groupList();
    std::vector<SectionHolding>& held = heldSections();
    // Needs the record as it stood before this save, so it has to run before the record is
    // replaced further down.
    removeProfileKeys(configurationFile, keysOfReplacedStations(groups, held));
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const GroupEntry& g = groups[k];
        const std::string name = section(k);
        write(name, stationKey, g.station);
        write(name, sizeMegabytesKey, std::to_string(g.fileSizeMegabytes));
        write(name, samplesPerSecondKey, std::to_string(g.samplesPerSecond));
        for (const ChannelEntry& channel : g.channels) {
            write(name, channel.code, std::to_string(channel.lastTime));
            write(name, fileKey(channel.code), channel.fileName);
        }
        // The code list is written after the time and file keys, so a code newly named in it
        // already has its own keys in place.
        write(name, chanKey, joined(codesOfGroup(g)));
    }
    // With three sections held and two groups left, GROUP3 gets the empty station. Loading stops
    // at the first such section, so the remaining groups must fill the sections from GROUP1 on
    // without a gap.
    for (std::size_t k = groups.size(); k < held.size(); ++k)
        write(section(k), stationKey, "");
    // What the sections hold now, for the next Apply to compare with.
    held.resize(std::max(held.size(), groups.size()));
    // The record never shrinks here: positions past the last group become empty entries, so a
    // later save blanks their stations again, and a group added there is compared with an empty
    // station.
    for (std::size_t k = 0; k < held.size(); ++k)
        held[k] = k < groups.size() ? SectionHolding{groups[k].station, codesOfGroup(groups[k])}
                                    : SectionHolding{};
    const DataSourceSettings& ds = dataSourceSettings();
    storeDataSourceSettings(configurationFile);
    write(dataSection, directoryKey, ds.dataPath);
    const EditorSettings& s = editorSettings();
    write(systemSection, groupsKey, std::to_string(s.numberOfGroups));
    write(systemSection, serverKey, s.serverName);
    write(systemSection, modeKey, s.displayMode);
    write(systemSection, screenKey, s.screenMode);
    write(logSection, directoryKey, s.logDirectory);
}

std::vector<UntakenGroup> groupsBeyondCount() {
    std::vector<UntakenGroup> untaken;
    const std::vector<GroupEntry>& groups = groupList();
    // The clamp matters because a negative count converted to an unsigned index would become huge
    // and hide every group. A count of 0 or less lists them all; with five groups and a count of
    // 3, the loop starts at index 3 and reports sections 4 and 5.
    for (std::size_t k = static_cast<std::size_t>(std::max(editorSettings().numberOfGroups, 0));
         k < groups.size(); ++k)
        untaken.push_back({static_cast<int>(k) + 1, groups[k].station});
    return untaken;
}
