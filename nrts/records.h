// NRTS protocol: wire records, their encoding and decoding, and the protocol error indicator.
//
// All wire integers are big-endian. Names travel in 8-byte NUL-padded fields, times as 32-bit
// seconds since 1970 and 32-bit microseconds. Every message is framed by a 32-bit length; a
// length of 0 announces a status whose code is the first word of the next message.
//
// Results: 0 (or a length) for success, -1 for failure with the reason in nrtsError. Nothing
// allocates; decoders never read past the payload they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Process-wide protocol error indicator, set by every failing operation of the protocol client.
// Besides the codes below it holds any status code the server sent (13: try again later).
extern std::int32_t nrtsError;

enum NrtsErrorCode : std::int32_t {
    nrtsEndOfData = 0,        // the server sent the end code 1
    nrtsBadProtocolLevel = 1, // a request's protocol level is not 1
    nrtsBadRequestType = 2,   // a request's type is not 1 or 2
    nrtsBadFormat = 3,        // malformed reply or message (format, kind, size, index)
    nrtsOverLimit = 10,       // a count or length over its limit
    nrtsOutOfRange = 11,      // a negative length, a word size or compression out of range
    nrtsMessageTooLong = 12,  // an announced message longer than the receive buffer
    nrtsPeerClosed = 15,      // sending failed because the peer closed the connection
    nrtsTransferFailed = 16,  // any other send or receive failure, or no data in time
    nrtsHostUnknown = 17,     // the server's host name cannot be resolved
    nrtsServerBusy = 13,      // the server's status "try again": the handshake is retried
};

// A few words on a code of nrtsError, for logs and tools; a server's own status reads as such.
std::string_view nrtsErrorText(std::int32_t code);

// Byte-order word of sample data in the host's own (little-endian) order.
inline constexpr std::uint32_t HOST_ORDER_MARKER = 0x10325476;

inline constexpr int maxStations = 64;
inline constexpr int maxChannels = 64;
inline constexpr int maxDataBytes = 1024;  // sample data bytes in one message
inline constexpr int dataAreaBytes = 4096; // room for decoded samples
inline constexpr std::size_t nameFieldBytes = 8;

// A station or channel name: at most 7 characters, NUL-terminated.
using WireName = std::array<char, nameFieldBytes>;
std::string_view nameText(const WireName& name);
// The name of `text`, cut to 7 characters.
WireName toWireName(std::string_view text);

struct RequestChannel {
    WireName name{};
    double beginTime = -1.0;
    double endTime = -1.0;
};

struct RequestStation {
    WireName name{};
    std::int32_t channelCount = 0;
    std::array<RequestChannel, maxChannels> channels{};
};

// The request's header fields with the values every request of this client carries; a client
// fills in only its process id.
struct RequestHeader {
    std::int32_t protocolLevel = 1;
    std::int32_t requestType = 2;
    std::int32_t timeout = 260;
    std::int32_t sendBufferSize = 0;
    std::int32_t receiveBufferSize = 0;
    std::int32_t clientProcessId = 0;
    std::int32_t clientFlags = 1;
    std::int32_t option1 = 1;
    std::int32_t option2 = 1;
    std::int32_t option3 = 1;
};

struct DataRequest : RequestHeader {
    std::int32_t stationCount = 0;
    std::array<RequestStation, maxStations> stations{};
};

struct ChannelConfig {
    WireName name{};
    WireName secondName{};
    std::int32_t wordSize = 0;   // bytes per sample on the wire: 2 or 4
    std::uint32_t byteOrder = 0; // HOST_ORDER_MARKER: the host's own order
    double sampleInterval = 0;   // seconds, rounded to whole milliseconds
    float calib = 0;
    float calper = 0;
    float value3 = 0;
    float value4 = 0;
    double time1 = 0;
    double time2 = 0;
};

struct StationConfig {
    WireName name{};
    std::array<float, 4> values{};
    std::int32_t channelCount = 0;
    std::array<ChannelConfig, maxChannels> channels{};
};

struct ServerConfig {
    std::int32_t format = 0;
    std::int32_t keptWord = 0;
    std::int32_t stationCount = 0;
    std::array<StationConfig, maxStations> stations{};
};

enum PacketKind : std::int32_t { waveformPacketKind = 1, otherDataPacketKind = 3 };

struct RawPacket {
    std::int32_t kind = 0;
    std::int32_t stationIndex = 0;
    std::int32_t channelIndex = 0;
    double firstSampleTime = 0;
    std::int32_t spareWord = 0;
    std::int32_t compression = 0; // 0 plain, 1 compressed; 0 once decoded
    std::int32_t sampleCount = 0;
    std::int32_t dataLength = 0; // after decoding: sampleCount x word size
    // Sample data; held as 32-bit words so that decoded 32-bit samples can be used in place.
    std::array<std::int32_t, dataAreaBytes / 4> data{};

    unsigned char* dataBytes() { return reinterpret_cast<unsigned char*>(data.data()); }
    const unsigned char* dataBytes() const {
        return reinterpret_cast<const unsigned char*>(data.data());
    }
};

// Writes the request's payload into `out` (room for 30 + 64 x (10 + 64 x 24) bytes) and returns
// its length, or -1 with nrtsError 1 (protocol level not 1) or 2 (type not 1 or 2).
int encodeRequest(const DataRequest& request, unsigned char* out);

// Upper bound of an encoded request's payload.
inline constexpr std::size_t maxRequestBytes = 30 + maxStations * (10 + maxChannels * 24);

// Fills `config` from a configuration reply. Returns 0, or -1 with nrtsError 3 (format not 1, the
// payload ends before the counts say, or a channel's interval rounds to 0 ms) or 10 (more than 64
// stations or channels).
int decodeConfig(const unsigned char* payload, std::size_t length, ServerConfig& config);

// Times: whole seconds (truncated toward zero) and microseconds (truncated).
void encodeTime(double time, std::int32_t& seconds, std::uint32_t& microseconds);
double decodeTime(std::int32_t seconds, std::uint32_t microseconds);

// x rounded to whole milliseconds, halves away from zero for positive x.
double roundToMilliseconds(double x);

// Byte reversal in place of n 16-bit words, or of n 32-bit words.
void swapBytes16(void* words, std::size_t n);
void swapBytes32(void* words, std::size_t n);
