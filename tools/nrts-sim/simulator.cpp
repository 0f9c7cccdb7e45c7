/*
 * Serves synthetic seismic samples over TCP, misbehaving on request so that clients can be tested.
 * Text options become a list of channels, from which one read-only layout is built and shared by
 * all connections. The accept loop gives each connection its own thread, which reads one request,
 * answers with the configuration and then streams data messages, as fast as possible or paced by
 * the clock. Sample values and times follow from a sample index counted from 1970, so repeated
 * requests get the same data. A shared atomic flag ends the loops, and a locked summary collects
 * what was sent.
 */
#include "tools/nrts-sim/simulator.h"

#include "nrts/connection.h"
#include "nrts/wire.h"
#include "tools/nrts-sim/sim_encoding.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t microsPerSecond = 1000000;
// The longest a poll here waits before its loop looks at `stopping` again. It also paces the
// summary writes while no client connects.
constexpr int pollMilliseconds = 200;

// Written by the signal handler and read by all session threads. The handler does nothing but set
// it, since little else may be done inside a signal handler.
std::atomic<bool> stopping{false};
void onSignal(int) {
    stopping = true;
}

// The SplitMix64 mixing step: neighbouring inputs give unrelated outputs, so a sample index can be
// turned into noise without keeping any generator state. The unsigned arithmetic wraps by
// definition.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Xor and multiply over the bytes. The result depends on the text alone, so a channel keeps its
// seed from one run to the next. The cast to unsigned char makes it the same whether plain char is
// signed or not.
std::uint64_t nameHash(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sample spacing rounded to whole microseconds: 20 samples per second give 50000, 3 give 333333.
// The rate must be above zero, which both parsers check. The lower bound of 1 keeps the divisions
// by the interval in openStreams valid for very high rates that would round to 0.
std::int64_t intervalMicros(const SimChannel& c) {
    return std::max<std::int64_t>(1, std::llround(microsPerSecond / c.samplesPerSecond));
}

std::string channelKey(const SimChannel& c) {
    return c.station + "." + c.channel;
}

// What was sent, per channel, over all connections.
class Summary {
  public:
    // Widens the channel's time range and adds to its count. Messages may go back in time or come
    // from several connections, so both ends are compared instead of taking the newest message as
    // the last.
    void add(const std::string& key, double first, double last, std::int64_t count) {
        std::lock_guard guard(lock_);
        Tally& t = tallies_[key];
        // A zero count marks an entry that operator[] has just made. Its zero times are not real
        // ones and must not take part in the comparison.
        if (t.count == 0 || first < t.first)
            t.first = first;
        if (t.count == 0 || last > t.last)
            t.last = last;
        t.count += count;
        dirty_ = true;
    }
    // Writes a temporary file and renames it over `path`, so a reader finds either the old summary
    // or the whole new one. The lock is held throughout, so sessions calling add() wait until the
    // file is done.
    void write(const std::string& path) {
        std::lock_guard guard(lock_);
        if (path.empty() || !dirty_)
            return;
        const std::string temporary = path + ".tmp";
        {
            // The inner block closes the stream, and so flushes it, before the rename below.
            std::ofstream out(temporary, std::ios::trunc);
            for (const auto& [key, t] : tallies_) {
                char line[160];
                std::snprintf(line, sizeof line, "%s %.6f %.6f %lld\n", key.c_str(), t.first,
                              t.last, static_cast<long long>(t.count));
                out << line;
            }
        }
        std::rename(temporary.c_str(), path.c_str());
        dirty_ = false;
    }

  private:
    struct Tally {
        double first = 0;
        double last = 0;
        std::int64_t count = 0;
    };
    std::mutex lock_;
    std::map<std::string, Tally> tallies_;
    // Starts true so that the first write makes a file even with no tallies, which also replaces
    // one left by an earlier run.
    bool dirty_ = true;
};

// Stations in order of first appearance, and where each channel stands in the reply.
struct Layout {
    std::vector<SimStationDescription> stations;
    struct Place {
        // Points into the vector given to the constructor, which must therefore outlive the layout
        // and not be changed.
        const SimChannel* channel;
        // This and `index` are the numbers put in data messages. They count in the order of the
        // configuration reply, so both must come from the same layout.
        std::uint16_t station;
        std::uint16_t index;
    };
    std::vector<Place> places;

    // Groups the channels by station while keeping their order. Channels A.X, B.X and A.Y give
    // stations A and B, and the places (0,0), (1,0) and (0,1).
    explicit Layout(const std::vector<SimChannel>& channels) {
        for (const SimChannel& c : channels) {
            std::size_t s = 0;
            // Compares only the first 7 characters, as openStreams does when it matches requested
            // names. A linear search is enough here, as the layout is built once.
            while (s < stations.size() && nameText(stations[s].name) != c.station.substr(0, 7))
                ++s;
            if (s == stations.size())
                stations.push_back({toWireName(c.station), {}});
            SimChannelDescription d;
            d.name = toWireName(c.channel);
            d.secondName = toWireName(c.secondName.empty() ? c.channel : c.secondName);
            d.wordSize = static_cast<std::uint16_t>(c.wordSize);
            d.byteOrder = c.hostOrder ? HOST_ORDER_MARKER : 0x76543210u;
            d.intervalMicroseconds = static_cast<std::uint32_t>(intervalMicros(c));
            // Calibration values travel as scaled integers: a calib of 1.5 becomes 1500000, and a
            // calper of 1 becomes 100000 with its own factor below.
            d.calibDividend = static_cast<std::uint32_t>(std::llround(c.calib * 1000000.0));
            d.calperUnits = static_cast<std::uint32_t>(std::llround(c.calper * 100000.0));
            // The channel's index is the station's channel count before the description is added,
            // so this must come before the push_back below.
            places.push_back({&c, static_cast<std::uint16_t>(s),
                              static_cast<std::uint16_t>(stations[s].channels.size())});
            stations[s].channels.push_back(d);
        }
    }
};

// One requested channel being sent. Sample k has the time k times `interval` after 1970, so `next`
// alone fixes both the values and the time stamp of the next message.
struct Stream {
    const Layout::Place* place;
    std::int64_t interval; // microseconds
    std::int64_t next;     // index of the next sample to send
    std::int64_t end;      // fast mode: first index not to send
    // Counted by afterPacket, and only on connections with faults; it drives the gaps and overlaps
    // of this channel.
    int packets = 0;
};

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a closed connection
// into an error return, so the caller gets false and ends the session.
bool sendBytes(int fd, const std::vector<unsigned char>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Fills exactly `n` bytes or returns false, when the client closes, the read fails or the
// simulator stops. Polling before recv() keeps a silent client from holding the thread past a stop
// request; there is no other time limit.
bool readBytes(int fd, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (stopping)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, pollMilliseconds) <= 0)
            continue;
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// True once the client has closed its side (or the connection failed).
bool clientGone(int fd, int waitMilliseconds) {
    // Poll doubles as the caller's sleep: it returns early when the client sends or closes. Bytes
    // that do arrive are read and dropped, since otherwise they would make each later poll return
    // at once.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMilliseconds) <= 0)
        return false;
    unsigned char scratch[256];
    const ssize_t r = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    // A result of 0 is an orderly close. EAGAIN and EINTR say nothing about the connection, so
    // they do not count as gone.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
}

// Keeps the socket open after the last message, so that the client decides when to end the
// connection. Returning from run() at once would make the session thread close it.
void waitUntilClientCloses(int fd) {
    while (!stopping && !clientGone(fd, pollMilliseconds)) {
    }
}

// A status takes two frames, an empty one and then one holding the 4-byte code. They are returned
// as one buffer so that a single sendBytes call sends both.
std::vector<unsigned char> statusMessages(std::int32_t code) {
    std::vector<unsigned char> out = frame({});
    std::vector<unsigned char> word(4);
    wire::put32(word.data(), static_cast<std::uint32_t>(code));
    const std::vector<unsigned char> second = frame(word);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// Starts from a message of 10 samples in 40 zero bytes, and each case spoils one aspect of it.
// Some cases return early because they need other framing than a data message.
std::vector<unsigned char> malformedMessage(const SimOptions& o, const Layout& layout) {
    SimDataMessage m;
    m.sampleCount = 10;
    m.data.assign(40, 0);
    switch (o.malformed) {
    case Malformation::unknownKind:
        m.kind = 2;
        break;
    case Malformation::oversizedLength: {
        // Built by hand, because the length announced here is one byte more than
        // messageBufferBytes while only 64 bytes follow.
        std::vector<unsigned char> header(4);
        wire::put32(header.data(), static_cast<std::uint32_t>(messageBufferBytes + 1));
        header.insert(header.end(), 64, 0);
        return header;
    }
    case Malformation::badIndex:
        // Station indexes start at 0, so the number of stations is the first index that does not
        // exist.
        m.stationIndex = static_cast<std::uint16_t>(layout.stations.size());
        break;
    case Malformation::truncated:
        // The length field then says 400 while only the 40 bytes of data are sent. The frame
        // itself still matches its contents.
        m.overrideDataLength = true;
        m.dataLength = 400;
        break;
    case Malformation::countOverLimit:
        m.sampleCount = 2049;
        m.data.assign(1024, 0);
        break;
    case Malformation::longValue:
        m.compression = 1;
        m.sampleCount = 1;
        m.data = {0x81, 0x80, 0x80, 0x80, 0x80, 0x00};
        break;
    case Malformation::badCompression:
        m.compression = 2;
        break;
    case Malformation::negativeLength:
        m.overrideDataLength = true;
        m.dataLength = -1;
        break;
    case Malformation::dataTooLong:
        m.data.assign(1025, 0);
        break;
    case Malformation::status:
        return statusMessages(o.statusCode);
    case Malformation::badMicroseconds:
        m.firstSampleTime = static_cast<double>(std::time(nullptr));
        m.overrideMicroseconds = true;
        // Fits in 32 unsigned bits but is far above the 999999 microseconds that a second can
        // hold.
        m.microseconds = 4000000000u;
        break;
    case Malformation::before1970:
        m.firstSampleTime = -1e8;
        break;
    case Malformation::future:
        // Two days, or 172800 seconds, ahead of this machine's clock.
        m.firstSampleTime = static_cast<double>(std::time(nullptr)) + 2 * 86400;
        break;
    case Malformation::none:
        break;
    }
    return frame(encodeDataMessage(m));
}

// One client connection, run on its own thread. The caller owns the socket and closes it after
// run(); the options, layout and summary are held by reference and must outlive the session.
class Session {
  public:
    Session(int fd, int number, const SimOptions& options, const Layout& layout, Summary& summary)
        : fd_(fd), number_(number), o_(options), layout_(layout), summary_(summary),
          faults_(options.faultConnections < 0 || number < options.faultConnections) {}

    // The order is the protocol's: request, configuration reply, data. A refused client is
    // answered only after its request has been read. Each failure simply returns, which leads to
    // the socket being closed.
    void run() {
        if (!readRequest())
            return;
        if (number_ < o_.refuseConnections) {
            sendBytes(fd_, statusMessages(nrtsServerBusy));
            return;
        }
        if (!sendBytes(fd_, frame(encodeConfigReply(layout_.stations))))
            return;
        openStreams();
        o_.fast ? runFast() : runRealTime();
    }

  private:
    bool readRequest() {
        unsigned char header[4];
        if (!readBytes(fd_, header, 4))
            return false;
        const std::uint32_t length = wire::get32(header);
        // Checked before the buffer is made, so that a wrong length cannot ask for a huge
        // allocation.
        if (length == 0 || length > maxRequestBytes)
            return false;
        std::vector<unsigned char> payload(length);
        return readBytes(fd_, payload.data(), length) &&
               decodeRequest(payload.data(), length, request_);
    }

    // Turns the request into streams. Names are compared on their first 7 characters, and a
    // requested channel that is not served gives no stream and no error.
    void openStreams() {
        const double now = static_cast<double>(nowMicros()) / microsPerSecond;
        for (int s = 0; s < request_.stationCount; ++s)
            for (int c = 0; c < request_.stations[s].channelCount; ++c) {
                const RequestChannel& wanted = request_.stations[s].channels[c];
                for (const Layout::Place& place : layout_.places) {
                    if (place.channel->station.substr(0, 7) !=
                            nameText(request_.stations[s].name) ||
                        place.channel->channel.substr(0, 7) != nameText(wanted.name))
                        continue;
                    // A negative begin time asks for the configured --from time or, without one,
                    // the present. `now` is read once, so all such channels start from the same
                    // moment.
                    const double begin =
                        wanted.beginTime < 0 ? o_.from.value_or(now) : wanted.beginTime;
                    Stream stream{&place, intervalMicros(*place.channel), 0, 0};
                    const auto beginMicros = static_cast<std::int64_t>(std::llround(begin * 1e6));
                    // Rounds up to the first sample at or after the begin time. With 50000
                    // microseconds between samples, a begin of 10.01 s gives (10010000 + 49999) /
                    // 50000 = 201, which is the sample at 10.05 s.
                    stream.next = (beginMicros + stream.interval - 1) / stream.interval;
                    if (o_.end) {
                        const auto endMicros =
                            static_cast<std::int64_t>(std::llround(*o_.end * 1e6));
                        // Also rounded up, which makes the end exclusive: an end of 11 s gives
                        // index 220, whose time is exactly 11 s, so 219 is the last index sent.
                        stream.end = (endMicros + stream.interval - 1) / stream.interval;
                    }
                    streams_.push_back(stream);
                }
            }
    }

    // Applies the faults that come before packet number packetsSent_. False: stop serving.
    bool beforePacket() {
        if (!faults_)
            return true;
        // These counts are compared for equality with a counter that starts at 0, so 0 acts before
        // the first message and a negative count never matches. If several counts are equal, the
        // first test here wins.
        if (packetsSent_ == o_.endAfter) {
            sendBytes(fd_, statusMessages(1));
            waitUntilClientCloses(fd_);
            return false;
        }
        if (packetsSent_ == o_.silentAfter) {
            waitUntilClientCloses(fd_);
            return false;
        }
        if (packetsSent_ == o_.closeAfter) {
            // Lingering switched on with a time of 0 makes the later close() reset the connection
            // and drop unsent data, instead of closing it in the orderly way.
            const linger reset{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return false;
        }
        if (o_.malformed != Malformation::none && packetsSent_ == o_.malformedAfter) {
            sendBytes(fd_, malformedMessage(o_, layout_));
            waitUntilClientCloses(fd_);
            return false;
        }
        return true;
    }

    // Applies the faults that follow a message. It runs after `next` and packetsSent_ have moved
    // on, so a gap or overlap counts from the first unsent sample, and the remainder tests below
    // never see a count of 0.
    bool afterPacket(Stream& stream) {
        if (!faults_)
            return true;
        ++stream.packets;
        const double sps = stream.place->channel->samplesPerSecond;
        // With M:S of 5:10 and 20 samples per second, `next` skips 200 samples after every fifth
        // message of this channel. An overlap goes back in the same way and sends the same values
        // again, as they depend only on the index.
        if (o_.gapEvery > 0 && stream.packets % o_.gapEvery == 0)
            stream.next += std::llround(o_.gapSeconds * sps);
        if (o_.overlapEvery > 0 && stream.packets % o_.overlapEvery == 0)
            stream.next -= std::llround(o_.overlapSeconds * sps);
        // Counted over all channels of the connection, unlike the gaps above. These extra messages
        // do not raise packetsSent_ and do not enter the summary.
        if (o_.kind3Every > 0 && packetsSent_ % o_.kind3Every == 0) {
            SimDataMessage other;
            other.kind = 3;
            other.data.assign(32, 0x5A);
            if (!sendBytes(fd_, frame(encodeDataMessage(other))))
                return false;
        }
        if (o_.status0Every > 0 && packetsSent_ % o_.status0Every == 0)
            return sendBytes(fd_, statusMessages(0));
        return true;
    }

    // Sends up to `limit` samples of the stream from its next index. False: stop serving.
    bool sendPacket(Stream& stream, std::int64_t limit) {
        if (!beforePacket())
            return false;
        const SimChannel& c = *stream.place->channel;
        samples_.clear();
        // Bounded by both `limit` and the configured size: fast mode passes what is left before
        // the end, which may be less than a full message.
        for (std::int64_t k = 0; k < limit && k < o_.packetSamples; ++k)
            samples_.push_back(simulatedSample(c, stream.next + k));
        SimDataMessage m;
        m.stationIndex = stream.place->station;
        m.channelIndex = stream.place->index;
        m.firstSampleTime = static_cast<double>(stream.next * stream.interval) / microsPerSecond;
        encodeSamples(c, m);
        // Set only after encodeSamples, which may have shortened samples_. Samples that were cut
        // off are not lost, because `next` advances by this count and the next message begins with
        // them.
        m.sampleCount = static_cast<std::int32_t>(samples_.size());
        if (!sendBytes(fd_, frame(encodeDataMessage(m))))
            return false;
        // The time of the last sample itself, not the end of its interval: 100 samples spaced
        // 50000 microseconds apart end 4.95 s after the first.
        const double last =
            m.firstSampleTime +
            static_cast<double>((m.sampleCount - 1) * stream.interval) / microsPerSecond;
        // Reached only when the whole message was handed to the socket, so failed sends and the
        // malformed messages of beforePacket are not counted.
        summary_.add(channelKey(c), m.firstSampleTime, last, m.sampleCount);
        stream.next += m.sampleCount;
        ++packetsSent_;
        return afterPacket(stream);
    }

    // Fills the message's data; compressed data is cut short where it would pass 1024 bytes.
    void encodeSamples(const SimChannel& c, SimDataMessage& m) {
        // With 1024 data bytes this allows 256 samples of 4 bytes or 512 of 2 bytes, even if more
        // were asked for.
        const std::size_t plainLimit = static_cast<std::size_t>(maxDataBytes / c.wordSize);
        if (!c.compressed) {
            if (samples_.size() > plainLimit)
                samples_.resize(plainLimit);
            appendPlainSamples(samples_, c.wordSize, c.hostOrder, m.data);
            return;
        }
        m.compression = 1;
        // Starts from 0 in each message, so the first sample is coded as its full value and a
        // message can be decoded without the ones before it.
        std::int64_t previous = 0;
        std::size_t bytes = 0;
        std::size_t fits = 0;
        for (; fits < samples_.size(); ++fits) {
            // Measured on the same 16-bit value that is packed below; otherwise the size counted
            // here could differ from the packed size.
            const std::int64_t value =
                c.wordSize == 2 ? static_cast<std::int16_t>(samples_[fits]) : samples_[fits];
            bytes += encodedValueBytes(value - previous);
            if (bytes > static_cast<std::size_t>(maxDataBytes))
                break;
            previous = value;
        }
        samples_.resize(fits);
        if (c.wordSize == 2) {
            std::vector<std::int16_t> narrow(samples_.begin(), samples_.end());
            packDifferences16(narrow, m.data);
        } else {
            packDifferences32(samples_, m.data);
        }
    }

    // Sends one message per stream in each round, so the channels advance together instead of one
    // after the other. It ends once each stream has reached its end index.
    void runFast() {
        bool any = true;
        while (any && !stopping) {
            any = false;
            for (Stream& stream : streams_) {
                if (stream.next >= stream.end)
                    continue;
                any = true;
                if (!sendPacket(stream, stream.end - stream.next))
                    return;
            }
        }
        // The faults get one more chance in place of the end code. With 5 messages in all and
        // --close-after 5, no sixth message would trigger the reset, so it happens here.
        if (!stopping && beforePacket()) {
            sendBytes(fd_, statusMessages(1));
            waitUntilClientCloses(fd_);
        }
    }

    // Sends a message once its last sample lies in the past, so no sample leaves before its own
    // time. A begin time in the past is caught up without pauses, since the loop waits only after
    // a round that sent nothing.
    void runRealTime() {
        while (!stopping) {
            const std::int64_t now = nowMicros();
            std::int64_t nextDue = now + pollMilliseconds * 1000;
            bool sent = false;
            for (Stream& stream : streams_) {
                const std::int64_t lastIndex = stream.next + o_.packetSamples - 1;
                // For 100 samples at 20 per second, this is 99 times 50000 microseconds, or 4.95
                // s, after the message's first sample.
                const std::int64_t due = lastIndex * stream.interval;
                if (due <= now) {
                    if (!sendPacket(stream, o_.packetSamples))
                        return;
                    sent = true;
                } else {
                    nextDue = std::min(nextDue, due);
                }
            }
            if (sent)
                continue;
            // Waits until the earliest due time, but at most one poll interval so that `stopping`
            // is noticed. The lower bound of 1 ms keeps a remainder under a millisecond from
            // becoming a busy loop.
            const auto wait = static_cast<int>(
                std::clamp<std::int64_t>((nextDue - now) / 1000, 1, pollMilliseconds));
            if (clientGone(fd_, wait))
                return;
        }
    }

    int fd_;
    // Counts accepted connections from 0, so "less than N" selects the first N.
    int number_;
    const SimOptions& o_;
    const Layout& layout_;
    Summary& summary_;
    bool faults_;
    // Data messages sent on this connection over all streams; most faults are timed by it.
    int packetsSent_ = 0;
    DataRequest request_;
    std::vector<Stream> streams_;
    // The samples of the message being built, kept as a member so that its memory is reused.
    // encodeSamples shortens it to what was really sent.
    std::vector<std::int32_t> samples_;
};

// Returns the listening socket, or -1 after closing what it had opened. The host must be a numeric
// IPv4 address, since inet_pton resolves no names.
int listenOn(const SimOptions& o, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets a restarted simulator bind its port while old connections on it are still in their
    // closing wait.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    // Asks for the port really bound, because a configured port of 0 lets the system choose one.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// The whole text must be a number: "20x" and the empty text are refused. `value` is overwritten
// even on failure, so callers must look at the result first.
bool parseDouble(const std::string& text, double& value) {
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0';
}

bool parseInt(const std::string& text, int& value) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    value = static_cast<int>(v);
    return !text.empty() && end && *end == '\0';
}

// Splits at the first dot and wants 1 to 7 characters on each side. `c` is changed only on
// success.
bool splitCode(const std::string& text, SimChannel& c) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size() || dot > 7 ||
        text.size() - dot - 1 > 7)
        return false;
    c.station = text.substr(0, dot);
    c.channel = text.substr(dot + 1);
    return true;
}

bool parseMalformation(const std::string& text, Malformation& m) {
    static const std::map<std::string, Malformation> names = {
        {"unknown-kind", Malformation::unknownKind},
        {"oversized-length", Malformation::oversizedLength},
        {"bad-index", Malformation::badIndex},
        {"truncated", Malformation::truncated},
        {"count-over", Malformation::countOverLimit},
        {"long-value", Malformation::longValue},
        {"bad-compression", Malformation::badCompression},
        {"negative-length", Malformation::negativeLength},
        {"data-too-long", Malformation::dataTooLong},
        {"status", Malformation::status},
        {"bad-microseconds", Malformation::badMicroseconds},
        {"before-1970", Malformation::before1970},
        {"future", Malformation::future},
    };
    const auto found = names.find(text);
    if (found == names.end())
        return false;
    m = found->second;
    return true;
}

// "M:S" of --gap-every and --overlap-every.
bool parseEvery(const std::string& text, int& every, double& seconds) {
    // "5:10" means after every 5 messages, 10 seconds. A count of 0 is refused, though 0 seconds
    // is allowed.
    const std::size_t colon = text.find(':');
    return colon != std::string::npos && parseInt(text.substr(0, colon), every) && every > 0 &&
           parseDouble(text.substr(colon + 1), seconds) && seconds >= 0;
}

} // namespace

