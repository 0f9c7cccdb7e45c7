#include "dblib/sql_statement.h"

#include "dblib/data_source.h"
#include "dblib/sql_error.h"

#include <algorithm>
#include <atomic>
#include <cstring>

std::string sqlText(std::string_view format, std::initializer_list<std::string_view> names) {
    std::string text;
    auto name = names.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' &&
            name != names.end()) {
            text.append(*name++);
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

namespace {
std::atomic<std::uint64_t> executedStatements{0};
}

std::uint64_t executedStatementCount() {
    return executedStatements.load();
}

void ensureDatabaseConnected() {
    static DataSourceConnector connector(ProgramVariant::service, "", "");
    connector.ensureConnected();
}

SqlStatement::SqlStatement() {
    if (!SQL_SUCCEEDED(
            SQLAllocHandle(SQL_HANDLE_STMT, dataSourceConnection().connection, &handle_)))
        handle_ = SQL_NULL_HSTMT;
}

SqlStatement::~SqlStatement() {
    if (handle_ != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, handle_);
}

void SqlStatement::bindText(std::string_view value) {
    Parameter p{SQL_C_CHAR, SQL_VARCHAR, std::string(value)};
    p.length = static_cast<SQLLEN>(p.text.size());
    parameters_.push_back(std::move(p));
}

void SqlStatement::bindDouble(double value) {
    Parameter p{SQL_C_DOUBLE, SQL_DOUBLE, {}};
    p.number = value;
    parameters_.push_back(std::move(p));
}

void SqlStatement::bindInteger(std::int32_t value) {
    Parameter p{SQL_C_SLONG, SQL_INTEGER, {}};
    p.integer = value;
    parameters_.push_back(std::move(p));
}

void SqlStatement::bindTimestamp(std::time_t localTime) {
    std::tm t{};
    ::localtime_r(&localTime, &t);
    Parameter p{SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, {}};
    p.timestamp.year = static_cast<SQLSMALLINT>(t.tm_year + 1900);
    p.timestamp.month = static_cast<SQLUSMALLINT>(t.tm_mon + 1);
    p.timestamp.day = static_cast<SQLUSMALLINT>(t.tm_mday);
    p.timestamp.hour = static_cast<SQLUSMALLINT>(t.tm_hour);
    p.timestamp.minute = static_cast<SQLUSMALLINT>(t.tm_min);
    p.timestamp.second = static_cast<SQLUSMALLINT>(t.tm_sec);
    parameters_.push_back(std::move(p));
}

namespace {

SqlResult resultOf(SQLRETURN rc) {
    if (rc == SQL_NO_DATA)
        return SqlResult::noData;
    return SQL_SUCCEEDED(rc) ? SqlResult::ok : SqlResult::error;
}

} // namespace

SqlResult SqlStatement::execute(const std::string& text) {
    if (handle_ == SQL_NULL_HSTMT)
        return SqlResult::error;
    SQLUSMALLINT number = 1;
    for (Parameter& p : parameters_) {
        SQLPOINTER value = nullptr;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        switch (p.cType) {
        case SQL_C_CHAR:
            value = p.text.data();
            size = std::max<SQLULEN>(1, p.text.size());
            break;
        case SQL_C_DOUBLE:
            value = &p.number;
            size = 15;
            break;
        case SQL_C_SLONG:
            value = &p.integer;
            size = 10;
            break;
        default:
            value = &p.timestamp;
            size = 19;
            break;
        }
        SQLLEN* length = p.cType == SQL_C_CHAR ? &p.length : nullptr;
        if (!SQL_SUCCEEDED(SQLBindParameter(handle_, number++, SQL_PARAM_INPUT, p.cType, p.sqlType,
                                            size, digits, value, 0, length)))
            return SqlResult::error;
    }
    executedStatements.fetch_add(1, std::memory_order_relaxed);
    const SQLRETURN rc = SQLExecDirect(
        handle_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
    if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
        noteServerAnswered();
    return resultOf(rc);
}

void SqlStatement::columnInteger(int column, std::int32_t& out) {
    indicators_.push_back(0);
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &out, 0,
               &indicators_.back());
}

void SqlStatement::columnDouble(int column, double& out, bool& isNull) {
    indicators_.push_back(0);
    nullFlags_.emplace_back(&isNull, indicators_.size() - 1);
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_DOUBLE, &out, 0,
               &indicators_.back());
}

void SqlStatement::columnDouble(int column, double& out) {
    indicators_.push_back(0);
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_DOUBLE, &out, 0,
               &indicators_.back());
}

void SqlStatement::columnText(int column, char* buffer, std::size_t size) {
    indicators_.push_back(0);
    if (size > 0)
        buffer[0] = '\0';
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer,
               static_cast<SQLLEN>(size), &indicators_.back());
}

SqlResult SqlStatement::fetch() {
    if (handle_ == SQL_NULL_HSTMT)
        return SqlResult::error;
    const SQLRETURN rc = SQLFetch(handle_);
    for (auto& [flag, index] : nullFlags_)
        *flag = indicators_[index] == SQL_NULL_DATA;
    return resultOf(rc);
}

void SqlStatement::closeCursor() {
    if (handle_ != SQL_NULL_HSTMT)
        SQLCloseCursor(handle_);
}

std::int64_t SqlStatement::rowCount() const {
    SQLLEN rows = -1;
    if (handle_ == SQL_NULL_HSTMT || !SQL_SUCCEEDED(SQLRowCount(handle_, &rows)))
        return -1;
    return rows;
}

std::string SqlStatement::diagnostic() const {
    SQLCHAR state[6] = {};
    SQLINTEGER nativeError = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, handle_, 1, state, &nativeError, message, sizeof message,
                  &length);
    const char* text = reinterpret_cast<const char*>(message);
    return std::string(text, ::strnlen(text, sizeof message));
}

void SqlStatement::logError() const {
    if (handle_ != SQL_NULL_HSTMT)
        logSqlError(handle_);
    else
        logSqlError(SQL_NULL_HSTMT, dataSourceConnection().environment,
                    dataSourceConnection().connection);
}
