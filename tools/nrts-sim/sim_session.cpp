/*
 * Serves one client connection of a simulated data server, from reading its request to the last
 * byte sent. A request is answered with a busy status, with a stream already held in a ring file,
 * or with samples generated here, either as fast as the socket takes them or paced by the wall
 * clock. Generated messages gather in one output queue beside a list of the data messages in it;
 * flushing the queue is what feeds the recording and the summary, so both reflect only bytes that
 * went out. Faults chosen in the options are applied just before or after a packet. Waits are cut
 * into short slices so that the shared stop flag is noticed.
 */
#include "tools/nrts-sim/sim_session.h"
#include "tools/nrts-sim/sim_ring.h"

#include "nrts/connection.h"
#include "nrts/wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

std::int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Messages are queued and handed to the socket this many bytes at a time (and before every
// wait), so that a fast session costs a send() per few thousand messages, not one for each. The
// kernel's share is mostly per send, not per byte: batches of 64 KiB took twice the system time
// of these, and larger ones saved nothing more.
constexpr std::size_t sendBatchBytes = 512 * 1024;

// Samples sent of one channel since its last entry in the summary.
struct Tally {
    // Times in seconds, the earliest and latest among the messages counted; they mean nothing
    // while count is 0.
    double first = 0;
    double last = 0;
    std::int64_t count = 0;
};

// One channel being sent. Sample indices count intervals from 1970, so index times interval is a
// sample's time in microseconds.
struct Stream {
    const SimLayout::Place* place = nullptr;
    SimWave wave{};
    SimSummary::Channel summary = nullptr;
    std::int64_t interval; // microseconds
    std::int64_t next = 0; // index of the next sample to send
    std::int64_t end = 0;  // fast mode: first index not to send
    int packets = 0;
    Tally sent{};
};

// A queued data message, counted in the summary once its last byte has gone.
struct Queued {
    std::size_t stream;
    std::size_t end; // offset in the queue after its last byte
    double first;
    double last;
    std::int32_t count;
};

// Sends all of `bytes`; `sent` says how many went, also when it fails.
bool sendBytes(int fd, const std::vector<unsigned char>& bytes, std::size_t& sent) {
    sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a connection closed by the client an ordinary error here; without it,
        // SIGPIPE could end the whole process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Fills all n bytes or returns false. There is no overall time limit: a silent client is waited
// for until stopping is set.
bool readBytes(int fd, unsigned char* out, std::size_t n, const std::atomic<bool>& stopping) {
    std::size_t got = 0;
    while (got < n) {
        if (stopping)
            return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the check of stopping.
        if (::poll(&p, 1, simPollMilliseconds) <= 0)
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
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMilliseconds) <= 0)
        return false;
    // Whatever the client sends now is read and thrown away. Left unread, it would make each later
    // poll return at once and hide the close behind it.
    unsigned char scratch[256];
    const ssize_t r = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR);
}

// The pause is inside clientGone, so the empty loop does not spin.
void waitUntilClientCloses(int fd, const std::atomic<bool>& stopping) {
    while (!stopping && !clientGone(fd, simPollMilliseconds)) {
    }
}

// A frame with an empty payload, then one whose payload is the code in four bytes.
std::vector<unsigned char> statusMessages(std::int32_t code) {
    std::vector<unsigned char> out = frame({});
    std::vector<unsigned char> word(4);
    wire::put32(word.data(), static_cast<std::uint32_t>(code));
    appendFrame(word, out);
    return out;
}

// Starts from a plain message of 10 samples in 40 bytes and spoils one aspect of it for each case.
std::vector<unsigned char> malformedMessage(const SimOptions& o, const SimLayout& layout) {
    SimDataMessage m;
    m.sampleCount = 10;
    m.data.assign(40, 0);
    switch (o.malformed) {
    case Malformation::unknownKind:
        m.kind = 2;
        break;
    case Malformation::oversizedLength: {
        std::vector<unsigned char> header(4);
        // The length announced is one more than the buffer size, with only 64 bytes behind it. It
        // is returned without frame(), which would put another length in front.
        wire::put32(header.data(), static_cast<std::uint32_t>(messageBufferBytes + 1));
        header.insert(header.end(), 64, 0);
        return header;
    }
    case Malformation::badIndex:
        // Indices start at 0, so the number of stations is the first index past the end.
        m.stationIndex = static_cast<std::uint16_t>(layout.stations.size());
        break;
    case Malformation::truncated:
        m.overrideDataLength = true;
        // Announces 400 bytes where 40 follow.
        m.dataLength = 400;
        break;
    case Malformation::countOverLimit:
        m.sampleCount = 2049;
        m.data.assign(1024, 0);
        break;
    case Malformation::longValue:
        m.compression = 1;
        m.sampleCount = 1;
        // One sample spread over six bytes, with the top bit set in the first five and clear in
        // the last.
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
        // The time itself is current, so only the microseconds field is out of range: it should
        // stay below 1000000.
        m.firstSampleTime = static_cast<double>(std::time(nullptr));
        m.overrideMicroseconds = true;
        m.microseconds = 4000000000u;
        break;
    case Malformation::before1970:
        m.firstSampleTime = -1e8;
        break;
    case Malformation::future:
        m.firstSampleTime = static_cast<double>(std::time(nullptr)) + 2 * 86400;
        break;
    case Malformation::none:
        break;
    }
    return frame(encodeDataMessage(m));
}

