// The schema registry: the spelling of every TYX table and column in the connected database.
//
// The suite's SQL never spells a table or column itself: each name is a "%s" filled from the
// registry. The registry starts from the logical (upper-case) names of fourteen TYX tables and
// their columns; resolve() asks the catalogue for their spelling and takes it wherever it equals
// the logical name apart from case, so the same SQL works with upper, lower or mixed case names.
// The registry never reports an error: a name the catalogue does not supply stays logical.
#pragma once

#include <initializer_list>
#include <sql.h>
#include <string>
#include <string_view>
#include <vector>

struct SchemaTable {
    std::string name;
    std::vector<std::string> columns; // in registry order
};

class SchemaRegistry {
  public:
    // How resolve() looks up the columns.
    enum class Variant {
        // All tables first, then the columns of each table under its current name.
        serviceAndEditor,
        // The columns of a table at once, on a second statement, while the table list is still
        // being fetched; tables the catalogue does not list keep logical column names.
        segmentLister,
    };

    // All names logical.
    SchemaRegistry();

    // The spelling of every table, and of the columns of the tables in `columnsOf` (logical
    // names; all tables when empty): a program that reads a few tables spares itself the
    // catalogue's column lists of the others, whose columns keep logical names.
    void resolve(SQLHDBC connection, Variant variant = Variant::serviceAndEditor,
                 std::initializer_list<std::string_view> columnsOf = {});

    // The current name of a logical table or column. An unknown logical name gives "".
    const std::string& tableName(std::string_view logicalTable) const;
    const std::string& columnName(std::string_view logicalTable,
                                  std::string_view logicalColumn) const;

    SQLHDBC connection() const { return connection_; }
    const std::vector<SchemaTable>& tables() const { return tables_; }

  private:
    void resolveColumns(SQLHDBC connection, std::size_t table);

    SQLHDBC connection_ = SQL_NULL_HDBC;
    std::vector<SchemaTable> tables_;
};

// The process-wide registry of the service and the editor.
SchemaRegistry& schemaRegistry();
