#include "tools/tyxexport/waveform_export.h"

#include "tools/tyxexport/steim2_frames.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libmseed.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libmseed keeps its logging settings and message buffer and the byte orders it reads from the
// environment on its first packing in globals of its own: the calls that reach them (every one
// here but the time conversions, which only compute) take turns.
std::mutex& libmseedTurn() {
    static std::mutex turn;
    return turn;
}

// Where libmseed's messages on this thread go instead of its streams.
thread_local ExportNotes* keptMessages = nullptr;

// Prints or keeps a message as libmseed would print it itself: its log on standard output, its
// diagnostics and errors on standard error.
void routeMessage(std::FILE* stream, const char* message) {
    if (keptMessages)
        keptMessages->push_back({stream, message, 0});
    else
        std::fputs(message, stream);
}

void routeLog(char* message) {
    routeMessage(stdout, message);
}

void routeDiagnostic(char* message) {
    routeMessage(stderr, message);
}

hptime_t hptimeOf(double t) {
    return static_cast<hptime_t>(std::llround(t * HPTMODULUS));
}

void copyCode(char* field, std::size_t size, const std::string& value) {
    std::snprintf(field, size, "%s", value.c_str());
}

struct FreeRecord {
    void operator()(MSRecord* msr) const {
        msr->datasamples = nullptr; // the caller's buffers own them
        msr->record = nullptr;
        const std::lock_guard turn(libmseedTurn());
        msr_free(&msr);
    }
};
using RecordTemplate = std::unique_ptr<MSRecord, FreeRecord>;

// The header values of a piece's records. A Blockette 1001 carries the microseconds that the
// header's 100-us start time cannot: a record starts at its first sample's time exactly.
RecordTemplate recordTemplate(const ExportRequest& request, const std::string& channel, double rate,
                              double start) {
    RecordTemplate msr;
    {
        const std::lock_guard turn(libmseedTurn());
        msr.reset(msr_init(nullptr));
        blkt_1001_s blank{};
        if (msr &&
            !msr_addblockette(msr.get(), reinterpret_cast<char*>(&blank), sizeof blank, 1001, 0))
            msr.reset();
    }
    if (!msr)
        return msr;
    copyCode(msr->network, sizeof msr->network, request.network);
    copyCode(msr->station, sizeof msr->station, request.station);
    copyCode(msr->location, sizeof msr->location, request.location);
    copyCode(msr->channel, sizeof msr->channel, channel);
    msr->dataquality = 'D';
    msr->reclen = request.recordLength;
    msr->byteorder = 1;
    msr->samprate = rate;
    msr->starttime = hptimeOf(start);
    return msr;
}

void appendRecord(char* record, int length, void* records) {
    static_cast<std::string*>(records)->append(record, static_cast<std::size_t>(length));
}

bool packFloat32(const float* samples, std::size_t count, MSRecord* msr, std::string& records) {
    std::vector<float> writable(samples, samples + count); // libmseed wants its samples writable
    msr->encoding = DE_FLOAT32;
    msr->sampletype = 'f';
    msr->datasamples = writable.data();
    msr->numsamples = static_cast<int64_t>(count);
    int64_t packed = 0;
    const std::lock_guard turn(libmseedTurn());
    const int made = msr_pack(msr, &appendRecord, &records, &packed, 1, 0);
    return made >= 0 && packed == static_cast<int64_t>(count);
}

void putBigEndian16(char* at, std::uint16_t value) {
    at[0] = static_cast<char>(value >> 8);
    at[1] = static_cast<char>(value);
}

std::uint16_t bigEndian16(const char* at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(at[0]) << 8 |
                                      static_cast<unsigned char>(at[1]));
}

// Where the blockette of `type` begins in a packed header (its type and link first); 0 for none.
std::size_t blocketteAt(const std::string& header, std::uint16_t type) {
    constexpr std::size_t linkBytes = 4;
    std::size_t at = bigEndian16(header.data() + offsetof(fsdh_s, blockette_offset));
    while (at >= sizeof(fsdh_s) && at + linkBytes <= header.size()) {
        if (bigEndian16(header.data() + at) == type)
            return at;
        const std::size_t next = bigEndian16(header.data() + at + 2);
        if (next <= at) // the last one, or a chain that runs back
            break;
        at = next;
    }
    return 0;
}

