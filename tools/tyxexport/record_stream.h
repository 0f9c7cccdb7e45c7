// A channel's records handed on as they are packed, a slice of samples at a time, so that what is
// in memory at once stays the same however long the span asked for (tyxws streams them).
#pragma once

#include "tools/tyxexport/waveform_export.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Takes records (whole ones, numbered on from the slices before); false stops the stream.
using RecordSink = std::function<bool(const std::string& records)>;

enum class StreamEnd { done, refused, unreadable, stopped };

// Packs `runs` (of `planned`, in time order) into request.recordLength records, at most
// `sliceSamples` samples at a time, and hands each slice's records to `take`. A slice ends a
// record early, so records of a run cut into slices differ from those of tyxexport's file only
// where a slice ends.
StreamEnd streamPlannedRuns(const ChannelPieces& planned, const std::vector<SampleRun>& runs,
                            const ExportRequest& request, const std::string& channel,
                            std::size_t sliceSamples, PackBuffers& buffers, const RecordSink& take);
