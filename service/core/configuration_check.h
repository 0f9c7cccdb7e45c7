// The mistakes of tarvik.ini that the service would otherwise take without a word: what the file
// itself gets wrong, found from its lines. The loader adds what it refuses (groups and channels
// left out, and why); the start and every reload log them all, and tarvik --check-config prints
// them. Nothing here changes what is loaded: a value that is not a number still reads as the
// readers have always read it.
#pragma once

#include <string>
#include <vector>

// An error: something configured will not be acquired, or a value the service reads is not what
// it says (a non-number, an unclosed section header). A warning: a key no program of the suite
// reads, which changes nothing.
enum class ProblemSeverity { error, warning };

struct ConfigurationProblem {
    ProblemSeverity severity = ProblemSeverity::error;
    std::string text; // the log line, naming the section and the key
};
using ConfigurationProblems = std::vector<ConfigurationProblem>;

// Appends the mistakes of the file's own lines, in file order: a file that cannot be read, a
// section header that is not closed, a value that is not a number where a reader takes one, a
// group section that [SYSTEM] GROUPS leaves unread, and (warnings) keys no program reads in the
// sections the suite knows (SYSTEM, DATABASE, DATA, LOG, LISTBOXHEADER, GROUP<n>).
void checkConfigurationText(const std::string& file, ConfigurationProblems& problems);

// The codes of a CHAN list as the loader takes them: split at "," and ";", every blank dropped,
// empty pieces left out.
std::vector<std::string> channelCodes(const std::string& chan);

// "error: <text>" or "warning: <text>".
std::string problemLine(const ConfigurationProblem& problem);
bool anyError(const ConfigurationProblems& problems);

// One activity-log line for each problem, its text as it stands.
void logProblems(const ConfigurationProblems& problems);
