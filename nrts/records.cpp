/*
 * Turns request structs into big-endian wire bytes and configuration replies back into structs.
 * encodeRequest pushes each field through a wire::Writer in the order the server reads them.
 * decodeConfig pulls stations, and decodeStation their channels, through one shared wire::Reader,
 * so the order of the reads is the format itself. Failures go through fail, which sets nrtsError
 * and returns -1, and callers pass that -1 up without touching the code. Times, names and byte
 * swaps have small helpers of their own.
 */
#include "nrts/records.h"

#include "nrts/wire.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// No function here clears it on success, so read it only after a call has returned -1.
std::int32_t nrtsError = 0;

namespace {

constexpr double perMicrosecond = 0.000001;
constexpr double calperUnit = 0.00001;

int fail(std::int32_t code) {
    nrtsError = code;
    return -1;
}

// The zeroed field supplies the padding, and nameText yields at most 8 bytes, so the copy fits:
// "ABC" goes out as three letters and five zero bytes.
void putName(wire::Writer& out, const WireName& name) {
    unsigned char field[nameFieldBytes] = {};
    const std::string_view text = nameText(name);
    std::memcpy(field, text.data(), text.size());
    out.bytes(field, nameFieldBytes);
}

void putTime(wire::Writer& out, double time) {
    std::int32_t seconds = 0;
    std::uint32_t microseconds = 0;
    encodeTime(time, seconds, microseconds);
    out.s32(seconds);
    out.u32(microseconds);
}

WireName readName(wire::Reader& in) {
    WireName name{};
    in.bytes(name.data(), nameFieldBytes);
    name.back() = '\0'; // an 8-character name keeps its first 7
    return name;
}

double readTime(wire::Reader& in) {
    // Two separate statements fix the read order; as arguments of one call the two reads could run
    // in either order and swap the fields.
    const auto seconds = in.s32();
    const auto microseconds = in.u32();
    return decodeTime(seconds, microseconds);
}

float readMillionths(wire::Reader& in) {
    return static_cast<float>(in.u32() * perMicrosecond);
}

int decodeChannel(wire::Reader& in, ChannelConfig& c) {
    c.name = readName(in);
    c.secondName = readName(in);
    c.wordSize = in.u16();
    c.byteOrder = in.u32();
    // 600 microseconds become 0.001 s, but 400 round to 0 and make the channel unusable.
    c.sampleInterval = roundToMilliseconds(in.u32() * perMicrosecond);
    const bool usableInterval = c.sampleInterval > 0;
    // The divisor comes first on the wire: 4 followed by 10 gives a calib of 2.5.
    const auto divisor = static_cast<float>(in.u32());
    const auto dividend = static_cast<float>(in.u32());
    c.calib = dividend / divisor;
    c.calper = static_cast<float>(in.u32() * calperUnit);
    c.value3 = readMillionths(in);
    c.value4 = readMillionths(in);
    c.time1 = readTime(in);
    c.time2 = readTime(in);
    // No sample can follow another after no time: such a channel's data cannot be stored.
    return in.ok() && usableInterval ? 0 : fail(nrtsBadFormat);
}

int decodeStation(wire::Reader& in, StationConfig& s) {
    s.name = readName(in);
    for (float& value : s.values)
        value = readMillionths(in);
    const int channels = in.u16();
    // The count must be known to be real and within the array before it steers the loop below.
    if (!in.ok())
        return fail(nrtsBadFormat);
    if (channels > maxChannels)
        return fail(nrtsOverLimit);
    s.channelCount = channels;
    // A channel that fails has already set nrtsError; the station then stays partly filled.
    for (int c = 0; c < channels; ++c)
        if (decodeChannel(in, s.channels[c]) != 0)
            return -1;
    return 0;
}

} // namespace

std::string_view nrtsErrorText(std::int32_t code) {
    switch (code) {
    case nrtsEndOfData:
        return "end of data";
    case nrtsBadProtocolLevel:
        return "protocol level not 1";
    case nrtsBadRequestType:
        return "request type not 1 or 2";
    case nrtsBadFormat:
        return "malformed reply or message";
    case nrtsOverLimit:
        return "count or length over its limit";
    case nrtsOutOfRange:
        return "length, word size or compression out of range";
    case nrtsMessageTooLong:
        return "message longer than the receive buffer";
    case nrtsServerBusy:
        return "server busy, try again";
    case nrtsPeerClosed:
        return "peer closed the connection";
    case nrtsTransferFailed:
        return "send or receive failed, or no data in time";
    case nrtsHostUnknown:
        return "server host unknown";
    default:
        return "server status";
    }
}

// The view points into `name` and must not outlive it. A name without a NUL ends at 8 characters.
std::string_view nameText(const WireName& name) {
    return std::string_view(name.data(), ::strnlen(name.data(), name.size()));
}

WireName toWireName(std::string_view text) {
    WireName name{};
    // Copying at most 7 characters leaves the last byte zero, so "STATION9" becomes "STATION".
    std::memcpy(name.data(), text.data(), std::min(text.size(), nameFieldBytes - 1));
    return name;
}

