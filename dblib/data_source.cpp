#include "dblib/data_source.h"

#include "common/activity_log.h"
#include "common/build_settings.h"
#include "common/configuration_file.h"
#include "common/message_box.h"
#include "common/profile.h"
#include "common/text_rules.h"
#include "dblib/password_protection.h"
#include "dblib/prepared_statement.h"
#include "dblib/transaction.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <odbcinst.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view builtInDataSourceName = "TYX";
constexpr std::string_view builtInUserName = "TYX";
constexpr std::string_view editorSettingsFile = "ovk.ini";
constexpr std::string_view systemSettingsFile = "TYX.ini";

// A protected password is longer than the password itself; it is read whole, then unprotected
// and cut to the password's capacity.
constexpr std::size_t storedPasswordCapacity = 1023;
constexpr std::size_t catalogueNameBuffer = 64;
constexpr SQLSMALLINT diagnosticBuffer = 1024;
constexpr SQLSMALLINT dataSourceNameBuffer = 512;
constexpr std::size_t dataPathBuffer = 4096;

constexpr const char* livenessProbeTable = "TARVIK_LIVENESS_PROBE";

const char* const commandLinePrefixes[] = {"ODBC=", "USER=", "PASSWORD=", "DATA="};

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string currentDirectory() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

// The program settings file: the executable's base name, cut at its first ".", in lower case so
// that the service's is the same file as its configuration file tarvik.ini.
std::string programSettingsFileName(ProgramVariant variant, std::string_view executablePath) {
    if (variant == ProgramVariant::editor)
        return std::string(editorSettingsFile);
    std::string_view base = executablePath;
    if (const std::size_t slash = base.rfind('/'); slash != base.npos)
        base.remove_prefix(slash + 1);
    if (const std::size_t dot = base.find('.'); dot != base.npos)
        base = base.substr(0, dot);
    return lowerCased(base) + ".ini";
}

std::string fetchedText(const SQLCHAR* buffer, SQLLEN indicator, std::size_t bufferSize) {
    if (indicator == SQL_NULL_DATA)
        return std::string();
    const char* text = reinterpret_cast<const char*>(buffer);
    return std::string(text, ::strnlen(text, bufferSize));
}

std::string connectionDiagnostic(SQLHDBC connection) {
    SQLCHAR state[6] = {};
    SQLINTEGER nativeError = 0;
    SQLCHAR message[diagnosticBuffer] = {};
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_DBC, connection, 1, state, &nativeError, message, diagnosticBuffer,
                  &length);
    return fetchedText(message, SQL_NTS, sizeof message);
}

// "\t<name>\r\n" for every table of the database, and how many there were. False when the
// catalogue cannot be asked.
bool listTables(SQLHDBC connection, std::string& list, int& count) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return false;
    const SQLRETURN rc =
        SQLTables(statement, nullptr, 0, nullptr, 0, nullptr, 0,
                  const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>("'TABLE'")), SQL_NTS);
    if (SQL_SUCCEEDED(rc)) {
        SQLCHAR name[catalogueNameBuffer] = {};
        SQLLEN indicator = 0;
        SQLBindCol(statement, 3, SQL_C_CHAR, name, sizeof name, &indicator);
        while (SQL_SUCCEEDED(SQLFetch(statement))) {
            list += '\t';
            list += fetchedText(name, indicator, sizeof name);
            list += "\r\n";
            ++count;
        }
        SQLCloseCursor(statement);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return SQL_SUCCEEDED(rc);
}

void showConnectionReport(SQLHDBC connection) {
    const DataSourceSettings& settings = dataSourceSettings();
    std::string text = "Успешное подключение к DSN: " + settings.dataSourceName + "\t\r\n" +
                       "Пользователь: " + settings.userName + "\r\n\r\n";
    std::string list;
    int count = 0;
    if (listTables(connection, list, count))
        text += "Количество таблиц: " + std::to_string(count) + "\r\n" + list;
    showMessageBox(text, connectReportTitle, MessageIcon::information);
}