namespace {

// One period of a sine, so that a sample costs two table look-ups instead of two sin() calls.
constexpr int sineSteps = 4096;
const std::array<double, sineSteps>& sineTable() {
    // Built on first use. The language makes this initialisation happen once even when several
    // session threads arrive together.
    static const std::array<double, sineSteps> table = [] {
        std::array<double, sineSteps> t{};
        for (int i = 0; i < sineSteps; ++i)
            t[static_cast<std::size_t>(i)] = std::sin(2 * pi * i / sineSteps);
        return t;
    }();
    return table;
}

double sineAt(double cycles) {
    // Takes the table step at or below the position, without interpolation: 0.25 cycles is step
    // 1024, the sine's peak. Floor and the double remainder also keep negative positions in the
    // table, so step -1 becomes 4095.
    const auto step = static_cast<std::int64_t>(std::floor(cycles * sineSteps));
    return sineTable()[static_cast<std::size_t>(((step % sineSteps) + sineSteps) % sineSteps)];
}

} // namespace

// A slow swing of 20 s, a faster one of 1.7 s and a little noise: differences of one or two
// bytes in the compressed form, like a quiet seismic trace.
std::int32_t simulatedSample(const SimChannel& c, std::int64_t k) {
    // The value depends only on the channel's code, its rate and `k`, with no stored state, so
    // threads may call this freely and an overlap repeats identical samples.
    const std::uint64_t seed = nameHash(channelKey(c));
    const double t = static_cast<double>(k) / c.samplesPerSecond;
    // From 0 to 0.999 of a cycle, taken from the seed so that channels with different codes
    // usually do not swing in step.
    const double phase = static_cast<double>(seed % 1000) / 1000.0;
    const double slow = 1500.0 * sineAt(t / 20.0 + phase);
    const double fast = 300.0 * sineAt(t / 1.7 + phase * 0.5);
    // The remainder is 0 to 40, so the noise is -20 to 20. The sum thus stays within 1820 either
    // way and fits 2-byte samples.
    const auto noise =
        static_cast<double>(splitmix(seed ^ static_cast<std::uint64_t>(k)) % 41) - 20.0;
    return static_cast<std::int32_t>(std::lround(slow + fast + noise));
}

