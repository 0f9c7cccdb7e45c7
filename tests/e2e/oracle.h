// The fault suites' oracle: what a channel's rows and files must be once the service has run on
// after whatever happened to it, every sample the server sent stored once, at its place, and
// the catalogue describing the files exactly.
#pragma once

#include "service/storage/waveform_file.h"
#include "service/storage_fixture.h"
#include "tools/nrts-sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// One channel as the oracle sees it: where its data must begin, and where it must end (or, for
// data that arrives in real time, wherever the catalogue ends).
struct Expectation {
    std::string station;
    std::string code;
    // Samples per second. It turns times into sample indices and sets the tolerance for gaps, so
    // it must not be zero.
    double rate;
    bool inLoopFile; // rows in one disk-loop file rather than one segment file each
    double from;
    // Left empty, the check of where the rows end is skipped; gaps, overlaps and samples are still
    // checked.
    std::optional<double> to;
};

inline std::string describe(double seconds, double rate) {
    char text[96];
    // Half a second at 100 samples per second reads "0.5 s (50 samples)".
    std::snprintf(text, sizeof text, "%.6g s (%lld samples)", seconds,
                  static_cast<long long>(std::llround(seconds * rate)));
    return text;
}

// Disk-loop rows name their file in full, segment rows below the data path.
inline std::string fileOf(const CatalogueRow& row, const std::string& dataPath) {
    return row.path.starts_with("/") ? row.path : dataPath + "/" + row.path;
}

inline std::string rowTable(const std::vector<CatalogueRow>& rows, const std::string& dataPath) {
    std::ostringstream out;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const CatalogueRow& row = rows[k];
        const std::string path = fileOf(row, dataPath);
        std::error_code error;
        // The overload with an error code does not throw, so a missing file still gets its line in
        // the table.
        const auto size = std::filesystem::file_size(path, error);
        char line[512];
        std::snprintf(line, sizeof line,
                      "    row %zu: TBEGIN %.6f  TQTY %.6f  end %.6f  FOFF %d  file size %s  %s\n",
                      k, row.start, row.duration, row.start + row.duration, row.offset,
                      error ? "(missing)" : std::to_string(size).c_str(), row.path.c_str());
        out << line;
    }
    return out.str();
}