// The header of a Steim-2 piece, and where in it the microseconds of Blockette 1001 lie.
struct Steim2Header {
    std::string bytes;
    std::size_t microseconds = 0;
};

// Samples made whole numbers and differences at a time: room for many records of the usual
// lengths (a block holds two records at least), and little enough to stay in the processor's
// cache; every packing thread has a block of its own, in memory that costs a page fault a page
// when first touched.
constexpr std::size_t steim2Block = 16384;

// No frame holds more samples (fifteen words of differences after its control word).
constexpr std::size_t steim2MostPerFrame = 15 * steim2MostPerWord;

// The header libmseed packs for a piece's first record (a blank Blockette 1000 added, as
// msr_pack adds one), up to where the frames begin, with the data offset that msr_pack puts in
// by hand. Empty when libmseed refuses.
Steim2Header steim2Header(MSRecord* msr) {
    const std::lock_guard turn(libmseedTurn());
    blkt_1000_s blank{};
    if (!msr_addblockette(msr, reinterpret_cast<char*>(&blank), sizeof blank, 1000, 0))
        return {};
    std::string header(static_cast<std::size_t>(msr->reclen), '\0');
    msr->record = header.data();
    const int headerLength = msr_pack_header(msr, 1, 0);
    msr->record = nullptr;
    if (headerLength < 0)
        return {};
    std::size_t dataOffset = steim2FrameBytes;
    while (dataOffset < static_cast<std::size_t>(headerLength))
        dataOffset += steim2FrameBytes;
    header.resize(dataOffset);
    putBigEndian16(header.data() + offsetof(fsdh_s, data_offset),
                   static_cast<std::uint16_t>(dataOffset));
    const std::size_t timing = blocketteAt(header, 1001);
    if (timing == 0)
        return {};
    return {header, timing + 4 + offsetof(blkt_1001_s, usec)};
}

// The fields in which the records of one piece differ, set as msr_pack sets them from one
// record to the next: the start time (to the header's 100 us and the microseconds beside them in
// Blockette 1001 at `microseconds`, split by libmseed's own function, as its header packing
// splits it) and the sample count. The sequence numbers are the channel's (numberRecords).
void setRecordFields(char* record, std::size_t microseconds, hptime_t start, std::size_t samples) {
    hptime_t rounded = start;
    int8_t offset = 0;
    ms_hptime2tomsusecoffset(start, &rounded, &offset);
    record[microseconds] = static_cast<char>(offset);
    BTime time{};
    ms_hptime2btime(rounded, &time);
    char* at = record + offsetof(fsdh_s, start_time);
    putBigEndian16(at + offsetof(BTime, year), time.year);
    putBigEndian16(at + offsetof(BTime, day), time.day);
    at[offsetof(BTime, hour)] = static_cast<char>(time.hour);
    at[offsetof(BTime, min)] = static_cast<char>(time.min);
    at[offsetof(BTime, sec)] = static_cast<char>(time.sec);
    at[offsetof(BTime, unused)] = static_cast<char>(time.unused);
    putBigEndian16(at + offsetof(BTime, fract), time.fract);
    putBigEndian16(record + offsetof(fsdh_s, numsamples), static_cast<std::uint16_t>(samples));
}

