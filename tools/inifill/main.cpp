// inifill: gives every channel of GROUP1 to GROUP127 of ./tarvik.ini that has no disk-loop file
// name yet the default one, "<station>_<code>.DAT". Changes nothing else and prints nothing.
#include "common/configuration_file.h"
#include "common/profile.h"
#include "common/text_rules.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int lastGroup = 127;
// A key of exactly 15 characters still passes, which after the FILE_ prefix leaves 10 for the
// channel code.
constexpr std::size_t keyNameCapacity = 15;

const char* const usage =
    "usage: inifill\n"
    "Fills in FILE_<code>=<station>_<code>.DAT in ./tarvik.ini for every channel\n"
    "of the sections GROUP1 to GROUP127 that has no file name yet.\n";

// Handles one section; each entry is read and written by its own call, so a channel that is
// skipped does not hold back those after it.
void fillGroup(int number) {
    const std::string section = groupSection(number);
    for (const std::string& code : splitAtCommas(
             readProfileString(configurationFile, section, chanKey, "", inifillChanCapacity))) {
        const std::string key = fileKey(code);
        // Tested before the key is used for reading or writing, so an overlong code costs only a
        // message on stderr and the exit status stays 0.
        if (key.size() > keyNameCapacity) {
            std::fprintf(stderr,
                         "inifill: %s: channel code \"%s\" too long for a FILE_ key, skipped\n",
                         section.c_str(), code.c_str());
            continue;
        }
        // Any non-empty value counts as a name and is kept, whatever its form, so names filled in
        // by one run are left alone by the next.
        if (!readProfileString(configurationFile, section, key, "", inifillFileNameCapacity)
                 .empty())
            continue;
        const std::string station =
            readProfileString(configurationFile, section, stationKey, "", sectionStationCapacity);
        writeProfileString(configurationFile, section, key, station + "_" + code + ".DAT");
    }
}

} // namespace

int main(int argc, char** argv) {
    // Answered before the loop, so asking for help leaves the configuration untouched.
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    for (int group = 1; group <= lastGroup; ++group)
        fillGroup(group);
    return 0;
}
