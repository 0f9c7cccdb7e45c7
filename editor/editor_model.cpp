/*
 * Keeps the editor's groups and settings in memory and moves them between there and the
 * configuration file. The accessors hand out references to function-local statics, so every caller
 * works on the same objects and sees changes at once. loadGroups() and loadEditorSettings()
 * replace what is in memory; saveConfiguration() writes it back, together with the data source
 * settings. loadGroups() also remembers how many sections it read, which the save needs to blank
 * those no longer used.
 */
#include "editor/editor_model.h"

#include "common/build_settings.h"
#include "common/configuration_file.h"
#include "common/message_box.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "dblib/password_protection.h"

namespace {

constexpr const char* dataSourceNotSavedTitle = "Сохранение параметров базы данных";
constexpr const char* dataSourceNotSaved =
    "Источник данных, пользователь и пароль не сохранены: пароль нельзя защитить (файл ключа ";

// Positions count from 0, sections from 1: position 0 gives groupSection(1).
std::string section(std::size_t position) {
    return groupSection(static_cast<int>(position) + 1);
}

void write(const std::string& sectionName, const std::string& key, const std::string& value) {
    writeProfileString(configurationFile, sectionName, key, value); // results are not reported
}

// Commas go between the codes: three codes give "A,B,C", none gives an empty text. loadGroups()
// splits the same text again, so a code must not contain a comma.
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

// Compares exactly, case included; with several groups of one station the first is returned.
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

std::size_t& loadedGroupSections() {
    static std::size_t sections = 0;
    return sections;
}

// Sections are read from 1 upwards, and the first without a station or without channel codes ends
// the reading, so sections behind a gap are not seen. A missing file size is taken as 100 and a
// missing rate as 20.
void loadGroups() {
    std::vector<GroupEntry>& groups = groupList();
    groups.clear();
    loadedGroupSections() = 0;
    for (int n = 1; n <= maxGroupSections; ++n) {
        const std::string name = groupSection(n);
        GroupEntry group;
        group.station =
            readProfileString(configurationFile, name, stationKey, "", editorValueCapacity);
        const std::string chan =
            readProfileString(configurationFile, name, chanKey, "", editorValueCapacity);
        if (group.station.empty() || chan.empty())
            break;
        group.fileSizeMegabytes = static_cast<std::uint32_t>(
            readProfileInt(configurationFile, name, sizeMegabytesKey, 100));
        group.samplesPerSecond = static_cast<std::uint32_t>(
            readProfileInt(configurationFile, name, samplesPerSecondKey, 20));
        // The code itself is the key of the channel's last time; its file name stands under
        // fileKey(code). Missing keys give 0 and an empty name.
        for (const std::string& code : splitAtCommas(chan))
            group.channels.push_back({code, readProfileInt(configurationFile, name, code, 0),
                                      readProfileString(configurationFile, name, fileKey(code), "",
                                                        editorValueCapacity)});
        groups.push_back(std::move(group));
        loadedGroupSections() = static_cast<std::size_t>(n);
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

void saveConfiguration() {
    const std::vector<GroupEntry>& groups = groupList();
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
        write(name, chanKey, joined(codesOfGroup(g)));
    }
    // Blanks the station of sections that were loaded but have no group any more. With five loaded
    // and three left, positions 3 and 4 are sections 4 and 5; the next loadGroups() then stops at
    // section 4.
    for (std::size_t k = groups.size(); k < loadedGroupSections(); ++k)
        write(section(k), stationKey, "");
    const DataSourceSettings& ds = dataSourceSettings();
    // The three go together: a new user with the old password would not log in. The password
    // is never stored in the clear, so when it cannot be protected none of them is written.
    std::string storedPassword;
    if (protectPassword(ds.password, storedPassword)) {
        write(databaseSection, odbcKey, ds.dataSourceName);
        write(databaseSection, userKey, ds.userName);
        write(databaseSection, passwordKey, storedPassword);
    } else {
        // Only these three values are held back; the data path and the settings below are written
        // all the same.
        showMessageBox(std::string(dataSourceNotSaved) + secretKeyPath() + ")",
                       dataSourceNotSavedTitle, MessageIcon::warning);
    }
    write(dataSection, directoryKey, ds.dataPath);
    const EditorSettings& s = editorSettings();
    write(systemSection, groupsKey, std::to_string(s.numberOfGroups));
    write(systemSection, serverKey, s.serverName);
    write(systemSection, modeKey, s.displayMode);
    write(systemSection, screenKey, s.screenMode);
    write(logSection, directoryKey, s.logDirectory);
}