// Reads `bytes` from `offset` on; false when the file holds fewer.
bool readAt(int file, std::int64_t offset, char* into, std::size_t bytes) {
    while (bytes > 0) {
        const ssize_t got = ::pread(file, into, bytes, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        offset += got;
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

// The samples packing reads: a channel's in memory, or in its rows' files, read a block at a time
// (with the file of the last piece read kept open).
struct SampleSource {
    const float* memory = nullptr;
    const std::vector<FilePiece>* pieces = nullptr;
    std::size_t openPiece = 0;
    int file = -1;

    explicit SampleSource(const float* samples) : memory(samples) {}
    explicit SampleSource(const std::vector<FilePiece>& filePieces) : pieces(&filePieces) {}
    ~SampleSource() {
        if (file >= 0)
            ::close(file);
    }
    SampleSource(const SampleSource&) = delete;
    SampleSource& operator=(const SampleSource&) = delete;
};

bool readPiece(SampleSource& source, std::size_t index, std::size_t skip, std::size_t count,
               float* into) {
    const FilePiece& piece = (*source.pieces)[index];
    if (source.file < 0 || source.openPiece != index) {
        if (source.file >= 0)
            ::close(source.file);
        source.file = ::open(piece.path.c_str(), O_RDONLY | O_CLOEXEC);
        source.openPiece = index;
        if (source.file < 0)
            return false;
    }
    return readAt(source.file, piece.offset + 4 * static_cast<std::int64_t>(skip),
                  reinterpret_cast<char*>(into), count * sizeof(float));
}

// Samples [first, first + count) of the source: in its memory, or read from its pieces into
// `buffer`. Null when a file gives fewer.
const float* samplesAt(SampleSource& source, std::size_t first, std::size_t count,
                       UninitialisedVector<float>& buffer) {
    if (source.memory)
        return source.memory + first;
    buffer.resize(count);
    const std::vector<FilePiece>& pieces = *source.pieces;
    // The pieces lie one after the other: the first that ends after `first`.
    auto piece =
        std::upper_bound(pieces.begin(), pieces.end(), first,
                         [](std::size_t at, const FilePiece& p) { return at < p.first + p.count; });
    for (std::size_t done = 0; done < count; ++piece) {
        if (piece == pieces.end())
            return nullptr;
        const std::size_t skip = first + done - piece->first;
        const std::size_t take = std::min(count - done, piece->count - skip);
        if (!readPiece(source, static_cast<std::size_t>(piece - pieces.begin()), skip, take,
                       buffer.data() + done))
            return nullptr;
        done += take;
    }
    return buffer.data();
}

// The piece of `count` samples from `base` on as Steim-2 records, timed from the piece's start
// and the samples before each record, as msr_pack times them. The
// samples are made whole numbers a block at a time, so a sample that is none (or a difference
// too wide) shows only when its block comes: nothing then, and the records made until then are
// the caller's to take back.
std::optional<RunPacking> packSteim2(SampleSource& source, std::size_t base, std::size_t count,
                                     MSRecord* msr, PackBuffers& buffers) {
    msr->encoding = DE_STEIM2;
    msr->sampletype = 'i';
    const Steim2Header packed = steim2Header(msr);
    const std::string& header = packed.bytes;
    if (header.empty())
        return RunPacking::refused;
    const auto length = static_cast<std::size_t>(msr->reclen);
    const std::size_t frames = (length - header.size()) / steim2FrameBytes;
    // A record ends this far before its block's end at the latest, where the differences
    // after it are still the samples' own.
    const std::size_t reach = frames * steim2MostPerFrame + steim2MostPerWord;
    const std::size_t block = std::max(steim2Block, 2 * reach);
    for (std::size_t next = 0; next < count;) {
        // The block starts with the sample before `next`, to which the record's first
        // difference ties it.
        const std::size_t from = next > 0 ? next - 1 : 0;
        const std::size_t end = std::min(count, from + block);
        const std::size_t size = end - from;
        const float* samples = samplesAt(source, base + from, size, buffers.samples);
        if (!samples)
            return RunPacking::unreadable;
        if (!steim2Prepare(samples, size, buffers.block))
            return std::nullopt;
        const std::size_t stop = end == count ? size : size - reach;
        std::size_t first = next - from;
        while (first < stop) {
            const std::size_t at = buffers.records.size();
            buffers.records.append(header);
            buffers.records.resize(at + length);
            char* record = buffers.records.data() + at;
            const std::size_t samplesIn =
                packSteim2Frames(buffers.block, first, frames,
                                 reinterpret_cast<unsigned char*>(record + header.size()));
            const auto start = static_cast<double>(from + first) / msr->samprate * HPTMODULUS;
            setRecordFields(record, packed.microseconds,
                            msr->starttime + static_cast<hptime_t>(start + 0.5), samplesIn);
            first += samplesIn;
        }
        next = from + first;
    }
    return RunPacking::packed;
}

// Packs samples [first, first + count) of the run into records: Steim-2 when it can carry
// them all, else FLOAT32 (in place of any Steim-2 records made of them).
RunPacking packPiece(SampleSource& source, const SampleRun& run, std::size_t first,
                     std::size_t count, const ExportRequest& request, const std::string& channel,
                     PackBuffers& buffers) {
    const double start = run.start + static_cast<double>(first) / run.rate;
    const std::size_t before = buffers.records.size();
    {
        const RecordTemplate msr = recordTemplate(request, channel, run.rate, start);
        if (!msr)
            return RunPacking::refused;
        if (const auto steim2 = packSteim2(source, run.first + first, count, msr.get(), buffers))
            return *steim2;
    }
    buffers.records.resize(before);
    const float* samples = samplesAt(source, run.first + first, count, buffers.samples);
    if (!samples)
        return RunPacking::unreadable;
    const RecordTemplate msr = recordTemplate(request, channel, run.rate, start);
    return msr && packFloat32(samples, count, msr.get(), buffers.records) ? RunPacking::packed
                                                                          : RunPacking::refused;
}

RunPacking packRunFrom(SampleSource& source, const SampleRun& run, const ExportRequest& request,
                       const std::string& channel, bool byDay, PackBuffers& buffers) {
    // Room for the run's records at once, so that they are not moved into fresh memory as
    // they grow: a record seldom takes more than five bytes a sample (Steim-2 at one difference
    // a word, with its header), and pages are only touched as records fill them. A run beyond
    // the room grows its buffer as it goes.
    constexpr std::size_t mostRoom = std::size_t{64} << 20;
    buffers.records.reserve(buffers.records.size() + std::min(5 * run.count, mostRoom) +
                            static_cast<std::size_t>(request.recordLength));
    std::size_t first = 0;
    while (first < run.count) {
        std::size_t count = run.count - first;
        if (byDay) {
            const double at = run.start + static_cast<double>(first) / run.rate;
            const double midnight = (std::floor(at / secondsPerDay + 1e-9) + 1) * secondsPerDay;
            const auto beforeMidnight =
                static_cast<std::size_t>(std::ceil((midnight - run.start) * run.rate - 1e-6));
            count = std::min(count, beforeMidnight - first);
        }
        const RunPacking packed = packPiece(source, run, first, count, request, channel, buffers);
        if (packed != RunPacking::packed)
            return packed;
        first += count;
    }
    return RunPacking::packed;
}

// The samples [first, last) of a row that lie within [from, to).
struct RowSpan {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

RowSpan spanWithin(const StoredRow& row, double from, double to) {
    const auto stored = static_cast<std::int64_t>(std::llround(row.duration * row.rate));
    RowSpan span{0, stored};
    if (from > row.start)
        span.first = std::min(
            stored, static_cast<std::int64_t>(std::ceil((from - row.start) * row.rate - 1e-6)));
    if (to < row.start + row.duration)
        span.last = std::max(
            span.first, static_cast<std::int64_t>(std::ceil((to - row.start) * row.rate - 1e-6)));
    return span;
}

std::string rowPath(const StoredRow& row, const std::string& dataPath) {
    return row.path.starts_with('/') ? row.path : dataPath + "/" + row.path;
}

// Appends `count` samples of the row from its sample `first` on, the channel's from `at` on, to
// the last run when they follow it within half a sample, else as a new run.
void joinRuns(std::vector<SampleRun>& runs, const StoredRow& row, std::int64_t first,
              std::size_t at, std::size_t count) {
    const double start = row.start + static_cast<double>(first) / row.rate;
    if (!runs.empty()) {
        SampleRun& run = runs.back();
        const double end = run.start + static_cast<double>(run.count) / run.rate;
        if (run.rate == row.rate && std::abs(end - start) < 0.5 / row.rate) {
            run.count += count;
            return;
        }
    }
    runs.push_back({start, row.rate, at, count});
}

} // namespace

void routeLibmseedMessages() {
    const std::lock_guard turn(libmseedTurn());
    ms_loginit(&routeLog, nullptr, &routeDiagnostic, nullptr);
}

void keepLibmseedMessagesIn(ExportNotes* notes) {
    keptMessages = notes;
}

std::int64_t samplesWithin(const StoredRow& row, double from, double to) {
    const RowSpan span = spanWithin(row, from, to);
    return std::max<std::int64_t>(0, span.last - span.first);
}

RowRead readRow(const StoredRow& row, const std::string& dataPath, double from, double to,
                ChannelSamples& stored) {
    const auto [first, last] = spanWithin(row, from, to);
    if (last <= first)
        return RowRead::ok;
    const int file = ::open(rowPath(row, dataPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return RowRead::fileMissing;
    const auto count = static_cast<std::size_t>(last - first);
    const std::size_t at = stored.samples.size();
    stored.samples.resize(at + count);
    const bool read =
        readAt(file, row.offset + 4 * first, reinterpret_cast<char*>(stored.samples.data() + at),
               count * sizeof(float));
    ::close(file);
    if (!read) {
        stored.samples.resize(at);
        return RowRead::fileShort;
    }
    joinRuns(stored.runs, row, first, at, count);
    return RowRead::ok;
}

bool planRow(const StoredRow& row, const std::string& dataPath, double from, double to,
             ChannelPieces& planned) {
    const auto [first, last] = spanWithin(row, from, to);
    if (last <= first)
        return true;
    const std::string path = rowPath(row, dataPath);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || row.offset < 0 ||
        st.st_size < row.offset + 4 * last)
        return false;
    const auto count = static_cast<std::size_t>(last - first);
    planned.pieces.push_back({path, row.offset + 4 * first, planned.count, count});
    joinRuns(planned.runs, row, first, planned.count, count);
    planned.count += count;
    return true;
}

bool packRun(const ChannelSamples& stored, const SampleRun& run, const ExportRequest& request,
             const std::string& channel, bool byDay, PackBuffers& buffers) {
    SampleSource source(stored.samples.data());
    return packRunFrom(source, run, request, channel, byDay, buffers) == RunPacking::packed;
}

RunPacking packPlannedRun(const ChannelPieces& planned, const SampleRun& run,
                          const ExportRequest& request, const std::string& channel, bool byDay,
                          PackBuffers& buffers) {
    SampleSource source(planned.pieces);
    return packRunFrom(source, run, request, channel, byDay, buffers);
}

int numberRecords(std::string& records, std::size_t length, int first) {
    constexpr int mostSequence = 999999; // six digits
    int sequence = first;
    for (std::size_t at = 0; at + length <= records.size(); at += length) {
        char* digits = records.data() + at + offsetof(fsdh_s, sequence_number);
        for (int k = 5, left = sequence; k >= 0; --k, left /= 10)
            digits[k] = static_cast<char>('0' + left % 10);
        sequence = sequence >= mostSequence ? 1 : sequence + 1;
    }
    return sequence;
}

bool recordTimes(const std::string& record, RecordTimes& times) {
    MSRecord* msr = nullptr;
    std::string copy = record;
    const std::lock_guard turn(libmseedTurn());
    if (msr_parse(copy.data(), static_cast<int>(copy.size()), &msr, static_cast<int>(copy.size()),
                  0, 0) != MS_NOERROR ||
        !msr)
        return false;
    // A longer record's first bytes parse too, as a record of their own length.
    const bool whole = msr->reclen == static_cast<int>(record.size());
    times.start = static_cast<double>(msr->starttime) / HPTMODULUS;
    times.samples = msr->samplecnt;
    times.rate = msr->samprate;
    msr_free(&msr);
    return whole;
}
