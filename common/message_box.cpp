/*
 * Sends each message through one atomic hook, so a program can swap the display while other
 * threads show messages. The console form logs first and prints only when the log line was
 * written.
 */
#include "common/message_box.h"

#include "common/activity_log.h"
#include "common/text_rules.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<MessageBoxHook> currentHook{&consoleMessageBox};

// Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc".
std::string withUnixLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

} // namespace

MessageBoxHook installMessageBoxHook(MessageBoxHook hook) {
    return currentHook.exchange(hook ? hook : &consoleMessageBox);
}

void showMessageBox(std::string_view text, std::string_view title, MessageIcon icon) {
    currentHook.load()(text, title, icon);
}

void consoleMessageBox(std::string_view text, std::string_view title, MessageIcon) {
    const std::string body = withUnixLineEnds(text);
    // A box that comes at every attempt of a failing operation is counted, not repeated.
    if (!logMessageBox(text, title))
        return;
    // A string_view need not end in a null, so the title's length is passed as the precision.
    std::fprintf(stderr, "%.*s: %s%s", static_cast<int>(title.size()), title.data(), body.c_str(),
                 body.ends_with('\n') ? "" : "\n");
    std::fflush(stderr);
}

bool logMessageBox(std::string_view text, std::string_view title) {
    return ActivityLog::writeRepeatable(std::string(title) + ": " + oneLine(text));
}
