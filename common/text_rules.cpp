/*
 * Byte-level text helpers that work without the C locale: number parsing, cutting at character
 * boundaries, ASCII case folding, comma splitting, flattening to one line and a path-element
 * check. The functions keep no state, so calls may come in any order. The helpers in the unnamed
 * namespaces judge or convert a single character, and the parsing, cutting and case functions loop
 * over them.
 */
#include "common/text_rules.h"

#include <algorithm>
#include <limits>

namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::int32_t atoiRule(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // One above the largest 32-bit value, so that "-2147483648" keeps its exact magnitude while
    // "2147483648" comes down to 2147483647 before the cast. Capping at each digit also keeps the
    // 64-bit product from overflowing on long digit strings.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit)
            magnitude = limit; // saturated; later digits cannot bring it back into range
    }
    std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

namespace {

// Needs i < text.size(). The result is at least 1 even for malformed bytes, which is what keeps
// the loop in cutToCharacters moving.
std::size_t characterLength(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if ((lead >> 5) == 0x6)
        length = 2;
    else if ((lead >> 4) == 0xE)
        length = 3;
    else if ((lead >> 3) == 0x1E)
        length = 4;
    // A sequence broken off by the end of the text falls apart into single bytes: a final E2 82
    // counts as two characters.
    if (i + length > text.size())
        return 1;
    for (std::size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2)
            return 1;
    return length;
}

} // namespace

std::string cutToCharacters(std::string_view text, std::size_t capacity) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size() && characters < capacity; ++characters)
        end += characterLength(text, end);
    return std::string(text.substr(0, end));
}

namespace {

char asciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string upperCased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiUpper(c);
    return out;
}

std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiUpper(a[i]) != asciiUpper(b[i]))
            return false;
    return true;
}

std::vector<std::string> splitAtCommas(std::string_view list) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without the clamp, a missing comma would give npos, and comma + 1 would wrap to 0 and
        // restart the scan. With it, the last piece ends at list.size() and the next start lies
        // beyond the loop's bound.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start)
            pieces.emplace_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

std::string oneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue; // "\r\n" becomes one blank
        line += (text[i] == '\r' || text[i] == '\n' || text[i] == '\t') ? ' ' : text[i];
    }
    while (line.ends_with(' '))
        line.pop_back();
    return line;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name) {
        // Where char is signed, UTF-8 bytes are negative and would pass for control characters;
        // the unsigned value lets them through.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}
