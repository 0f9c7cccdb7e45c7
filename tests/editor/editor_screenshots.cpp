// Pictures of the editor's three pages and of its channel dialog, for scripts/screenshot:
//   editor_screenshots DIR
#include "dblib/data_source.h"
#include "editor/channel_dialog.h"
#include "editor/editor_dialog.h"
#include "editor/editor_model.h"
#include "support/odbc_fixture.h"
#include "support/scoped.h"
#include "support/widget_picture.h"

#include <QApplication>
#include <QPixmap>
#include <QTabWidget>
#include <cstdio>

// Sets up a throwaway installation, then photographs the real dialogs working on it. Both ini
// files are written into a temporary directory that is also the working directory, and this must
// come before EditorDialog is constructed, because it loads its groups from them. The exit code is
// 2 for wrong usage, 1 if a picture could not be saved and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: editor_screenshots DIR\n");
        return 2;
    }
    const QString dir = argv[1];
    QApplication application(argc, argv);
    OdbcConfig odbc;
    odbc.addSqliteTyx("TYX", true);
    TempDir work;
    ScopedWorkingDirectory cwd(work.path());
    ScopedEnvironment sysconf("TYX_SYSCONFDIR", work.file("etc").c_str());
    writeFile(work.file("ovk.ini"), "[DATABASE]\nODBC=TYX\n[DATA]\nDIR=/var/lib/tyx/data\n");
    writeFile(work.file("tarvik.ini"),
              "[SYSTEM]\nGROUPS=2\nSERVER=nrts.example.org\nMODE=DETAIL\nSCREEN=HIDE\n"
              "[GROUP1]\nSTATION=OBN\nCHAN=BHZ,BHN,BHE\nSIZEMB=100\nSPS=20\nBHZ=1152000000\n"
              "FILE_BHZ=OBN_BHZ.DAT\n[GROUP2]\nSTATION=ARU\nCHAN=BHZ,LHZ\nSPS=40\n[LOG]\nDIR=/var/"
              "log/tyx\n");
    EditorDialog editor;
    editor.show();
    auto* tabs = editor.findChild<QTabWidget*>();
    const char* names[] = {"editor-channels.png", "editor-data-source.png",
                           "editor-additional.png"};
    bool ok = true;
    for (int page = 0; page < 3; ++page) {
        tabs->setCurrentIndex(page);
        // Showing a page only queues its layout and painting, so the queue is run before the
        // picture is taken.
        QApplication::processEvents();
        // The save stands left of && so that later pictures are still taken after one has failed.
        ok = saveWindowPicture(editor, dir + "/" + names[page]) && ok;
    }
    ChannelDialog channel(0, 0);
    channel.initialise();
    channel.show();
    QApplication::processEvents();
    ok = saveWindowPicture(channel, dir + "/channel-dialog.png") && ok;
    releaseDataSourceConnection();
    return ok ? 0 : 1;
}
