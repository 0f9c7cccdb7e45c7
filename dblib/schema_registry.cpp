/*
 * Holds, for a fixed list of logical tables and columns, the names under which the connected
 * database knows them. The constructor copies the logical names into tables_, and resolve()
 * overwrites those that the ODBC catalogue returns in another case. Positions in logicalTables and
 * tables_ must agree, because lookups search the first and answer from the second. Where resolve()
 * has not run or finds nothing, the logical name is the answer.
 */
#include "dblib/schema_registry.h"

#include "common/text_rules.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <sqlext.h>

namespace {

struct LogicalTable {
    const char* name;
    std::initializer_list<const char*> columns;
};

// The fourteen TYX tables and their 151 columns, in registry order.
const LogicalTable logicalTables[] = {
    {"FILELIST",
     {"NINDEX", "STA", "TBEGIN", "TQTY", "SPS", "GAIN", "CPATH", "COMMENT", "DATATYPE", "CH",
      "CREATER", "LDDATE", "FOFF", "CALIB", "CALPER", "LCODE"}},
    {"SITECHAN",
     {"NINDEX", "STA", "CHAN", "NGROUP", "CHANINDEX", "EDEPTH", "LAT", "LON", "SPS", "HANG", "VANG",
      "DESCR", "CALIBFILE", "LDDATE", "LCODE"}},
    {"SITE",
     {"NINDEX", "STA", "NGROUPS", "ELEV", "LAT", "LON", "DESCR", "LDDATE", "DNORTH", "DEAST",
      "REFSTA"}},
    {"ORIGIN",
     {"EVENTID", "LAT", "LON", "EDEPTH", "ORIGINTIME", "RMS", "DH", "DZ", "COMMENT", "LDDATE",
      "ORID", "MB", "MBUNC", "MS", "MSUNC"}},
    {"NETWORKS", {"NINDEX", "NETNAME", "NETTYPE", "NETLIST", "LDDATE"}},
    {"LASTID", {"KEYNAME", "KEYVALUE", "LDDATE"}},
    {"ID_SENS", {"ID_SENS", "SENS_UNITS", "CALIB_UNITS"}},
    {"ID_FREQ", {"ID_FREQ", "FREQ_UNITS"}},
    {"GEOGRAPHIC_REGION", {"COD2", "REGION", "NAME", "COMMENT"}},
    {"EVENTLIST", {"NINDEX", "STA", "TBEGIN", "EVENT_TYPE", "LDDATE"}},
    {"EARTHQUAKE",
     {"N", "NINYEAR", "REGION", "DATE_IDC", "DS", "LAT", "LON", "DEPTH", "MS", "MPV", "I0", "COM",
      "FEEL", "RTIME", "NSTA", "NMB", "NMS", "NCSEM"}},
    {"CONTREG", {"LAT1", "LON1", "LAT2", "LON2", "NAME", "EPN"}},
    {"CALIBRATION",
     {"NETWORK", "LOCATION", "STA", "CHAN", "STARTDATE", "ENDDATE", "SENS", "ID_SENS", "FREQ",
      "ID_FREQ", "SAC", "FAP", "LDDATE"}},
    {"ARRIVAL", {"NINDEX", "FLAG",   "EVENTID",   "NUMB",   "STA",      "CHAN",     "IPHASE",
                 "ITIME",  "DELTIM", "AZIMUTH",   "SLOW",   "EMA",      "RECT",     "FM",
                 "IM_EM",  "PER",    "RESIDUALS", "AMPL",   "LDDATE",   "WGT",      "ARID",
                 "MS",     "MB",     "AMPTIME",   "DIST",   "CODA",     "REGCLASS", "MCODA",
                 "MPSP",   "MPLP",   "CHANTYPE",  "REMARK", "AFILTYPE", "PFILTYPE", "MWA"}},
};

// Room for 63 characters and the terminator. A longer name arrives cut, which SQL_SUCCEEDED still
// accepts, and matches nothing, since the longest logical name, GEOGRAPHIC_REGION, has 17.
constexpr std::size_t catalogueNameBuffer = 64;
const std::string noName;

// The first name equal to the upper-case copy of the fetched spelling receives the spelling.
// A name that already holds a spelling with lower-case letters no longer matches.
bool takeSpelling(std::string& name, const std::string& fetched) {
    // With name FILELIST, a fetched Filelist matches and is stored; a later filelist is then
    // compared as FILELIST with Filelist and refused, so the first mixed-case spelling stays.
    if (name != upperCased(fetched))
        return false;
    name = fetched;
    return true;
}

// Fetches every row of a catalogue result whose column `column` is a name, one at a time.
template <typename OnName> void forEachFetchedName(SQLHSTMT statement, int column, OnName onName) {
    SQLCHAR buffer[catalogueNameBuffer] = {};
    SQLLEN indicator = 0;
    // The driver keeps the addresses of these two locals, so the statement must not be fetched
    // from after this function returns; both callers free it.
    SQLBindCol(statement, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer, sizeof buffer,
               &indicator);
    while (SQL_SUCCEEDED(SQLFetch(statement))) {
        // A NULL leaves the previous row's name in the buffer, so the row has to be skipped.
        if (indicator == SQL_NULL_DATA)
            continue;
        const char* text = reinterpret_cast<const char*>(buffer);
        onName(std::string(text, ::strnlen(text, sizeof buffer)));
    }
}

SQLCHAR* sqlText(const std::string& text) {
    return const_cast<SQLCHAR*>(reinterpret_cast<const SQLCHAR*>(text.c_str()));
}

} // namespace

