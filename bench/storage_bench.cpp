// Channel writer speed on a real database: writeBlock with 4900-sample blocks in segment-file
// mode and in disk-loop mode, against a minimal loop that runs the same statements and the same
// file writes by hand; the catalogue's share of a block alone; and createInitialFiles of 200 MiB.
// scripts/bench-storage runs it on SQLite and PostgreSQL.
#include "common/activity_log.h"
#include "common/message_box.h"
#include "common/profile.h"
#include "dblib/data_source.h"
#include "dblib/prepared_statement.h"
#include "dblib/schema_registry.h"
#include "dblib/sql_statement.h"
#include "service/core/configuration.h"
#include "service/storage/channel_writer.h"
#include "service/storage/initial_files.h"
#include "service/storage/loop_rows.h"
#include "service/storage/segment_row_lists.h"
#include "service/storage/trimming.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr int blockSamples = 4900;
constexpr double rate = 20;
// 4900 samples at 20 a second make a block of 245 s, the step by which every start and duration
// below advances.
constexpr double blockSeconds = blockSamples / rate;
constexpr double firstStart = 1152271235.0;

using Clock = std::chrono::steady_clock;
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Swallows whatever the message box hook hands it, so a run from a script is not held up by this
// hook; main installs it before it connects.
void quietBoxes(std::string_view, std::string_view, MessageIcon) {}

// Enters the channel both in the group table and in the configuration file, which have to agree.
// Positions count from 0 and sections from 1, so position 0 is written as GROUP1 and GROUPS
// becomes 1. CHAN is overwritten with this one code, so a group of several channels needs its list
// written again after the calls, as main does for BIG.
int addChannel(const std::string& station, const std::string& code, bool loop) {
    const int position = groupTable().addGroup(station);
    groupTable().addChannel(position, code, rate);
    // The product is 2097152000, which still fits a 32-bit int (at most 2147483647); 2048 in place
    // of 2000 would overflow it.
    groupTable().groups.back().loopSize = 2000 * 1048576;
    const std::string section = "GROUP" + std::to_string(position + 1);
    writeProfileString(configurationFile, "SYSTEM", "GROUPS", std::to_string(position + 1));
    writeProfileString(configurationFile, section, "STATION", station);
    writeProfileString(configurationFile, section, "CHAN", code);
    writeProfileString(configurationFile, section, "SIZEMB", "100");
    // The FILE_ key is what sets a disk-loop channel apart here: station LOOP with code BHZ gets
    // FILE_BHZ=LOOP_BHZ.DAT.
    if (loop)
        writeProfileString(configurationFile, section, "FILE_" + code,
                           station + "_" + code + ".DAT");
    return position;
}

// Loads the channel's buffer with a sawtooth from 0 to 499 that shifts by one per block. Each
// start is computed from the block number, so blocks join without a gap: block 2 starts 490 s
// after firstStart, just where block 1 ends. The buffer must already hold 4900 elements, since
// they are assigned by index.
void fill(ChannelRecord& c, int block) {
    for (int k = 0; k < blockSamples; ++k)
        c.blockSamples[static_cast<std::size_t>(k)] = static_cast<float>((k * 7 + block) % 500);
    c.blockStart = firstStart + block * blockSeconds;
    c.blockLength = blockSeconds;
    c.blockCount = blockSamples;
}

struct Figures {
    double millisecondsPerBlock;
    double statementsPerBlock;
};

// Averages over all blocks, so one-time work in the first writeBlock is spread across them, and
// the cost of fill is included. The buffer is filled anew before each call, so every block carries
// its own start time.
Figures timeWriteBlock(int position, int blocks) {
    ChannelRecord& c = groupTable().groups[static_cast<std::size_t>(position)].channels[0];
    // Only the growth of this counter is used, which leaves out statements run before the loop: 30
    // more over 10 blocks give 3.0 a block.
    const std::uint64_t before = executedStatementCount();
    const auto start = Clock::now();
    for (int b = 0; b < blocks; ++b) {
        fill(c, b);
        writeBlock(position, 0);
    }
    return {millisecondsSince(start) / blocks,
            static_cast<double>(executedStatementCount() - before) / blocks};
}

