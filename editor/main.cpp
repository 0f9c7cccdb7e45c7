// tarvedit: the configuration editor of the tarvik service; works on ./tarvik.ini.
#include "editor/editor_dialog.h"
#include "qtshell/app_icon.h"
#include "qtshell/qt_translations.h"
#include "qtshell/widget_message_box.h"

#include <QApplication>
#include <cstdio>
#include <string_view>

// Prints the usage text when asked for help, otherwise sets up Qt and runs one modal dialog until
// it closes.
int main(int argc, char** argv) {
    // Tested before QApplication exists, so help needs no display; only the first argument counts.
    if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::puts("usage: tarvedit [ODBC=dsn [USER=u [PASSWORD=p [DATA=dir]]]]\n"
                  "Edits ./tarvik.ini of the working directory: channel groups, data source,\n"
                  "server, display mode, number of groups, log directory. OK and Apply write it;\n"
                  "with more groups than the number of groups they name the groups the service\n"
                  "will not take and ask first. A section that gets another station loses the old\n"
                  "station's channel keys; every other key stays. An empty password is written\n"
                  "empty, without a key file. The list shows each channel's rate from SITECHAN\n"
                  "(where the database answers) and last times as UTC dates.");
        return 0;
    }
    // Must precede every widget; declared before the dialog, it is also destroyed after it.
    QApplication application(argc, argv);
    installQtTranslations();
    installMessageBoxHook(&widgetMessageBox); // connection tests and errors show a box
    EditorDialog dialog;
    dialog.setWindowIcon(windowIcon());
    // Runs its own event loop, so application.exec() is not needed; the dialog's result is
    // dropped, and the exit status is 0 however it was closed.
    dialog.exec();
    return 0;
}