// What is wrong with the channel's stored data; empty when nothing is. The rows are taken in
// TBEGIN order, as a reader of the catalogue takes them.
inline std::vector<std::string> problemsOf(const Expectation& e,
                                           const std::vector<CatalogueRow>& all,
                                           const std::string& dataPath) {
    std::vector<CatalogueRow> rows;
    for (const CatalogueRow& row : all)
        if (row.station == e.station && row.channel == e.code)
            rows.push_back(row);
    // Rows with equal starts keep the order the catalogue gave them, and a row stored twice then
    // shows up as an overlap at its second copy.
    std::stable_sort(rows.begin(), rows.end(), [](const CatalogueRow& a, const CatalogueRow& b) {
        return a.start < b.start;
    });
    std::vector<std::string> problems;
    auto problem = [&problems](std::size_t row, const std::string& text) {
        problems.push_back("row " + std::to_string(row) + ": " + text);
    };
    // This return carries no row table, so the list holds exactly one entry.
    if (rows.empty())
        return {"no rows"};
    // At 100 samples per second this is 0.005 s: rounding in the catalogue's times passes, while
    // one lost or doubled sample (0.01 s) is reported.
    const double slack = 0.5 / e.rate; // less than one sample
    const SimChannel sim{e.station, e.code, "", e.rate, 4, true, false, 1, 1};
    std::map<std::string, std::string> files; // a disk-loop file is read once for all its rows
    // The end of the data covered so far. After a row that ends at 10 s, one starting at 10.02 s
    // gives a step of 0.02 s, a gap of 2 samples at 100 per second.
    double expectedStart = e.from;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const CatalogueRow& row = rows[k];
        const double step = row.start - expectedStart;
        if (step > slack)
            problem(k, k == 0
                           ? "starts " + describe(step, e.rate) + " after the first requested time"
                           : "gap of " + describe(step, e.rate) + " before it");
        else if (step < -slack)
            problem(k, k == 0 ? "starts " + describe(-step, e.rate) +
                                    " before the first requested time"
                              : "overlaps the rows before it by " + describe(-step, e.rate));
        // The maximum keeps a row lying inside earlier ones from pulling the end back: after rows
        // up to 20 s, one from 5 to 8 s would otherwise make the next row at 20 s look like a 12 s
        // gap. It is done before the file checks, whose early exits would leave the end stale.
        expectedStart = std::max(expectedStart, row.start + row.duration);

        // Rounded, not truncated: 0.29 s at 100 per second comes out just under 29 in floating
        // point and would lose a sample.
        const auto count = static_cast<std::size_t>(std::llround(row.duration * e.rate));
        const std::string path = fileOf(row, dataPath);
        if (!std::filesystem::exists(path)) {
            problem(k, "its file " + path + " is missing");
            continue;
        }
        if (!files.contains(path))
            files[path] = readFile(path);
        const std::string& bytes = files[path];
        // Samples take 4 bytes each, so 500 of them at offset 1000 need 3000 bytes. The check
        // below also keeps the sample loop from reading past the buffer.
        const std::size_t rowEnd = static_cast<std::size_t>(row.offset) + 4 * count;
        if (bytes.size() < rowEnd) {
            problem(k, "its file holds " + std::to_string(bytes.size()) + " bytes, the row needs " +
                           std::to_string(rowEnd));
            continue;
        }
        // A segment file must be exactly the header and this row's samples. A loop file may hold
        // more, as other rows share it. The samples are compared even when the size is off.
        if (!e.inLoopFile && bytes.size() != headerBytes + 4 * count) {
            // Signed, so that a file shorter than header and samples gives a negative number
            // rather than a huge one.
            const long long past = static_cast<long long>(bytes.size()) -
                                   static_cast<long long>(headerBytes + 4 * count);
            problem(k, "its segment file has " + std::to_string(past) + " bytes (" +
                           std::to_string(past / 4) + " samples) past the row");
        }
        // The index counts from time zero, 1250 for a row starting at 12.5 s at 100 per second, so
        // each sample is compared with the one sent for its own time.
        const auto first = std::llround(row.start * e.rate);
        std::size_t wrong = 0;
        std::size_t firstWrong = 0;
        for (std::size_t i = 0; i < count; ++i) {
            float stored = 0;
            // Copied because the offset need not be aligned for a float.
            std::memcpy(&stored, bytes.data() + row.offset + 4 * i, 4);
            // Narrowed to float as the stored value is, which lets the comparison be exact.
            const auto sent = static_cast<float>(simulatedSample(sim, first + std::int64_t(i)));
            // The count rises only on a mismatch, and the first one also records its index.
            if (stored != sent && wrong++ == 0)
                firstWrong = i;
        }
        if (wrong > 0)
            problem(k, std::to_string(wrong) + " of its " + std::to_string(count) +
                           " samples are not the simulator's, the first at sample " +
                           std::to_string(firstWrong) + " (time " +
                           std::to_string(row.start + double(firstWrong) / e.rate) + ")");
    }
    // By now the expected start is the furthest end of any row; ending too late is a problem as
    // much as ending too early.
    if (e.to && std::abs(expectedStart - *e.to) > slack)
        problems.push_back("the rows end at " + std::to_string(expectedStart) +
                           ", the data allows " + std::to_string(*e.to) + " (" +
                           describe(*e.to - expectedStart, e.rate) + " short)");
    // The table goes last, as one entry. The power cut report finds it by its opening words and
    // takes its position as the number of problems, so both must stay in step.
    if (!problems.empty())
        problems.push_back("the rows in TBEGIN order:\n" + rowTable(rows, dataPath));
    return problems;
}

inline std::vector<std::string> leftTemporaries(const std::string& directory) {
    std::vector<std::string> names;
    // Looks at the directory's own entries, not below them.
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(".tarvik.ini.tmp."))
            names.push_back(entry.path().filename().string());
    return names;
}

inline std::string lastLines(const std::string& text, std::size_t count) {
    std::size_t at = text.size();
    // One newline more than the lines wanted, since the text normally ends with one: for 2 lines
    // of "a\nb\nc\n" the search stops at the newline after "a". The test for zero keeps the
    // subtraction from wrapping.
    for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    // Fewer lines than asked for: the whole text.
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The whole oracle: every channel's rows, and no temporary configuration file left behind.
inline void expectOracle(const std::vector<Expectation>& channels,
                         const std::vector<CatalogueRow>& rows, const std::string& dataPath,
                         const std::string& workDirectory, const std::string& log) {
    bool failed = false;
    for (const Expectation& e : channels) {
        const std::vector<std::string> problems = problemsOf(e, rows, dataPath);
        if (problems.empty())
            continue;
        failed = true;
        std::string text;
        for (const std::string& p : problems)
            text += "  " + p + "\n";
        // Does not end the test, so the remaining channels and the temporary files are still
        // reported.
        ADD_FAILURE() << e.station << " " << e.code << " (from " << std::to_string(e.from)
                      << (e.inLoopFile ? ", disk-loop file" : ", segment files") << "):\n"
                      << text;
    }
    const std::vector<std::string> temporaries = leftTemporaries(workDirectory);
    if (!temporaries.empty()) {
        failed = true;
        std::string names;
        for (const std::string& name : temporaries)
            names += " " + name;
        ADD_FAILURE() << "temporary configuration files left in the working directory:" << names;
    }
    // Once, after all the reports, rather than repeated for each channel.
    if (failed)
        ADD_FAILURE() << "the end of the activity log:\n" << lastLines(log, 80);
}
