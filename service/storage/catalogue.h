// What the start asks of the FILELIST catalogue: the spans of every channel of a station, a
// channel's latest segment file, whether a CPATH has a row. Each first sends the segment rows
// that wait in a batch, so that it reads what the service wrote.
#pragma once

#include "service/storage/catalogue_statements.h"

#include <map>
#include <string>

// The start of a channel's earliest and the end (TBEGIN + TQTY) of its latest catalogued data,
// in either mode: the service's rows with samples, for every channel of the station at once, by
// channel code as FILELIST holds it (a channel without such rows is not in `spans`). found, or
// failed when the query fails.
struct CataloguedSpan {
    double start = 0;
    double end = 0;
};
Lookup findCataloguedSpans(const std::string& station,
                           std::map<std::string, CataloguedSpan>& spans);

// The channel's latest segment file (by TBEGIN): its relative path, SPS and TQTY.
Lookup findLatestSegmentFile(const std::string& station, const std::string& code,
                             std::string& relativePath, double& rate, double& duration);

// Whether FILELIST holds a row of the CPATH.
Lookup findRowOfPath(const std::string& cpath);
