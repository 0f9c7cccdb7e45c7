/*
 * Builds ODBC data sources for tests by writing ini entries and running shell commands: the
 * project's scripts and PostgreSQL's client programs. All OdbcConfig objects share one pair of ini
 * files in a process-wide directory, so constructing or destroying one empties both for the whole
 * process. A PostgresDatabase takes its server from the caller or from testPostgres(), creates a
 * uniquely named database there and drops it in its destructor. The OdbcConfig has to exist first,
 * since the database's data source goes into its user ini file.
 */
#include "support/odbc_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The machine's drivers with DontDLClose set: a driver that stays loaded until the process ends
// keeps its name in the leak checker's reports, so that the drivers' own leaks can be told from
// ours.
std::string driversKeptLoaded(const std::string& odbcinst) {
    // Copies the text line by line and adds the setting right after each section header, so
    // "[A]\nDriver=x\n" becomes "[A]\nDontDLClose=1\nDriver=x\n". A header that ends the text
    // without a newline gets one first, or the setting would be glued to it.
    std::string out;
    std::size_t pos = 0;
    while (pos < odbcinst.size()) {
        std::size_t end = odbcinst.find('\n', pos);
        // The npos case must be handled before adding 1: npos + 1 wraps to 0, and the loop would
        // start again from the beginning.
        end = end == std::string::npos ? odbcinst.size() : end + 1;
        const std::string line = odbcinst.substr(pos, end - pos);
        out += line;
        if (line.starts_with('['))
            out += (line.ends_with('\n') ? "" : "\n") + std::string("DontDLClose=1\n");
        pos = end;
    }
    return out;
}

// The directory of the process's odbc.ini files, made and announced to unixODBC once.
const TempDir& odbcDirectory() {
    static const TempDir dir;
    // The initializer of a function-local static runs once, even with several threads calling. It
    // comes after `dir` because it writes into that directory, and it must finish before unixODBC
    // first reads the two variables.
    static const bool announced = [] {
        // The SQLite driver loads unixODBC's installer library at every connection and unloads
        // it again; kept loaded, the library keeps its name in leak reports, where its own
        // leaks are suppressed (tests/sanitizer/lsan.supp).
        ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
        // The user file needs a directory of its own because both ini files are named odbc.ini.
        std::filesystem::create_directories(dir.file("user"));
        writeFile(dir.file("odbcinst.ini"), driversKeptLoaded(readFile("/etc/odbcinst.ini")));
        ::setenv("ODBCSYSINI", dir.path().c_str(), 1);
        ::setenv("ODBCINI", dir.file("user/odbc.ini").c_str(), 1);
        return true;
    }();
    (void)announced;
    return dir;
}

std::string scriptPath(const char* name) {
    return sourceDirectory() + "/scripts/" + name;
}

// Numbers the databases of this process; atomic, so that two threads can't draw the same number.
std::atomic<int> databaseCounter{0};

} // namespace

int runShell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A shell ended by a signal has no exit status and gives -1, which callers comparing with 0
    // treat as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuoted(std::string_view text) {
    // Nothing is special to the shell inside single quotes except the quote itself, so each one
    // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty
    // text becomes '', which still counts as an argument.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string sourceDirectory() {
    return TARVIK_SOURCE_DIR;
}

OdbcConfig::OdbcConfig()
    : systemIni_(odbcDirectory().file("odbc.ini")),
      userIni_(odbcDirectory().file("user/odbc.ini")) {
    writeFile(systemIni_, "");
    writeFile(userIni_, "");
}

OdbcConfig::~OdbcConfig() {
    writeFile(systemIni_, "");
    writeFile(userIni_, "");
}

namespace {

void makeSqliteTyx(const std::string& dsn, const std::string& database, const std::string& ini,
                   bool demo) {
    const std::string command = shellQuoted(scriptPath("make-db")) + " sqlite " +
                                shellQuoted(database) + " --dsn " + shellQuoted(dsn) + " --ini " +
                                shellQuoted(ini) + (demo ? " --demo" : "");
    if (runShell(command) != 0)
        throw std::runtime_error("make-db sqlite failed");
}

} // namespace

std::string OdbcConfig::addSqliteTyx(const std::string& dsn, bool demo, bool system) {
    const std::string database = dir_.file(dsn + ".db");
    makeSqliteTyx(dsn, database, system ? systemIni_ : userIni_, demo);
    return database;
}

void OdbcConfig::addSqliteTyxAt(const std::string& dsn, const std::string& database, bool demo) {
    makeSqliteTyx(dsn, database, userIni_, demo);
}

std::string OdbcConfig::addSqliteEmpty(const std::string& dsn, bool system) {
    const std::string ini = system ? systemIni_ : userIni_;
    const std::string database = dir_.file(dsn + ".db");
    // The old contents are read and written back with the new section at the end, which keeps data
    // sources added earlier. The database file itself is not created here.
    writeFile(ini, readFile(ini) + "[" + dsn + "]\nDriver=SQLite3\nDatabase=" + database + "\n");
    return database;
}

