// The data directory's check on real directories: what it makes, what it refuses and why, and
// that its probe leaves nothing behind for the readers of the directory.
#include "dblib/data_source.h"
#include "service/core/counters.h"
#include "service/core/service_state.h"
#include "service/storage/data_directory.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

std::string faultOf(const std::string& path, int error) {
    return "Data directory cannot be written '" + path + "': " + std::strerror(error);
}

bool isEmptyDirectory(const std::string& path) {
    return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

TEST(DataDirectory, IsMadeWhenMissingAndRefusedWithItsReasonOtherwise) {
    TempDir work;
    writeFile(work.file("plain"), "a file\n");
    std::filesystem::create_directory(work.file("existing"));
    const struct {
        std::string path;
        int error; // 0: sound
    } cases[] = {
        {work.file("existing"), 0},
        {work.file("missing"), 0},
        {work.file("plain"), ENOTDIR},
        {work.file("plain") + "/data", ENOTDIR},
        {work.file("absent") + "/data", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(dataDirectoryFault(c.path), c.error == 0 ? "" : faultOf(c.path, c.error));
        if (c.error == 0) {
            EXPECT_TRUE(isEmptyDirectory(c.path)); // made, and the probe gone
        }
    }
}

// A broken directory is the service's state and last error from the check on; a failure of a
// file is its last error and a file failure; a sound directory ends the state.
TEST(DataDirectory, AFaultIsTheServicesStateAndLastErrorUntilTheCheckFindsItSound) {
    TempDir work;
    writeFile(work.file("plain"), "a file\n");
    const std::string saved = dataSourceSettings().dataPath;
    dataSourceSettings().dataPath = work.file("plain") + "/data";
    setLinkState(LinkState::connected);
    EXPECT_FALSE(checkDataDirectory());
    EXPECT_EQ(serviceState(), ServiceState::storingFails);
    EXPECT_EQ(lastServiceError().text, faultOf(dataSourceSettings().dataPath, ENOTDIR));

    const std::uint64_t failures = serviceCounters().fileFailures.load();
    reportStorageFailure("File write error '/x': No space left on device");
    EXPECT_EQ(lastServiceError().text, "File write error '/x': No space left on device");
    EXPECT_EQ(serviceCounters().fileFailures.load(), failures + 1);
    dataSourceSettings().dataPath = work.file("data");
    EXPECT_TRUE(checkDataDirectory());
    EXPECT_EQ(serviceState(), ServiceState::connected);
    dataSourceSettings().dataPath = saved;
    setLinkState(LinkState::starting);
}

} // namespace
