// SQL statements on the process's connection, with every value bound as a parameter.
//
// Table and column names come from the SchemaRegistry and are put into the text with
// sqlText(); values never are: each stands as "?" and is bound in order. SqlStatement runs one
// text once: its handle is allocated on construction and freed on destruction. A text that runs
// with every block is a PreparedStatement (prepared_statement.h); both share SqlStatementBase.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <sql.h>
#include <sqlext.h>
#include <string>
#include <string_view>
#include <vector>

// `format` with each "%s" replaced, in order, by the next name.
std::string sqlText(std::string_view format, std::initializer_list<std::string_view> names);

// How many statements SqlStatement has executed in this process (for benchmarks).
std::uint64_t executedStatementCount();

// What a statement call came to: ok (success, with or without a driver's information), noData
// (no row to fetch, or a change that met no row), error (anything else, a statement that could
// not be allocated or bound included).
enum class SqlResult { ok, noData, error };

// What every statement has: its parameters, its result columns and the driver's messages.
class SqlStatementBase {
  public:
    SqlStatementBase(const SqlStatementBase&) = delete;
    SqlStatementBase& operator=(const SqlStatementBase&) = delete;

    bool allocated() const { return handle_ != SQL_NULL_HSTMT; }

    // Parameters, bound in the order of the "?" in the text; the values are kept here. After an
    // execution the next bindings start again at the first parameter.
    void bindText(std::string_view value);
    void bindDouble(double value);
    void bindInteger(std::int32_t value);
    void bindTimestamp(std::time_t localTime); // the local time, as LDDATE takes it

    // Result columns of the executed query, read by fetch() into the caller's variables; they
    // hold until the next execution.
    void columnInteger(int column, std::int32_t& out);
    void columnDouble(int column, double& out, bool& isNull);
    void columnDouble(int column, double& out);
    void columnText(int column, char* buffer, std::size_t size);
    SqlResult fetch();
    void closeCursor();
    // Rows that an executed UPDATE, INSERT or DELETE changed; -1 when the driver cannot tell.
    std::int64_t rowCount() const;
    // Whether the executed statement left rows to fetch: a query's, or what an UPDATE returns
    // where the driver hands those on.
    bool hasResultColumns() const;

    // The driver's first diagnostic message of the statement (1024-byte buffer).
    std::string diagnostic() const;
    // Writes the driver's message as an activity-log line: the statement's, or the connection's
    // when the statement could not be allocated.
    void logError() const;

  protected:
    SqlStatementBase() = default;
    ~SqlStatementBase();

    // Before an execution: closes what the last one left (its cursor, its result columns) and
    // gives the driver the parameters whose buffers it does not hold yet. False when the driver
    // refuses one (the execution is then an error).
    bool startExecution();
    // The result of the execution call `rc`, counted and noted as the server's answer or failure.
    SqlResult finishExecution(SQLRETURN rc);
    // An execution that could not start: noted as a failure.
    SqlResult failedExecution();
    // Frees the handle; the parameters and columns given to the driver go with it.
    void freeHandle();

    SQLHSTMT handle_ = SQL_NULL_HSTMT;

  private:
    struct Parameter {
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        std::string text;
        double number = 0;
        std::int32_t integer = 0;
        SQL_TIMESTAMP_STRUCT timestamp{};
        SQLLEN length = 0;
        // What the driver was last given for this parameter; a moved buffer is bound again.
        SQLPOINTER boundValue = nullptr;
        SQLULEN boundSize = 0;
        SQLLEN* boundLength = nullptr;
    };
    Parameter& nextParameter(SQLSMALLINT cType, SQLSMALLINT sqlType);
    void forgetBindings();

    std::vector<Parameter> parameters_;
    std::size_t bound_ = 0;         // parameters bound for the coming execution
    std::deque<SQLLEN> indicators_; // stays in place while columns are added
    std::vector<std::pair<bool*, std::size_t>> nullFlags_;
    std::vector<std::pair<char*, std::size_t>> textColumns_; // a NULL reads as an empty text
    bool resultBound_ = false;                               // columns bound, perhaps a cursor open
};

// A statement that runs one text once.
class SqlStatement : public SqlStatementBase {
  public:
    // Allocates a statement on the process's connection; allocated() tells whether it worked.
    SqlStatement();

    SQLHSTMT handle() const { return handle_; }

    SqlResult execute(const std::string& text);
};
