#include "common/configuration_file.h"

#include "common/profile.h"
#include "common/text_rules.h"

ProfileSnapshot& configurationSnapshot() {
    static ProfileSnapshot snapshot(configurationFile);
    return snapshot;
}

int configuredGroupCount() {
    return std::clamp(configurationSnapshot().readInt(systemSection, groupsKey, 0), 0,
                      maxGroupSections);
}

namespace {

bool sectionHoldsStation(int section, const std::string& station) {
    return equalsIgnoringCase(configurationSnapshot().readString(groupSection(section), stationKey,
                                                                 "", sectionStationCapacity),
                              station);
}

} // namespace

int firstSectionOfStation(const std::string& station, int sections) {
    for (int s = 1; s <= sections; ++s)
        if (sectionHoldsStation(s, station))
            return s;
    return 0;
}

int lastSectionOfStation(const std::string& station, int sections) {
    for (int s = sections; s >= 1; --s)
        if (sectionHoldsStation(s, station))
            return s;
    return 0;
}
