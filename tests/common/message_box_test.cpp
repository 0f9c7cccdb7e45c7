/*
 * Checks that a message goes to the installed hook, and without one to stderr and the activity
 * log. The log is pointed at a temporary directory first and reset at the end.
 */
#include "common/message_box.h"

#include "common/activity_log.h"
#include "common/profile.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

std::string lastText;
void remember(std::string_view text, std::string_view, MessageIcon) {
    lastText = text;
}

TEST(MessageBox, GoesThroughTheInstalledHookOrTheConsole) {
    TempDir dir;
    const std::string config = dir.file("tarvik.ini");
    ASSERT_TRUE(writeProfileString(config, "LOG", "DIR", dir.file("log")));
    ActivityLog::configure(config);

    EXPECT_EQ(installMessageBoxHook(&remember), &consoleMessageBox);
    showMessageBox("to the hook", "Title", MessageIcon::warning);
    EXPECT_EQ(lastText, "to the hook");
    // Null puts the console form back, and the displaced hook is returned.
    EXPECT_EQ(installMessageBoxHook(nullptr), &remember);

    testing::internal::CaptureStderr();
    showMessageBox("first line:\r\nsecond\tline\r\n", "Ошибка", MessageIcon::error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ошибка: first line:\nsecond\tline\n");
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("log")))
        log = readFile(entry.path());
    // In the log the message is one line: the CRLF and the tab each become a blank.
    EXPECT_NE(log.find("#[TARVIK] Ошибка: first line: second line#\r\n"), std::string::npos) << log;
    ActivityLog::reset();
}

} // namespace