// The yardstick: the statements of a segment-file block that extends its segment (the size
// query and the update), its file append and its resume-time write, written out by hand.
double timeHandWrittenSegmentLoop(int blocks) {
    const SchemaRegistry& r = schemaRegistry();
    auto col = [&r](const char* name) { return r.columnName("FILELIST", name); };
    // Size is rate times duration times 4 bytes a sample, plus 512 for each file: a row of one
    // block counts 20 * 245 * 4 + 512 = 20112 bytes. The first placeholder takes CREATER and the
    // second STA, the order of the two bindText calls in the loop.
    const std::string sum =
        sqlText("SELECT SUM(%s*%s*4+512) AS DLSIZE FROM %s WHERE %s=? AND %s>0. AND %s=?",
                {col("SPS"), col("TQTY"), r.tableName("FILELIST"), col("CREATER"), col("TQTY"),
                 col("STA")});
    const std::string update =
        sqlText("update %s set %s=?,%s=?,%s=?,%s=? where %s=? and %s=? and %s=?",
                {r.tableName("FILELIST"), col("TBEGIN"), col("TQTY"), col("LDDATE"), col("FOFF"),
                 col("CPATH"), col("STA"), col("CH")});
    std::vector<float> samples(blockSamples, 1.0f);
    const std::string path = dataSourceSettings().dataPath + "/hand.dat";
    // The SQL texts and the sample buffer are ready before the clock starts, so the loop pays only
    // for work repeated with each block.
    const auto start = Clock::now();
    for (int b = 0; b < blocks; ++b) {
        {
            // The inner scope destroys the query's statement before the file is opened and the
            // update's statement is made.
            SqlStatement s;
            s.bindText("VIVEDEDEZUVE");
            s.bindText("HAND");
            s.execute(sum);
            double total = 0;
            s.columnDouble(1, total);
            s.fetch();
        }
        // Opening and closing per block is part of the measured cost; O_APPEND puts each
        // 19600-byte block after the one before.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        (void)!::write(fd, samples.data(), samples.size() * sizeof(float));
        ::close(fd);
        SqlStatement s;
        s.bindDouble(firstStart);
        // The duration is the total so far, not the block's own: 245 s after the first block, 490
        // s after the second.
        s.bindDouble((b + 1) * blockSeconds);
        s.bindTimestamp(std::time(nullptr));
        s.bindInteger(512);
        s.bindText("HAND/00/hand");
        s.bindText("HAND");
        s.bindText("BHZ");
        s.execute(update);
        // The value rises by one each turn, so no write repeats the text already stored.
        writeProfileString(configurationFile, "HAND", "BHZ", std::to_string(1152271235 + b));
    }
    return millisecondsSince(start) / blocks;
}

// The catalogue's share of a block, without its file and its resume time: what a segment-file
// block asks of FILELIST (the trimming's size check, the extension of its row) and what a
// disk-loop block asks (its latest segment, its extent, the extension). Microseconds a block.
struct CatalogueFigures {
    double segmentMicroseconds;
    double loopMicroseconds;
    double floorMicroseconds; // the segment-file block's UPDATE alone, prepared once
};

// PreparedStatement takes this function rather than a finished text. Values are bound in
// placeholder order: the four SET columns first, then path, station and channel, which pick the
// row.
std::string segmentUpdateText() {
    const SchemaRegistry& r = schemaRegistry();
    auto col = [&r](const char* name) { return r.columnName("FILELIST", name); };
    return sqlText("update %s set %s=?,%s=?,%s=?,%s=? where %s=? and %s=? and %s=?",
                   {r.tableName("FILELIST"), col("TBEGIN"), col("TQTY"), col("LDDATE"), col("FOFF"),
                    col("CPATH"), col("STA"), col("CH")});
}

