#include "service/core/lifecycle.h"
#include "service/core/service_manager.h"

#include "common/activity_log.h"
#include "common/build_settings.h"
#include "common/configuration_file.h"
#include "common/message_box.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/data_source.h"
#include "dblib/schema_registry.h"
#include "service/core/acquisition.h"
#include "service/core/configuration.h"
#include "service/core/front_end.h"
#include "service/core/service_state.h"
#include "service/storage/data_directory.h"
#include "service/storage/durable_commits.h"
#include "service/storage/initial_files.h"

#include <algorithm>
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

namespace {

// The bounds of the catalogue's calls, from tarvik.ini; a key that is missing keeps its default,
// a negative value counts as none.
void readCatalogueBounds() {
    CatalogueBounds& bounds = catalogueBounds();
    const CatalogueBounds defaults;
    const auto seconds = [](const char* key, int fallback) {
        return std::max(0, readProfileInt(configurationFile, databaseSection, key, fallback));
    };
    bounds.keepaliveSeconds = seconds(keepaliveKey, defaults.keepaliveSeconds);
    bounds.networkTimeoutSeconds = seconds(networkTimeoutKey, defaults.networkTimeoutSeconds);
    bounds.statementTimeoutSeconds = seconds(statementTimeoutKey, defaults.statementTimeoutSeconds);
}

// One connection attempt with the settings of the command line, tarvik.ini, TYX.ini and the
// defaults, as every start makes it.
bool connectWithStoredSettings() {
    readCatalogueBounds();
    const std::string& executable = serviceExecutable();
    DataSourceConnector connector(ProgramVariant::service, processCommandLine(),
                                  executable.empty() ? processExecutable() : executable);
    connector.enumerateDataSources();
    return connector.openWithStoredSettings();
}

// A data source that came without a data path (TYX.ini without [DATA] DIR, or the dialog after a
// failed attempt, which re-read it from a missing TYX.ini) would put the waveform files below the
// file system's root; the service's own [DATA] DIR is where the disk-loop files and the initial
// file set look anyway.
void settleDataPath() {
    DataSourceSettings& settings = dataSourceSettings();
    if (settings.dataPath.empty())
        settings.dataPath = readProfileString(configurationFile, dataSection, directoryKey, "",
                                              DataSourceSettings::dataPathCapacity);
    if (settings.dataPath.empty())
        settings.dataPath = TYX_DEFAULT_DATA_PATH;
}

void resolveServiceTables() {
    // The service reads and writes these two tables only.
    schemaRegistry().resolve(dataSourceConnection().connection,
                             SchemaRegistry::Variant::serviceAndEditor, {"FILELIST", "SITECHAN"});
}

} // namespace

bool openCatalogue() {
    if (!odbcAvailable())
        return false;
    ActivityLog::configure(configurationFile);
    keepCatalogueCommitsDurable();
    if (!connectWithStoredSettings()) {
        const DataSourceDialogRunner dialog = dataSourceDialog.load();
        if (!dialog || !dialog()) {
            ActivityLog::write(std::string(notConnectedText) + dataSourceSettings().dataSourceName);
            return false;
        }
    }
    settleDataPath();
    const DataSourceSettings& settings = dataSourceSettings();
    ActivityLog::write("Connected to database. ODBC: " + settings.dataSourceName +
                       "  USER: " + settings.userName);
    ActivityLog::write("Catalog with data: " + settings.dataPath);
    resolveServiceTables();
    return true;
}

bool openCatalogueToCheck() {
    const bool connected = odbcAvailable() && connectWithStoredSettings();
    settleDataPath();
    if (connected)
        resolveServiceTables();
    return connected;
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
    // A directory that takes no file is told of before any block fails in it; the service runs
    // on all the same, and each block tries it again.
    checkDataDirectory();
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
