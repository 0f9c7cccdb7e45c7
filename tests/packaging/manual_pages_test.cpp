// The manual pages against the programs: each packaged program has its page, and the page names
// every option and KEY= argument its --help prints, so neither drifts alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

struct PackagedProgram {
    const char* name;
    const char* path;
};

constexpr PackagedProgram packagedPrograms[] = {
#include "manual_programs.h"
};

std::string helpText(const std::string& path) {
    std::string text;
    // The window programs answer --help before they open a display.
    const std::string command = "QT_QPA_PLATFORM=offscreen '" + path + "' --help 2>&1 </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "--metrics", "ODBC=": what a user types, as the usage spells it.
std::set<std::string> optionsOf(const std::string& help) {
    static const std::regex option(R"((--[a-z][a-z-]*)|\b([A-Z]{2,}=))");
    std::set<std::string> options;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it)
        options.insert(it->str());
    return options;
}

} // namespace

TEST(ManualPages, EveryProgramHasAPageThatNamesEachOptionOfItsHelp) {
    for (const PackagedProgram& program : packagedPrograms) {
        SCOPED_TRACE(program.name);
        const std::string page =
            fileText(std::string(TARVIK_MANUAL_DIR) + "/" + program.name + ".1.scd");
        ASSERT_FALSE(page.empty()) << "no manual page source " << program.name << ".1.scd";
        EXPECT_NE(page.find(std::string(program.name) + "(1)"), std::string::npos);
        const std::string help = helpText(program.path);
        EXPECT_FALSE(help.empty()) << program.name << " --help prints nothing";
        for (const std::string& option : optionsOf(help))
            EXPECT_NE(page.find(option), std::string::npos)
                << program.name << " --help names " << option << ", its manual page does not";
    }
}
