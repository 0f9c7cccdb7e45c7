// Data-source settings and the connector that opens the one ODBC connection of a program.
//
// Every program that touches the TYX database (service, editor, segment lister) keeps one
// process-wide DataSourceSettings and one DataSourceConnection (connection.h). A
// DataSourceConnector gathers the settings from the command line, the program's own settings
// file, TYX.ini and the built-in defaults, and opens the connection; every statement of the
// program is allocated on it. The connector stands above the statements: it lets the prepared
// statements and the batch go before a connection does.
//
// Results are flags: true for success. Failures the user must see are message boxes shown
// through the program's message-box hook. The password is never logged and never shown.
#pragma once

#include "dblib/connection.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <string_view>

// The three programs differ in where their settings come from and in what they show.
enum class ProgramVariant { service, editor, segmentLister };

struct DataSourceSettings {
    static constexpr std::size_t dataSourceNameCapacity = 511;
    static constexpr std::size_t userNameCapacity = 127;
    static constexpr std::size_t passwordCapacity = 127;
    static constexpr std::size_t dataPathCapacity = 2047;
    static constexpr std::size_t listerDataPathCapacity = 511;

    std::string dataSourceName;
    std::string userName;
    std::string password; // never logged, never shown
    std::string dataPath; // root directory of the TYX waveform data
};

// The process's settings, read directly by the programs' SQL code.
DataSourceSettings& dataSourceSettings();

// The connected database's product, as its driver names it ("SQLite", "PostgreSQL"); empty
// without a connection.
std::string connectedProductName();

// Runs on every connection the process opens, as soon as it is open and before anything else
// runs on it: for settings of the connection itself that the program needs whatever its data
// source says. None by default.
using ConnectionOpenedHook = void (*)();
void setConnectionOpenedHook(ConnectionOpenedHook hook);

// Makes sure the process's connection works (DataSourceConnector::ensureConnected).
void ensureDatabaseConnected();

// Disconnects and frees both handles; for the end of a program (and of a test).
void releaseDataSourceConnection();

// Whether the ODBC driver manager can give an environment at all (false: nothing can connect).
bool odbcAvailable();

struct DataSourceEntry {
    std::string name; // at most 511 characters; an empty name ends the list
    std::int32_t isSystem = 0;
};

// Texts of the connection boxes.
inline constexpr std::string_view connectErrorText =
    "При попытке подключения к базе данных произошла ошибка:\r\n";
inline constexpr std::string_view connectErrorTitle = "Ошибка при подключении к базе данных";
inline constexpr std::string_view connectReportTitle = "Подключение к источнику данных!";

// This process's command line (its words separated by blanks) and executable, from /proc/self.
std::string processCommandLine();
std::string processExecutable();

// Writes the data-source name, the user and the protected password into section DATABASE of
// `file`, where the service and the editor read them: the three together or none, since a new
// user with the old password would not log in. An empty password is stored empty, without a key
// file: there is nothing to protect. When the password cannot be protected, nothing is written
// and a box names the key file and why. Result: whether the file holds the three.
bool storeDataSourceSettings(const std::string& file);

class DataSourceConnector {
  public:
    static constexpr std::size_t maxDataSources = 256;
    static constexpr std::size_t commandLineTailCapacity = 511;

    // commandLine: the whole command line, words separated by blanks (the program's own name
    // first); executablePath: the running executable, whose lower-case base name names the
    // program settings file (the editor's is always "ovk.ini").
    DataSourceConnector(ProgramVariant variant, std::string_view commandLine,
                        std::string_view executablePath);
    // The same for this process, from /proc/self.
    explicit DataSourceConnector(ProgramVariant variant);
    virtual ~DataSourceConnector();

    // Fills dataSources(): the system data sources, then the user ones, at most 256 in all.
    void enumerateDataSources();

    // Takes the settings from the command line, the program settings file, TYX.ini and the
    // built-in defaults in turn and makes exactly one connection attempt. Result: connected.
    bool openWithStoredSettings();

    // The editor's form of openWithStoredSettings: the same sources, no connection. Always true.
    bool loadStoredSettings();

    // One connection attempt with the current settings (SQLConnect). With report, a successful
    // connection shows the report with the database's tables; a failure always shows the error
    // box. Result: connected.
    bool connect(bool report);
    // The same attempt showing nothing either way, for a program that only looks whether the
    // database answers. Result: connected.
    bool connectQuietly();

    // Disconnects the current connection, if there is one, after the prepared statements let go
    // of it. The handles stay until the next connect replaces them.
    void disconnect();

    // Nothing while the server has answered within serverProbeInterval() and no statement has
    // failed since; otherwise a cheap catalogue call on the connection (SQLGetTypeInfo), and, when
    // the server has not answered for that long, one catalogue query that reaches it. Result:
    // false when either fails or there is no connection.
    bool isAlive();

    // Reconnects (without report) when the connection is not alive. A failed reconnection shows
    // the error box; the caller's own statement then fails.
    void ensureConnected();

    // Opens unixODBC's data source administrator over `window` (a native window handle of the
    // caller's toolkit). Result: false when window is null, when the installer library or its
    // user-interface plugin cannot be loaded, or when the administrator reports failure.
    bool openAdministrator(void* window);

    ProgramVariant variant() const { return variant_; }
    // The command line from its first "ODBC=" (the key in any case) on, as it was typed.
    const std::string& commandLineTail() const { return commandLineTail_; }
    const std::string& systemSettingsPath() const { return systemSettingsPath_; }
    const std::string& programSettingsPath() const { return programSettingsPath_; }
    const std::array<DataSourceEntry, maxDataSources>& dataSources() const { return dataSources_; }

    // Stores one value into the process's settings, cut to its field's capacity in this
    // program (the data path keeps 511 characters in the segment lister).
    void setDataSourceName(std::string_view value) const;
    void setUserName(std::string_view value) const;
    void setPassword(std::string_view value) const;
    void setDataPath(std::string_view value) const;

  private:
    enum class Outcome { connected, failed, notTried };

    bool loadOrOpen(bool connecting);
    bool applyCommandLine();
    void readSettingsFile(const std::string& path, bool passwordIsProtected) const;
    void setBuiltInDefaults() const;
    Outcome attempt(bool connecting);
    bool open(); // connect's attempt, without its boxes

    ProgramVariant variant_;
    std::string commandLineTail_;
    std::string systemSettingsPath_;
    std::string programSettingsPath_;
    std::array<DataSourceEntry, maxDataSources> dataSources_;
};
