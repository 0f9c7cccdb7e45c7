// spanlist: the catalogued segments of one station and channel, with the gaps between them.
#include "tools/spanlist/segment_list.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(listerUsage, stdout);
        std::fputs(listerHelp, stdout);
        return 0;
    }
    const ListerArguments arguments = parseListerArguments(argc, argv);
    // A script that runs the lister must be able to tell a failed listing from an empty one.
    int status = 0;
    if (!arguments.any)
        std::fputs(listerUsage, stdout);
    else if (runListing(arguments) < 0)
        status = 1;
    std::fputs(listerPrompt, stdout);
    std::fflush(stdout);
    std::getchar(); // one character, or the end of the input
    return status;
}
