/*
 * Runs SQL through ODBC and moves values in and out of the caller's variables. Bind calls store
 * parameters in order, startExecution() gives the driver those buffers it does not hold yet, and
 * finishExecution() or failedExecution() closes the run and starts the parameter count afresh.
 * Result columns are bound after the execution, since the next startExecution() unbinds them, and
 * fetch() then fills the caller's variables, which must stay alive until then. Parameter values
 * outlast a run, so that a repeated statement can skip most of the binding.
 */
#include "dblib/sql_statement.h"

#include "dblib/connection.h"
#include "dblib/sql_error.h"
#include "dblib/transaction.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// Fills each "%s" with the next name: "SELECT %s FROM %s" with {"STA", "SITECHAN"} gives "SELECT
// STA FROM SITECHAN". Once the names run out, a further "%s" is copied as it stands, as is any
// other '%'.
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

SqlStatementBase::~SqlStatementBase() {
    freeHandle();
}

// A new handle knows none of the old one's buffers, so the bindings are forgotten with it. The
// null handle makes a second call free nothing.
void SqlStatementBase::freeHandle() {
    if (handle_ != SQL_NULL_HSTMT)
        SQLFreeHandle(SQL_HANDLE_STMT, handle_);
    handle_ = SQL_NULL_HSTMT;
    forgetBindings();
}

// Clears only the record of what the driver holds. The values in parameters_ stay, ready to be
// bound to another handle.
void SqlStatementBase::forgetBindings() {
    for (Parameter& p : parameters_)
        p.boundValue = nullptr;
    indicators_.clear();
    nullFlags_.clear();
    textColumns_.clear();
    resultBound_ = false;
}

// bound_ counts the parameters given since the last run and so picks the slot to reuse. A slot
// whose type changes loses its boundValue, which makes startExecution() bind it again even at the
// same address.
SqlStatementBase::Parameter& SqlStatementBase::nextParameter(SQLSMALLINT cType,
                                                             SQLSMALLINT sqlType) {
    if (bound_ == parameters_.size())
        parameters_.push_back({cType, sqlType, {}});
    Parameter& p = parameters_[bound_++];
    if (p.cType != cType || p.sqlType != sqlType) {
        p.cType = cType;
        p.sqlType = sqlType;
        p.boundValue = nullptr;
    }
    return p;
}

void SqlStatementBase::bindText(std::string_view value) {
    Parameter& p = nextParameter(SQL_C_CHAR, SQL_VARCHAR);
    p.text.assign(value);
    p.length = static_cast<SQLLEN>(p.text.size());
}

void SqlStatementBase::bindDouble(double value) {
    nextParameter(SQL_C_DOUBLE, SQL_DOUBLE).number = value;
}

void SqlStatementBase::bindInteger(std::int32_t value) {
    nextParameter(SQL_C_SLONG, SQL_INTEGER).integer = value;
}

void SqlStatementBase::bindTimestamp(std::time_t localTime) {
    std::tm t{};
    ::localtime_r(&localTime, &t);
    SQL_TIMESTAMP_STRUCT& timestamp =
        nextParameter(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP).timestamp;
    // Clears the fraction too, which is not set below and would otherwise go to the database with
    // whatever it held.
    timestamp = {};
    // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    timestamp.year = static_cast<SQLSMALLINT>(t.tm_year + 1900);
    timestamp.month = static_cast<SQLUSMALLINT>(t.tm_mon + 1);
    timestamp.day = static_cast<SQLUSMALLINT>(t.tm_mday);
    timestamp.hour = static_cast<SQLUSMALLINT>(t.tm_hour);
    timestamp.minute = static_cast<SQLUSMALLINT>(t.tm_min);
    timestamp.second = static_cast<SQLUSMALLINT>(t.tm_sec);
}

