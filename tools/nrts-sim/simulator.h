// An NRTS data server for demos, tests and benchmarks. It serves channels whose samples are a
// fixed function of the channel and the absolute sample time, so any stretch can be served
// again, identically, and it can misbehave on purpose in the ways a real server or network can.
// This header is the simulator's face to its main and to the tests; what it declares is built in
// the sim_*.cpp files (the samples, the options, the channel file, the server's loop), which
// include it and never the other way round.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SimChannel {
    std::string station;
    std::string channel;
    std::string secondName;
    double samplesPerSecond = 20;
    int wordSize = 4;      // 2 or 4
    bool hostOrder = true; // plain samples in the client's little-endian order
    bool compressed = false;
    double calib = 1.0;
    double calper = 1.0;
};

// Where a swing of the samples stands in its sine table at sample k, in table steps: a line,
// k x stepsPerSample + its place at 0, that spares a run of samples the divisions of the exact
// place and comes within a few units in the last place of it. Its places are whole numbers of
// 2^-52 steps taken around the table, so that the table wraps as the number does.
struct SimSwingLine {
    double stepsPerSample = 0;
    // stepsPerSample around the table in 2^-116 steps: `advance` the top 64 bits, in 2^-52
    // steps the line's step from one sample to the next, `advanceBelow` the 64 under them.
    std::uint64_t advance = 0;
    std::uint64_t advanceBelow = 0;
    std::uint64_t atZero = 0; // the place at sample 0, in 2^-52 steps
};

// What a channel's samples depend on besides their index, worked out once from the channel.
struct SimWave {
    std::uint64_t seed = 0;
    double phase = 0; // of both swings, in cycles
    double samplesPerSecond = 20;
    SimSwingLine slow{};
    SimSwingLine fast{};
};
SimWave simWave(const SimChannel& channel);

// The sample of `channel` with index k (sample time k x interval since 1970).
std::int32_t simulatedSample(const SimChannel& channel, std::int64_t k);
// The samples from index `first` on, one for each place of `out`.
void simulatedSamples(const SimWave& wave, std::int64_t first, std::span<std::int32_t> out);
// The same by the portable road alone, which the one above takes where the processor lacks
// AVX2; the tests hold the two side by side.
void simulatedSamplesPortable(const SimWave& wave, std::int64_t first, std::span<std::int32_t> out);

enum class Malformation {
    none,
    unknownKind,     // kind 2
    oversizedLength, // a frame longer than the client's buffer
    badIndex,        // a station index outside the configuration
    truncated,       // data length larger than the payload holds
    countOverLimit,  // more samples than the data area holds
    longValue,       // a compressed value of six bytes
    badCompression,  // compression 2
    negativeLength,  // data length -1
    dataTooLong,     // data length 1025
    status,          // an announcement with a status code other than 0 and 1
    // Messages that decode but whose values no server can mean, of the first channel:
    badMicroseconds, // a time whose microseconds field is 4e9
    before1970,      // a time of -1e8 s
    future,          // a time two days ahead of the clock
};

struct SimOptions {
    std::string host = "127.0.0.1";
    int port = 14002;
    std::vector<SimChannel> channels;
    int packetSamples = 100;
    bool fast = false;
    std::optional<double> end;  // fast mode: data up to this time, then the end code
    std::optional<double> from; // the begin time for a request of -1 (default: now)
    std::string summaryPath;
    std::string ringDirectory; // fast streams kept there and served again

    // Faults; each counts packets within one connection. faultConnections limits them to the
    // first so many connections (-1: all).
    int refuseConnections = 0; // answered with status 13
    int faultConnections = -1;
    int endAfter = -1;
    int silentAfter = -1;
    int closeAfter = -1;
    int kind3Every = 0;
    int status0Every = 0;
    int gapEvery = 0;
    double gapSeconds = 0;
    int overlapEvery = 0;
    double overlapSeconds = 0;
    Malformation malformed = Malformation::none;
    int malformedAfter = 0;
    std::int32_t statusCode = 99;
};

// Parses the command line. False with a message in `error`; true with `helpAsked` set for --help
// or -h, when nothing after it is read.
bool parseSimOptions(int argc, char** argv, SimOptions& options, std::string& error,
                     bool& helpAsked);
std::string simUsage();

// Reads channel lines "STA.CHA sps=20 word=4 order=host|swapped compress=0|1 second=NAME
// calib=X calper=Y" ('#' starts a comment). False with a message in `error`.
bool readSimConfig(const std::string& path, std::vector<SimChannel>& channels, std::string& error);

// Listens and serves until SIGTERM or SIGINT; writes the summary. Returns the exit status.
int runSimulator(const SimOptions& options);
