// tarvik: the NRTS acquisition service. Start-up, run, and shutdown in that order. Without a
// window it runs here, free of Qt; the window's form is tarvik-window beside it, which takes this
// process over.
#include "service/config_check.h"
#include "service/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    ServiceOptions options;
    if (const int status = parseServiceOptions(argc, argv, options); status >= 0)
        return status;
    if (options.checkConfig)
        return runConfigurationCheck(stdout);
    if (!options.headless && displayAvailable()) {
        const std::string window = programBesideThis("tarvik-window");
        ::execv(window.c_str(), argv);
        std::fprintf(stderr, "tarvik: no window (%s: %s); running without one\n", window.c_str(),
                     std::strerror(errno));
    }
    return runHeadless(prepareServiceProcess(options), options.metrics);
}
