/*
 * Reads station codes, channel codes and rates from SITECHAN, with the table and column names
 * taken from the schema registry when the SQL text is made. One station's rows are fetched in a
 * single query and then searched in memory by sitechanRateIn(), which takes the query's result
 * along with the rows so that a failed query is not mistaken for a missing channel. The two
 * distinct lists share codeList().
 */
#include "dblib/sitechan.h"

#include "common/text_rules.h"
#include "dblib/prepared_statement.h"
#include "dblib/schema_registry.h"

namespace {

const std::string& column(const char* name) {
    return schemaRegistry().columnName("SITECHAN", name);
}
const std::string& table() {
    return schemaRegistry().tableName("SITECHAN");
}

// The rows of a one-column query; a code longer than the buffer is cut by the driver first.
std::vector<std::string> codeList(SqlStatement& statement, const std::string& text,
                                  std::size_t capacity) {
    std::vector<std::string> codes;
    if (statement.execute(text) != SqlResult::ok)
        return codes;
    char code[64];
    // The driver fills in at most 63 characters. DISTINCT compared the uncut codes, so codes that
    // differ only after the cut appear more than once.
    statement.columnText(1, code, sizeof code);
    while (statement.fetch() == SqlResult::ok)
        codes.push_back(cutToCharacters(code, capacity));
    return codes;
}

} // namespace

SqlResult findSitechanRows(const std::string& station, std::vector<SitechanRow>& rows,
                           bool logFailure) {
    // Asked for every group when the configuration is loaded.
    static PreparedStatement statement([] {
        return sqlText("select %s,%s from %s where %s=?",
                       {column("CHAN"), column("SPS"), table(), column("STA")});
    });
    rows.clear();
    statement.bindText(station);
    if (statement.execute() != SqlResult::ok) {
        if (logFailure)
            statement.logError();
        return SqlResult::error;
    }
    char code[256];
    double rate = 0;
    bool isNull = false;
    // The statement is static but these variables are locals, so the columns are bound anew on
    // each call.
    statement.columnText(1, code, sizeof code);
    statement.columnDouble(2, rate, isNull);
    SqlResult fetched = SqlResult::ok;
    // A NULL SPS leaves rate as the previous row had it, so isNull decides the value.
    while ((fetched = statement.fetch()) == SqlResult::ok)
        rows.push_back({code, isNull ? 0 : rate});
    // The statement outlives this call, so its cursor is closed whether the rows ended or a fetch
    // failed.
    statement.closeCursor();
    if (fetched == SqlResult::error) {
        if (logFailure)
            statement.logError();
        return SqlResult::error;
    }
    return SqlResult::ok;
}

SqlResult sitechanRateIn(const std::vector<SitechanRow>& rows, SqlResult asked,
                         const std::string& code, double& rate) {
    if (asked != SqlResult::ok)
        return SqlResult::error;
    // With the rows BHZ 20 and BHZ 40, asking for BHZ gives 20. Without a match, rate is left
    // untouched.
    for (const SitechanRow& row : rows)
        if (row.code == code) {
            rate = row.rate;
            return SqlResult::ok;
        }
    return SqlResult::noData;
}

std::vector<std::string> sitechanStations(std::size_t capacity) {
    SqlStatement statement;
    return codeList(statement, sqlText("select distinct %s from %s", {column("STA"), table()}),
                    capacity);
}

std::vector<std::string> sitechanChannels(const std::string& station, std::size_t capacity) {
    SqlStatement statement;
    statement.bindText(station);
    return codeList(
        statement,
        sqlText("select distinct %s from %s where %s=?", {column("CHAN"), table(), column("STA")}),
        capacity);
}