// A prepared statement's handle goes with its connection: the statements let go of theirs first.
// An open batch ends with them only when the connection goes for good (the program's end); a
// connection replaced by the next one leaves the batch open and lost, so that nothing of it
// commits by itself on the new one.
void freeHandles(DataSourceConnection& c, bool forGood) {
    if (c.connection != SQL_NULL_HDBC) {
        releasePreparedStatements();
        closeTransactionBeforeDisconnect(forGood);
        if (c.connected)
            SQLDisconnect(c.connection);
        SQLFreeHandle(SQL_HANDLE_DBC, c.connection);
    }
    if (c.environment != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, c.environment);
    c = DataSourceConnection{};
}

// A connection-string value as drivers read it: braced when it holds what would end it.
std::string connectionValue(const std::string& value) {
    const bool plain = value.find_first_of(";{}") == std::string::npos &&
                       (value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (plain)
        return value;
    std::string braced = "{";
    for (const char ch : value) {
        braced += ch;
        if (ch == '}')
            braced += '}';
    }
    return braced + "}";
}

// Hands each data source the driver manager lists from `first` on to onSource (its name and its
// description, which names its driver) until onSource returns false.
template <class OnSource>
void eachDataSource(SQLHENV environment, SQLUSMALLINT first, OnSource onSource) {
    for (SQLUSMALLINT direction = first;; direction = SQL_FETCH_NEXT) {
        SQLCHAR name[dataSourceNameBuffer] = {};
        SQLCHAR description[dataSourceNameBuffer] = {};
        SQLSMALLINT nameLength = 0;
        SQLSMALLINT descriptionLength = 0;
        if (!SQL_SUCCEEDED(SQLDataSources(environment, direction, name, sizeof name, &nameLength,
                                          description, sizeof description, &descriptionLength)) ||
            !onSource(fetchedText(name, SQL_NTS, sizeof name),
                      fetchedText(description, SQL_NTS, sizeof description)))
            return;
    }
}

// Whether the data source's driver (as the driver manager describes it) is the PostgreSQL one, the
// only one here that talks to its server over the network; the others are opened by name alone, as
// they always were (the SQLite driver, connected by a connection string, reads a data source whose
// file changed in the same process as it read it first).
bool isPostgresDataSource(SQLHENV environment, const std::string& name) {
    bool postgres = false;
    eachDataSource(environment, SQL_FETCH_FIRST,
                   [&](const std::string& source, const std::string& driver) {
                       if (source != name)
                           return true;
                       postgres = lowerCased(driver).find("postgres") != std::string::npos;
                       return false;
                   });
    return postgres;
}

// The data source with the user and password of the settings (those of the data source where
// they are empty) and the bounds of the catalogue's calls. The PostgreSQL driver hands pqopt to
// its client library: keepalives and a user timeout end a connection whose server no longer
// acknowledges anything, and the server cancels a statement that runs too long.
std::string connectionString(const DataSourceSettings& s, const CatalogueBounds& bounds) {
    // An empty name is the driver manager's default data source, as SQLConnect takes it.
    std::string text =
        "DSN=" + connectionValue(s.dataSourceName.empty() ? "DEFAULT" : s.dataSourceName);
    if (!s.userName.empty())
        text += ";UID=" + connectionValue(s.userName);
    if (!s.password.empty())
        text += ";PWD=" + connectionValue(s.password);
    // The client's socket and, through the session's options, the server's: a backend left
    // behind by a connection that the client gave up would hold its transaction's locks until
    // the server's own keepalive (hours) noticed.
    std::string client;
    std::string server;
    const auto add = [](std::string& list, const std::string& option) {
        list += (list.empty() ? "" : " ") + option;
    };
    if (bounds.keepaliveSeconds > 0) {
        const std::string idle = std::to_string(bounds.keepaliveSeconds);
        add(client, "keepalives=1 keepalives_idle=" + idle + " keepalives_interval=" + idle +
                        " keepalives_count=3");
        add(server, "-c tcp_keepalives_idle=" + idle + " -c tcp_keepalives_interval=" + idle +
                        " -c tcp_keepalives_count=3");
    }
    if (bounds.networkTimeoutSeconds > 0) {
        const std::string milliseconds = std::to_string(bounds.networkTimeoutSeconds * 1000);
        add(client, "tcp_user_timeout=" + milliseconds);
        add(server, "-c tcp_user_timeout=" + milliseconds);
    }
    if (bounds.statementTimeoutSeconds > 0)
        add(server,
            "-c statement_timeout=" + std::to_string(bounds.statementTimeoutSeconds * 1000));
    std::string options = client;
    if (!server.empty())
        add(options, "options='" + server + "'");
    if (!options.empty())
        text += ";pqopt={" + options + "}";
    return text;
}

// The database product the connection is to ("SQLite", "PostgreSQL"); "" when it cannot say.
std::string productName(SQLHDBC connection) {
    char name[64] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(connection, SQL_DBMS_NAME, name, sizeof name, &length)))
        return "";
    return name;
}