// Runs three loops one after another, restarting the clock for each; the rows they work on are
// added outside the timed stretches. The factor 1000 turns milliseconds into microseconds.
CatalogueFigures timeCatalogueAlone(int blocks) {
    constexpr std::uint64_t limit = 2000ull * 1048576;
    const std::string file = "CAT/00/cat.CAT";
    addSegmentFile({file, "CAT", "BHZ", firstStart, blockSeconds, rate, 1, 1});
    auto start = Clock::now();
    // Counting starts at 1 because the row was added with block 0 already in it; the first turn
    // extends it from 245 s to 490 s.
    for (int b = 1; b <= blocks; ++b) {
        trimStationLoop("CAT", limit);
        extendSegmentFile({file, "CAT", "BHZ", firstStart, (b + 1) * blockSeconds, rate, 1, 1});
    }
    const double segment = 1000 * millisecondsSince(start) / blocks;

    const std::string loop = dataSourceSettings().dataPath + "/CAT/CAT_BHN.DAT";
    addLoopSegment("CAT", "BHN", loop, firstStart, blockSeconds, rate, 1, 1, 512);
    start = Clock::now();
    for (int b = 1; b <= blocks; ++b) {
        LoopSegments segments;
        // The lookup has to come first: the extension uses the offset and duration it has just
        // read, so the segment grows 245, 490, 735 s from turn to turn.
        findLoopExtent("CAT", "BHN", loop, segments);
        extendLoopSegment("CAT", "BHN", loop, segments.latestOffset,
                          segments.extent.latestDuration + blockSeconds);
    }
    const double loopBlock = 1000 * millisecondsSince(start) / blocks;

    PreparedStatement update(segmentUpdateText);
    start = Clock::now();
    for (int b = 1; b <= blocks; ++b) {
        // All seven values are bound again each turn. The last three match the path, station and
        // channel given to addSegmentFile above, so the update meets that row.
        update.bindDouble(firstStart);
        update.bindDouble((b + 1) * blockSeconds);
        update.bindTimestamp(std::time(nullptr));
        update.bindInteger(512);
        update.bindText(file);
        update.bindText("CAT");
        update.bindText("BHZ");
        update.execute();
    }
    return {segment, loopBlock, 1000 * millisecondsSince(start) / blocks};
}

// The parts of a block's cost that the statements and the file write do not show: the liveness
// probe before each statement, and the resume time stored in the configuration file.
double timeLivenessProbe(int times) {
    const auto start = Clock::now();
    for (int k = 0; k < times; ++k)
        ensureDatabaseConnected();
    return millisecondsSince(start) / times;
}

// Calls ODBC directly, so the figure can be set beside the liveness probe's. It includes
// allocating and freeing the statement handle; the result set is never fetched and goes with the
// handle.
double timeTypeInfo(int times) {
    const auto start = Clock::now();
    for (int k = 0; k < times; ++k) {
        SQLHSTMT statement = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dataSourceConnection().connection, &statement);
        SQLGetTypeInfo(statement, SQL_ALL_TYPES);
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
    }
    return millisecondsSince(start) / times;
}

double timeResumeTimeWrite(int position, int times) {
    const auto start = Clock::now();
    for (int k = 0; k < times; ++k)
        writeResumeTime(position, 0, 1152271235 + k);
    return millisecondsSince(start) / times;
}