class Session {
  public:
    // A negative faultConnections applies the faults to every connection; 2 applies them to
    // numbers 0 and 1 only. The options, layout, summary and stop flag are held by reference and
    // must outlive the session.
    Session(int fd, int number, const SimOptions& options, const SimLayout& layout,
            SimSummary& summary, const std::atomic<bool>& stopping)
        : fd_(fd), number_(number), o_(options), layout_(layout), summary_(summary),
          stopping_(stopping),
          faults_(options.faultConnections < 0 || number < options.faultConnections) {}

    void run() {
        if (!readRequest())
            return;
        // The request is read even from a client that is refused. With refuseConnections at 2,
        // numbers 0 and 1 get the busy status.
        if (number_ < o_.refuseConnections) {
            queue(statusMessages(nrtsServerBusy));
            flush();
            return;
        }
        if (!o_.ringDirectory.empty() && servedFromRing())
            return;
        // The queue is flushed only after a message has brought it to the batch size, so it needs
        // room for a batch and the message that passes it.
        out_.reserve(sendBatchBytes + messageBufferBytes);
        appendFrame(encodeConfigReply(layout_.stations), out_);
        openStreams();
        o_.fast ? runFast() : runRealTime();
    }

  private:
    bool readRequest() {
        unsigned char header[4];
        if (!readBytes(fd_, header, 4, stopping_))
            return false;
        const std::uint32_t length = wire::get32(header);
        // Checked before the allocation, so the client's length cannot ask for more than
        // maxRequestBytes.
        if (length == 0 || length > maxRequestBytes)
            return false;
        std::vector<unsigned char> payload(length);
        return readBytes(fd_, payload.data(), length, stopping_) &&
               decodeRequest(payload.data(), length, request_);
    }

    // A stream the ring holds goes out whole; otherwise this one is kept as it goes.
    bool servedFromRing() {
        const std::string path = ringFile(o_, request_);
        bool failed = false;
        if (serveFromRing(fd_, path, failed)) {
            if (!failed)
                waitUntilClientCloses(fd_, stopping_);
            return true;
        }
        // Started before anything is queued, so that the recording has the stream from its first
        // byte.
        if (!path.empty())
            recording_.start(path);
        return false;
    }

    void openStreams() {
        // Read once, so that all channels without a begin time start together.
        const double now = static_cast<double>(nowMicros()) / microsPerSecond;
        for (int s = 0; s < request_.stationCount; ++s)
            for (int c = 0; c < request_.stations[s].channelCount; ++c) {
                const RequestChannel& wanted = request_.stations[s].channels[c];
                const double begin =
                    wanted.beginTime < 0 ? o_.from.value_or(now) : wanted.beginTime;
                // Several places can share one pair of codes, and each gets its own stream; a pair
                // that is not found gets none.
                const auto [first, last] =
                    layout_.byCode.equal_range({std::string(nameText(request_.stations[s].name)),
                                                std::string(nameText(wanted.name))});
                for (auto at = first; at != last; ++at)
                    openStream(layout_.places[at->second], begin);
            }
    }

    void openStream(const SimLayout::Place& place, double begin) {
        Stream stream{.place = &place,
                      .wave = simWave(*place.channel),
                      .summary = summary_.channel(channelKey(*place.channel)),
                      .interval = intervalMicros(*place.channel)};
        const auto beginMicros = static_cast<std::int64_t>(std::llround(begin * 1e6));
        // Rounds up to the first sample at or after the begin time. With an interval of 50000 and
        // a begin of 10.01 s, (10010000 + 49999) / 50000 gives index 201, which is 10.05 s.
        stream.next = (beginMicros + stream.interval - 1) / stream.interval;
        if (o_.end) {
            const auto endMicros = static_cast<std::int64_t>(std::llround(*o_.end * 1e6));
            // Rounded up in the same way, so a sample exactly at the end time is left out.
            stream.end = (endMicros + stream.interval - 1) / stream.interval;
        }
        streams_.push_back(stream);
    }

