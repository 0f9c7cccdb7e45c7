// The window programs' form of the library's message boxes, the handler they bind
// common/message_box.h's hook to.
#pragma once

#include "common/message_box.h"

#include <string_view>

// A modal box without an owner window, its line breaks "\r\n" shown as one. Call it on the GUI
// thread.
void widgetMessageBox(std::string_view text, std::string_view title, MessageIcon icon);