// The defaults and option names here are plain text, not taken from SimOptions or parseSimOptions,
// so a change there must be repeated here.
std::string simUsage() {
    return "usage: nrts-sim [options]\n"
           "A small NRTS data server for demos, tests and benchmarks.\n"
           "\n"
           "  --host H             address to listen on (default 127.0.0.1)\n"
           "  --port P             port (default 14002; 0 picks a free one)\n"
           "  --chan STA.CHA:SPS   serve a channel (repeatable)\n"
           "  --config FILE        channel lines: STA.CHA sps=20 word=4 order=host|swapped\n"
           "                       compress=0|1 second=NAME calib=X calper=Y\n"
           "  --compress           --chan channels send compressed samples\n"
           "  --word-size 2|4      --chan channels' sample size (default 4)\n"
           "  --byte-order host|swapped   --chan channels' plain sample order\n"
           "  --packet-samples N   samples per data message (default 100)\n"
           "  --fast               send from the begin time to --end at once, then the end code\n"
           "  --end T              fast mode's end time (seconds since 1970)\n"
           "  --from T             begin time for channels requested from -1 (default now)\n"
           "  --summary FILE       write per channel: first and last sample time, count\n"
           "faults (counted in data messages per connection):\n"
           "  --refuse N           answer the first N connections with status 13\n"
           "  --fault-connections N  apply the faults below to the first N connections only\n"
           "  --end-after K        send the end code after K messages\n"
           "  --silent-after K     send nothing more after K messages, keep the socket open\n"
           "  --close-after K      reset the connection after K messages\n"
           "  --kind3-every M      send a kind-3 message after every M data messages\n"
           "  --status0-every M    send an announcement of status 0 after every M messages\n"
           "  --gap-every M:S      skip S seconds of a channel after every M of its messages\n"
           "  --overlap-every M:S  go back S seconds likewise\n"
           "  --malformed KIND     after --malformed-after K messages (default 0) send one of\n"
           "                       unknown-kind oversized-length bad-index truncated count-over\n"
           "                       long-value bad-compression negative-length data-too-long "
           "status\n"
           "                       bad-microseconds before-1970 future (values no server means)\n"
           "  --status-code C      the code of --malformed status (default 99)\n"
           "  --help               this text\n"
           "Prints \"LISTENING <host> <port>\" once it listens; SIGTERM or SIGINT end it.\n";
}

