// The availability service: the stored spans of the selected channels from FILELIST, each
// stretch without a gap one span (extent: one line a channel), as text, GeoCSV, JSON or request
// lines.
#pragma once

#include "tools/tyxws/fdsn_request.h"
#include "tools/tyxws/ws_answer.h"
#include "tools/tyxws/ws_catalogue.h"

const AllowedNames& availabilityNames(bool extent);

WsAnswer answerAvailability(const FdsnRequest& request, bool extent, const SchemaRegistry& registry,
                            const ServedCodes& codes);
