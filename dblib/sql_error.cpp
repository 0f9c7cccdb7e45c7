/*
 * Writes the first ODBC diagnostic record of a handle to the activity log, choosing the statement,
 * then the connection, then the environment.
 */
#include "dblib/sql_error.h"

#include "common/activity_log.h"
#include "common/text_rules.h"

#include <cstring>
#include <sqlext.h>
#include <string>

void logSqlError(SQLHSTMT statement, SQLHENV environment, SQLHDBC connection) {
    SQLSMALLINT type = SQL_HANDLE_STMT;
    SQLHANDLE handle = statement;
    if (handle == SQL_NULL_HSTMT) {
        type = connection != SQL_NULL_HDBC ? SQL_HANDLE_DBC : SQL_HANDLE_ENV;
        handle = connection != SQL_NULL_HDBC ? connection : environment;
    }
    if (handle == SQL_NULL_HANDLE)
        return;
    SQLCHAR state[6] = {};
    SQLINTEGER nativeError = 0;
    SQLCHAR message[512] = {};
    SQLSMALLINT length = 0;
    // A handle with no pending record ends here silently; a message longer than 511 characters
    // counts as success and is logged cut.
    if (!SQL_SUCCEEDED(
            SQLGetDiagRec(type, handle, 1, state, &nativeError, message, sizeof message, &length)))
        return;
    const char* text = reinterpret_cast<const char*>(message);
    ActivityLog::writeRepeatable(oneLine(std::string(text, ::strnlen(text, sizeof message))));
}
