#include "service/core/lifecycle.h"
#include "service/core/service_manager.h"

#include "common/activity_log.h"
#include "common/build_settings.h"
#include "common/message_box.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "service/core/acquisition.h"
#include "service/core/configuration.h"
#include "service/core/front_end.h"
#include "service/core/service_state.h"
#include "service/storage/durable_commits.h"
#include "service/storage/initial_files.h"

#include <atomic>
#include <cerrno>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr const char* databaseOpenError = "TYX database open error";
constexpr const char* programTitle = "TARVIK";
// How long the end of the service waits for the block being written.
constexpr std::chrono::milliseconds blockFinishLimit{2000};

std::atomic<DataSourceDialogRunner> dataSourceDialog{nullptr};

std::string& serviceExecutable() {
    static std::string path;
    return path;
}

} // namespace

// [SYSTEM] MODE: "SILENT" switches silent mode on, "DETAIL" off; SCREEN: "FULL" shows the
// window, "HIDE" hides it; any other value leaves the setting as it is.
void readDisplayMode() {
    const std::string mode = upperCased(readProfileString(configurationFile, systemSection, modeKey,
                                                          "SILENT", displayModeCapacity));
    if (mode == "SILENT")
        silentMode = 1;
    else if (mode == "DETAIL")
        silentMode = 0;
    const std::string screen = upperCased(readProfileString(
        configurationFile, systemSection, screenKey, "SILENT", displayModeCapacity));
    if (screen == "HIDE")
        windowShown = 0;
    else if (screen == "FULL")
        windowShown = 1;
}

void setServiceExecutable(const std::string& path) {
    serviceExecutable() = path;
}

void setDataSourceDialog(DataSourceDialogRunner dialog) {
    dataSourceDialog = dialog;
}

bool openCatalogue() {
    if (!odbcAvailable())
        return false;
    ActivityLog::configure(configurationFile);
    const std::string& executable = serviceExecutable();
    DataSourceConnector connector(ProgramVariant::service, processCommandLine(),
                                  executable.empty() ? processExecutable() : executable);
    connector.enumerateDataSources();
    keepCatalogueCommitsDurable();
    if (!connector.openWithStoredSettings()) {
        const DataSourceDialogRunner dialog = dataSourceDialog.load();
        if (!dialog || !dialog()) {
            ActivityLog::write("Not connected to database. ODBC: " +
                               dataSourceSettings().dataSourceName);
            return false;
        }
    }
    DataSourceSettings& settings = dataSourceSettings();
    // A data source that came without a data path (TYX.ini without [DATA] DIR, or the dialog
    // after a failed attempt, which re-read it from a missing TYX.ini) would put the waveform
    // files below the file system's root; the service's own [DATA] DIR is where the disk-loop
    // files and the initial file set look anyway.
    if (settings.dataPath.empty())
        settings.dataPath = readProfileString(configurationFile, dataSection, directoryKey, "",
                                              DataSourceSettings::dataPathCapacity);
    if (settings.dataPath.empty())
        settings.dataPath = TYX_DEFAULT_DATA_PATH;
    ActivityLog::write("Connected to database. ODBC: " + settings.dataSourceName +
                       "  USER: " + settings.userName);
    ActivityLog::write("Catalog with data: " + settings.dataPath);
    // The service reads and writes these two tables only.
    schemaRegistry().resolve(dataSourceConnection().connection,
                             SchemaRegistry::Variant::serviceAndEditor, {"FILELIST", "SITECHAN"});
    return true;
}

bool openServiceData() {
    ActivityLog::configure(configurationFile);
    ActivityLog::write(ActivityLog::startedMessage);
    if (!openCatalogue()) {
        showMessageBox(databaseOpenError, programTitle, MessageIcon::error);
        return false;
    }
    loadConfiguration();
    return true;
}

void startAcquisition() {
    createInitialFiles();
    readDisplayMode();
    fillChannelRows(groupTable());
    AcquisitionWorker::instance().start();
    notifyServiceReady();
}

bool startService() {
    if (!openServiceData())
        return false;
    startAcquisition();
    return true;
}

void stopService() {
    notifyServiceStopping();
    // A worker still in its block owns the batch: its rows and times are left uncommitted, to be
    // asked for again, rather than committed under its feet from this thread.
    if (AcquisitionWorker::instance().finishStoring(blockFinishLimit))
        flushResumeTimes();
    ActivityLog::write(ActivityLog::stoppedMessage);
}

void startConfigReload() {
    AcquisitionWorker::instance().pause();
    std::thread(reloadConfiguration).detach();
}

void runEditorThenReload(std::function<pid_t()> startEditor) {
    AcquisitionWorker& worker = AcquisitionWorker::instance();
    worker.pause();
    beginEditing();
    std::thread([&worker, startEditor = std::move(startEditor)] {
        worker.waitUntilParked();
        flushResumeTimes();
        const pid_t editor = startEditor();
        int status = 0;
        while (editor > 0 && ::waitpid(editor, &status, 0) < 0 && errno == EINTR) {
        }
        endEditing();
        reloadConfiguration();
    }).detach();
}
