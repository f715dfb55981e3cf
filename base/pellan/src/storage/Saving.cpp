// Saving in-memory tables into partitioned databases: as a table of its own
// (saveTable), into the partitions of a partitioned table (savePartition,
// saveDualPartition), and the database's metadata (saveDatabase). Tables
// that do not exist yet are created with the saved table's columns.
#include <algorithm>

#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "AdminSupport.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "VectorUtil.h"
#include "Void.h"
#include "FileAccess.h"

namespace qrn::dfs {

using builtin::Call;
using builtin::Family;
using builtin::fn;
using builtin::Kind;

namespace {

// Runs a registered function by name with the given arguments: through its entry pointer when it
// has one, else through its definition's call. A name missing from the registry throws.
ConstantSP callBuiltin(Heap* heap, const char* name, std::vector<ConstantSP> args) {
    const script::SystemFunction* f = script::FunctionRegistry::global().find(name);
    if (!f) throw RuntimeException(std::string(name) + " is not registered");
    return f->entry ? f->entry(heap, args) : f->def->call(heap, args);
}

// The argument at position at must be a SystemHandle with a non-empty database path; what names it
// in the failure message.
const SystemHandle& handleArg(const Call& c, size_t at, const char* what) {
    auto* h = dynamic_cast<const SystemHandle*>(c[at].get());
    if (!h || h->getDatabasePath().empty()) c.fail(std::string(what) + " must be the handle of a database");
    return *h;
}

// The cast is made only after the null and isTable checks.
Table& tableArg(const Call& c, size_t at) {
    if (c[at].isNull() || !c[at]->isTable()) c.fail("table must be a table");
    return *static_cast<Table*>(c[at].get());
}

// Reads the database's metadata on each call and looks for the name among its tables.
bool hasTable(const std::string& url, const std::string& name) {
    DatabaseMeta db = readDatabase(url);
    return std::find(db.tables.begin(), db.tables.end(), name) != db.tables.end();
}

// An empty table of the same columns, the schema of a new table.
ConstantSP schemaOf(Table& t) {
    // Each column keeps its type and extra parameter, such as a decimal scale, but no rows.
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int i = 0; i < t.columns(); ++i) {
        names.push_back(t.getColumnName(i));
        cols.push_back(Util::createVector(t.getColumnType(i), 0, 0, true, t.getColumnExtraParam(i)));
    }
    return Util::createTable(names, cols);
}

// Loads the database table with the loadTable builtin and appends rows to it; an append failure
// throws its message. Answers the rows' own row count.
long long appendTo(Heap* heap, const std::string& url, const std::string& name, const ConstantSP& rows) {
    ConstantSP target = callBuiltin(heap, "loadTable", {new String(url), new String(name)});
    std::vector<ConstantSP> values{rows};
    int n = 0;
    std::string err;
    if (!static_cast<Table*>(target.get())->append(values, n, err)) throw RuntimeException(err);
    return static_cast<Table*>(rows.get())->rows();
}

// saveTable(dbHandle, table, [tableName], [append]): a table of its own in the
// database, replaced unless append is true; answers the rows written.
ConstantSP saveTableFn(Call& c) {
    const SystemHandle& h = handleArg(c, 0, "dbHandle");
    Table& t = tableArg(c, 1);
    // The name is the third argument when given, else the table's own name; either way it must be
    // a valid name.
    std::string name = c.size() > 2 && !isVoidArg(c[2]) ? textArg(c[2], c.name, "tableName") : t.getName();
    if (!Util::isVariableCandidate(name)) c.fail("tableName must be a valid name (the table has none)");
    bool append = c.size() > 3 && !isVoidArg(c[3]) && c[3]->getBool();
    std::string url = h.getDatabasePath();
    int engine = readDatabase(url).domain->getEngineType();
    // A missing table can only be made in an OLAP database, as a dimension table of t's columns,
    // and is then filled through appendTo.
    if (!hasTable(url, name)) {
        if (engine != STORAGE_OLAP) c.fail("a new table of a TSDB or PKEY database needs its keys: create it with createDimensionTable");
        callBuiltin(c.heap, "createDimensionTable", {c[0], schemaOf(t), new String(name)});
        return builtin::longScalar(appendTo(c.heap, url, name, c[1]));
    }
    std::vector<ConstantSP> values{c[1]};
    // An existing table goes through writeRows, which is told to replace unless append is true;
    // append defaults to false.
    return builtin::longScalar(writeRows(url, name, values, !append));
}

// A new partitioned table's column for a level: the one named, else the only
// column of the level scheme's type.
std::string levelColumn(const Call& c, Table& t, const Domain& level) {
    // The expected type: a HASH scheme holds it as an int in its first item, a LIST scheme as the
    // type of its first item, and other schemes as the scheme's own type. A scheme of dates
    // against a table with one date column picks that column; with two date columns or none it
    // fails.
    DATA_TYPE want = level.getPartitionType() == PARTITION_HASH
                         ? static_cast<DATA_TYPE>(level.getPartitionSchema()->get(0)->getInt())
                         : level.getPartitionType() == PARTITION_LIST ? level.getPartitionSchema()->get(0)->getType()
                                                                      : level.getPartitionSchema()->getType();
    std::vector<std::string> found;
    for (int i = 0; i < t.columns(); ++i)
        if (t.getColumnType(i) == want) found.push_back(t.getColumnName(i));
    if (found.size() != 1)
        c.fail("the partitioning column cannot be told from the types: create the table with createPartitionedTable");
    return found[0];
}

// savePartition(dbHandle, table, tableName): appended to the partitioned table,
// made when absent; answers the rows written.
ConstantSP savePartitionFn(Call& c) {
    const SystemHandle& h = handleArg(c, 0, "dbHandle");
    Table& t = tableArg(c, 1);
    std::string name = textArg(c[2], c.name, "tableName");
    std::string url = h.getDatabasePath();
    DatabaseMeta db = readDatabase(url);
    // Only a missing table is created: in an OLAP database of one level, partitioned by the column
    // levelColumn finds.
    if (!hasTable(url, name)) {
        if (db.domain->getEngineType() != STORAGE_OLAP)
            c.fail("a new table of a TSDB or PKEY database needs its keys: create it with createPartitionedTable");
        if (db.domain->getPartitionType() == PARTITION_COMPO)
            c.fail("a database of several levels takes saveDualPartition");
        std::string column = levelColumn(c, t, *db.domain);
        callBuiltin(c.heap, "createPartitionedTable", {c[0], schemaOf(t), new String(name), new String(column)});
    }
    return builtin::longScalar(appendTo(c.heap, url, name, c[1]));
}

// saveDualPartition(dbHandle1, dbHandle2, table, tableName, partitionColumn1,
// partitionColumn2): dbHandle1 is a database of two levels and dbHandle2 the
// scheme of its second; the rows go to the table, made when absent.
ConstantSP saveDualPartitionFn(Call& c) {
    const SystemHandle& h = handleArg(c, 0, "dbHandle1");
    // The second handle needs only a domain, not a database path.
    auto* second = dynamic_cast<const SystemHandle*>(c[1].get());
    if (!second || second->getDomain().isNull()) c.fail("dbHandle2 must be a database handle");
    Table& t = tableArg(c, 2);
    std::string name = textArg(c[3], c.name, "tableName");
    std::string col1 = textArg(c[4], c.name, "partitionColumn1");
    std::string col2 = textArg(c[5], c.name, "partitionColumn2");
    if (t.getColumnIndex(col1) < 0) c.fail("table has no column " + col1);
    if (t.getColumnIndex(col2) < 0) c.fail("table has no column " + col2);
    std::string url = h.getDatabasePath();
    DatabaseMeta db = readDatabase(url);
    if (db.domain->getPartitionType() != PARTITION_COMPO || db.domain->levels.size() != 2)
        c.fail("dbHandle1 must be a database of two partitioning levels");
    // Level 1 is the second level; dbHandle2 must match it in partition type and in the text of
    // its scheme.
    const Domain& mine = *db.domain->levels[1];
    const Domain& theirs = *second->getDomain();
    if (mine.getPartitionType() != theirs.getPartitionType() ||
        mine.getPartitionSchema()->getString() != theirs.getPartitionSchema()->getString())
        c.fail("dbHandle2 must be the scheme of the second level of dbHandle1");
    if (!hasTable(url, name)) {
        if (db.domain->getEngineType() != STORAGE_OLAP)
            c.fail("a new table of a TSDB or PKEY database needs its keys: create it with createPartitionedTable");
        VectorSP cols = Util::createVector(DT_STRING, 0, 2);
        cols->append(new String(col1));
        cols->append(new String(col2));
        callBuiltin(c.heap, "createPartitionedTable", {c[0], schemaOf(t), new String(name), cols});
    } else {
        TableManifest m = readManifest(tableDirectory(url, name));
        // The partition columns must be exactly col1 then col2, in that order.
        if (m.partitionColumns != std::vector<std::string>{col1, col2})
            c.fail("the table " + name + " is partitioned by other columns");
    }
    return builtin::longScalar(appendTo(c.heap, url, name, c[2]));
}

// saveDatabase(dbHandle): the database's metadata written again and synced.
ConstantSP saveDatabaseFn(Call& c) {
    const SystemHandle& h = handleArg(c, 0, "dbHandle");
    std::string url = h.getDatabasePath();
    // The guard is held while the metadata is read and written back.
    DatabaseGuard guard(url);
    writeDatabase(url, readDatabase(url));
    return Expression::void_;
}

// loadTextEx(dbHandle, tableName, partitionColumns, filename, [delimiter=','], [schema], [skipRows=0],
// [transform], [sortColumns]): a CSV file loaded as loadText does, passed through transform (a function of
// the table) when given, and appended to the database's table, which is created when absent: partitioned
// by partitionColumns, or a dimension table when they are empty. Answers the database's table.
ConstantSP loadTextExFn(Call& c) {
    const SystemHandle& h = handleArg(c, 0, "dbHandle");
    std::string name = textArg(c[1], c.name, "tableName");
    if (!Util::isVariableCandidate(name)) c.fail("tableName must be a valid name");
    const ConstantSP& parts = c[2];
    // Void stands for no partitioning; otherwise a string or string vector is needed, not a
    // matrix.
    if (parts.isNull() || (parts->getCategory() != LITERAL && !isVoidArg(parts)) || parts->isMatrix())
        c.fail("partitionColumns must be a string or a string vector");
    std::vector<std::string> partitionColumns;
    if (!isVoidArg(parts)) {
        for (INDEX i = 0; i < (parts->isScalar() ? 1 : parts->size()); ++i) {
            std::string col = parts->isScalar() ? parts->getString() : parts->getString(i);
            // Empty names are dropped, so "" leaves the list empty and a new table becomes a
            // dimension table.
            if (!col.empty()) partitionColumns.push_back(col);
        }
    }
    std::string filename = textArg(c[3], c.name, "filename");
    // Access to the file is checked before it is read.
    checkFileAccess(c.heap, filename, c.name);
    ConstantSP none = new Void();
    // Missing optional arguments are passed on as Void, so loadText always gets delimiter, schema
    // and skipRows in their places.
    auto arg = [&](size_t at) { return c.size() > at ? c[at] : none; };
    ConstantSP rows = callBuiltin(c.heap, "loadText", {new String(filename), arg(4), arg(5), arg(6)});
    if (c.size() > 7 && !isVoidArg(c[7])) {
        if (c[7]->getType() != DT_FUNCTIONDEF) c.fail("transform must be a function of the loaded table");
        std::vector<ConstantSP> call{rows};
        // The transform's result replaces the loaded table for every later step, including the
        // schema of a new table.
        rows = static_cast<FunctionDef*>(c[7].get())->call(c.heap, call);
        if (rows.isNull() || !rows->isTable()) c.fail("transform must give back a table");
    }
    Table& t = *static_cast<Table*>(rows.get());
    for (const std::string& col : partitionColumns)
        if (t.getColumnIndex(col) < 0) c.fail("the loaded table has no column " + col);
    std::string url = h.getDatabasePath();
    if (!hasTable(url, name)) {
        VectorSP cols = Util::createVector(DT_STRING, 0, static_cast<INDEX>(partitionColumns.size()));
        for (const std::string& col : partitionColumns) cols->append(new String(col));
        std::vector<ConstantSP> args{c[0], schemaOf(t), new String(name)};
        if (!partitionColumns.empty()) args.push_back(cols);
        // sortColumns follows a Void placeholder standing in the compressMethods place of the
        // creation call.
        if (c.size() > 8 && !isVoidArg(c[8])) {
            args.push_back(none);  // compressMethods
            args.push_back(c[8]);
        }
        callBuiltin(c.heap, partitionColumns.empty() ? "createDimensionTable" : "createPartitionedTable", args);
    } else if (!partitionColumns.empty()) {
        TableManifest m = readManifest(tableDirectory(url, name));
        if (m.partitionColumns != partitionColumns) c.fail("the table " + name + " is partitioned by other columns");
    }
    appendTo(c.heap, url, name, rows);
    // Answers a fresh handle to the database's table rather than the loaded rows.
    return callBuiltin(c.heap, "loadTable", {new String(url), new String(name)});
}

}  // namespace

// Registers each function with its implementation, its least and most argument counts and its
// signature: loadTextEx takes 4 to 9 arguments.
const Family savingFunctions{{
    fn<"loadTextEx", &loadTextExFn>(4, 9, Kind::System,
                                    "loadTextEx(dbHandle, tableName, partitionColumns, filename, [delimiter], [schema], "
                                    "[skipRows], [transform], [sortColumns])"),
    fn<"saveTable", &saveTableFn>(2, 5, Kind::System, "saveTable(dbHandle, table, [tableName], [append], [compression])"),
    fn<"savePartition", &savePartitionFn>(3, 4, Kind::System, "savePartition(dbHandle, table, tableName, [compression])"),
    fn<"saveDualPartition", &saveDualPartitionFn>(
        6, 7, Kind::System,
        "saveDualPartition(dbHandle1, dbHandle2, table, tableName, partitionColumn1, partitionColumn2, [compression])"),
    fn<"saveDatabase", &saveDatabaseFn>(1, 1, Kind::System, "saveDatabase(dbHandle)"),
}};

}  // namespace qrn::dfs
