// Profile primitives: the suite's only way to read and write its ini files.
//
// Format as read here: a section starts at a line "[NAME]"; a key line is "KEY=VALUE" inside a
// section. Section and key names compare without regard to (ASCII) case; blanks and tabs around
// names and values are dropped; one pair of matching quotes (" or ') around a value is removed;
// a line whose first non-blank character is ';' is a comment. A UTF-8 byte-order mark and CRLF
// line ends are accepted. Where a section or key occurs more than once, the first key found in
// file order answers a read, and the same key is the one a write replaces.
//
// Every call goes to the file; nothing is cached between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

// The key's text, or defaultText when the file, the section or the key is missing; the result
// is cut to `capacity` characters (a character is one UTF-8 sequence, or one byte that starts
// none).
std::string readProfileString(const std::string& file, const std::string& section,
                              const std::string& key, const std::string& defaultText,
                              std::size_t capacity);

// The key's value read by the atoi rule, or defaultValue when the file, section or key is
// missing. A key that is present with no digits reads as 0.
std::int32_t readProfileInt(const std::string& file, const std::string& section,
                            const std::string& key, std::int32_t defaultValue);

// Replaces the key's value or adds the key (creating section and file as needed); every other
// byte of the file stays as it was, and added lines take the file's line-end style.
//
// The write is a read-modify-write under an exclusive lock on the file's directory, written to a
// temporary file, synced and renamed over the original, so that readers and a crash only ever
// see the old or the new file and two writers never lose each other's keys.
//
// Result: true when the file holds the value afterwards; false, with the file untouched, when it
// cannot be written (no such directory, no write permission, a read-only file) or when a name or
// the text could not be stored as one key line (an empty name, a line break, "=" in the key,
// "]" in the section, a key starting with "[" or ";").
bool writeProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& text);

// A file's lines as the readers see them, for checks that must name what the file says: every
// key line with the section it counts to (what a read of that section and key may answer, the
// first of a name winning as in a read), every section header, and every line that opens a
// header without closing it ("[GROUP2" with no "]"), which readers take for no header at all, so
// that the keys below it count to the section before.
struct ProfileKeyLine {
    int line = 0;        // from 1
    std::string section; // as the header spells it; "" before the first header
    std::string key;
    std::string value; // as a read answers it, blanks and one pair of quotes taken off
};
struct ProfileHeaderLine {
    int line = 0;
    std::string text; // the section's name; an unclosed header's whole line
};
struct ProfileLayout {
    std::vector<ProfileHeaderLine> sections;
    std::vector<ProfileHeaderLine> unclosedHeaders;
    std::vector<ProfileKeyLine> keys;
};
// False when the file cannot be read (then `layout` is left empty).
bool readProfileLayout(const std::string& file, ProfileLayout& layout);

// One key of a batch written together.
struct ProfileEntry {
    std::string section;
    std::string key;
    std::string text;
};

// Writes every entry in one replacement of the file, as writeProfileString writes one: the file
// holds all of them afterwards, or (false) none of them and is left as it was.
bool writeProfileStrings(const std::string& file, const std::vector<ProfileEntry>& entries);

// One key of a section, for removal.
struct ProfileKey {
    std::string section;
    std::string key;
};

// Removes every line of each key from the sections of that name, in one replacement of the file
// as writeProfileStrings makes it; every other byte stays. True when none of the keys is left
// (also when the file or a key was not there); false, with the file as it was, when it cannot
// be written.
bool removeProfileKeys(const std::string& file, const std::vector<ProfileKey>& keys);

// A file's text kept in memory for lookups made over and over: a lookup looks at the file (one
// stat) and reads it again only when it changed (another inode, size or change time). With a
// recheck interval, a lookup stats only when the last look is that long ago, so another
// program's change is seen within the interval; a write of this process (writeProfileString)
// is seen at the next lookup in any case. Lookups answer exactly as readProfileString and
// readProfileInt answer on the file. Safe from any thread.
class ProfileSnapshot {
  public:
    explicit ProfileSnapshot(
        std::string file, std::chrono::milliseconds recheckInterval = std::chrono::milliseconds{0})
        : file_(std::move(file)), recheckInterval_(recheckInterval) {}

    std::string readString(const std::string& section, const std::string& key,
                           const std::string& defaultText, std::size_t capacity);
    std::int32_t readInt(const std::string& section, const std::string& key,
                         std::int32_t defaultValue);
    // Looks at the file (one stat) and reads it again when it changed. Result: how often it has
    // been read, so that a caller may keep what it worked out from one reading.
    std::uint64_t refresh();
    // How often the file was read (for tests and benchmarks).
    std::uint64_t reads() const { return reads_; }
    // The keys that `selects` picks out of the reading that the result counts (as refresh), each
    // as its section and name in upper case with a line end between them, and their values,
    // ordered by key: a caller may keep what it worked out from them while they stay the same,
    // whatever else the file's writes change.
    using KeySelection = bool (*)(std::string_view sectionAndKey);
    using Values = std::vector<std::pair<std::string, std::string>>;
    std::uint64_t selectedValues(KeySelection selects, Values& out);

  private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t changeNanoseconds = 0;
        bool operator==(const Identity&) const = default;
    };
    bool value(const std::string& section, const std::string& key, std::string& out);
    void refreshHeld();
    void refreshFromFile();

    std::string file_;
    std::chrono::milliseconds recheckInterval_;
    std::chrono::steady_clock::time_point lookedAt_{};
    std::uint64_t writesSeen_ = 0; // profileWrites() at that look
    std::mutex lock_;
    Identity identity_;
    std::unordered_map<std::string, std::string> values_; // by section and key in upper case
    std::uint64_t reads_ = 0;
};
