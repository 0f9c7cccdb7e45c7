// libmseed's messages of a packing wait in the channel's notes for its turn: kept on the thread
// that asked for them, and printed as libmseed prints them on every other thread.
#include "tools/tyxexport/waveform_export.h"

#include <gtest/gtest.h>
#include <libmseed.h>
#include <thread>

namespace {

TEST(ExportNotes, KeepLibmseedsMessagesOfTheThreadThatAsksForThem) {
    routeLibmseedMessages();
    ExportNotes kept;
    keepLibmseedMessagesIn(&kept);
    ms_log(2, "refused %d\n", 7);
    ms_log(0, "told\n");
    testing::internal::CaptureStderr();
    std::thread elsewhere([] { ms_log(1, "elsewhere\n"); });
    elsewhere.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "elsewhere\n");
    keepLibmseedMessagesIn(nullptr);
    testing::internal::CaptureStderr();
    ms_log(2, "after\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: after\n");

    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].stream, stderr);
    EXPECT_EQ(kept[0].text, "Error: refused 7\n");
    EXPECT_EQ(kept[1].stream, stdout);
    EXPECT_EQ(kept[1].text, "told\n");
}

} // namespace
