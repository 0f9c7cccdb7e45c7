// Exported records filed into an SDS archive (YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY):
// a day file holds its UTC day, stays sorted, and never holds a sample twice, however the
// exports into it overlap.
#pragma once

#include "tools/tyxexport/waveform_export.h"

#include <string>
#include <vector>

// The SDS day file of a record's start.
std::string sdsFilePath(const ExportRequest& request, const std::string& channel, double start);

// The runs without the samples that the channel's day files hold already (a sample counts as
// held when it lies within half a sample of a record's span), cut into the pieces between them.
// A day file that cannot be read as records of the export's length holds nothing here:
// mergeIntoSds refuses it.
std::vector<SampleRun> runsNotArchived(const ExportRequest& request, const std::string& channel,
                                       const std::vector<SampleRun>& runs);

// Writes the records (each request.recordLength bytes) into their day files: records already there
// stay, a record with the start time and sample count of one there is left out, and each file is
// rewritten in time order with its records numbered on from 1 (through a temporary file). False
// with the reason in `error`.
bool mergeIntoSds(const ExportRequest& request, const std::string& channel,
                  const std::string& records, std::string& error);
