// A channel's rows of FILELIST as the export reads them, for tyxexport and for tyxws alike.
#pragma once

#include "tools/tyxexport/waveform_export.h"

#include <string>
#include <vector>

class SchemaRegistry;

// Appends the station's rows of `channel` that reach into [from, to) (all of them for the
// default, unbounded span), in time order; rows without samples are left out. False when the
// catalogue cannot be read.
bool readStoredRows(const SchemaRegistry& registry, const std::string& station,
                    const std::string& channel, std::vector<StoredRow>& rows,
                    double from = -std::numeric_limits<double>::infinity(),
                    double to = std::numeric_limits<double>::infinity());
