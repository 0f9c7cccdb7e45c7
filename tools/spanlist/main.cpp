// spanlist: the catalogued segments of one station and channel, with the gaps between them.
#include "tools/spanlist/segment_list.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(listerUsage, stdout);
        return 0;
    }
    const ListerArguments arguments = parseListerArguments(argc, argv);
    if (!arguments.any)
        std::fputs(listerUsage, stdout);
    else
        runListing(arguments);
    std::fputs(listerPrompt, stdout);
    std::fflush(stdout);
    std::getchar(); // one character, or the end of the input
    return 0;
}
