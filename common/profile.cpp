#include "common/profile.h"

#include "common/file_io.h"
#include "common/file_replacement.h"
#include "common/text_rules.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// Writes of this process to any settings file: a snapshot looks at its file again after one.
std::atomic<std::uint64_t>& profileWrites() {
    static std::atomic<std::uint64_t> writes{0};
    return writes;
}

constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

Span trimmed(std::string_view text, Span span) {
    while (span.begin < span.end && isBlank(text[span.begin]))
        ++span.begin;
    while (span.end > span.begin && isBlank(text[span.end - 1]))
        --span.end;
    return span;
}

std::string_view textOf(std::string_view text, Span span) {
    return text.substr(span.begin, span.end - span.begin);
}

// Where a key stands in an ini text, and where a new key of its section would go.
struct KeyLocation {
    bool sectionFound = false;
    std::size_t insertAt = 0;        // just past the first matching section's last key line
    bool insertAfterBareEnd = false; // that line ends the text without a line end
    bool keyFound = false;
    Span value;       // the value without surrounding blanks
    Span replaceable; // from the value's first character to the end of the line's content
};

// The start of the first line at or after `pos` (itself a line start) whose first non-blank
// character is "[". Lines of other sections are skipped this way without being split up, which
// keeps a lookup in a file of thousands of keys cheap.
std::size_t nextBracketLine(std::string_view text, std::size_t textStart, std::size_t pos) {
    for (;;) {
        const std::size_t bracket = text.find('[', pos);
        if (bracket == text.npos)
            return text.npos;
        std::size_t lineStart = bracket;
        while (lineStart > textStart && isBlank(text[lineStart - 1]))
            --lineStart;
        if (lineStart == textStart || text[lineStart - 1] == '\n')
            return lineStart;
        const std::size_t newline = text.find('\n', bracket);
        if (newline == text.npos)
            return text.npos;
        pos = newline + 1;
    }
}

// One line of an ini text from its start `pos`: its content without the line end (and a CR
// before it) and without surrounding blanks, where the next line starts, and the closing bracket
// of a section header in it (npos: no header).
struct IniLine {
    Span line;
    std::string_view text;
    std::size_t contentEnd = 0;
    std::size_t next = 0;
    bool last = false;
    std::size_t close = std::string_view::npos;
};

IniLine iniLineAt(std::string_view text, std::size_t pos) {
    IniLine l;
    const std::size_t newline = text.find('\n', pos);
    l.last = newline == std::string_view::npos;
    l.next = l.last ? text.size() : newline + 1;
    l.contentEnd = l.last ? text.size() : newline;
    if (l.contentEnd > pos && text[l.contentEnd - 1] == '\r')
        --l.contentEnd;
    l.line = trimmed(text, {pos, l.contentEnd});
    l.text = textOf(text, l.line);
    l.close = l.text.starts_with('[') ? l.text.find(']') : std::string_view::npos;
    return l;
}

KeyLocation locateKey(std::string_view text, std::string_view section, std::string_view key) {
    KeyLocation where;
    bool inMatchingSection = false;
    bool inFirstMatchingSection = false;
    const std::size_t textStart =
        text.starts_with(utf8ByteOrderMark) ? utf8ByteOrderMark.size() : 0;
    std::size_t pos = textStart;
    while (pos < text.size()) {
        if (!inMatchingSection) {
            pos = nextBracketLine(text, textStart, pos);
            if (pos == text.npos)
                break;
        }
        const IniLine current = iniLineAt(text, pos);
        const Span line = current.line;
        const std::string_view lineText = current.text;
        const std::size_t close = current.close;
        const std::size_t next = current.next;
        const std::size_t contentEnd = current.contentEnd;
        const bool lastLine = current.last;
        if (close != lineText.npos) {
            const Span name = trimmed(text, {line.begin + 1, line.begin + close});
            inMatchingSection = equalsIgnoringCase(textOf(text, name), section);
            inFirstMatchingSection = inMatchingSection && !where.sectionFound;
            if (inFirstMatchingSection) {
                where.sectionFound = true;
                where.insertAt = next;
                where.insertAfterBareEnd = lastLine;
            }
        } else if (inMatchingSection && !lineText.starts_with(';')) {
            const std::size_t equals = lineText.find('=');
            if (equals != lineText.npos) {
                if (inFirstMatchingSection) {
                    where.insertAt = next;
                    where.insertAfterBareEnd = lastLine;
                }
                const Span name = trimmed(text, {line.begin, line.begin + equals});
                if (equalsIgnoringCase(textOf(text, name), key)) {
                    where.keyFound = true;
                    where.value = trimmed(text, {line.begin + equals + 1, line.end});
                    where.replaceable = {where.value.begin, contentEnd};
                    return where;
                }
            }
        }
        pos = next;
    }
    return where;
}