namespace {

SqlResult resultOf(SQLRETURN rc) {
    // SQL_SUCCEEDED is false for SQL_NO_DATA, so this test comes first; otherwise the end of the
    // rows would count as an error.
    if (rc == SQL_NO_DATA)
        return SqlResult::noData;
    return SQL_SUCCEEDED(rc) ? SqlResult::ok : SqlResult::error;
}

} // namespace

// The driver reads every parameter's buffer when the statement executes, so a buffer it already
// holds needs no new binding; a text that outgrew its buffer or changed its length does. The last
// parameter goes first: drivers grow their table of parameters to the highest number bound, so a
// statement of thousands of them is not copied over at every one.
bool SqlStatementBase::startExecution() {
    if (resultBound_) {
        // An open cursor would make the next execution fail, and the old column bindings point at
        // variables of the caller that may be gone by now.
        SQLFreeStmt(handle_, SQL_CLOSE);
        SQLFreeStmt(handle_, SQL_UNBIND);
        indicators_.clear();
        nullFlags_.clear();
        textColumns_.clear();
        resultBound_ = false;
    }
    // Fewer parameters than last time: after a run with 5, a run with 3 cuts the list to 3. The
    // reset drops all of the driver's bindings, so all three must be forgotten here to be bound
    // again below.
    if (bound_ != parameters_.size()) {
        parameters_.resize(bound_);
        SQLFreeStmt(handle_, SQL_RESET_PARAMS);
        forgetBindings();
    }
    // The decrement inside the test lets the unsigned index reach 0 without wrapping: 3 parameters
    // give 2, 1, 0, which are ODBC positions 3, 2, 1.
    for (std::size_t index = parameters_.size(); index-- > 0;) {
        Parameter& p = parameters_[index];
        SQLPOINTER value = nullptr;
        SQLULEN size = 0;
        switch (p.cType) {
        case SQL_C_CHAR:
            value = p.text.data();
            // An empty text is still declared with size 1; its real length of 0 goes through
            // p.length.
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
        const auto position = static_cast<SQLUSMALLINT>(index + 1);
        // Replacing "ABC" by "XYZ" in the same buffer passes here without a driver call; replacing
        // it by "ABCD" changes the size and binds again.
        if (p.boundValue == value && p.boundSize == size && p.boundLength == length)
            continue;
        if (!SQL_SUCCEEDED(SQLBindParameter(handle_, position, SQL_PARAM_INPUT, p.cType, p.sqlType,
                                            size, 0, value, 0, length))) {
            // Forgotten, so that the next attempt binds this parameter again.
            p.boundValue = nullptr;
            return false;
        }
        p.boundValue = value;
        p.boundSize = size;
        p.boundLength = length;
    }
    noteCatalogueCallStarted(); // the execution that follows waits for the database
    return true;
}

SqlResult SqlStatementBase::finishExecution(SQLRETURN rc) {
    noteCatalogueCallEnded();
    // Relaxed order is enough for a bare counter: no other data is published through it.
    executedStatements.fetch_add(1, std::memory_order_relaxed);
    // The next bind call starts again at the first slot.
    bound_ = 0;
    const SqlResult result = resultOf(rc);
    if (result == SqlResult::error)
        noteStatementFailed();
    else
        noteServerAnswered();
    return result;
}

// For runs that never reached the driver's execution, which is why they are not counted. bound_
// must still go back to 0, or the next run's parameters would be added behind this run's.
SqlResult SqlStatementBase::failedExecution() {
    noteCatalogueCallEnded();
    bound_ = 0;
    noteStatementFailed();
    return SqlResult::error;
}

// A failed allocation is not reported here; the null handle makes execute() return an error.
SqlStatement::SqlStatement() {
    if (!SQL_SUCCEEDED(
            SQLAllocHandle(SQL_HANDLE_STMT, dataSourceConnection().connection, &handle_)))
        handle_ = SQL_NULL_HSTMT;
}

SqlResult SqlStatement::execute(const std::string& text) {
    if (handle_ == SQL_NULL_HSTMT || !startExecution())
        return failedExecution();
    return finishExecution(SQLExecDirect(
        handle_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS));
}

void SqlStatementBase::columnInteger(int column, std::int32_t& out) {
    resultBound_ = true;
    // The indicator is never read for this column, but ODBC fails a fetch that meets a NULL
    // without one. The driver keeps its address, so it must not move while the column is bound.
    indicators_.push_back(0);
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_SLONG, &out, 0,
               &indicators_.back());
}