    // Bytes queued this way get no entry in queued_, so the summary does not count them.
    void queue(const std::vector<unsigned char>& bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }

    // Sends what is queued. The data messages that went out whole count in the summary, also
    // when the connection fails halfway. False: the connection failed.
    bool flush() {
        std::size_t sent = 0;
        const bool ok = sendBytes(fd_, out_, sent);
        recording_.append(out_.data(), sent);
        std::vector<std::size_t> touched;
        for (const Queued& q : queued_) {
            // Entries are in queue order, so the first one not fully sent ends the count.
            if (q.end > sent)
                break;
            Tally& t = streams_[q.stream].sent;
            // A zero count marks the stream's first message in this flush, so its index is noted
            // once.
            if (t.count == 0)
                touched.push_back(q.stream);
            // An overlap moves a stream back in time, so the latest message need not hold the
            // latest sample.
            t.first = t.count == 0 ? q.first : std::min(t.first, q.first);
            t.last = t.count == 0 ? q.last : std::max(t.last, q.last);
            t.count += q.count;
        }
        for (const std::size_t index : touched) {
            Stream& stream = streams_[index];
            summary_.add(stream.summary, stream.sent.first, stream.sent.last, stream.sent.count);
            stream.sent = {};
        }
        // Unsent bytes are dropped after a failure too, so a caller that gets false must end the
        // session.
        out_.clear();
        queued_.clear();
        return ok;
    }

    // Sends the queue, then waits for the client to go: the end of a session that stops.
    void flushAndWaitForTheClient() {
        if (flush())
            waitUntilClientCloses(fd_, stopping_);
    }

