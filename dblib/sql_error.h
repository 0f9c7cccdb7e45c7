// Logging of a failed SQL statement.
#pragma once

#include <sql.h>

// Writes the driver's first pending message of the statement (or, with no statement, of the
// connection, or of the environment) as an activity-log line. Message capacity: 511 characters.
void logSqlError(SQLHSTMT statement, SQLHENV environment = SQL_NULL_HENV,
                 SQLHDBC connection = SQL_NULL_HDBC);
