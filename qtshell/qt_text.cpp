/*
 * Converts between UTF-8 and QString; the explicit length means no terminator is needed.
 */
#include "qtshell/qt_text.h"

#include <QLineEdit>

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string editText(const QLineEdit* edit) {
    return edit->text().toStdString();
}
