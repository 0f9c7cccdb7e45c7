// The dataselect service: the stored samples of the selected channels as miniSEED 2 records,
// packed by the export's code and handed on as they are packed.
#pragma once

#include "tools/tyxexport/record_stream.h"
#include "tools/tyxws/fdsn_request.h"
#include "tools/tyxws/ws_answer.h"
#include "tools/tyxws/ws_catalogue.h"

#include <cstdint>
#include <string>
#include <vector>

// The parameters dataselect takes beyond the selections.
const AllowedNames& dataselectNames();

// How large a request may be (413 beyond): samples in all, and seconds of data in all.
struct RequestLimits {
    std::int64_t samples = 2000000000;
    double seconds = 400.0 * 86400;
};

// What packing a request's channel needs: the pieces of its files and the runs to pack.
struct PlannedChannel {
    ExportRequest request; // station, channel codes and the span
    std::string channel;
    ChannelPieces planned;
    std::vector<SampleRun> runs;
};

struct DataselectPlan {
    std::vector<PlannedChannel> channels;
    std::int64_t samples = 0;
};

// What the server knows that a request's answer depends on.
struct DataselectContext {
    const SchemaRegistry& registry;
    const ServedCodes& codes;
    const std::string& dataPath;
    RequestLimits limits;
    int recordLength = 4096;
    WsCounters& counters;
};

// Reads the catalogue and plans the answer; 200 with `plan` filled, or the answer to send
// instead (no data, a bad request, too large, or a catalogue or file failure).
WsAnswer planDataselect(const FdsnRequest& request, const DataselectContext& context,
                        DataselectPlan& plan);

// Packs the planned channels one after the other into `take`. False when a file stopped giving
// what it gave when planned or libmseed refused (logged), or `take` stopped.
bool streamDataselect(const DataselectPlan& plan, const RecordSink& take, WsCounters& counters);