// The request as the server reads it: the header (protocol level 16 bits, request type 32, timeout
// 16, send and receive buffer sizes 32 each, process id 32, flags 16), and for a data request the
// three options (16 bits each), the station count (16), then per station its name (8 bytes) and
// channel count (16), and per channel its name and the begin and end times (seconds 32,
// microseconds 32).
int encodeRequest(const DataRequest& request, unsigned char* out) {
    // Both checks come before the first write, so a rejected request leaves `out` untouched.
    if (request.protocolLevel != 1)
        return fail(nrtsBadProtocolLevel);
    if (request.requestType != 1 && request.requestType != 2)
        return fail(nrtsBadRequestType);
    wire::Writer w(out);
    w.u16(static_cast<std::uint32_t>(request.protocolLevel));
    w.s32(request.requestType);
    w.u16(static_cast<std::uint32_t>(request.timeout));
    w.s32(request.sendBufferSize);
    w.s32(request.receiveBufferSize);
    w.s32(request.clientProcessId);
    w.u16(static_cast<std::uint32_t>(request.clientFlags));
    // A request of type 1 ends here, after 22 bytes.
    if (request.requestType == 1)
        return static_cast<int>(w.written());
    w.u16(static_cast<std::uint32_t>(request.option1));
    w.u16(static_cast<std::uint32_t>(request.option2));
    w.u16(static_cast<std::uint32_t>(request.option3));
    // The clamped count is both sent and looped over, so the two agree: 70 becomes 64 and -1
    // becomes 0. One station with two channels makes 30 + 10 + 2 x 24 = 88 bytes.
    const int stations = std::clamp(request.stationCount, 0, maxStations);
    w.u16(static_cast<std::uint32_t>(stations));
    for (int s = 0; s < stations; ++s) {
        const RequestStation& station = request.stations[s];
        const int channels = std::clamp(station.channelCount, 0, maxChannels);
        putName(w, station.name);
        w.u16(static_cast<std::uint32_t>(channels));
        for (int c = 0; c < channels; ++c) {
            putName(w, station.channels[c].name);
            putTime(w, station.channels[c].beginTime);
            putTime(w, station.channels[c].endTime);
        }
    }
    return static_cast<int>(w.written());
}

int decodeConfig(const unsigned char* payload, std::size_t length, ServerConfig& config) {
    wire::Reader in(payload, length);
    config.format = in.u16();
    config.keptWord = in.s32();
    const int stations = in.u16();
    if (!in.ok() || config.format != 1)
        return fail(nrtsBadFormat);
    if (stations > maxStations)
        return fail(nrtsOverLimit);
    // Entries past this count keep what they held before, so readers must stop at stationCount.
    // After a failure further on, the count is already set although not all stations are decoded.
    config.stationCount = stations;
    for (int s = 0; s < stations; ++s)
        if (decodeStation(in, config.stations[s]) != 0)
            return -1;
    return 0;
}

void encodeTime(double time, std::int32_t& seconds, std::uint32_t& microseconds) {
    // Times that do not fit the 32-bit seconds field are pinned to its ends.
    constexpr double lowest = -2147483648.0;
    constexpr double highest = 2147483647.0;
    // Clamping comes before the cast because converting an out-of-range double to an integer is
    // undefined; NaN would pass through clamp, so it is sent as 0.
    const double whole = std::isnan(time) ? 0.0 : std::clamp(std::trunc(time), lowest, highest);
    seconds = static_cast<std::int32_t>(whole);
    // 12.25 gives 12 and 250000. A negative time has a negative fraction, which is pinned to 0:
    // -1.5 gives -1 and 0. The upper bound keeps microseconds below a full second, even for a time
    // pinned above.
    const double fraction = std::isnan(time) ? 0.0 : std::clamp(time - whole, 0.0, 0.999999);
    microseconds = static_cast<std::uint32_t>(std::trunc(fraction * 1000000.0));
}

double decodeTime(std::int32_t seconds, std::uint32_t microseconds) {
    // Microseconds of a million or more are not rejected here but carry over: 1 and 1500000 give
    // 2.5.
    return seconds + microseconds * perMicrosecond;
}

double roundToMilliseconds(double x) {
    const double t = x * 1000.0;
    double i = std::trunc(t);
    // 0.0126 gives t = 12.6 and so 0.013. For negative x the difference is never positive, so
    // -0.0027 is cut to -0.002.
    if (t - i >= 0.5)
        i += 1;
    return i * 0.001;
}

void swapBytes16(void* words, std::size_t n) {
    // Working on bytes lets `words` have any alignment; n counts words, not bytes.
    auto* bytes = static_cast<unsigned char*>(words);
    for (std::size_t k = 0; k < n; ++k)
        std::swap(bytes[2 * k], bytes[2 * k + 1]);
}

void swapBytes32(void* words, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(words);
    // Swapping within the halves and then exchanging the halves reverses the word: 1 2 3 4 becomes
    // 2 1 4 3, then 4 3 2 1.
    swapBytes16(bytes, 2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        std::swap(bytes[4 * k], bytes[4 * k + 2]);
        std::swap(bytes[4 * k + 1], bytes[4 * k + 3]);
    }
}
