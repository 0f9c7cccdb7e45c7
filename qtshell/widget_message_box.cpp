/*
 * Shows a modal Qt message box and returns once the user has closed it.
 */
#include "qtshell/widget_message_box.h"

#include "qtshell/qt_text.h"

#include <QMessageBox>

namespace {

QMessageBox::Icon boxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::information:
        return QMessageBox::Information;
    case MessageIcon::warning:
        return QMessageBox::Warning;
    case MessageIcon::error:
        return QMessageBox::Critical;
    }
    // Reached by a value not listed above: the box then has no icon.
    return QMessageBox::NoIcon;
}

} // namespace

void widgetMessageBox(std::string_view text, std::string_view title, MessageIcon icon) {
    QString body = fromUtf8(text);
    body.replace("\r\n", "\n");
    QMessageBox box(boxIcon(icon), fromUtf8(title), body, QMessageBox::Ok);
    // Runs a nested event loop, so other events are still handled while the caller waits.
    box.exec();
}