// The file of a database in a file, as it names its main database (SQLite); "" for any other.
std::string databaseFilePath(SQLHDBC connection) {
    if (productName(connection) != "SQLite")
        return "";
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return "";
    std::string path;
    SQLCHAR name[dataPathBuffer] = {};
    SQLCHAR file[dataPathBuffer] = {};
    SQLLEN nameIndicator = 0;
    SQLLEN fileIndicator = 0;
    if (SQL_SUCCEEDED(SQLExecDirect(
            statement,
            const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>("PRAGMA database_list")),
            SQL_NTS))) {
        SQLBindCol(statement, 2, SQL_C_CHAR, name, sizeof name, &nameIndicator);
        SQLBindCol(statement, 3, SQL_C_CHAR, file, sizeof file, &fileIndicator);
        while (path.empty() && SQL_SUCCEEDED(SQLFetch(statement)))
            if (fetchedText(name, nameIndicator, sizeof name) == "main")
                path = fetchedText(file, fileIndicator, sizeof file);
        SQLCloseCursor(statement);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return path;
}

using ManageDataSources = BOOL (*)(HWND);

ManageDataSources administratorEntry() {
    static const ManageDataSources entry = [] {
        void* library = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            library = ::dlopen("libodbcinst.so", RTLD_NOW | RTLD_LOCAL);
        return library
                   ? reinterpret_cast<ManageDataSources>(::dlsym(library, "SQLManageDataSources"))
                   : nullptr;
    }();
    return entry;
}

} // namespace

std::string processCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!words.empty() && words.back() == '\0')
        words.pop_back();
    for (char& c : words)
        if (c == '\0')
            c = ' ';
    return words;
}

std::string processExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

DataSourceSettings& dataSourceSettings() {
    static DataSourceSettings settings;
    return settings;
}

void releaseDataSourceConnection() {
    freeHandles(dataSourceConnection(), true);
}

void ensureDatabaseConnected() {
    static DataSourceConnector connector(ProgramVariant::service, "", "");
    connector.ensureConnected();
}

namespace {
std::atomic<ConnectionOpenedHook> connectionOpenedHook{nullptr};
}

std::string connectedProductName() {
    const DataSourceConnection& c = dataSourceConnection();
    return c.connected ? productName(c.connection) : "";
}

void setConnectionOpenedHook(ConnectionOpenedHook hook) {
    connectionOpenedHook = hook;
}

namespace {
constexpr const char* dataSourceNotSavedTitle = "Сохранение параметров базы данных";
constexpr const char* dataSourceNotSaved =
    "Источник данных, пользователь и пароль не сохранены: пароль нельзя защитить (файл ключа ";
} // namespace

bool storeDataSourceSettings(const std::string& file) {
    const DataSourceSettings& s = dataSourceSettings();
    // The password is never stored in the clear.
    std::string storedPassword;
    std::string problem;
    if (!s.password.empty() && !protectPassword(s.password, storedPassword, &problem)) {
        showMessageBox(std::string(dataSourceNotSaved) + secretKeyPath() + ": " + problem + ")",
                       dataSourceNotSavedTitle, MessageIcon::warning);
        return false;
    }
    return writeProfileStrings(file, {{databaseSection, odbcKey, s.dataSourceName},
                                      {databaseSection, userKey, s.userName},
                                      {databaseSection, passwordKey, storedPassword}});
}

bool odbcAvailable() {
    SQLHENV probe = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &probe)))
        return false;
    SQLFreeHandle(SQL_HANDLE_ENV, probe);
    return true;
}

