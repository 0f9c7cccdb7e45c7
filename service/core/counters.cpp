/*
 * Keeps the process-wide counters and changes them and a channel's figures by relaxed atomic
 * additions: no count is lost, but a reader may see one figure updated before another of the same
 * block.
 */
#include "service/core/counters.h"

#include <algorithm>

ServiceCounters& serviceCounters() {
    // Built once, on the first call, even when threads race for it; that call also sets the
    // started time.
    static ServiceCounters counters;
    return counters;
}

void countProtocolError(int code) {
    if (code <= 0)
        return;
    // Codes from 31 up share the last slot: 40 gives min(40, 31) = 31, which keeps the index
    // inside the array.
    const auto index =
        std::min<std::size_t>(static_cast<std::size_t>(code), protocolErrorCodes - 1);
    serviceCounters().protocolErrors[index].fetch_add(1, std::memory_order_relaxed);
}

void countStoredBlocks(ChannelCounters& c, std::int64_t samples, std::int32_t blocks) {
    // Unsigned arithmetic wraps: adding the negative of a count takes it away.
    c.samplesStored.fetch_add(static_cast<std::uint64_t>(samples), std::memory_order_relaxed);
    c.bytesWritten.fetch_add(static_cast<std::uint64_t>(samples * std::int64_t{sizeof(float)}),
                             std::memory_order_relaxed);
    c.blocksStored.fetch_add(static_cast<std::uint64_t>(std::int64_t{blocks}),
                             std::memory_order_relaxed);
}

void uncountStoredBlocks(ChannelCounters& c, std::int64_t samples, std::int32_t blocks) {
    countStoredBlocks(c, -samples, -blocks);
}
