/*
 * Finds mistakes in the configuration file from its lines alone and turns them into problem texts
 * with a severity. checkConfigurationText reads the file into a layout, gathers the codes of the
 * CHAN lists, then runs three passes of FileCheck over that layout: unclosed headers, keys with
 * their values, and group sections above GROUPS. The passes append to the caller's list, so
 * problems come out pass by pass. The codes must be gathered before the key pass, which uses them
 * to tell a channel's own key from an unknown one.
 */
#include "service/core/configuration_check.h"

#include "common/activity_log.h"
#include "common/configuration_file.h"
#include "common/profile.h"
#include "common/text_rules.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

namespace {

// What the suite's programs read and write, section by section: the service, tarvedit (which
// also writes SPS, and clears a dropped group's STATION), inifill (FILE_ keys) and the status
// window (HDRSIZE). A group's channel keys are told apart by the codes of the CHAN lists.
constexpr std::array systemKeys{groupsKey, serverKey, modeKey, screenKey, metricsKey};
constexpr std::array databaseKeys{odbcKey,      userKey,           passwordKey,
                                  keepaliveKey, networkTimeoutKey, statementTimeoutKey};
// A numeric key belongs in both lists: readKey takes the number check from this one and
// recognition from databaseKeys, so a key listed only here would still be warned about.
constexpr std::array databaseNumberKeys{keepaliveKey, networkTimeoutKey, statementTimeoutKey};
constexpr std::array directoryKeys{directoryKey};
constexpr std::array columnWidthsKeys{columnWidthsKey};
constexpr std::array groupKeys{stationKey, chanKey, sizeMegabytesKey, samplesPerSecondKey,
                               segmentMinutesKey};
// Read by the atoi rule; a resume time (a channel's own key) is one too.
constexpr std::array groupNumberKeys{sizeMegabytesKey, samplesPerSecondKey, segmentMinutesKey};

template <std::size_t N>
bool oneOf(const std::array<const char*, N>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [name](const char* known) { return equalsIgnoringCase(known, name); });
}

// The n of a section named as groupSection(n) names it; 0 for any other section.
int groupNumberOf(std::string_view section) {
    constexpr std::string_view prefix = "GROUP";
    // One to three characters may follow the prefix, so the number read below is at most 999 and
    // cannot overflow an int.
    if (section.size() <= prefix.size() || section.size() > prefix.size() + 3 ||
        !equalsIgnoringCase(section.substr(0, prefix.size()), prefix))
        return 0;
    const std::string_view digits = section.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const int number = atoiRule(digits);
    // Comparing with the name built back from the number refuses other spellings: GROUP07 gives 7,
    // whose section is GROUP7, so the answer is 0.
    return equalsIgnoringCase(groupSection(number), section) ? number : 0;
}

// An optional sign and digits, nothing else: what the atoi rule reads whole.
bool isNumber(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+'))
        text.remove_prefix(1);
    // An empty text, a bare sign, a blank or a trailing letter fails: -12 passes, 12s does not.
    // The size of the number is not checked.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each piece between commas must pass isNumber, so 10,20 is a list, while an empty text, 10,,20
// and the trailing comma of 10, are not.
bool isNumberList(std::string_view text) {
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        if (!isNumber(text.substr(start, comma == text.npos ? text.npos : comma - start)))
            return false;
        if (comma == text.npos)
            return true;
        start = comma + 1;
    }
}

std::string sectionAndKey(const ProfileKeyLine& k) {
    return "[" + k.section + "] " + k.key;
}

std::string lineNote(const ProfileKeyLine& k) {
    return " (line " + std::to_string(k.line) + ")";
}

// The state the passes share. It holds references to the layout and the problem list, so both must
// outlive it.
struct FileCheck {
    const ProfileLayout& layout;
    ConfigurationProblems& problems;
    std::set<std::string> channelCodes; // of every CHAN list, upper case

    void error(std::string text) { problems.push_back({ProblemSeverity::error, std::move(text)}); }
    void warning(std::string text) {
        problems.push_back({ProblemSeverity::warning, std::move(text)});
    }

    bool isChannelCode(std::string_view key) const {
        // The set holds upper-case codes, so the key is raised first and its spelling in the file
        // does not matter.
        return channelCodes.contains(upperCased(key));
    }
    bool isChannelKey(std::string_view key) const {
        if (isChannelCode(key))
            return true;
        // The key must be longer than the prefix: the prefix alone names no channel. What follows
        // it has to be a known code.
        return key.size() > fileKeyPrefix.size() &&
               equalsIgnoringCase(key.substr(0, fileKeyPrefix.size()), fileKeyPrefix) &&
               isChannelCode(key.substr(fileKeyPrefix.size()));
    }

    // Whether the key is one a program reads; numbers are checked on the way.
    bool readKey(const ProfileKeyLine& k) {
        const std::string_view s = k.section;
        if (equalsIgnoringCase(s, systemSection)) {
            if (equalsIgnoringCase(k.key, groupsKey))
                expectNumber(k);
            return oneOf(systemKeys, k.key);
        }
        if (equalsIgnoringCase(s, databaseSection)) {
            if (oneOf(databaseNumberKeys, k.key))
                expectNumber(k);
            return oneOf(databaseKeys, k.key);
        }
        if (equalsIgnoringCase(s, dataSection) || equalsIgnoringCase(s, logSection))
            return oneOf(directoryKeys, k.key);
        if (equalsIgnoringCase(s, columnWidthsSection)) {
            if (oneOf(columnWidthsKeys, k.key) && !isNumberList(k.value))
                error("Not a list of numbers: " + sectionAndKey(k) + "=" + oneLine(k.value));
            return oneOf(columnWidthsKeys, k.key);
        }
        // A section such as GROUP07 also ends here, so its keys draw no warning.
        if (groupNumberOf(s) == 0)
            return true; // a section of no program of the suite: none of ours to judge
        // Only a bare channel code must hold a number; a prefixed channel key is recognised below
        // without a look at its value.
        if (oneOf(groupNumberKeys, k.key) || isChannelCode(k.key))
            expectNumber(k);
        return oneOf(groupKeys, k.key) || isChannelKey(k.key);
    }

