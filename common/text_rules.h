// Text-to-number rules shared by every reader of the suite's settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The atoi rule: optional leading white space, an optional sign, then decimal digits up to the
// first other character. No digits give 0; a value beyond the 32-bit range gives the nearest
// limit, as the C library of the original platform does.
std::int32_t atoiRule(std::string_view text);

// The atol rule: the same rule for a 32-bit long.
inline std::int32_t atolRule(std::string_view text) {
    return atoiRule(text);
}

// The longest prefix of `text` with at most `capacity` characters, where a character is a whole
// UTF-8 sequence or one byte that starts none; a cut never splits a sequence.
std::string cutToCharacters(std::string_view text, std::size_t capacity);

// Case conversions and comparison of the suite's single-byte codes and names: the ASCII
// letters only, so that UTF-8 text passes through unchanged.
std::string upperCased(std::string_view text);
std::string lowerCased(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A list split at every ",": empty pieces vanish, blanks stay part of a piece.
std::vector<std::string> splitAtCommas(std::string_view list);

// The text on one line: every line break and tab becomes a blank ("\r\n" one blank), trailing
// blanks go. For log lines, which must stay one line each.
std::string oneLine(std::string_view text);

// True for a name that can stand as one path element below a directory and stays inside it: not
// empty, not "." or "..", no "/" and no control character.
bool isPlainName(std::string_view name);
