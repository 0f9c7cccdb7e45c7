// The process's one ODBC connection and what is known of it: its handles, whether it is open,
// when the server last answered, whether a statement failed since, and how many connections the
// process has opened. The lowest floor of the library: the statements and the batch transaction
// stand on it, and the connector (data_source.h) opens and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <sql.h>
#include <sqlext.h>

struct DataSourceConnection {
    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC connection = SQL_NULL_HDBC;
    bool connected = false;
    // When the server last answered (a connection, a probe or a statement); isAlive asks the
    // server itself only when that is longer ago than serverProbeInterval().
    std::chrono::steady_clock::time_point lastAnswer{};
    // A statement failed since that answer: isAlive probes the connection again.
    bool statementFailed = false;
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
