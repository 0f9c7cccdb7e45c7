// Running figures of the service for its metrics: updated lock-free where they happen (the
// worker, the writer, the resume-time batch, the catalogue), read by the metrics server. A
// channel's figures belong to its record; a reload hands them on to the record of the same
// station and channel in the rebuilt table.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

enum class FileMode : int { unknown = 0, diskLoop = 1, segmentFiles = 2 };

struct ChannelCounters {
    std::atomic<std::uint64_t> samplesStored{0};
    std::atomic<std::uint64_t> blocksStored{0};
    std::atomic<std::uint64_t> bytesWritten{0}; // samples and headers
    // Times of the last sample (Unix seconds, 0: none yet) received, written into its file, and
    // committed with its row: only the last is stored for good.
    std::atomic<double> lastSampleTime{0};
    std::atomic<double> lastWrittenTime{0};
    std::atomic<double> lastCommittedTime{0};
    std::atomic<std::uint64_t> fileWriteErrors{0}; // blocks that a file did not take
    std::atomic<std::uint64_t> catalogueErrors{0}; // blocks that the catalogue did not take
    std::atomic<FileMode> fileMode{FileMode::unknown};
};

// The NRTS status codes go up to 17; higher ones are counted with the last.
inline constexpr std::size_t protocolErrorCodes = 32;

struct ServiceCounters {
    std::atomic<std::uint64_t> connections{0}; // made, handshake included
    // Connections after the first that a reload did not ask for: the server's or the network's.
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> reloads{0};      // of the configuration, the editor's included
    std::atomic<std::uint64_t> fileFailures{0}; // writes, creations and opens of waveform files
    std::atomic<std::uint64_t> catalogueFailures{0};
    std::atomic<std::uint64_t> resumeTimeWrites{0}; // batches written to tarvik.ini
    std::array<std::atomic<std::uint64_t>, protocolErrorCodes> protocolErrors{};
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

ServiceCounters& serviceCounters();

// Counts a connection's or a message's failure under its code (0 is no error and not counted).
void countProtocolError(int code);

// Adds `blocks` blocks of `samples` in all stored (four bytes each in its file), or takes them
// back.
void countStoredBlocks(ChannelCounters& c, std::int64_t samples, std::int32_t blocks);
void uncountStoredBlocks(ChannelCounters& c, std::int64_t samples, std::int32_t blocks);