    void expectNumber(const ProfileKeyLine& k) {
        if (!isNumber(k.value))
            error("Not a number: " + sectionAndKey(k) + "=" + oneLine(k.value) + " (read as " +
                  std::to_string(atoiRule(k.value)) + ")");
    }

    void checkKeys() {
        // Section and key are joined with a line break, which neither can contain, so two
        // different pairs cannot give the same entry. Sections that repeat a name share their
        // entries, as they do in valueOf.
        std::set<std::string> seen;
        for (const ProfileKeyLine& k : layout.keys) {
            if (k.section.empty()) {
                warning("Key no program reads: " + k.key + " (line " + std::to_string(k.line) +
                        ", before any section)");
                continue;
            }
            // Every read answers with the first line of a key; a second one is never read.
            if (!seen.insert(upperCased(k.section) + '\n' + upperCased(k.key)).second) {
                warning("Key given again, only its first line is read: " + sectionAndKey(k) +
                        lineNote(k));
                // The value of a repeated key is not checked, since no read returns it.
                continue;
            }
            if (!readKey(k))
                warning("Key no program reads: " + sectionAndKey(k) + lineNote(k));
        }
    }

    void checkHeaders() {
        for (const ProfileHeaderLine& open : layout.unclosedHeaders) {
            // Ends as the last closed header above the open one, the section that the keys below
            // still count to; it stays empty when there is none.
            std::string before;
            for (const ProfileHeaderLine& h : layout.sections)
                if (h.line < open.line)
                    before = h.text;
            error("Section header not closed, line " + std::to_string(open.line) + ": " +
                  oneLine(open.text) +
                  (before.empty() ? std::string(" (the keys below it are in no section)")
                                  : " (the keys below it count to [" + before + "])"));
        }
    }

    // A value as every read answers it: the first line of the key in a section of that name.
    std::string valueOf(std::string_view section, std::string_view key) const {
        for (const ProfileKeyLine& k : layout.keys)
            if (equalsIgnoringCase(k.section, section) && equalsIgnoringCase(k.key, key))
                return k.value;
        return {};
    }

    // Compares the group sections present with GROUPS, held between 0 and maxGroupSections. With
    // GROUPS=2, a GROUP3 that has a STATION is an error, and GROUP2 is not.
    void checkGroupCount() {
        const int groups =
            std::clamp(atoiRule(valueOf(systemSection, groupsKey)), 0, maxGroupSections);
        std::set<int> reported;
        for (const ProfileHeaderLine& h : layout.sections) {
            const int number = groupNumberOf(h.text);
            // As groups is never negative, this also passes over sections that are no group, whose
            // number is 0. The set keeps a header given twice from being reported twice.
            if (number <= groups || !reported.insert(number).second)
                continue;
            const std::string station = valueOf(h.text, stationKey);
            if (!station.empty()) // tarvedit leaves a dropped group's section with no STATION
                error("Section beyond [SYSTEM] GROUPS=" + std::to_string(groups) +
                      ", group not loaded: " + groupSection(number) +
                      " STATION=" + oneLine(station));
        }
    }
};

} // namespace

void checkConfigurationText(const std::string& file, ConfigurationProblems& problems) {
    ProfileLayout layout;
    if (!readProfileLayout(file, layout)) {
        problems.push_back({ProblemSeverity::error,
                            "Configuration file not read: " + file + ": " + std::strerror(errno)});
        return;
    }
    // The codes come from the group sections together, those above GROUPS included, so a channel
    // key left in another group's section still counts as known.
    FileCheck check{layout, problems, {}};
    for (const ProfileKeyLine& k : layout.keys)
        if (groupNumberOf(k.section) != 0 && equalsIgnoringCase(k.key, chanKey))
            for (const std::string& code : channelCodes(upperCased(k.value)))
                check.channelCodes.insert(code);
    check.checkHeaders();
    check.checkKeys();
    check.checkGroupCount();
}

std::string problemLine(const ConfigurationProblem& problem) {
    return (problem.severity == ProblemSeverity::error ? "error: " : "warning: ") + problem.text;
}

bool anyError(const ConfigurationProblems& problems) {
    return std::any_of(problems.begin(), problems.end(), [](const ConfigurationProblem& p) {
        return p.severity == ProblemSeverity::error;
    });
}

void logProblems(const ConfigurationProblems& problems) {
    for (const ConfigurationProblem& p : problems)
        ActivityLog::write(p.text);
}

std::vector<std::string> channelCodes(const std::string& chan) {
    // Starts with one empty piece so that back() is valid from the first character. "BHZ,
    // BHN;;BHE" gives BHZ, BHN and BHE; case and duplicates are kept.
    std::vector<std::string> codes(1);
    for (const char c : chan) {
        if (c == ' ')
            continue;
        if (c == ',' || c == ';')
            codes.emplace_back();
        else
            codes.back() += c;
    }
    std::erase_if(codes, [](const std::string& code) { return code.empty(); });
    return codes;
}