std::string_view withoutQuotes(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::string_view lineEndOf(std::string_view text) {
    const std::size_t newline = text.find('\n');
    if (newline != text.npos && newline > 0 && text[newline - 1] == '\r')
        return "\r\n";
    return "\n";
}

std::string withKey(std::string_view text, std::string_view section, std::string_view key,
                    std::string_view value) {
    const KeyLocation where = locateKey(text, section, key);
    const std::string_view eol = lineEndOf(text);
    std::string result;
    result.reserve(text.size() + section.size() + key.size() + value.size() + 8);
    if (where.keyFound) {
        result.append(text.substr(0, where.replaceable.begin));
        result.append(value);
        result.append(text.substr(where.replaceable.end));
    } else if (where.sectionFound) {
        result.append(text.substr(0, where.insertAt));
        if (where.insertAfterBareEnd)
            result.append(eol);
        result.append(key).append("=").append(value).append(eol);
        result.append(text.substr(where.insertAt));
    } else {
        result.append(text);
        if (!text.empty() && text != utf8ByteOrderMark && !text.ends_with('\n'))
            result.append(eol);
        result.append("[").append(section).append("]").append(eol);
        result.append(key).append("=").append(value).append(eol);
    }
    return result;
}

// Where each key of a text stands, as locateKey finds it, from one walk over the text: the
// first line of the key in any section of that name (sections may come twice). Keys of the
// index are the section's and the key's names in upper case, a line end between them.
struct KeyPlace {
    Span value;
    Span replaceable;
};
using KeyIndex = std::unordered_map<std::string, KeyPlace>;

std::string indexKey(std::string_view section, std::string_view key) {
    return upperCased(section) + '\n' + upperCased(key);
}

KeyIndex indexKeys(std::string_view text) {
    KeyIndex index;
    const std::size_t textStart =
        text.starts_with(utf8ByteOrderMark) ? utf8ByteOrderMark.size() : 0;
    std::string section;
    bool inSection = false;
    for (std::size_t pos = textStart; pos < text.size();) {
        const IniLine l = iniLineAt(text, pos);
        pos = l.next;
        if (l.close != std::string_view::npos) {
            section =
                upperCased(textOf(text, trimmed(text, {l.line.begin + 1, l.line.begin + l.close})));
            inSection = true;
            continue;
        }
        const std::size_t equals = l.text.find('=');
        if (!inSection || l.text.starts_with(';') || equals == std::string_view::npos)
            continue;
        const Span name = trimmed(text, {l.line.begin, l.line.begin + equals});
        const Span value = trimmed(text, {l.line.begin + equals + 1, l.line.end});
        index.try_emplace(section + '\n' + upperCased(textOf(text, name)),
                          KeyPlace{value, {value.begin, l.contentEnd}});
    }
    return index;
}

// Every entry applied to the text as withKey applies one, in one pass for the keys the text holds
// already (a batch of resume times is nearly always only that); a later entry of the same key
// wins, and the keys the text lacks are added after in the entries' order.
std::string withKeys(std::string_view text, const std::vector<ProfileEntry>& entries) {
    struct Replacement {
        Span span;
        const std::string* value;
    };
    std::vector<Replacement> found;
    std::vector<const ProfileEntry*> missing;
    const KeyIndex index = indexKeys(text);
    for (const ProfileEntry& e : entries) {
        const auto where = index.find(indexKey(e.section, e.key));
        if (where != index.end())
            found.push_back({where->second.replaceable, &e.text});
        else
            missing.push_back(&e);
    }
    std::stable_sort(found.begin(), found.end(), [](const Replacement& a, const Replacement& b) {
        return a.span.begin < b.span.begin;
    });
    std::string result;
    result.reserve(text.size() + 16 * entries.size());
    std::size_t copied = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
        if (k + 1 < found.size() && found[k + 1].span.begin == found[k].span.begin)
            continue; // the same key again: its last value goes in
        result.append(text.substr(copied, found[k].span.begin - copied));
        result.append(*found[k].value);
        copied = found[k].span.end;
    }
    result.append(text.substr(copied));
    for (const ProfileEntry* e : missing)
        result = withKey(result, e->section, e->key, e->text);
    return result;
}