SchemaRegistry::SchemaRegistry() {
    for (const LogicalTable& logical : logicalTables) {
        SchemaTable table{logical.name, {}};
        for (const char* column : logical.columns)
            table.columns.emplace_back(column);
        tables_.push_back(std::move(table));
    }
}

// Asks under t.name, so the table's own spelling has to be taken first. If the allocation or the
// catalogue call fails, the columns keep their logical names.
void SchemaRegistry::resolveColumns(SQLHDBC connection, std::size_t table) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return;
    SchemaTable& t = tables_[table];
    // Column 4 of the SQLColumns result is COLUMN_NAME.
    if (SQL_SUCCEEDED(
            SQLColumns(statement, nullptr, 0, nullptr, 0, sqlText(t.name), SQL_NTS, nullptr, 0)))
        forEachFetchedName(statement, 4, [&t](const std::string& fetched) {
            for (std::string& column : t.columns)
                if (takeSpelling(column, fetched))
                    break;
        });
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
}

void SchemaRegistry::resolve(SQLHDBC connection, Variant variant,
                             std::initializer_list<std::string_view> columnsOf) {
    *this = SchemaRegistry();
    // The reset above cleared the handle; storing it before the first early return lets
    // connection() give it even when the catalogue cannot be read.
    connection_ = connection;
    auto wanted = [columnsOf](std::size_t table) {
        return columnsOf.size() == 0 || std::find(columnsOf.begin(), columnsOf.end(),
                                                  logicalTables[table].name) != columnsOf.end();
    };

    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return;
    const std::string tableType = "'TABLE'";
    if (!SQL_SUCCEEDED(SQLTables(statement, nullptr, 0, nullptr, 0, nullptr, 0, sqlText(tableType),
                                 SQL_NTS))) {
        SQLFreeHandle(SQL_HANDLE_STMT, statement);
        return;
    }
    // Column 3 of the SQLTables result is TABLE_NAME.
    forEachFetchedName(statement, 3, [&](const std::string& fetched) {
        for (std::size_t t = 0; t < tables_.size(); ++t)
            if (takeSpelling(tables_[t].name, fetched)) {
                // The outer cursor is still open here, so this variant needs a driver that allows
                // a second active statement on the connection.
                if (variant == Variant::segmentLister && wanted(t))
                    resolveColumns(connection, t);
                break;
            }
    });
    if (variant == Variant::serviceAndEditor)
        SQLCloseCursor(statement);
    SQLFreeHandle(SQL_HANDLE_STMT, statement);

    // The table list is closed and its handle freed by now, so one statement at a time is enough.
    // Tables missing from the catalogue are asked for too, under their logical names.
    if (variant == Variant::serviceAndEditor)
        for (std::size_t t = 0; t < tables_.size(); ++t)
            if (wanted(t))
                resolveColumns(connection, t);
}

// The reference points into tables_, which resolve() replaces, so it must not be kept across a
// resolve().
const std::string& SchemaRegistry::tableName(std::string_view logicalTable) const {
    for (std::size_t t = 0; t < tables_.size(); ++t)
        if (logicalTable == logicalTables[t].name)
            return tables_[t].name;
    return noName;
}

const std::string& SchemaRegistry::columnName(std::string_view logicalTable,
                                              std::string_view logicalColumn) const {
    for (std::size_t t = 0; t < tables_.size(); ++t) {
        if (logicalTable != logicalTables[t].name)
            continue;
        // Counts along with the logical columns to index the current ones: STA of SITECHAN is
        // found at c = 1, so columns[1] is returned.
        std::size_t c = 0;
        for (const char* column : logicalTables[t].columns) {
            if (logicalColumn == column)
                return tables_[t].columns[c];
            ++c;
        }
    }
    return noName;
}

// Constructed with logical names on the first call; resolve() has to be called on it separately,
// and neither it nor the lookups take a lock.
SchemaRegistry& schemaRegistry() {
    static SchemaRegistry registry;
    return registry;
}