// Appends each channel as its line is read, so after a failure `channels` still holds those from
// the earlier lines.
bool readSimConfig(const std::string& path, std::vector<SimChannel>& channels, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    // Blank and comment lines count too, so the number in an error message matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (const std::size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string code;
        if (!(words >> code))
            continue;
        SimChannel c;
        bool ok = splitCode(code, c);
        std::string word;
        while (ok && words >> word) {
            const std::size_t eq = word.find('=');
            // A word without "=" becomes a key with an empty value, which each branch below
            // refuses.
            const std::string key = word.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
            int n = 0;
            // The rate must be positive because intervalMicros divides by it. In the branches
            // below, "(assignment, true)" keeps the assigned value from deciding `ok`:
            // order=swapped stores false and is still valid.
            if (key == "sps")
                ok = parseDouble(value, c.samplesPerSecond) && c.samplesPerSecond > 0;
            else if (key == "word")
                ok = parseInt(value, c.wordSize) && (c.wordSize == 2 || c.wordSize == 4);
            else if (key == "order")
                ok = (value == "host" || value == "swapped") &&
                     ((c.hostOrder = value == "host"), true);
            else if (key == "compress")
                ok = parseInt(value, n) && ((c.compressed = n != 0), true);
            else if (key == "second")
                ok = !value.empty() && value.size() <= 7 && ((c.secondName = value), true);
            else if (key == "calib")
                ok = parseDouble(value, c.calib);
            else if (key == "calper")
                ok = parseDouble(value, c.calper);
            else
                ok = false;
        }
        if (!ok) {
            error = path + ":" + std::to_string(number) + ": cannot read \"" + line + "\"";
            return false;
        }
        channels.push_back(c);
    }
    return true;
}

