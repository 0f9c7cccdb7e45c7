// Text between the library's UTF-8 std::string and the widgets' QString.
#pragma once

#include <QString>
#include <string>
#include <string_view>

class QLineEdit;

QString fromUtf8(std::string_view text);

// The field's text as UTF-8.
std::string editText(const QLineEdit* edit);