DataSourceConnector::DataSourceConnector(ProgramVariant variant, std::string_view commandLine,
                                         std::string_view executablePath)
    : variant_(variant) {
    programSettingsPath_ =
        currentDirectory() + "/" + programSettingsFileName(variant, executablePath);
    // The editor saves the data source into the service's configuration file; where the service
    // has one there, the page starts from it, so that OK never writes other values over the
    // data source the service connects with.
    if (variant == ProgramVariant::editor &&
        !readProfileString(configurationFile, databaseSection, odbcKey, "", 1).empty())
        programSettingsPath_ = currentDirectory() + "/" + configurationFile;
    systemSettingsPath_ = systemSettingsDirectory() + "/" + std::string(systemSettingsFile);
    // Keys in any case, values as typed: paths, PostgreSQL roles and passwords are
    // case-sensitive here.
    const std::string upper = upperCased(commandLine);
    if (const std::size_t odbc = upper.find("ODBC="); odbc != upper.npos)
        commandLineTail_ = cutToCharacters(commandLine.substr(odbc), commandLineTailCapacity);
}

DataSourceConnector::DataSourceConnector(ProgramVariant variant)
    : DataSourceConnector(variant, processCommandLine(), processExecutable()) {}

DataSourceConnector::~DataSourceConnector() = default;

void DataSourceConnector::setDataSourceName(std::string_view value) const {
    dataSourceSettings().dataSourceName =
        cutToCharacters(value, DataSourceSettings::dataSourceNameCapacity);
}

void DataSourceConnector::setUserName(std::string_view value) const {
    dataSourceSettings().userName = cutToCharacters(value, DataSourceSettings::userNameCapacity);
}

void DataSourceConnector::setPassword(std::string_view value) const {
    dataSourceSettings().password = cutToCharacters(value, DataSourceSettings::passwordCapacity);
}

void DataSourceConnector::setDataPath(std::string_view value) const {
    dataSourceSettings().dataPath =
        cutToCharacters(value, variant_ == ProgramVariant::segmentLister
                                   ? DataSourceSettings::listerDataPathCapacity
                                   : DataSourceSettings::dataPathCapacity);
}

// Tokens of the tail must come as ODBC=, USER=, PASSWORD=, DATA= (the keys in any case); the
// scan stops at the first token out of that order. Result: whether the command line names a
// data source.
bool DataSourceConnector::applyCommandLine() {
    using Setter = void (DataSourceConnector::*)(std::string_view) const;
    const Setter setters[] = {&DataSourceConnector::setDataSourceName,
                              &DataSourceConnector::setUserName, &DataSourceConnector::setPassword,
                              &DataSourceConnector::setDataPath};
    std::string_view rest = commandLineTail_;
    std::size_t position = 0;
    while (position < std::size(commandLinePrefixes)) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == rest.npos)
            break;
        rest.remove_prefix(start);
        const std::string_view token = rest.substr(0, rest.find(' '));
        rest.remove_prefix(token.size());
        const std::string_view prefix = commandLinePrefixes[position];
        if (!equalsIgnoringCase(token.substr(0, prefix.size()), prefix))
            break;
        (this->*setters[position])(token.substr(token.find('=') + 1));
        ++position;
    }
    return position > 0;
}

void DataSourceConnector::readSettingsFile(const std::string& path,
                                           bool passwordIsProtected) const {
    const bool lister = variant_ == ProgramVariant::segmentLister;
    const std::string noName;
    const std::string defaultName = lister ? std::string(builtInDataSourceName) : noName;
    const std::string defaultUser = lister ? std::string(builtInUserName) : noName;
    const std::string defaultPassword = lister ? std::string(TYX_DEFAULT_PASSWORD) : noName;
    setDataSourceName(readProfileString(path, databaseSection, odbcKey, defaultName,
                                        DataSourceSettings::dataSourceNameCapacity));
    setUserName(readProfileString(path, databaseSection, userKey, defaultUser,
                                  DataSourceSettings::userNameCapacity));
    const std::string stored = readProfileString(path, databaseSection, passwordKey,
                                                 defaultPassword, storedPasswordCapacity);
    setPassword(passwordIsProtected ? unprotectPassword(stored) : stored);
    setDataPath(readProfileString(path, dataSection, directoryKey, "",
                                  DataSourceSettings::dataPathCapacity));
}

