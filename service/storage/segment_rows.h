// A segment file's row in FILELIST, written at once: outside a batch, or when a row of the
// batch's lists did not store as it should. Each failed statement shows its warning box and makes
// the trimming ask for the station's size again.
#pragma once

#include "service/storage/catalogue_statements.h"

#include <string>

// A segment file's row as the writer keeps it.
struct SegmentRow {
    std::string relativePath; // its CPATH
    std::string station;
    std::string code;
    double start = 0;
    double duration = 0;
    double rate = 0;
    double calib = 0;
    double calper = 0;
};

// Binds a segment file's row as the INSERT takes it (insertedRowValues).
void bindSegmentRow(SqlStatementBase& s, const SegmentRow& row);

// Replaces the row of a segment file with a new one. False when the delete or the insert fails
// (box D1 or W, and the log).
bool addSegmentFileNow(const SegmentRow& row);

// Sets the duration of a segment file's row; a row whose start or offset is not the writer's
// gets those too, and a file without a row (never written, or gone) gets its row anew. False
// when a statement fails (box U, or D1/W).
bool extendSegmentFileNow(const SegmentRow& row);
