/*
 * Forks two processes that keep rewriting one ini file while the parent reads it, then checks that
 * no read was torn and that each key holds its writer's last value. The writers use different key
 * prefixes, so neither has a reason to touch the other's keys.
 */
#include "common/profile.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int writesPerProcess = 300;

// Runs in the forked child and leaves with _exit on both paths, so the child never goes on with
// the test body.
void writeKeys(const std::string& ini, const std::string& prefix) {
    for (int i = 0; i < writesPerProcess; ++i) {
        const std::string key = prefix + std::to_string(i % 40);
        if (!writeProfileString(ini, "GROUP1", key, std::to_string(i)))
            ::_exit(1);
    }
    ::_exit(0);
}

// Two writer processes change different keys of one file at the same time while this process
// reads: no write is lost, and no read ever sees a torn or half-merged file.
TEST(WriteProfileString, ConcurrentWritersInTwoProcessesLoseNothing) {
    TempDir dir;
    const std::string ini = dir.file("tarvik.ini");
    writeFile(ini, "[SYSTEM]\nGROUPS=1\n[GROUP1]\nSTATION=ABC\n");

    pid_t writers[2];
    const char* prefixes[2] = {"A", "B"};
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0)
            writeKeys(ini, prefixes[w]);
    }

    int tornReads = 0;
    for (int reads = 0; reads < 2000; ++reads)
        if (readProfileString(ini, "GROUP1", "STATION", "", 7) != "ABC" ||
            readProfileInt(ini, "SYSTEM", "GROUPS", -1) != 1)
            ++tornReads;

    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(tornReads, 0);
    for (const char* prefix : prefixes)
        for (int k = 0; k < 40; ++k) {
            // The highest i below 300 with i % 40 == k: 19 gives 19 + 40 * 7 = 299, 20 gives 20 +
            // 40 * 6 = 260.
            const int lastWrite = k + 40 * ((writesPerProcess - 1 - k) / 40);
            EXPECT_EQ(readProfileInt(ini, "GROUP1", prefix + std::to_string(k), -1), lastWrite)
                << prefix << k;
        }
}

} // namespace
