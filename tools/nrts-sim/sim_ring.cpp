/*
 * Keeps the bytes of a fast session in a file and sends that file to a later client. ringFile()
 * hashes the options and the request into a path, serveFromRing() copies the file at such a path
 * to the socket, and a RingRecording makes one through start(), append() and at last keep(). The
 * path alone ties the two sides together, so whatever changes the stream must go into the hashed
 * key or be turned away by ringRefusal(). A recording that fails to write, or is destroyed before
 * keep(), removes its temporary file.
 */
#include "tools/nrts-sim/sim_ring.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sodium.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// to_chars() prints the shortest text that reads back as the same double, so different values give
// different keys. The zero after it keeps 1 and 23 apart from 12 and 3.
void appendNumber(std::string& key, double value) {
    std::array<char, 32> text{};
    const auto printed = std::to_chars(text.data(), text.data() + text.size(), value);
    key.append(text.data(), printed.ptr);
    key += '\0';
}

// Everything a fault-free fast stream follows from, but the request.
std::string optionsKey(const SimOptions& o) {
    std::string key;
    for (const SimChannel& c : o.channels) {
        for (const std::string* text : {&c.station, &c.channel, &c.secondName})
            key += *text + '\0';
        for (const double value :
             {c.samplesPerSecond, static_cast<double>(c.wordSize), static_cast<double>(c.hostOrder),
              static_cast<double>(c.compressed), c.calib, c.calper})
            appendNumber(key, value);
    }
    appendNumber(key, o.packetSamples);
    appendNumber(key, o.from.value_or(-1e300));
    appendNumber(key, o.end.value_or(-1e300));
    return key;
}

void appendName(std::string& key, const WireName& name) {
    key.append(reinterpret_cast<const char*>(name.data()), name.size());
}

void appendRequest(std::string& key, const DataRequest& request) {
    for (int s = 0; s < request.stationCount; ++s) {
        const RequestStation& station = request.stations[static_cast<std::size_t>(s)];
        appendName(key, station.name);
        appendNumber(key, station.channelCount);
        for (int c = 0; c < station.channelCount; ++c) {
            const RequestChannel& channel = station.channels[static_cast<std::size_t>(c)];
            appendName(key, channel.name);
            appendNumber(key, channel.beginTime);
            appendNumber(key, channel.endTime);
        }
    }
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string ringRefusal(const SimOptions& o) {
    if (o.ringDirectory.empty())
        return "";
    if (!o.fast)
        return "--ring needs --fast";
    if (!o.summaryPath.empty())
        return "--ring cannot write a --summary";
    // The "after K" options are off below 0, since 0 already means before the first message; the
    // counts and the "every M" options are off at 0.
    const bool faults = o.refuseConnections > 0 || o.endAfter >= 0 || o.silentAfter >= 0 ||
                        o.closeAfter >= 0 || o.kind3Every > 0 || o.status0Every > 0 ||
                        o.gapEvery > 0 || o.overlapEvery > 0 || o.malformed != Malformation::none;
    return faults ? "--ring takes no fault option" : "";
}

std::string ringFile(const SimOptions& o, const DataRequest& request) {
    if (sodium_init() < 0)
        return "";
    std::string key = optionsKey(o);
    appendRequest(key, request);
    std::array<unsigned char, crypto_generichash_BYTES> hash{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
    crypto_generichash_final(&state, hash.data(), hash.size());
    std::array<char, 2 * crypto_generichash_BYTES + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
    return o.ringDirectory + "/" + hex.data() + ".stream";
}

// False means that no file could be opened and nothing was sent. A send that breaks off still
// returns true, with `failed` set, since part of the stream may be out.
bool serveFromRing(int fd, const std::string& path, bool& failed) {
    failed = false;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat status {};
    off_t offset = 0;
    if (::fstat(file, &status) == 0)
        while (offset < status.st_size) {
            // sendfile() moves `offset` itself, so a short or interrupted send goes on where it
            // stopped.
            const ssize_t n =
                ::sendfile(fd, file, &offset, static_cast<std::size_t>(status.st_size - offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed = true;
                break;
            }
        }
    ::close(file);
    return true;
}

RingRecording::~RingRecording() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

void RingRecording::start(const std::string& path) {
    path_ = path;
    // Another session may keep the same stream at the same time: each writes its own.
    temporary_ = path + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void RingRecording::append(const unsigned char* bytes, std::size_t count) {
    if (fd_ >= 0 && !writeAll(fd_, bytes, count)) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
        // From here on append() and keep() do nothing, and the destructor does not close the
        // descriptor again.
        fd_ = -1;
    }
}

void RingRecording::keep() {
    if (fd_ < 0)
        return;
    // close() can report a write error that write() did not, so its result decides too whether the
    // file is kept.
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    // Both names lie in one directory, so the rename puts the whole file in place in one step,
    // over one that another session kept meanwhile.
    if (!closed || ::rename(temporary_.c_str(), path_.c_str()) != 0)
        ::unlink(temporary_.c_str());
}
