// A statement that runs with every block: prepared once on the process's connection and then
// only executed, with the parameters of each run.
//
// Its handle never outlives the connection it was prepared on: before a connection is closed or
// replaced, every prepared statement lets go of its handle (releasePreparedStatements, called by
// the data source), and it prepares again on whatever connection it next runs on. It prepares
// again after a failed run too, whatever state that left the handle in. The text is made with
// each preparation, so its table and column names are the SchemaRegistry's of that moment.
//
// Binding, result columns and messages are SqlStatement's (SqlStatementBase); the parameters are
// bound again, in order, before each execute(), and the driver is told only of those whose
// buffer moved. Prepared statements are used from one thread at a time, as the connection is.
#pragma once

#include "dblib/sql_statement.h"

#include <string>

class PreparedStatement : public SqlStatementBase {
  public:
    using Text = std::string (*)();

    // Nothing is asked of the driver until the first execute().
    explicit PreparedStatement(Text text);
    ~PreparedStatement();

    // Prepares the text when the statement has no handle, then executes it. Results as
    // SqlStatement::execute; afterwards allocated() tells whether a handle could be had (when
    // not, logError() writes the connection's message).
    SqlResult execute();

    // Frees the handle; the next execute() prepares again.
    void release();

  private:
    bool prepare();

    Text text_;
    bool failed_ = false; // the last run failed: the next one starts from a new handle
};

// Frees the handles of all prepared statements; called before the connection goes.
void releasePreparedStatements();
