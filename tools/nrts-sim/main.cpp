// nrts-sim: an NRTS data server for the demo, the tests and the benchmarks.
#include "tools/nrts-sim/simulator.h"

#include <cstdio>

int main(int argc, char** argv) {
    SimOptions options;
    std::string error;
    bool help = false;
    if (!parseSimOptions(argc, argv, options, error, help)) {
        std::fprintf(stderr, "nrts-sim: %s\n%s", error.c_str(), simUsage().c_str());
        return 2;
    }
    if (help) {
        std::fputs(simUsage().c_str(), stdout);
        return 0;
    }
    return runSimulator(options);
}
