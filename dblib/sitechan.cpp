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
    statement.columnText(1, code, sizeof code);
    while (statement.fetch() == SqlResult::ok)
        codes.push_back(cutToCharacters(code, capacity));
    return codes;
}

} // namespace

SqlResult findSitechanRate(const std::string& station, const std::string& code, double& rate,
                           bool logFailure) {
    // Asked for every channel when the configuration is loaded.
    static PreparedStatement statement([] {
        return sqlText("select %s from %s where %s=? and %s=?",
                       {column("SPS"), table(), column("STA"), column("CHAN")});
    });
    statement.bindText(station);
    statement.bindText(code);
    SqlResult result = statement.execute();
    if (result != SqlResult::ok) {
        if (logFailure)
            statement.logError();
        return SqlResult::error;
    }
    bool isNull = false;
    statement.columnDouble(1, rate, isNull);
    result = statement.fetch();
    statement.closeCursor();
    if (result == SqlResult::ok && isNull)
        rate = 0;
    return result;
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
