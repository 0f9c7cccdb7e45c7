#include "dblib/transaction.h"

#include "dblib/connection.h"
#include "dblib/sql_error.h"

namespace {

struct Batch {
    bool open = false;
    bool lost = false;   // the connection went while open: the work done so far is gone
    bool failed = false; // a statement of the batch failed
};

Batch& batch() {
    static Batch b;
    return b;
}

bool setAutocommit(SQLHDBC connection, bool on) {
    const auto value = reinterpret_cast<SQLPOINTER>(
        static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF));
    return SQL_SUCCEEDED(SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT, value, 0));
}

// Ends the transaction on the connection and goes back to committing every statement.
bool endTransaction(SQLHDBC connection, SQLSMALLINT completion) {
    bool ended = false;
    {
        const CatalogueCall call;
        ended = SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection, completion));
    }
    if (!ended)
        logSqlError(SQL_NULL_HSTMT, SQL_NULL_HENV, connection);
    setAutocommit(connection, true);
    return ended;
}

} // namespace

bool beginTransaction() {
    Batch& b = batch();
    if (b.open)
        return true;
    const DataSourceConnection& c = dataSourceConnection();
    if (!c.connected || !setAutocommit(c.connection, false))
        return false;
    b = {true, false, false};
    return true;
}

bool transactionOpen() {
    return batch().open;
}

bool transactionFailed() {
    return batch().open && (batch().failed || batch().lost);
}

void noteFailureInTransaction() {
    if (batch().open)
        batch().failed = true;
}

bool commitTransaction() {
    Batch& b = batch();
    if (!b.open)
        return true;
    const DataSourceConnection& c = dataSourceConnection();
    // A failed statement may have aborted the transaction (PostgreSQL then answers COMMIT with a
    // rollback and no error): such a batch is taken back, never reported as held.
    const bool lost = b.lost || b.failed || !c.connected;
    b = {};
    if (lost) {
        if (c.connected)
            endTransaction(c.connection, SQL_ROLLBACK);
        return false;
    }
    if (endTransaction(c.connection, SQL_COMMIT))
        return true;
    noteStatementFailed();
    endTransaction(c.connection, SQL_ROLLBACK);
    return false;
}

void rollbackTransaction() {
    Batch& b = batch();
    if (!b.open)
        return;
    b = {};
    const DataSourceConnection& c = dataSourceConnection();
    if (c.connected)
        endTransaction(c.connection, SQL_ROLLBACK);
}

void closeTransactionBeforeDisconnect(bool forGood) {
    Batch& b = batch();
    const DataSourceConnection& c = dataSourceConnection();
    if (!b.open)
        return;
    b.lost = true;
    if (forGood)
        b = {};
    // A driver may refuse to disconnect in the middle of a transaction.
    if (c.connected)
        endTransaction(c.connection, SQL_ROLLBACK);
}

void continueTransactionAfterConnect() {
    Batch& b = batch();
    if (!b.open)
        return;
    b.lost = true;
    setAutocommit(dataSourceConnection().connection, false);
}

void noteStatementFailed() {
    dataSourceConnection().statementFailed = true;
    noteFailureInTransaction();
}
