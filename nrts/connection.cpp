#include "nrts/connection.h"

#include "nrts/samples.h"
#include "nrts/wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

std::atomic<std::int32_t> receivedByteCount{0};

namespace {

unsigned char theMessageBuffer[messageBufferBytes];
// Lengths have their own area, so the message buffer is not written until the length has been
// checked against its capacity.
unsigned char lengthArea[4];
// Replaced by the request's timeout on each call of connectToServer.
int moduleTimeout = 260; // milliseconds; the unit of the pauses between attempts

// Bytes read ahead of the current message: one receive takes whatever has arrived, and the
// following messages are served from here, so that a message costs no system call of its own
// while data flows. One connection at a time; a new one (even on a reused descriptor) starts
// empty.
struct ReadAhead {
    int connection = -1;
    // The unread bytes are those from begin up to, but not including, end; equal values mean the
    // block is used up.
    std::size_t begin = 0;
    std::size_t end = 0;
    unsigned char bytes[65536];
};
ReadAhead readAhead;

// Needed on opening as well as on closing: the system reuses descriptor numbers, and leftover
// bytes would be taken for the start of the new stream.
void forgetReadAhead(int connection) {
    if (readAhead.connection == connection) {
        readAhead.connection = -1;
        readAhead.begin = readAhead.end = 0;
    }
}

void noWaitClock(int) {}
void sleepFor(int milliseconds) {
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The hooks are never null: the setters put a default function in place of nullptr, so calls need
// no check. Being atomic, they can be replaced while another thread calls them.
std::atomic<WaitClockHook> waitClockHook{&noWaitClock};
void noSafePoint() {}
std::atomic<SafePointHook> safePointHook{&noSafePoint};
std::atomic<PauseHook> pauseHook{&sleepFor};

// The steady clock ignores changes of the system time, which could otherwise cut a wait short or
// prolong it.
long long steadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Readable with nothing pending: the peer has closed the connection or it failed. The next read
// reports it at once instead of after the whole wait limit.
bool endOrErrorSignalled(int connection) {
    // The timeout 0 makes poll return at once. A closed peer shows as POLLIN although no bytes are
    // pending, so the byte count alone could not tell it from a silent one. POLLHUP and POLLERR
    // are reported without being requested.
    pollfd p{connection, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Returns as soon as something arrives, so the interval does not delay data; it sets how often the
// wait clock and the safe point get their turn. The result is not needed, as waitReadable asks the
// socket again.
void waitForSocket(int connection, int milliseconds) {
    pollfd p{connection, POLLIN, 0};
    ::poll(&p, 1, milliseconds);
}

// The handshake of one attempt. Returns 0 with the configuration, or -1.
int handshake(int connection, const DataRequest& request, ServerConfig& config) {
    // One buffer serves the request and then the reply. The request starts at byte 4, so that
    // sendMessage can put the length in front without moving it.
    unsigned char* buffer = messageBuffer();
    const int length = encodeRequest(request, buffer + 4);
    if (length < 0 || sendMessage(connection, buffer, static_cast<std::size_t>(length)) != 0)
        return -1;
    std::int32_t replyLength = 0;
    if (receiveMessage(connection, buffer, messageBufferBytes, replyLength) != 0)
        return -1;
    // The server answered with a status instead of a configuration. Its code is in the first four
    // bytes of the next message; a shorter one counts as bad format. Whatever the code, the
    // attempt has failed.
    if (replyLength == 0) {
        if (receiveMessage(connection, buffer, messageBufferBytes, replyLength) != 0)
            return -1;
        nrtsError =
            replyLength >= 4 ? static_cast<std::int32_t>(wire::get32(buffer)) : nrtsBadFormat;
        return -1;
    }
    return decodeConfig(buffer, static_cast<std::size_t>(replyLength), config);
}

} // namespace

unsigned char* messageBuffer() {
    return theMessageBuffer;
}

ReceptionTiming& receptionTiming() {
    static ReceptionTiming timing;
    return timing;
}

void setWaitClockHook(WaitClockHook hook) {
    waitClockHook = hook ? hook : &noWaitClock;
}
void showWaitClock(int seconds) {
    waitClockHook.load()(seconds);
}
std::atomic<std::uint64_t>& serverRefusals() {
    static std::atomic<std::uint64_t> refusals{0};
    return refusals;
}

void setSafePointHook(SafePointHook hook) {
    safePointHook = hook ? hook : &noSafePoint;
}

void setPauseHook(PauseHook hook) {
    pauseHook = hook ? hook : &sleepFor;
}

namespace {

// A host that never answers (no route, a firewall that drops) would hold a blocking connect for
// minutes, and the operator would hear nothing of it: the attempt ends after the limit, as one
// refused does. False with errno set.
bool connectWithin(int connection, const sockaddr_in& address, int limitSeconds) {
    const int flags = ::fcntl(connection, F_GETFL);
    if (flags < 0 || ::fcntl(connection, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS)
            return false;
        pollfd p{connection, POLLOUT, 0};
        int ready = 0;
        do
            ready = ::poll(&p, 1, limitSeconds * 1000);
        while (ready < 0 && errno == EINTR);
        if (ready == 0)
            errno = ETIMEDOUT;
        if (ready <= 0)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return false;
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    return ::fcntl(connection, F_SETFL, flags) == 0;
}

// A buffer size only ever enlarges the socket's buffer. Below what the system gives a socket by
// itself it would fix the buffer at that size and turn the window's growth off: the request's
// 16384 bytes would hold a stream to 32 KiB in flight, a few hundred kilobytes a second from a
// server 100 ms away, less than a data centre's channels deliver in real time.
void enlargeBuffer(int connection, int option, std::int32_t size) {
    int current = 0;
    socklen_t length = sizeof current;
    if (size <= 0 ||
        (::getsockopt(connection, SOL_SOCKET, option, &current, &length) == 0 && size <= current))
        return;
    ::setsockopt(connection, SOL_SOCKET, option, &size, sizeof size);
}

} // namespace

int openConnection(const std::string& host, const char* service, int port, const char* protocol,
                   std::int32_t sendBufferSize, std::int32_t receiveBufferSize) {
    if (host.empty())
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &addresses) != 0 || !addresses) {
        nrtsError = nrtsHostUnknown;
        return -2;
    }
    sockaddr_in address{};
    std::memcpy(&address, addresses->ai_addr, sizeof address);
    ::freeaddrinfo(addresses);
    if (service) {
        const servent* entry = ::getservbyname(service, protocol ? protocol : "tcp");
        if (!entry)
            return -3;
        address.sin_port = static_cast<in_port_t>(entry->s_port);
    } else {
        if (port <= 0 || port > 65535)
            return -4;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
    }
    const int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return -5;
    const int on = 1;
    ::setsockopt(connection, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    enlargeBuffer(connection, SO_SNDBUF, sendBufferSize);
    enlargeBuffer(connection, SO_RCVBUF, receiveBufferSize);
    if (!connectWithin(connection, address, receptionTiming().connectLimitSeconds)) {
        const int reason = errno; // for the caller's report
        ::close(connection);
        errno = reason;
        return -6;
    }
    forgetReadAhead(connection);
    return connection;
}

int connectToServer(const std::string& host, const char* service, int port, const char* protocol,
                    DataRequest& request, ServerConfig& config, int retryMode) {
    moduleTimeout = request.timeout;
    // The defaults are written into the caller's request, so they are in place before the
    // handshake encodes it and remain after the call.
    if (request.sendBufferSize <= 0)
        request.sendBufferSize = defaultSocketBufferBytes;
    if (request.receiveBufferSize <= 0)
        request.receiveBufferSize = defaultSocketBufferBytes;
    for (int k = 0;; ++k) {
        // With a timeout of 260 the pauses are 0, 260, 520, 780 and then 0 again.
        pauseHook.load()((k % 4) * moduleTimeout);
        const int connection = openConnection(host, service, port, protocol, request.sendBufferSize,
                                              request.receiveBufferSize);
        // A failure to connect ends the loop in every retry mode; only handshakes are repeated.
        if (connection < 0)
            return connection;
        if (handshake(connection, request, config) == 0)
            return connection;
        if (nrtsError == nrtsServerBusy)
            serverRefusals().fetch_add(1, std::memory_order_relaxed);
        closeConnection(connection);
        // A positive retryMode repeats only while the server is busy, and a negative one repeats
        // after any failed handshake, with no limit on the attempts.
        if ((nrtsError != nrtsServerBusy && retryMode >= 0) || retryMode == 0)
            return -1;
    }
}

std::size_t sendAll(int connection, const unsigned char* bytes, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE, which by
        // default ends the process. A call may take only part: if 600 of 1000 bytes go, the next
        // one starts at 600 with 400 left.
        const ssize_t r = ::send(connection, bytes + sent, n - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        nrtsError = (r < 0 && (errno == EPIPE || errno == ECONNRESET)) ? nrtsPeerClosed
                                                                       : nrtsTransferFailed;
        break;
    }
    return sent;
}

int waitReadable(int connection, int limitSeconds) {
    const long long start = steadySeconds();
    for (;;) {
        int pending = 0;
        if (::ioctl(connection, FIONREAD, &pending) != 0)
            return 0;
        if (pending > 0 || endOrErrorSignalled(connection)) {
            showWaitClock(0);
            return 1;
        }
        const auto elapsed = static_cast<int>(steadySeconds() - start);
        showWaitClock(elapsed);
        // Whole seconds are compared with "greater than", so a limit of 60 ends the wait when 61
        // is reached.
        if (elapsed > limitSeconds) {
            showWaitClock(0);
            return 0;
        }
        safePointHook.load()();
        waitForSocket(connection, receptionTiming().pollMilliseconds);
    }
}

// Bytes that are already there are read at once; only when none are does the read wait (with
// the wait clock and its limit).
std::size_t receiveExact(int connection, unsigned char* area, std::size_t n) {
    ReadAhead& ahead = readAhead;
    // Bytes read ahead for another descriptor are dropped here, so alternating between two open
    // connections would lose data.
    if (ahead.connection != connection) {
        ahead.connection = connection;
        ahead.begin = ahead.end = 0;
    }
    std::size_t got = 0;
    while (got < n) {
        if (ahead.begin < ahead.end) {
            // A request may span two blocks: with 2 bytes left and 4 wanted, 2 are copied now and
            // 2 after the next receive.
            const std::size_t take = std::min(ahead.end - ahead.begin, n - got);
            std::memcpy(area + got, ahead.bytes + ahead.begin, take);
            ahead.begin += take;
            got += take;
            continue;
        }
        ahead.begin = ahead.end = 0;
        // MSG_DONTWAIT keeps recv from blocking, so that waiting happens only in waitReadable,
        // with its limit and hooks.
        const ssize_t r = ::recv(connection, ahead.bytes, sizeof ahead.bytes, MSG_DONTWAIT);
        if (r > 0) {
            ahead.end = static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The limit applies to each wait, not to all n bytes: whenever data arrives the count
            // starts afresh, so a slow but steady sender is not cut off.
            if (!waitReadable(connection, receptionTiming().waitLimitSeconds)) {
                nrtsError = nrtsTransferFailed;
                return got;
            }
            continue;
        }
        nrtsError = nrtsTransferFailed; // the peer closed the connection, or it failed
        break;
    }
    return got;
}

// The length counts the payload alone: for 100 bytes it says 100, and 104 bytes are sent.
int sendMessage(int connection, unsigned char* buffer, std::size_t payloadLength) {
    wire::put32(buffer, static_cast<std::uint32_t>(payloadLength));
    return sendAll(connection, buffer, payloadLength + 4) == payloadLength + 4 ? 0 : -1;
}

int receiveMessage(int connection, unsigned char* buffer, std::size_t capacity,
                   std::int32_t& length) {
    if (capacity < 4) {
        nrtsError = nrtsOverLimit;
        return -1;
    }
    if (receiveExact(connection, lengthArea, sizeof lengthArea) != sizeof lengthArea)
        return -1;
    length = static_cast<std::int32_t>(wire::get32(lengthArea));
    if (length == 0)
        return 0;
    // Values from 0x80000000 up turn negative in the signed type and must be refused before the
    // conversion to size_t, which would make them huge.
    if (length < 0) {
        nrtsError = nrtsTransferFailed;
        return -1;
    }
    // The payload stays unread, so a further read would take its bytes for a length; the
    // connection is of no use after this.
    if (static_cast<std::size_t>(length) > capacity) {
        nrtsError = nrtsMessageTooLong;
        return -1;
    }
    const auto n = static_cast<std::size_t>(length);
    return receiveExact(connection, buffer, n) == n ? 0 : -1;
}

int receiveNextPacket(int connection, const ServerConfig& config, RawPacket& packet) {
    unsigned char* buffer = messageBuffer();
    for (;;) {
        std::int32_t length = 0;
        if (receiveMessage(connection, buffer, messageBufferBytes, length) != 0)
            return -1;
        // Relaxed order is enough, as the counter guards no other data. Past 2147483647 the atomic
        // sum wraps to negative values.
        receivedByteCount.fetch_add(length, std::memory_order_relaxed);
        if (length > 0)
            return decodeDataMessage(buffer, static_cast<std::size_t>(length), config, packet);
        if (receiveMessage(connection, buffer, messageBufferBytes, length) != 0)
            return -1;
        if (length < 4) {
            nrtsError = nrtsBadFormat;
            return -1;
        }
        // 1 ends the stream, 0 goes round the loop to the next message, and any other value is
        // passed on unchanged in nrtsError.
        const auto status = static_cast<std::int32_t>(wire::get32(buffer));
        if (status == 1) {
            nrtsError = nrtsEndOfData;
            return 1;
        }
        if (status != 0) {
            nrtsError = status;
            return -1;
        }
    }
}

// Negative values are ignored, so a failed open result may be passed in. The read-ahead is dropped
// before the close, while the number still belongs to this connection.
void closeConnection(int connection) {
    if (connection < 0)
        return;
    forgetReadAhead(connection);
    ::close(connection);
}