    // Applies the faults that come before packet number packetsSent_. False: stop serving.
    bool beforePacket() {
        // The counts are compared for equality with the packets sent on all streams together; 0
        // acts before the first packet. If several match, the first test below wins.
        if (!faults_)
            return true;
        if (packetsSent_ == o_.endAfter) {
            queue(statusMessages(1));
            flushAndWaitForTheClient();
            return false;
        }
        // The client gets no closing status, only an open connection on which nothing more
        // arrives.
        if (packetsSent_ == o_.silentAfter) {
            flushAndWaitForTheClient();
            return false;
        }
        if (packetsSent_ == o_.closeAfter) {
            flush();
            // Lingering for zero seconds makes the later close of the socket reset the connection
            // instead of ending it in order.
            const linger reset{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return false;
        }
        if (o_.malformed != Malformation::none && packetsSent_ == o_.malformedAfter) {
            queue(malformedMessage(o_, layout_));
            flushAndWaitForTheClient();
            return false;
        }
        return true;
    }

    // Gaps and overlaps go by the stream's own packet count, the extra messages by the session's.
    // Moving next is enough, since packet times are derived from it: a gap of 2 s at 20 samples
    // per second skips 40 indices.
    void afterPacket(Stream& stream) {
        if (!faults_)
            return;
        ++stream.packets;
        const double sps = stream.place->channel->samplesPerSecond;
        if (o_.gapEvery > 0 && stream.packets % o_.gapEvery == 0)
            stream.next += std::llround(o_.gapSeconds * sps);
        if (o_.overlapEvery > 0 && stream.packets % o_.overlapEvery == 0)
            stream.next -= std::llround(o_.overlapSeconds * sps);
        if (o_.kind3Every > 0 && packetsSent_ % o_.kind3Every == 0) {
            SimDataMessage other;
            other.kind = 3;
            other.data.assign(32, 0x5A);
            appendFramedDataMessage(other, out_);
        }
        if (o_.status0Every > 0 && packetsSent_ % o_.status0Every == 0)
            queue(statusMessages(0));
    }

    // Queues up to `limit` samples of the stream from its next index, and sends the queue once
    // it holds a batch. False: stop serving.
    bool sendPacket(Stream& stream, std::int64_t limit) {
        if (!beforePacket())
            return false;
        const SimChannel& c = *stream.place->channel;
        samples_.resize(static_cast<std::size_t>(std::min<std::int64_t>(limit, o_.packetSamples)));
        simulatedSamples(stream.wave, stream.next, samples_);
        SimDataMessage& m = message_;
        m.stationIndex = stream.place->station;
        m.channelIndex = stream.place->index;
        // Computed from the index each time, not summed up, so rounding errors do not build up
        // over a long session.
        m.firstSampleTime = static_cast<double>(stream.next * stream.interval) / microsPerSecond;
        m.compression = c.compressed ? 1 : 0;
        // The header goes in first and the data straight after it in out_. The sample count is
        // filled in on closing, because encoding may shorten the packet.
        const std::size_t frame = openFramedDataMessage(m, out_);
        encodeSamples(c);
        const auto count = static_cast<std::int32_t>(samples_.size());
        closeFramedDataMessage(frame, count, out_);
        const double last = m.firstSampleTime +
                            static_cast<double>((count - 1) * stream.interval) / microsPerSecond;
        // Must come before afterPacket, which can queue more bytes: the end offset has to be that
        // of this message. The index is found by pointer difference, so stream must be an element
        // of streams_.
        queued_.push_back({static_cast<std::size_t>(&stream - streams_.data()), out_.size(),
                           m.firstSampleTime, last, count});
        // Advances by what was encoded, so samples cut off here start the next packet.
        stream.next += count;
        ++packetsSent_;
        afterPacket(stream);
        return out_.size() < sendBatchBytes || flush();
    }

    // Queues the message's data, cutting samples_ to what went in: compressed data is cut short
    // where it would pass 1024 bytes.
    void encodeSamples(const SimChannel& c) {
        // For four-byte words, 1024 bytes hold 256 samples.
        const std::size_t plainLimit = static_cast<std::size_t>(maxDataBytes / c.wordSize);
        if (!c.compressed) {
            if (samples_.size() > plainLimit)
                samples_.resize(plainLimit);
            appendPlainSamples(samples_, c.wordSize, c.hostOrder, out_);
            return;
        }
        samples_.resize(packDifferencesWithin(samples_, c.wordSize,
                                              static_cast<std::size_t>(maxDataBytes), out_));
    }

    // Takes one packet from each unfinished stream in turn, so channels advance side by side. The
    // limit passed is what remains, which makes a stream's last packet shorter.
    void runFast() {
        bool any = true;
        while (any && !stopping_) {
            any = false;
            for (Stream& stream : streams_) {
                if (stream.next >= stream.end)
                    continue;
                any = true;
                if (!sendPacket(stream, stream.end - stream.next))
                    return;
            }
        }
        if (stopping_) {
            // A stopped session sends its queue but no closing status, and its recording is not
            // kept.
            flush();
        } else if (beforePacket()) {
            // The check above lets a fault set to the exact total of packets take the place of
            // this normal ending.
            queue(statusMessages(1));
            if (!flush())
                return;
            // Reached only once the whole stream and its closing status have gone out.
            recording_.keep();
            waitUntilClientCloses(fd_, stopping_);
        }
    }

    // Runs until the client leaves, a fault or failure ends it, or stopping is set; the streams'
    // end is not consulted.
    void runRealTime() {
        while (!stopping_) {
            const std::int64_t now = nowMicros();
            std::int64_t nextDue = now + simPollMilliseconds * 1000;
            bool sent = false;
            for (Stream& stream : streams_) {
                // A packet is due when its last sample is. At index 201, with 100 samples of 50000
                // microseconds, the last index is 300 and the packet is due at 15 s.
                const std::int64_t lastIndex = stream.next + o_.packetSamples - 1;
                const std::int64_t due = lastIndex * stream.interval;
                if (due <= now) {
                    if (!sendPacket(stream, o_.packetSamples))
                        return;
                    sent = true;
                } else {
                    nextDue = std::min(nextDue, due);
                }
            }
            // Goes round again without waiting, so a begin time in the past is caught up at full
            // speed, in batches.
            if (sent)
                continue;
            if (!flush())
                return;
            // At least 1 ms, since a remainder below that would round to 0 and spin; at most one
            // poll slice, so that stopping is seen.
            const auto wait = static_cast<int>(
                std::clamp<std::int64_t>((nextDue - now) / 1000, 1, simPollMilliseconds));
            if (clientGone(fd_, wait))
                return;
        }
        flush();
    }

    // Not closed by this class.
    int fd_;
    int number_;
    const SimOptions& o_;
    const SimLayout& layout_;
    SimSummary& summary_;
    const std::atomic<bool>& stopping_;
    bool faults_;
    int packetsSent_ = 0;
    DataRequest request_;
    RingRecording recording_;
    // Must not grow once sending starts, as queued_ refers to its elements by index and the loops
    // hold references to them.
    std::vector<Stream> streams_;
    // Reused from message to message, so that a message allocates nothing.
    std::vector<std::int32_t> samples_;
    SimDataMessage message_;
    // The offsets in queued_ point into this, so the two are cleared together.
    std::vector<unsigned char> out_;
    std::vector<Queued> queued_;
};

} // namespace

// Blocks until the session is over, and reports a failed connection no differently from a finished
// one.
void serveClient(int fd, int number, const SimOptions& options, const SimLayout& layout,
                 SimSummary& summary, const std::atomic<bool>& stopping) {
    Session(fd, number, options, layout, summary, stopping).run();
}
