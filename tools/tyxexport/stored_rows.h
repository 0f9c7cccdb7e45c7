// A channel's rows of FILELIST as the export reads them, for tyxexport and for tyxws alike.
#pragma once

#include "tools/tyxexport/waveform_export.h"

#include <string>
#include <vector>

class SchemaRegistry;
class SqlStatement;

// The condition that keeps a channel's FILELIST rows reaching into [from, to): " and TBEGIN<?"
// for a finite `to`, then " and TBEGIN+TQTY>?" for a finite `from`, each bound on `s` in that
// order. An unbounded side has no value that every driver takes for infinity, so it is left out
// of the text; a bound one lets the database pass over the rows outside it.
std::string reachingSpanCondition(const SchemaRegistry& registry, SqlStatement& s, double from,
                                  double to);

// Appends the station's rows of `channel` that reach into [from, to) (all of them for the
// default, unbounded span), in time order; rows without samples are left out. False when the
// catalogue cannot be read.
bool readStoredRows(const SchemaRegistry& registry, const std::string& station,
                    const std::string& channel, std::vector<StoredRow>& rows,
                    double from = -std::numeric_limits<double>::infinity(),
                    double to = std::numeric_limits<double>::infinity());