const PostgresServer& testPostgres() {
    static const PostgresServer fromScript = [] {
        auto get = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        };
        return PostgresServer{get("TARVIK_TEST_PGHOST"), get("TARVIK_TEST_PGPORT"),
                              get("TARVIK_TEST_PGUSER"), get("TARVIK_TEST_PGPASSWORD"),
                              get("TARVIK_TEST_PGDIR")};
    }();
    // The port alone decides: when it is unset or empty, the other variables are ignored and a
    // cluster is started.
    if (!fromScript.port.empty())
        return fromScript;
    // Initialized only when control gets here, so a run with a given server starts none. If the
    // constructor throws, the static stays uninitialized and the next call tries again.
    static const std::unique_ptr<PostgresCluster> own = std::make_unique<PostgresCluster>();
    return own->server();
}

PostgresCluster::PostgresCluster() {
    // The server runs as another user when the tests run as root; it must reach its directory.
    ::chmod(dir_.path().c_str(), 0711);
    const std::string out = dir_.file("settings");
    if (runShell(shellQuoted(scriptPath("pg-cluster")) + " start " + shellQuoted(dir_.file("pg")) +
                 " > " + shellQuoted(out)) != 0)
        throw std::runtime_error("could not start a PostgreSQL test cluster");
    const std::string text = readFile(out);
    // Returns what stands between "key=" and the end of that line, or "" when the key is absent.
    // On a last line without a newline, find gives npos and substr stops at the end of the text.
    auto value = [&text](const std::string& key) {
        const std::size_t at = text.find(key + "=");
        if (at == std::string::npos)
            return std::string();
        const std::size_t start = at + key.size() + 1;
        return text.substr(start, text.find('\n', start) - start);
    };
    server_ = {value("TARVIK_TEST_PGHOST"), value("TARVIK_TEST_PGPORT"),
               value("TARVIK_TEST_PGUSER"), value("TARVIK_TEST_PGPASSWORD"),
               value("TARVIK_TEST_PGDIR")};
}

PostgresCluster::~PostgresCluster() {
    runShell(shellQuoted(scriptPath("pg-cluster")) + " stop " + shellQuoted(dir_.file("pg")));
}

bool PostgresCluster::restart() const {
    // server_ is not read again, so it keeps the settings printed at the first start.
    return runShell(shellQuoted(scriptPath("pg-cluster")) + " restart " +
                    shellQuoted(dir_.file("pg"))) == 0;
}

int runWithPostgresPassword(const std::string& command, const PostgresServer& server) {
    // The assignment prefix reaches only the first simple command, so `command` must begin with
    // the program that needs the password.
    return runShell("PGPASSWORD=" + shellQuoted(server.password) + " " + command);
}

PostgresDatabase::PostgresDatabase(OdbcConfig& config, const std::string& dsn, bool withSchema,
                                   bool demo, const PostgresServer* server)
    : server_(server ? *server : testPostgres()),
      name_("tyx_" + std::to_string(::getpid()) + "_" + std::to_string(databaseCounter++)) {
    const PostgresServer& pg = server_;
    std::string command;
    if (withSchema) {
        command = shellQuoted(scriptPath("make-db")) + " postgresql " + name_ + " --host " +
                  pg.host + " --port " + pg.port + " --user " + shellQuoted(pg.user) + " --dsn " +
                  shellQuoted(dsn) + " --ini " + shellQuoted(config.userIni()) +
                  (demo ? " --demo" : "");
    } else {
        command = "createdb -h " + pg.host + " -p " + pg.port + " -U " + shellQuoted(pg.user) +
                  " " + name_;
        // This entry holds neither user nor password.
        writeFile(config.userIni(), readFile(config.userIni()) + "[" + dsn +
                                        "]\nDriver=PostgreSQL Unicode\nServername=" + pg.host +
                                        "\nPort=" + pg.port + "\nDatabase=" + name_ + "\n");
    }
    if (runWithPostgresPassword(command, pg) != 0)
        throw std::runtime_error("could not create PostgreSQL database " + name_);
}

PostgresDatabase::~PostgresDatabase() {
    const PostgresServer& pg = server_;
    // With --force, sessions still connected are ended instead of blocking the drop. The exit
    // status is ignored, so a failed drop goes unreported.
    runWithPostgresPassword("dropdb --force -h " + pg.host + " -p " + pg.port + " -U " +
                                shellQuoted(pg.user) + " " + name_ + " >/dev/null 2>&1",
                            pg);
}

int PostgresDatabase::execute(const std::string& sql) const {
    const PostgresServer& pg = server_;
    // -X keeps a personal psqlrc from changing the outcome. Only standard output is discarded, so
    // error messages still appear in the test's output.
    return runWithPostgresPassword("psql -X -q -v ON_ERROR_STOP=1 -h " + pg.host + " -p " +
                                       pg.port + " -U " + shellQuoted(pg.user) + " -d " + name_ +
                                       " -c " + shellQuoted(sql) + " >/dev/null",
                                   pg);
}

std::string PostgresDatabase::scalar(const std::string& sql) const {
    const PostgresServer& pg = server_;
    // -t and -A leave bare values without headers or padding; several columns would arrive joined
    // by "|".
    const std::string command = "PGPASSWORD=" + shellQuoted(pg.password) + " psql -X -tA -h " +
                                pg.host + " -p " + pg.port + " -U " + shellQuoted(pg.user) +
                                " -d " + name_ + " -c " + shellQuoted(sql) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "";
    // Only the first line is read, at most 255 characters of it. A failed query prints nothing
    // here and gives "", the same as a query without rows.
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string value = got ? line : "";
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}
