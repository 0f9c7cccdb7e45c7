// tarvik: the NRTS acquisition service. Start-up, run, and shutdown in that order. Without a
// window it runs here, free of Qt; the window's form is tarvik-window beside it, which takes this
// process over.
#include "service/program.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// tarvik-window in this program's directory.
std::string windowProgram() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "tarvik-window";
    std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + "tarvik-window";
}

} // namespace

int main(int argc, char** argv) {
    ServiceOptions options;
    if (const int status = parseServiceOptions(argc, argv, options); status >= 0)
        return status;
    if (!options.headless && displayAvailable()) {
        const std::string window = windowProgram();
        ::execv(window.c_str(), argv);
        std::fprintf(stderr, "tarvik: no window (%s: %s); running without one\n", window.c_str(),
                     std::strerror(errno));
    }
    return runHeadless(prepareServiceProcess(options), options.metrics);
}
