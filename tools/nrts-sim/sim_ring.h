// The ring: a fast session's whole stream kept in a directory and served from there to the next
// client that asks the same, as a ring server serves what it holds instead of making it again.
// What a fault-free fast session sends follows from the channels, the message size, the times
// and the stations, channels and times that the client asks for alone (not from the rest of its
// request, such as its process id), so their hash names the file.
#pragma once

#include "nrts/records.h"
#include "tools/nrts-sim/simulator.h"

#include <atomic>
#include <cstddef>
#include <string>

// Why the options cannot use a ring, or "" when they can.
std::string ringRefusal(const SimOptions& options);

// The file in options.ringDirectory of the stream for this request.
std::string ringFile(const SimOptions& options, const DataRequest& request);

// Sends the kept stream of `path` whole. False when there is none, or the connection failed
// (`failed` set).
bool serveFromRing(int fd, const std::string& path, bool& failed);

// A stream being kept: bytes as they went out, and the file in place once the stream ended whole.
class RingRecording {
  public:
    RingRecording() = default;
    RingRecording(const RingRecording&) = delete;
    RingRecording& operator=(const RingRecording&) = delete;
    ~RingRecording();

    void start(const std::string& path);
    void append(const unsigned char* bytes, std::size_t count);
    // The stream ended whole: it goes to its place, for the next client.
    void keep();

  private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};