void SqlStatementBase::columnDouble(int column, double& out, bool& isNull) {
    resultBound_ = true;
    indicators_.push_back(0);
    nullFlags_.emplace_back(&isNull, indicators_.size() - 1);
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_DOUBLE, &out, 0,
               &indicators_.back());
}

void SqlStatementBase::columnDouble(int column, double& out) {
    resultBound_ = true;
    indicators_.push_back(0);
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_DOUBLE, &out, 0,
               &indicators_.back());
}

void SqlStatementBase::columnText(int column, char* buffer, std::size_t size) {
    resultBound_ = true;
    indicators_.push_back(0);
    // A buffer of size 0 has no room even for the terminating NUL, so fetch() must not write to
    // it.
    if (size > 0) {
        buffer[0] = '\0';
        textColumns_.emplace_back(buffer, indicators_.size() - 1);
    }
    SQLBindCol(handle_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer,
               static_cast<SQLLEN>(size), &indicators_.back());
}

SqlResult SqlStatementBase::fetch() {
    if (handle_ == SQL_NULL_HSTMT)
        return SqlResult::error;
    const SQLRETURN rc = SQLFetch(handle_);
    // Refreshed at each fetch, so a flag describes only the latest row.
    for (auto& [flag, index] : nullFlags_)
        *flag = indicators_[index] == SQL_NULL_DATA;
    // The driver leaves a NULL text's buffer as the last row had it.
    for (auto& [buffer, index] : textColumns_)
        if (indicators_[index] == SQL_NULL_DATA)
            buffer[0] = '\0';
    const SqlResult result = resultOf(rc);
    if (result == SqlResult::error)
        noteStatementFailed();
    return result;
}

void SqlStatementBase::closeCursor() {
    if (handle_ != SQL_NULL_HSTMT)
        SQLCloseCursor(handle_);
}

// -1 stands for no handle and for a failed call, and is also what ODBC gives when the count is not
// available.
std::int64_t SqlStatementBase::rowCount() const {
    SQLLEN rows = -1;
    if (handle_ == SQL_NULL_HSTMT || !SQL_SUCCEEDED(SQLRowCount(handle_, &rows)))
        return -1;
    return rows;
}

// A statement that yields no result set, such as an UPDATE, reports 0 columns.
bool SqlStatementBase::hasResultColumns() const {
    SQLSMALLINT columns = 0;
    return handle_ != SQL_NULL_HSTMT && SQL_SUCCEEDED(SQLNumResultCols(handle_, &columns)) &&
           columns > 0;
}

// Reads the first diagnostic record only. The buffer starts zeroed, so the text is empty when
// there is no record or no handle.
std::string SqlStatementBase::diagnostic() const {
    SQLCHAR state[6] = {};
    SQLINTEGER nativeError = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    SQLGetDiagRec(SQL_HANDLE_STMT, handle_, 1, state, &nativeError, message, sizeof message,
                  &length);
    const char* text = reinterpret_cast<const char*>(message);
    return std::string(text, ::strnlen(text, sizeof message));
}

// Without a handle it was the allocation that failed, and ODBC keeps that message on the
// connection.
void SqlStatementBase::logError() const {
    if (handle_ != SQL_NULL_HSTMT)
        logSqlError(handle_);
    else
        logSqlError(SQL_NULL_HSTMT, dataSourceConnection().environment,
                    dataSourceConnection().connection);
}
