// Message boxes of library code go through one hook that the program installs: the window
// programs show a modal box, console and headless programs write the text to stderr and to the
// activity log without blocking. The console form is in place until a program installs another.
#pragma once

#include <string>
#include <string_view>

enum class MessageIcon { information, warning, error };

// Shows one message. May block (a modal box) or not (the console form).
using MessageBoxHook = void (*)(std::string_view text, std::string_view title, MessageIcon icon);

// Installs `hook`; nullptr restores the console form. Returns the hook that was in place.
MessageBoxHook installMessageBoxHook(MessageBoxHook hook);

void showMessageBox(std::string_view text, std::string_view title, MessageIcon icon);

// The console form: "<title>: <text>" on stderr, and the same on one activity-log line with
// every line break of the text turned into a blank.
void consoleMessageBox(std::string_view text, std::string_view title, MessageIcon icon);

// The box's line in the activity log, "<title>: <text on one line>", counted when it repeats;
// every form of a box writes it, so that the log says what a box said. True when written.
bool logMessageBox(std::string_view text, std::string_view title);