// Returns true with `helpAsked` set as soon as help is requested, before channels are checked, so
// the caller must test that flag before using `o`.
bool parseSimOptions(int argc, char** argv, SimOptions& o, std::string& error, bool& helpAsked) {
    helpAsked = false;
    int wordSize = 4;
    bool compress = false;
    bool hostOrder = true;
    // Kept as text until all arguments are read, so --compress, --word-size and --byte-order apply
    // to every --chan wherever they stand. Channels from --config do not take them.
    std::vector<std::string> chans;
    std::string config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves `i` past it, so it is not read
        // as an option itself. False when there is none.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        double d = 0;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            helpAsked = true;
            return true;
        } else if (arg == "--host")
            ok = value(o.host);
        else if (arg == "--port")
            ok = value(v) && parseInt(v, o.port) && o.port >= 0 && o.port <= 65535;
        else if (arg == "--chan")
            ok = value(v) && ((chans.push_back(v)), true);
        else if (arg == "--config")
            ok = value(config);
        else if (arg == "--compress")
            compress = true;
        else if (arg == "--word-size")
            ok = value(v) && parseInt(v, wordSize) && (wordSize == 2 || wordSize == 4);
        else if (arg == "--byte-order")
            ok = value(v) && (v == "host" || v == "swapped") && ((hostOrder = v == "host"), true);
        else if (arg == "--packet-samples")
            ok = value(v) && parseInt(v, o.packetSamples) && o.packetSamples > 0 &&
                 o.packetSamples <= 1024;
        else if (arg == "--fast")
            o.fast = true;
        else if (arg == "--end")
            ok = value(v) && parseDouble(v, d) && ((o.end = d), true);
        else if (arg == "--from")
            ok = value(v) && parseDouble(v, d) && ((o.from = d), true);
        else if (arg == "--summary")
            ok = value(o.summaryPath);
        else if (arg == "--refuse")
            ok = value(v) && parseInt(v, o.refuseConnections);
        else if (arg == "--fault-connections")
            ok = value(v) && parseInt(v, o.faultConnections);
        else if (arg == "--end-after")
            ok = value(v) && parseInt(v, o.endAfter);
        else if (arg == "--silent-after")
            ok = value(v) && parseInt(v, o.silentAfter);
        else if (arg == "--close-after")
            ok = value(v) && parseInt(v, o.closeAfter);
        else if (arg == "--kind3-every")
            ok = value(v) && parseInt(v, o.kind3Every);
        else if (arg == "--status0-every")
            ok = value(v) && parseInt(v, o.status0Every);
        else if (arg == "--gap-every")
            ok = value(v) && parseEvery(v, o.gapEvery, o.gapSeconds);
        else if (arg == "--overlap-every")
            ok = value(v) && parseEvery(v, o.overlapEvery, o.overlapSeconds);
        else if (arg == "--malformed")
            ok = value(v) && parseMalformation(v, o.malformed);
        else if (arg == "--malformed-after")
            ok = value(v) && parseInt(v, o.malformedAfter);
        else if (arg == "--status-code")
            ok = value(v) && parseInt(v, o.statusCode);
        else
            ok = false;
        if (!ok) {
            error = "bad or incomplete option: " + arg;
            return false;
        }
    }
    for (const std::string& chan : chans) {
        SimChannel c;
        const std::size_t colon = chan.find(':');
        // Without a colon the whole text is the code, and the rate keeps SimChannel's default.
        if (!splitCode(chan.substr(0, colon), c) ||
            (colon != std::string::npos &&
             !(parseDouble(chan.substr(colon + 1), c.samplesPerSecond) &&
               c.samplesPerSecond > 0))) {
            error = "bad --chan " + chan + " (STA.CHA:SPS, codes of at most 7 characters)";
            return false;
        }
        c.wordSize = wordSize;
        c.compressed = compress;
        c.hostOrder = hostOrder;
        o.channels.push_back(c);
    }
    if (!config.empty() && !readSimConfig(config, o.channels, error))
        return false;
    if (o.channels.empty()) {
        error = "no channels: give --chan or --config";
        return false;
    }
    // Without an end time the streams' end index would stay 0, and fast mode would have no range
    // to send.
    if (o.fast && !o.end) {
        error = "--fast needs --end";
        return false;
    }
    return true;
}