// Times the whole command, the start of the shell and of dd included. Returns -1 when the command
// does not exit with 0.
double timeDd(const std::string& path, int megabytes) {
    const auto start = Clock::now();
    const std::string command = "dd if=/dev/zero of='" + path +
                                "' bs=1M count=" + std::to_string(megabytes) + " status=none";
    if (std::system(command.c_str()) != 0)
        return -1;
    return millisecondsSince(start);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: storage_bench DSN USER PASSWORD BLOCKS\n"
                             "(ODBCINI names the data source; runs in a temporary directory)\n");
        return 2;
    }
    const int blocks = std::atoi(argv[4]);
    // The process id in the name keeps runs at the same time in separate directories.
    const std::string work =
        std::filesystem::temp_directory_path() / ("storage-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work + "/data");
    // Relative paths resolve inside the work directory from here on, so this precedes the first
    // write to the configuration file.
    if (::chdir(work.c_str()) != 0)
        return 1;
    installMessageBoxHook(&quietBoxes);
    dataSourceSettings() = {argv[1], argv[2], argv[3], work + "/data"};
    if (!DataSourceConnector(ProgramVariant::service, "tarvik", "tarvik").connect(false)) {
        std::fprintf(stderr, "storage_bench: cannot connect to %s\n", argv[1]);
        return 1;
    }
    // The statement texts take their table and column names from this registry, so it is resolved
    // once the connection exists and before any timing.
    schemaRegistry().resolve(dataSourceConnection().connection);
    writeProfileString(configurationFile, "DATA", "DIR", work + "/data");
    writeProfileString(configurationFile, "LOG", "DIR", work + "/log");
    // Reads the log directory from the file, so it has to follow the line that writes it.
    ActivityLog::configure(configurationFile);

    const int segment = addChannel("SEG", "BHZ", false);
    const Figures seg = timeWriteBlock(segment, blocks);
    const double hand = timeHandWrittenSegmentLoop(blocks);
    // The three measurements run while the arguments are evaluated, in an order C++ leaves open;
    // none relies on another's result.
    std::printf("%s: per block also: liveness probe %.3f ms per statement (SQLGetTypeInfo alone "
                "%.3f ms), resume time %.3f ms\n",
                argv[1], timeLivenessProbe(blocks), timeTypeInfo(blocks),
                timeResumeTimeWrite(segment, blocks));
    const int loop = addChannel("LOOP", "BHZ", true);
    // The loop channel must be entered before this call, and the call stays outside
    // timeWriteBlock, so the disk-loop figure leaves out creating the file.
    createInitialFiles();
    const Figures dl = timeWriteBlock(loop, blocks);
    std::printf(
        "%s: segment-file mode %.3f ms/block (%.1f statements), disk-loop mode %.3f ms/block "
        "(%.1f statements), hand-written segment loop %.3f ms/block (2 statements, 1 ini write)\n",
        argv[1], seg.millisecondsPerBlock, seg.statementsPerBlock, dl.millisecondsPerBlock,
        dl.statementsPerBlock, hand);
    const CatalogueFigures catalogue = timeCatalogueAlone(blocks);
    std::printf(
        "%s: catalogue alone: segment-file block %.1f us (size check, update), disk-loop "
        "block %.1f us (latest and earliest segment, update); the update alone, prepared once, "
        "%.1f us\n",
        argv[1], catalogue.segmentMicroseconds, catalogue.loopMicroseconds,
        catalogue.floorMicroseconds);

    // 200 MiB of disk-loop files against dd writing as many bytes.
    groupTable().groups.clear();
    // Keeps the file's group count in step with the table just emptied.
    writeProfileString(configurationFile, "SYSTEM", "GROUPS", "0");
    addChannel("BIG", "BHZ", true);
    addChannel("BIG", "BHN", true);
    // Each addChannel call left a single code in CHAN; the full list makes two files of SIZEMB 100
    // each, the 200 MiB compared with dd.
    writeProfileString(configurationFile, "GROUP1", "CHAN", "BHZ,BHN");
    writeProfileString(configurationFile, "GROUP1", "FILE_BHN", "BIG_BHN.DAT");
    const auto start = Clock::now();
    createInitialFiles();
    const double create = millisecondsSince(start);
    // Writes into the same data directory, so both figures come from one file system.
    const double dd = timeDd(work + "/data/dd.bin", 200);
    // Times are in milliseconds, so 200 MiB in 400 ms is 200000 / 400 = 500 MiB/s. The ratio is
    // the speed relative to dd: 300 ms for dd against 400 ms gives 75 %.
    std::printf("createInitialFiles 200 MiB: %.0f ms (%.0f MiB/s); dd: %.0f ms (%.0f MiB/s); ratio "
                "%.0f %%\n",
                create, 200000.0 / create, dd, 200000.0 / dd, 100.0 * dd / create);
    releaseDataSourceConnection();
    std::filesystem::remove_all(work);
    return 0;
}
