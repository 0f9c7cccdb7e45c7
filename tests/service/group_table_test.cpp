// The channel table's data request: every configured channel from its resume time.
#include "nrts/records.h"
#include "nrts/wire.h"
#include "service/core/group_table.h"

#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

TEST(BuildRequest, AsksEveryChannelFromItsResumeTime) {
    GroupTable table;
    auto request = std::make_unique<DataRequest>();
    buildRequest(table, *request);
    EXPECT_EQ(request->stationCount, 0);

    // EMPTY takes position 0, so OBN is groups[1] below. Having no channels, EMPTY gets no station
    // entry, and OBN becomes stations[0].
    table.addGroup("EMPTY");
    const int obn = table.addGroup("OBN");
    table.addChannel(obn, "BHZ", 20);
    table.addChannel(obn, "BHN", 20);
    EXPECT_EQ(table.addChannel(obn, "bhz", 40), 0); // no repeat, whatever the case
    table.groups[1].channels[1].resumeTime = 1152000000.5;
    buildRequest(table, *request);
    ASSERT_EQ(request->stationCount, 1);
    EXPECT_EQ(nameText(request->stations[0].name), "OBN");
    ASSERT_EQ(request->stations[0].channelCount, 2);
    // A channel with no resume time set asks with -1.0, and the end time is -1.0 even where a
    // begin time is set.
    EXPECT_EQ(request->stations[0].channels[0].beginTime, -1.0);
    EXPECT_EQ(request->stations[0].channels[1].beginTime, 1152000000.5);
    EXPECT_EQ(request->stations[0].channels[1].endTime, -1.0);
    EXPECT_EQ(request->clientProcessId, ::getpid());

    std::vector<unsigned char> bytes(maxRequestBytes);
    const int length = encodeRequest(*request, bytes.data());
    ASSERT_GT(length, 0);
    bytes.resize(static_cast<std::size_t>(length));
    // 30 bytes of header, 10 for the station and 24 for each channel: 88. The second channel
    // therefore starts at byte 30 + 10 + 24 = 64.
    ASSERT_EQ(bytes.size(), 30u + 10 + 2 * 24);
    const unsigned char* second = bytes.data() + 40 + 24;
    // The begin time travels as whole seconds, then microseconds: 1152000000.5 becomes 1152000000
    // and 500000.
    EXPECT_EQ(wire::get32(second + 8), 1152000000u);
    EXPECT_EQ(wire::get32(second + 12), 500000u);
}

} // namespace