void DataSourceConnector::setBuiltInDefaults() const {
    setDataSourceName(builtInDataSourceName);
    setUserName(builtInUserName);
    setPassword(TYX_DEFAULT_PASSWORD);
    setDataPath(variant_ == ProgramVariant::segmentLister ? "" : TYX_DEFAULT_DATA_PATH);
}

DataSourceConnector::Outcome DataSourceConnector::attempt(bool connecting) {
    if (!connecting)
        return Outcome::notTried;
    if (connect(false))
        return Outcome::connected;
    disconnect();
    return Outcome::failed;
}

// One path for the three programs: the service and the lister connect, the editor only loads;
// the lister connects with whatever its settings file holds and never re-reads the data path.
bool DataSourceConnector::loadOrOpen(bool connecting) {
    const bool lister = variant_ == ProgramVariant::segmentLister;
    bool anAttemptFailed = false;
    if (applyCommandLine()) {
        if (attempt(connecting) != Outcome::failed)
            return true;
        anAttemptFailed = true;
    }
    if (!anAttemptFailed && fileExists(programSettingsPath_)) {
        readSettingsFile(programSettingsPath_, true);
        if (lister || !dataSourceSettings().dataSourceName.empty()) {
            if (attempt(connecting) != Outcome::failed)
                return true;
            anAttemptFailed = true;
        }
        if (!lister && !dataSourceSettings().dataPath.empty())
            setDataPath(readProfileString(systemSettingsPath_, dataSection, directoryKey, "",
                                          DataSourceSettings::dataPathCapacity));
    }
    if (anAttemptFailed)
        return false;
    if (fileExists(systemSettingsPath_)) {
        readSettingsFile(systemSettingsPath_, false);
        if (lister || !dataSourceSettings().dataSourceName.empty())
            return attempt(connecting) != Outcome::failed;
    }
    setBuiltInDefaults();
    return attempt(connecting) != Outcome::failed;
}

bool DataSourceConnector::openWithStoredSettings() {
    return loadOrOpen(true);
}

bool DataSourceConnector::loadStoredSettings() {
    loadOrOpen(false);
    return true;
}

bool DataSourceConnector::connect(bool report) {
    if (!open()) {
        showMessageBox(std::string(connectErrorText) +
                           connectionDiagnostic(dataSourceConnection().connection),
                       connectErrorTitle, MessageIcon::error);
        return false;
    }
    if (report && variant_ != ProgramVariant::segmentLister)
        showConnectionReport(dataSourceConnection().connection);
    return true;
}

bool DataSourceConnector::connectQuietly() {
    return open();
}

bool DataSourceConnector::open() {
    DataSourceConnection& c = dataSourceConnection();
    freeHandles(c, false);
    if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.environment) == SQL_ERROR) {
        c.environment = SQL_NULL_HENV;
        return false;
    }
    SQLSetEnvAttr(c.environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                  0);
    if (SQLAllocHandle(SQL_HANDLE_DBC, c.environment, &c.connection) == SQL_ERROR) {
        c.connection = SQL_NULL_HDBC;
        return false;
    }
    const CatalogueBounds& bounds = catalogueBounds();
    if (bounds.networkTimeoutSeconds > 0) // drivers that cannot bound a connect refuse it: fine
        SQLSetConnectAttr(
            c.connection, SQL_ATTR_LOGIN_TIMEOUT,
            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(bounds.networkTimeoutSeconds)), 0);
    DataSourceSettings& s = dataSourceSettings();
    SQLRETURN rc = SQL_ERROR;
    {
        const CatalogueCall call;
        if (isPostgresDataSource(c.environment, s.dataSourceName)) {
            std::string text = connectionString(s, bounds);
            rc = SQLDriverConnect(c.connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                  SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        } else {
            auto text = [](std::string& value) { return reinterpret_cast<SQLCHAR*>(value.data()); };
            rc = SQLConnect(c.connection, text(s.dataSourceName), SQL_NTS, text(s.userName),
                            SQL_NTS, text(s.password), SQL_NTS);
        }
    }
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
        return false;
    c.connected = true;
    noteConnectionOpened();
    noteCatalogueFile(databaseFilePath(c.connection));
    if (const ConnectionOpenedHook hook = connectionOpenedHook.load())
        hook(); // before a batch carried over turns the driver's autocommit off
    continueTransactionAfterConnect();
    noteServerAnswered();
    return true;
}

