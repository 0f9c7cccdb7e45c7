// One SQL statement on the process's connection, with every value bound as a parameter.
//
// Table and column names come from the SchemaRegistry and are put into the text with
// sqlText(); values never are: each stands as "?" and is bound in order. The handle is
// allocated on construction and freed on destruction.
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

// Makes sure the process's connection works (DataSourceConnector::ensureConnected).
void ensureDatabaseConnected();

// How many statements SqlStatement has executed in this process (for benchmarks).
std::uint64_t executedStatementCount();

// What a statement call came to: ok (success, with or without a driver's information), noData
// (no row to fetch, or a change that met no row), error (anything else, a statement that could
// not be allocated or bound included).
enum class SqlResult { ok, noData, error };

class SqlStatement {
  public:
    // Allocates a statement on the process's connection; allocated() tells whether it worked.
    SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;
    ~SqlStatement();

    bool allocated() const { return handle_ != SQL_NULL_HSTMT; }
    SQLHSTMT handle() const { return handle_; }

    // Parameters, bound in the order of the "?" in the text; the values are kept here.
    void bindText(std::string_view value);
    void bindDouble(double value);
    void bindInteger(std::int32_t value);
    void bindTimestamp(std::time_t localTime); // the local time, as LDDATE takes it

    SqlResult execute(const std::string& text);

    // Result columns, read by fetch() into the caller's variables.
    void columnInteger(int column, std::int32_t& out);
    void columnDouble(int column, double& out, bool& isNull);
    void columnDouble(int column, double& out);
    void columnText(int column, char* buffer, std::size_t size);
    SqlResult fetch();
    void closeCursor();
    // Rows that an executed UPDATE, INSERT or DELETE changed; -1 when the driver cannot tell.
    std::int64_t rowCount() const;

    // The driver's first diagnostic message of the statement (1024-byte buffer).
    std::string diagnostic() const;
    // Writes the driver's message as an activity-log line: the statement's, or the connection's
    // when the statement could not be allocated.
    void logError() const;

  private:
    struct Parameter {
        SQLSMALLINT cType;
        SQLSMALLINT sqlType;
        std::string text;
        double number = 0;
        std::int32_t integer = 0;
        SQL_TIMESTAMP_STRUCT timestamp{};
        SQLLEN length = 0;
    };

    SQLHSTMT handle_ = SQL_NULL_HSTMT;
    std::vector<Parameter> parameters_;
    std::deque<SQLLEN> indicators_; // stays in place while columns are added
    std::vector<std::pair<bool*, std::size_t>> nullFlags_;
};
