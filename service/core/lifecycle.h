// The service's life: start-up, the running service, and its end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Opens the catalogue database: connects with the stored settings, logs the data source and the
// data path (never the password), resolves the schema registry. False when no connection could
// be made (the window's data-source dialog, when there is one, is offered first).
bool openCatalogue();
inline constexpr std::string_view notConnectedText = "Not connected to database. ODBC: ";

// The same connection for tarvik --check-config, which changes nothing: no log, no dialog, no
// setting of the connection's commits (it only reads SITECHAN). The data path is settled as the
// start settles it, also when no connection could be made (false).
bool openCatalogueToCheck();

// The executable whose name names the service's program settings file, tarvik.ini: this
// process's own unless set. The window form, which runs in tarvik's place, sets tarvik's.
void setServiceExecutable(const std::string& path);

// Offered by the window when the stored settings do not connect; nullptr: none (headless).
using DataSourceDialogRunner = bool (*)();
void setDataSourceDialog(DataSourceDialogRunner dialog);

// Start-up up to the running worker: the log's start line, the catalogue, the configuration,
// the initial disk-loop files, the display mode, the channel list and the worker. False (after
// the failure's message box) when the program must end. The window runs the two halves around
// its creation.
bool startService();
bool openServiceData();  // start line, catalogue, configuration
void startAcquisition(); // initial files, display mode, channel rows, worker

// [SYSTEM] MODE and SCREEN into silentMode and windowShown.
void readDisplayMode();

// The shutdown command: lets the worker finish the block it is writing (at most 2 s) and keeps
// it from starting another, commits the batch and writes its resume times (not when the worker is
// still in its block: that batch is asked for again), then logs "TARVIK stopped..."; the caller
// then ends the process.
// Samples still buffered in blocks are asked for again at the next start.
void stopService();

// SIGHUP: pause the worker and rebuild the table on a thread of its own, which resumes the
// worker when done.
void startConfigReload();

// The editor from the window: the worker pauses now, so that nothing is stored with the
// configuration the editor is changing; once it has parked and the resume times are in the file,
// startEditor runs (on a thread of its own; it returns the editor's process, or -1), and the
// table is rebuilt when that process ends.
void runEditorThenReload(std::function<pid_t()> startEditor);
