// The process's one ODBC connection and what is known of it: its handles, whether it is open,
// when the server last answered, whether a statement failed since, and how many connections the
// process has opened. The lowest floor of the library: the statements and the batch transaction
// stand on it, and the connector (data_source.h) opens and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <sys/types.h>

struct DataSourceConnection {
    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC connection = SQL_NULL_HDBC;
    bool connected = false;
    // When the server last answered (a connection, a probe or a statement); isAlive asks the
    // server itself only when that is longer ago than serverProbeInterval().
    std::chrono::steady_clock::time_point lastAnswer{};
    // A statement failed since that answer: isAlive probes the connection again.
    bool statementFailed = false;
    // A database in a file (SQLite): its path and the file the connection opened there. A file
    // moved away or removed under the process goes on taking commits that nobody at the path
    // sees, so the file at the path is compared with this one before work is promised.
    std::string filePath; // empty: not a database in a file
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    // The file at the path was found to be another (or none): the connection is opened again.
    bool fileReplaced = false;
};

// The process's connection; every statement is allocated on its connection handle. A thread
// that has a connection of its own (useThreadConnection) gets that one instead.
DataSourceConnection& dataSourceConnection();

// From now on the calling thread's statements run on `own` (opened by the connector like the
// process's one), so that threads serving requests side by side never share a connection; null
// gives the thread the process's connection again.
void useThreadConnection(DataSourceConnection* own);

// Keeps unixODBC's installer library loaded for the life of the process (useThreadConnection
// does it too): for a program whose threads connect, from before its first connection.
void keepOdbcInstallerLoaded();

// How long a server answer vouches for the connection (1 s); tests set 0 to probe every time.
std::chrono::milliseconds& serverProbeInterval();

// Notes that the server has just answered on the connection.
void noteServerAnswered();

// How many connections this process has opened; a change tells whoever keeps what it read from
// the database that the connection it read on is gone.
std::uint64_t connectionsOpened();
// The connector's note of a connection it has just opened.
void noteConnectionOpened();

// How long the database may keep a call waiting. A server whose packets are dropped on the way
// (not refused) would hold a statement until the kernel's own retransmissions give up, many
// minutes; within these bounds the call fails instead, and the connection is opened again. 0
// turns a bound off. The service sets them from its configuration before it connects.
struct CatalogueBounds {
    int keepaliveSeconds = 5;       // an idle connection is probed after this long
    int networkTimeoutSeconds = 20; // data or probes unacknowledged this long end it; a connect too
    int statementTimeoutSeconds = 20; // the server cancels a statement that runs longer
};
CatalogueBounds& catalogueBounds();
// The longest a bounded call can wait (the three bounds together); zero when the network bound is
// off, since then nothing bounds a call to a server that does not answer.
std::chrono::seconds catalogueCallBound();

// A call that waits for the database (a connect, a statement, a commit, a probe): its begin and
// end, and how long the one under way has waited so far (zero when none is under way). The
// worker makes the calls; any thread may ask.
void noteCatalogueCallStarted();
void noteCatalogueCallEnded();
std::chrono::steady_clock::duration catalogueCallWaiting();
// Marks such a call for as long as it lives.
struct CatalogueCall {
    CatalogueCall() { noteCatalogueCallStarted(); }
    ~CatalogueCall() { noteCatalogueCallEnded(); }
    CatalogueCall(const CatalogueCall&) = delete;
    CatalogueCall& operator=(const CatalogueCall&) = delete;
};

// Notes the file a database in a file is at (`path`), as the connection has just opened it;
// an empty path: none. False when nothing is at the path.
bool noteCatalogueFile(const std::string& path);
// The log line's beginning when the file at the path is not the one open; the path follows.
inline constexpr const char* catalogueFileReplacedText = "Catalogue file replaced or removed: ";
// Whether the file at the connection's path is still the one it opened (true for a database
// that is not in a file). When it is not, the connection is marked to be opened again.
bool catalogueFileAtItsPath();
