#include "service/storage/durable_commits.h"

#include "common/activity_log.h"
#include "dblib/data_source.h"
#include "dblib/sql_statement.h"

#include <cstdint>
#include <string>

namespace {

void makeSqliteCommitsDurable() {
    SqlStatement pragma;
    if (pragma.allocated() && pragma.execute("PRAGMA synchronous=FULL") == SqlResult::ok)
        return;
    pragma.logError();
    ActivityLog::write(sqliteNotDurableText);
}

// A server setting as SHOW gives it; empty when it cannot be read.
std::string serverSetting(const std::string& name) {
    SqlStatement show;
    char value[64] = {};
    if (!show.allocated() || show.execute("SHOW " + name) != SqlResult::ok)
        return "";
    show.columnText(1, value, sizeof value);
    const bool fetched = show.fetch() == SqlResult::ok;
    show.closeCursor();
    return fetched ? std::string(value) : std::string();
}

void reportServerDurability() {
    static bool reported = false;
    if (reported)
        return;
    reported = true;
    std::string off;
    for (const char* name : {"fsync", "synchronous_commit"})
        if (serverSetting(name) == "off")
            off += std::string(" ") + name + "=off";
    if (!off.empty())
        ActivityLog::write(serverNotDurableText + off);
}

// Runs once per connection: the hook of the connection just opened, or the first call for the
// one that was open before the hook was there.
void makeCommitsDurable() {
    static std::uint64_t madeDurable = 0;
    if (!dataSourceConnection().connected || madeDurable == connectionsOpened())
        return;
    madeDurable = connectionsOpened();
    const std::string product = connectedProductName();
    if (product == "SQLite")
        makeSqliteCommitsDurable();
    else if (product == "PostgreSQL")
        reportServerDurability();
}

} // namespace

void keepCatalogueCommitsDurable() {
    setConnectionOpenedHook(&makeCommitsDurable);
    makeCommitsDurable();
}
