/*
 * Finds the group section of a station and tells when loop-file decisions are out of date, all
 * from one process-wide snapshot of the settings. Search answers are cached under the snapshot's
 * reading number, and a new number empties the cache. The version counter is stricter: a new
 * reading moves it only when the selected keys or their values differ.
 */
#include "common/configuration_file.h"

#include "common/profile.h"
#include "common/text_rules.h"

#include <limits>
#include <map>
#include <mutex>

ProfileSnapshot& configurationSnapshot() {
    static ProfileSnapshot snapshot(configurationFile, configurationRecheckInterval);
    return snapshot;
}

int configuredGroupCount() {
    // Out-of-range counts are pulled in: -3 gives 0 and 1000 gives 256.
    return std::clamp(configurationSnapshot().readInt(systemSection, groupsKey, 0), 0,
                      maxGroupSections);
}

namespace {

bool sectionHoldsStation(int section, const std::string& station) {
    // The stored name is cut to the capacity before the comparison; the argument is not.
    return equalsIgnoringCase(configurationSnapshot().readString(groupSection(section), stationKey,
                                                                 "", sectionStationCapacity),
                              station);
}

int searchFirst(const std::string& station, int sections) {
    for (int s = 1; s <= sections; ++s)
        if (sectionHoldsStation(s, station))
            return s;
    return 0;
}

int searchLast(const std::string& station, int sections) {
    for (int s = sections; s >= 1; --s)
        if (sectionHoldsStation(s, station))
            return s;
    return 0;
}

// The searches run for every block; their answers hold as long as the file has not changed, so
// they are kept per reading of it.
struct SearchKey {
    std::string station;
    int sections;
    bool last;
    auto operator<=>(const SearchKey&) const = default;
};

int searchOnce(const std::string& station, int sections, bool last) {
    static std::mutex lock;
    static std::uint64_t reading = 0;
    static std::map<SearchKey, int> found;
    const std::uint64_t now = configurationSnapshot().refresh();
    // Upper case lets "abc" and "ABC" share one entry, matching the case-blind comparison.
    const SearchKey key{upperCased(station), sections, last};
    {
        std::lock_guard guard(lock);
        if (now != reading) {
            found.clear();
            reading = now;
        }
        if (const auto it = found.find(key); it != found.end())
            return it->second;
    }
    // Searched without the lock, so two threads may both work out the same answer; emplace keeps
    // the first.
    const int section = last ? searchLast(station, sections) : searchFirst(station, sections);
    std::lock_guard guard(lock);
    // If another thread moved the cache to a different reading meanwhile, the answer is returned
    // but not kept.
    if (now == reading)
        found.emplace(key, section);
    return section;
}

bool isLoopFileKey(std::string_view sectionAndKey) {
    // "GROUP3\nFILE_X" leaves "FILE_X"; the snapshot's keys are in upper case, so exact comparison
    // suffices.
    const std::string_view key = sectionAndKey.substr(sectionAndKey.find('\n') + 1);
    return key == groupsKey || key == stationKey || key.starts_with(fileKeyPrefix);
}

} // namespace

std::uint64_t loopFileKeysVersion() {
    static std::mutex lock;
    static std::uint64_t reading = std::numeric_limits<std::uint64_t>::max();
    static std::uint64_t version = 0;
    static ProfileSnapshot::Values kept;
    const std::uint64_t now = configurationSnapshot().refresh();
    std::lock_guard guard(lock);
    if (now == reading)
        return version;
    ProfileSnapshot::Values values;
    // The file may be read again here, so the number comes from the same call as the values.
    reading = configurationSnapshot().selectedValues(&isLoopFileKey, values);
    if (values != kept) {
        kept = std::move(values);
        ++version;
    }
    return version;
}

int firstSectionOfStation(const std::string& station, int sections) {
    return searchOnce(station, sections, false);
}

int lastSectionOfStation(const std::string& station, int sections) {
    return searchOnce(station, sections, true);
}
