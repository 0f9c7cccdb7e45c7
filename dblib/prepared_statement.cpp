/*
 * Keeps a prepared ODBC statement alive between runs and renews it after a failure or a change of
 * connection. Each object enters itself in a locked process-wide list when constructed and leaves
 * it when destroyed, which is how releasePreparedStatements() reaches them. Binding and
 * bookkeeping around a run come from the base class.
 */
#include "dblib/prepared_statement.h"

#include "dblib/connection.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Registry {
    std::mutex lock;
    std::vector<PreparedStatement*> statements;
};

// Made by the first statement, so it outlives the statements of static duration.
Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

PreparedStatement::PreparedStatement(Text text) : text_(text) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.statements.push_back(this);
}

PreparedStatement::~PreparedStatement() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.statements.erase(std::remove(r.statements.begin(), r.statements.end(), this),
                       r.statements.end());
}

void PreparedStatement::release() {
    freeHandle();
    failed_ = false;
}

bool PreparedStatement::prepare() {
    if (!SQL_SUCCEEDED(
            SQLAllocHandle(SQL_HANDLE_STMT, dataSourceConnection().connection, &handle_))) {
        handle_ = SQL_NULL_HSTMT;
        return false;
    }
    std::string text = text_();
    return SQL_SUCCEEDED(SQLPrepare(handle_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS));
}

SqlResult PreparedStatement::execute() {
    // The caller has already bound this run's parameters. release() drops only the handle and the
    // record of what the driver holds; the values stay, and startExecution() binds them to the new
    // handle.
    if (failed_)
        release();
    failed_ = true; // until the run succeeds
    if ((!allocated() && !prepare()) || !startExecution())
        return failedExecution();
    const SqlResult result = finishExecution(SQLExecute(handle_));
    failed_ = result == SqlResult::error;
    return result;
}

void releasePreparedStatements() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    for (PreparedStatement* statement : r.statements)
        statement->release();
}