// The text without any line of the key in a section of that name; comments, blank lines and
// every other key stay byte for byte.
std::string withoutKey(std::string_view text, std::string_view section, std::string_view key) {
    std::string result(text);
    for (KeyLocation where = locateKey(result, section, key); where.keyFound;
         where = locateKey(result, section, key)) {
        const std::size_t lineStart = result.rfind('\n', where.value.begin);
        const std::size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
        const std::size_t newline = result.find('\n', where.replaceable.end);
        const std::size_t end = newline == std::string::npos ? result.size() : newline + 1;
        result.erase(begin, end - begin);
    }
    return result;
}

bool isStorableAsKeyLine(std::string_view section, std::string_view key, std::string_view value) {
    auto breaksLine = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
    const Span keySpan = trimmed(key, {0, key.size()});
    const Span sectionSpan = trimmed(section, {0, section.size()});
    return keySpan.begin != keySpan.end && sectionSpan.begin != sectionSpan.end &&
           !breaksLine(section) && !breaksLine(key) && !breaksLine(value) &&
           section.find(']') == section.npos && key.find('=') == key.npos &&
           !textOf(key, keySpan).starts_with('[') && !textOf(key, keySpan).starts_with(';');
}

std::optional<std::string> readFileText(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.valid() || !readAll(fd.get(), text))
        return std::nullopt;
    return text;
}

// The key's value in an ini text, as every read answers it.
std::optional<std::string> valueIn(std::string_view text, const std::string& section,
                                   const std::string& key) {
    if (key.empty() || section.empty())
        return std::nullopt;
    const KeyLocation where = locateKey(text, section, key);
    if (!where.keyFound)
        return std::nullopt;
    return std::string(withoutQuotes(textOf(text, where.value)));
}

std::optional<std::string> readValue(const std::string& file, const std::string& section,
                                     const std::string& key) {
    const std::optional<std::string> text = readFileText(file);
    return text ? valueIn(*text, section, key) : std::nullopt;
}

} // namespace

std::string readProfileString(const std::string& file, const std::string& section,
                              const std::string& key, const std::string& defaultText,
                              std::size_t capacity) {
    const std::optional<std::string> value = readValue(file, section, key);
    return cutToCharacters(value ? *value : defaultText, capacity);
}

std::int32_t readProfileInt(const std::string& file, const std::string& section,
                            const std::string& key, std::int32_t defaultValue) {
    const std::optional<std::string> value = readValue(file, section, key);
    return value ? atoiRule(*value) : defaultValue;
}

bool readProfileLayout(const std::string& file, ProfileLayout& layout) {
    layout = {};
    const std::optional<std::string> read = readFileText(file);
    if (!read)
        return false;
    const std::string_view text = *read;
    const std::size_t textStart =
        text.starts_with(utf8ByteOrderMark) ? utf8ByteOrderMark.size() : 0;
    std::string section;
    int number = 0;
    for (std::size_t pos = textStart; pos < text.size();) {
        const IniLine l = iniLineAt(text, pos);
        pos = l.next;
        ++number;
        if (l.close != std::string_view::npos) {
            section = textOf(text, trimmed(text, {l.line.begin + 1, l.line.begin + l.close}));
            layout.sections.push_back({number, section});
            continue;
        }
        if (l.text.starts_with('[')) {
            layout.unclosedHeaders.push_back({number, std::string(l.text)});
            continue;
        }
        const std::size_t equals = l.text.find('=');
        if (l.text.starts_with(';') || equals == std::string_view::npos)
            continue;
        const Span name = trimmed(text, {l.line.begin, l.line.begin + equals});
        const Span value = trimmed(text, {l.line.begin + equals + 1, l.line.end});
        layout.keys.push_back({number, section, std::string(textOf(text, name)),
                               std::string(withoutQuotes(textOf(text, value)))});
    }
    return true;
}

