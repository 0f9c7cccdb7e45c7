/*
 * Packs, numbers and hands over one slice before starting the next, reusing the same buffers; the
 * first failure ends the whole stream.
 */
#include "tools/tyxexport/record_stream.h"

#include <algorithm>

StreamEnd streamPlannedRuns(const ChannelPieces& planned, const std::vector<SampleRun>& runs,
                            const ExportRequest& request, const std::string& channel,
                            std::size_t sliceSamples, PackBuffers& buffers,
                            const RecordSink& take) {
    const auto length = static_cast<std::size_t>(request.recordLength);
    int sequence = 1;
    for (const SampleRun& run : runs)
        for (std::size_t done = 0; done < run.count;) {
            // `sliceSamples` must be above zero, or `done` would never advance.
            const std::size_t count = std::min(sliceSamples, run.count - done);
            // Each start is counted from the run's own, so rounding does not add up: 2500 samples
            // at 100 Hz in slices of 1000 give 1000, 1000 and 500, the last starting 20 s in.
            const SampleRun slice{run.start + static_cast<double>(done) / run.rate, run.rate,
                                  run.first + done, count};
            buffers.records.clear();
            const RunPacking packed =
                packPlannedRun(planned, slice, request, channel, false, buffers);
            // Slices already given to `take` stay delivered.
            if (packed == RunPacking::refused)
                return StreamEnd::refused;
            if (packed == RunPacking::unreadable)
                return StreamEnd::unreadable;
            sequence = numberRecords(buffers.records, length, sequence);
            if (!take(buffers.records))
                return StreamEnd::stopped;
            done += count;
        }
    return StreamEnd::done;
}
