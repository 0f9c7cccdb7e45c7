// NRTS connection: opening the TCP connection, the handshake, and framed message transfer.
//
// A connection is a connected socket descriptor (0 or more); negative results are failures.
// Everything here runs on the acquisition thread; the message buffer is process-wide.
#pragma once

#include "nrts/records.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int nrtsPort = 14002;
inline constexpr std::size_t messageBufferBytes = 362256;
inline constexpr std::int32_t defaultSocketBufferBytes = 16384;

// The process-wide message buffer: outgoing messages are built in it (length in the first four
// bytes), incoming payloads are received into it.
unsigned char* messageBuffer();

// Sum of the payload lengths received by receiveNextPacket (data messages and announcements).
// Read by the window's timer on another thread.
extern std::atomic<std::int32_t> receivedByteCount;

// The wait for data: no byte for more than waitLimitSeconds whole seconds ends a read; the
// socket is asked for pending bytes every pollMilliseconds. A connection not made within
// connectLimitSeconds fails (errno ETIMEDOUT). Tests shorten them.
struct ReceptionTiming {
    int waitLimitSeconds = 60;
    int pollMilliseconds = 500;
    int connectLimitSeconds = 10;
};
ReceptionTiming& receptionTiming();

// Display hook of the wait clock (seconds waited so far, 0 when data came); the window installs
// one, nullptr removes it.
using WaitClockHook = void (*)(int seconds);
void setWaitClockHook(WaitClockHook hook);
void showWaitClock(int seconds);

// Called while a read waits for data, where the caller's thread holds nothing: the service parks
// its acquisition thread there. nullptr removes it.
using SafePointHook = void (*)();
void setSafePointHook(SafePointHook hook);

// How connectToServer pauses before each attempt (0 ms before the first); tests install one
// that records the pauses.
using PauseHook = void (*)(int milliseconds);
void setPauseHook(PauseHook hook);

// Opens a TCP connection with keep-alive and the given buffer sizes, each applied only where it
// is larger than the buffer the system gives a socket (which grows with the stream).
// Results: the connection, or -1 no host name, -2 host unknown (nrtsError 17), -3 service name
// unknown, -4 no service name and port 0 or less, -5 no socket, -6 connection refused or failed
// or not made in time (errno says which).
int openConnection(const std::string& host, const char* service, int port, const char* protocol,
                   std::int32_t sendBufferSize, std::int32_t receiveBufferSize);

// Opens the connection, sends the request and receives the configuration reply into `config`.
// A server that answers with status 13 is asked again after pauses of (k mod 4) x timeout ms;
// retryMode 0 makes exactly one attempt. Returns the connection, or a negative result: that of
// openConnection, or -1 for a failed handshake (nrtsError: the server's status code, or the code
// of the failing transfer or decode).
int connectToServer(const std::string& host, const char* service, int port, const char* protocol,
                    DataRequest& request, ServerConfig& config, int retryMode);

// How often a server has answered a connection's request with status 13 (busy) in this
// process. Safe from any thread.
std::atomic<std::uint64_t>& serverRefusals();

// Sends all n bytes. Returns the number sent; a shortfall sets nrtsError 15 (peer closed) or 16.
std::size_t sendAll(int connection, const unsigned char* bytes, std::size_t n);

// 1 when bytes are pending (or the peer has closed, which the next read reports), 0 when
// nothing came within limitSeconds or the socket cannot be asked. Shows the wait clock.
int waitReadable(int connection, int limitSeconds);

// Reads exactly n bytes. Returns the number read; fewer means failure (nrtsError 16).
std::size_t receiveExact(int connection, unsigned char* area, std::size_t n);

// Sends the payload of payloadLength bytes that stands in buffer + 4, after its length.
// Returns 0, or -1.
int sendMessage(int connection, unsigned char* buffer, std::size_t payloadLength);

// Receives one message into buffer. Returns 0 with its payload length (0: a status
// announcement), or -1 (nrtsError 10 capacity below 4, 12 longer than capacity, 16 transfer).
int receiveMessage(int connection, unsigned char* buffer, std::size_t capacity,
                   std::int32_t& length);

// Receives the next data message into `packet`, skipping announcements of status 0. Returns 0
// with a decoded packet, 1 when the server sent the end code (nrtsError 0), or -1.
int receiveNextPacket(int connection, const ServerConfig& config, RawPacket& packet);

void closeConnection(int connection);