void DataSourceConnector::disconnect() {
    DataSourceConnection& c = dataSourceConnection();
    releasePreparedStatements();
    closeTransactionBeforeDisconnect(false);
    if (c.connection != SQL_NULL_HDBC)
        SQLDisconnect(c.connection);
    c.connected = false;
    c.lastAnswer = {};
}

// SQLGetTypeInfo is the liveness test the suite has always used, but the PostgreSQL driver
// answers it from its own tables without asking the server, so a restarted server went unnoticed
// until the next real statement failed. A catalogue query for a table that does not exist
// reaches the server; it costs a round trip, so it is left out while the server has answered
// within the last second (the statements of one block follow each other that closely). Within
// that second SQLGetTypeInfo can only fail on a connection that a failed statement has found
// broken, so it is left out too until one fails: it costs the PostgreSQL driver tens of
// microseconds, as much as a statement.
bool DataSourceConnector::isAlive() {
    DataSourceConnection& c = dataSourceConnection();
    const bool answeredLately =
        std::chrono::steady_clock::now() - c.lastAnswer < serverProbeInterval();
    if (c.fileReplaced)
        return false;
    if (c.connected && answeredLately && !c.statementFailed)
        return true;
    // A failed statement may have failed on a file put in the place of the one open (an empty
    // one): what is at the path now is opened.
    if (c.connected && !catalogueFileAtItsPath()) {
        ActivityLog::writeRepeatable(std::string(catalogueFileReplacedText) + c.filePath);
        return false;
    }
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, c.connection, &statement);
    if (!SQL_SUCCEEDED(rc))
        return false;
    const CatalogueCall call;
    rc = SQLGetTypeInfo(statement, SQL_ALL_TYPES);
    if (rc != SQL_ERROR && rc != SQL_INVALID_HANDLE && !answeredLately) {
        SQLFreeStmt(statement, SQL_CLOSE);
        rc = SQLTables(statement, nullptr, 0, nullptr, 0,
                       const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(livenessProbeTable)),
                       SQL_NTS, nullptr, 0);
        if (rc != SQL_ERROR && rc != SQL_INVALID_HANDLE)
            noteServerAnswered();
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return rc != SQL_ERROR && rc != SQL_INVALID_HANDLE;
}

void DataSourceConnector::ensureConnected() {
    if (isAlive())
        return;
    const bool wasConnected = dataSourceConnection().connected;
    disconnect();
    if (connect(false) && !wasConnected)
        ActivityLog::writeRecovery("Connected to database again. ODBC: " +
                                   dataSourceSettings().dataSourceName);
}

void DataSourceConnector::enumerateDataSources() {
    SQLHENV environment = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        return;
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        SQLFreeHandle(SQL_HANDLE_ENV, environment);
        return;
    }
    std::size_t next = 0;
    for (const auto& [first, isSystem] :
         {std::pair{SQL_FETCH_FIRST_SYSTEM, 1}, std::pair{SQL_FETCH_FIRST_USER, 0}})
        eachDataSource(
            environment, first,
            [&, isSystem = isSystem](const std::string& name, const std::string&) {
                if (next < maxDataSources)
                    dataSources_[next++] = {
                        cutToCharacters(name, DataSourceSettings::dataSourceNameCapacity),
                        isSystem};
                return true;
            });
    SQLFreeHandle(SQL_HANDLE_ENV, environment);
}

bool DataSourceConnector::openAdministrator(void* window) {
    if (!window)
        return false;
    const ManageDataSources manage = administratorEntry();
    if (!manage)
        return false;
    // unixODBC wants its own window record around the toolkit's handle; an empty plugin name
    // selects the user-interface plugin configured in odbcinst.ini.
    ODBCINSTWND record{};
    record.hWnd = static_cast<HWND>(window);
    return manage(reinterpret_cast<HWND>(&record)) != 0;
}
