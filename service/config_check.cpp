/*
 * Loads the configuration into the process-wide group table, then prints that table and the
 * problems gathered on the way. One ConfigurationLoad carries the state between the steps: whether
 * the catalogue opened, the section number of each group, and the list of problems. The catalogue
 * is therefore tried before the load, and the groups are printed after it.
 */
#include "service/config_check.h"

#include "common/configuration_file.h"
#include "common/profile.h"
#include "dblib/data_source.h"
#include "service/core/configuration.h"
#include "service/core/lifecycle.h"
#include "service/storage/loop_file_names.h"
#include "service/storage/waveform_file.h"

#include <cstdio>
#include <string>

namespace {

// Where the writer will put the channel's blocks: the loop file that is there, the one the
// start's initial files will make from the section's FILE_ key, or segment files.
std::string placeOf(const std::string& section, const StationGroup& group,
                    const ChannelRecord& channel) {
    const std::string directory = stationDirectory(dataSourceSettings().dataPath, group.station);
    // The order decides the answer: a loop file already on disk wins over the section's FILE_ key,
    // which is read only when there is none.
    if (isDiskLoopFilePresent(group.station, channel.code))
        return "loop file " + directory + "/" + loopFileName(group.station, channel.code);
    const std::string made = readProfileString(configurationFile, section, fileKey(channel.code),
                                               "", initialFileNameCapacity);
    // An empty or unacceptable name falls through to segment files.
    if (!made.empty() && isPlainFileName(made))
        return "loop file " + directory + "/" + made + " (made at the start)";
    return "segment files below " + directory + "/";
}

void printGroups(std::FILE* out, const ConfigurationLoad& load) {
    const GroupTable& table = groupTable();
    // One index serves both lists, so load.sections must hold an entry for each group, in the
    // table's order.
    for (std::size_t p = 0; p < table.groups.size(); ++p) {
        const StationGroup& group = table.groups[p];
        const std::string section = groupSection(load.sections[p]);
        std::fprintf(out, "[%s] STATION=%s SIZEMB=%lld FILELENGTH(MIN)=%d: %zu channel(s)\n",
                     section.c_str(), group.station.c_str(),
                     static_cast<long long>(group.loopSize / bytesPerMegabyte),
                     group.segmentMinutes, group.channels.size());
        for (const ChannelRecord& c : group.channels)
            std::fprintf(out, "  %s %g sps, %s\n", c.code.c_str(), c.sampleRate,
                         placeOf(section, group, c).c_str());
    }
}

} // namespace

int runConfigurationCheck(std::FILE* out) {
    ConfigurationLoad load;
    load.catalogueOpen = openCatalogueToCheck();
    // Recorded as a problem instead of returning, so the groups are still listed and the exit
    // status still becomes 1.
    if (!load.catalogueOpen)
        load.problems.push_back({ProblemSeverity::error, std::string(notConnectedText) +
                                                             dataSourceSettings().dataSourceName});
    loadConfiguration(load);
    const DataSourceSettings& settings = dataSourceSettings();
    std::fprintf(out, "Configuration: %s\nServer: %s\nODBC: %s\nData directory: %s\n",
                 configurationFile, serverName().c_str(), settings.dataSourceName.c_str(),
                 settings.dataPath.c_str());
    printGroups(out, load);
    int errors = 0;
    for (const ConfigurationProblem& p : load.problems) {
        std::fprintf(out, "%s\n", problemLine(p).c_str());
        // The comparison adds 1 for an error and 0 otherwise; whatever is not an error counts as a
        // warning below, so 5 problems with 2 errors give 3 warnings and status 1.
        errors += p.severity == ProblemSeverity::error;
    }
    std::fprintf(out, "%d error(s), %zu warning(s)\n", errors,
                 load.problems.size() - static_cast<std::size_t>(errors));
    std::fflush(out);
    return errors > 0 ? 1 : 0;
}