namespace {

// The read-modify-write of every change: what `edit` makes of the file's text replaces it when
// it differs, and a write is counted.
bool updateFile(const std::string& file,
                const std::function<std::string(const std::string&)>& edit) {
    const Replacement replaced = replaceFileText(file, edit);
    if (replaced == Replacement::refused || replaced == Replacement::unchanged)
        return replaced == Replacement::unchanged;
    profileWrites().fetch_add(1, std::memory_order_release);
    return replaced == Replacement::written;
}

} // namespace

bool writeProfileStrings(const std::string& file, const std::vector<ProfileEntry>& entries) {
    if (file.empty())
        return false;
    if (entries.empty())
        return true;
    for (const ProfileEntry& e : entries)
        if (!isStorableAsKeyLine(e.section, e.key, e.text))
            return false;
    return updateFile(file, [&entries](const std::string& text) { return withKeys(text, entries); });
}

bool removeProfileKeys(const std::string& file, const std::vector<ProfileKey>& keys) {
    if (file.empty())
        return false;
    // A file that is not there holds no key: removing one makes none.
    if (keys.empty() || (::access(file.c_str(), F_OK) != 0 && errno == ENOENT))
        return true;
    return updateFile(file, [&keys](const std::string& text) {
        std::string result(text);
        for (const ProfileKey& k : keys)
            if (!k.section.empty() && !k.key.empty())
                result = withoutKey(result, k.section, k.key);
        return result;
    });
}

bool writeProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& text) {
    return writeProfileStrings(file, {{section, key, text}});
}

void ProfileSnapshot::refreshHeld() {
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t writes = profileWrites().load(std::memory_order_acquire);
    if (recheckInterval_.count() > 0 && writes == writesSeen_ && lookedAt_ != decltype(now){} &&
        now - lookedAt_ < recheckInterval_)
        return;
    lookedAt_ = now;
    writesSeen_ = writes;
    refreshFromFile();
}

void ProfileSnapshot::refreshFromFile() {
    struct stat st {};
    Identity current;
    if (::stat(file_.c_str(), &st) == 0)
        current = {st.st_dev, st.st_ino, st.st_size,
                   std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
    if (!(current == identity_)) {
        const std::optional<std::string> text = readFileText(file_);
        values_.clear();
        if (text)
            for (const auto& [key, place] : indexKeys(*text))
                values_.emplace(key, withoutQuotes(textOf(*text, place.value)));
        identity_ = current;
        ++reads_;
    }
}

std::uint64_t ProfileSnapshot::refresh() {
    std::lock_guard guard(lock_);
    refreshHeld();
    return reads_;
}

std::uint64_t ProfileSnapshot::selectedValues(KeySelection selects, Values& out) {
    std::lock_guard guard(lock_);
    refreshHeld();
    out.clear();
    for (const auto& [key, text] : values_)
        if (selects(key))
            out.emplace_back(key, text);
    std::sort(out.begin(), out.end());
    return reads_;
}

bool ProfileSnapshot::value(const std::string& section, const std::string& key, std::string& out) {
    std::lock_guard guard(lock_);
    refreshHeld();
    if (section.empty() || key.empty())
        return false;
    const auto found = values_.find(indexKey(section, key));
    if (found == values_.end())
        return false;
    out = found->second;
    return true;
}

std::string ProfileSnapshot::readString(const std::string& section, const std::string& key,
                                        const std::string& defaultText, std::size_t capacity) {
    std::string found;
    return cutToCharacters(value(section, key, found) ? found : defaultText, capacity);
}

std::int32_t ProfileSnapshot::readInt(const std::string& section, const std::string& key,
                                      std::int32_t defaultValue) {
    std::string found;
    return value(section, key, found) ? atoiRule(found) : defaultValue;
}
