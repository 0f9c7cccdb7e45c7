#include "tools/tyxexport/channel_export.h"

#include "tools/tyxexport/sds_archive.h"

namespace {

constexpr std::int64_t progressEvery = 1000000;

void tell(ChannelExport& c, const std::string& text) {
    c.notes.push_back({stderr, "tyxexport: " + text + "\n", 0});
}

// libmseed's messages of the packing go into the channel's notes until the packing ends.
struct KeptLibmseedMessages {
    explicit KeptLibmseedMessages(ExportNotes& notes) { keepLibmseedMessagesIn(&notes); }
    ~KeptLibmseedMessages() { keepLibmseedMessagesIn(nullptr); }
    KeptLibmseedMessages(const KeptLibmseedMessages&) = delete;
    KeptLibmseedMessages& operator=(const KeptLibmseedMessages&) = delete;
};

// Reads every row's samples into `stored`; false after a note for each row that failed.
bool readSamples(const ExportRequest& r, ChannelExport& c, ChannelSamples& stored) {
    bool complete = true;
    stored.samples.clear();
    stored.runs.clear();
    // Room for every row at once spares the samples the moves (and the fresh memory) of a
    // growing buffer.
    stored.samples.reserve(static_cast<std::size_t>(plannedSamples(r, c)));
    for (const StoredRow& row : c.rows) {
        const RowRead read = readRow(row, r.dataPath, r.from, r.to, stored);
        if (read != RowRead::ok) {
            tell(c,
                 std::string(read == RowRead::fileMissing ? "segment file missing"
                                                          : "segment file shorter than its row") +
                     ": '" + row.path + "'");
            complete = false;
        }
    }
    return complete;
}

// Packs the runs one after the other into c.records, reading their samples with `pack`, and
// numbers the records; a run libmseed refuses ends the packing, its records made until then
// kept. Unreadable when a file gave fewer samples than planned. For an archive only the samples
// its day files lack are packed: what they hold stays as it is.
template <typename PackOne>
RunPacking packRuns(const ExportRequest& r, ChannelExport& c, const std::vector<SampleRun>& runs,
                    PackBuffers& buffers, PackOne pack) {
    std::vector<SampleRun> notArchived;
    if (!r.sdsDirectory.empty())
        notArchived = runsNotArchived(r, c.channel, runs);
    // The records grow in the memory the channel brought: a delivered channel's, when the pool
    // had one to give.
    buffers.records.swap(c.records);
    buffers.records.clear();
    RunPacking packed = RunPacking::packed;
    for (const SampleRun& run : r.sdsDirectory.empty() ? runs : notArchived) {
        packed = pack(run);
        if (packed == RunPacking::refused)
            tell(c, "libmseed could not pack " + r.station + " " + c.channel);
        if (packed != RunPacking::packed)
            break;
        c.notes.push_back({nullptr, {}, run.count});
    }
    numberRecords(buffers.records, static_cast<std::size_t>(r.recordLength));
    buffers.records.swap(c.records);
    return packed;
}

// The rows' samples left in their files, when every one of them holds what its row says.
bool planSamples(const ExportRequest& r, const ChannelExport& c, ChannelPieces& planned) {
    planned.pieces.clear();
    planned.runs.clear();
    planned.count = 0;
    for (const StoredRow& row : c.rows)
        if (!planRow(row, r.dataPath, r.from, r.to, planned))
            return false;
    return true;
}

// Packs the channel reading its samples a block at a time, so that it needs no memory for all of
// them; false, with nothing kept, when a file does not hold what its row says.
bool packFromFiles(const ExportRequest& r, ChannelExport& c, PackScratch& scratch) {
    if (!planSamples(r, c, scratch.planned))
        return false;
    const bool byDay = !r.sdsDirectory.empty();
    const RunPacking packed =
        packRuns(r, c, scratch.planned.runs, scratch.buffers, [&](const SampleRun& run) {
            return packPlannedRun(scratch.planned, run, r, c.channel, byDay, scratch.buffers);
        });
    if (packed == RunPacking::unreadable) {
        c.notes.clear();
        c.records.clear();
        return false;
    }
    c.filesRead = true;
    c.packed = packed == RunPacking::packed;
    return true;
}

// Reads every row's samples first, telling what each missing or short file lacks.
void packFromMemory(const ExportRequest& r, ChannelExport& c, PackScratch& scratch) {
    c.filesRead = readSamples(r, c, scratch.stored);
    const bool byDay = !r.sdsDirectory.empty();
    const ChannelSamples& stored = scratch.stored;
    c.packed = packRuns(r, c, stored.runs, scratch.buffers, [&](const SampleRun& run) {
                   return packRun(stored, run, r, c.channel, byDay, scratch.buffers)
                              ? RunPacking::packed
                              : RunPacking::refused;
               }) == RunPacking::packed;
}

void tellNote(const ExportNote& note, std::int64_t& done) {
    if (note.stream) {
        std::fputs(note.text.c_str(), note.stream);
        return;
    }
    const std::int64_t before = done / progressEvery;
    done += static_cast<std::int64_t>(note.samples);
    if (done / progressEvery != before)
        std::fprintf(stderr, "tyxexport: %lld samples so far\r", static_cast<long long>(done));
}

} // namespace

std::int64_t plannedSamples(const ExportRequest& request, const ChannelExport& channel) {
    std::int64_t most = 0;
    for (const StoredRow& row : channel.rows)
        most += samplesWithin(row, request.from, request.to);
    return most;
}

void packChannel(const ExportRequest& request, ChannelExport& channel, PackScratch& scratch) {
    channel.notes.clear();
    channel.records.clear();
    channel.packed = false;
    channel.filesRead = false;
    if (!channel.catalogueRead) {
        tell(channel, "the catalogue cannot be read");
        return;
    }
    if (channel.rows.empty()) {
        tell(channel, "nothing stored of " + request.station + " " + channel.channel);
        return;
    }
    const KeptLibmseedMessages kept(channel.notes);
    if (!packFromFiles(request, channel, scratch))
        packFromMemory(request, channel, scratch);
}

bool deliverChannel(const ExportRequest& request, const ChannelExport& channel, std::ofstream* out,
                    std::int64_t& done) {
    if (out && !channel.records.empty())
        out->write(channel.records.data(), static_cast<std::streamsize>(channel.records.size()));
    for (const ExportNote& note : channel.notes)
        tellNote(note, done);
    if (!channel.packed)
        return false;
    if (out)
        return channel.filesRead && static_cast<bool>(*out);
    std::string error;
    if (!mergeIntoSds(request, channel.channel, channel.records, error)) {
        std::fprintf(stderr, "tyxexport: %s\n", error.c_str());
        return false;
    }
    return channel.filesRead;
}