int runSimulator(const SimOptions& options) {
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // Makes a write to a closed connection or pipe fail with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    int port = 0;
    const int listener = listenOn(options, port);
    if (listener < 0) {
        std::fprintf(stderr, "nrts-sim: cannot listen on %s port %d\n", options.host.c_str(),
                     options.port);
        return 1;
    }
    std::printf("LISTENING %s %d\n", options.host.c_str(), port);
    // Output to a pipe is buffered, so without the flush a script waiting for this line might not
    // see it. The socket already listens, so a client may connect at once and wait in the queue.
    std::fflush(stdout);

    const Layout layout(options.channels);
    Summary summary;
    summary.write(options.summaryPath);
    std::atomic<int> active{0};
    int connections = 0;
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, pollMilliseconds) > 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Only this thread counts connections, so a plain int is enough; the session gets
                // its own copy.
                const int number = connections++;
                // Raised before the thread starts, so the wait at shutdown cannot overlook a
                // session that has not begun to run.
                ++active;
                std::thread([fd, number, &options, &layout, &summary, &active] {
                    Session(fd, number, options, layout, summary).run();
                    ::close(fd);
                    --active;
                }).detach();
            }
        }
        // Runs after each connection or poll timeout, and does nothing unless samples were added
        // since the last write.
        summary.write(options.summaryPath);
    }
    // Sessions notice `stopping` within one poll interval.
    for (int waited = 0; active > 0 && waited < 50; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMilliseconds / 4));
    // Picks up what sessions added after the loop's last write. The wait above ends when none is
    // active, or after 50 sleeps of 50 ms, 2.5 s in all.
    summary.write(options.summaryPath);
    ::close(listener);
    return 0;
}
