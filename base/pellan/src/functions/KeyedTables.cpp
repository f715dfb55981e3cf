// Keyed tables: in-memory tables whose rows are unique by a set of key
// columns. Appending a row whose key the table holds replaces that row in
// place; a latest-keyed table replaces it only when the new row's time is not
// older. The key index maps each row's encoded key to its row number.
#include <cstring>

#include "../containers/KeyCodec.h"
#include "BasicTable.h"
#include "Concurrent.h"
#include "Exceptions.h"
#include "FunctionSupport.h"
#include "Registry.h"
#include "SwissTable.h"
#include "Util.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

using containers::KeyCodec;
using containers::KeyMode;
using containers::KeySpec;
using containers::KEY_BLOCK;

ConstantSP indexVector(const std::vector<int>& rows) {
    VectorSP v = Util::createVector(DT_INT, static_cast<INDEX>(rows.size()));
    for (size_t i = 0; i < rows.size(); ++i) v->setInt(static_cast<INDEX>(i), rows[i]);
    return v;
}

class KeyedTable : public BasicTable {
public:
    KeyedTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names,
               std::vector<int> keyColumns, int timeColumn)
        : BasicTable(columns, names), keyColumns_(std::move(keyColumns)), timeColumn_(timeColumn) {
        for (int k : keyColumns_) {
            KeySpec spec;
            if (!containers::keySpecOf(getColumnType(k), getColumnExtraParam(k), spec))
                throw RuntimeException("The column " + getColumnName(k) + " can't be a key column.");
            specs_.push_back(spec);
        }
    }

    int getKeyColumnCount() const override { return static_cast<int>(keyColumns_.size()); }
    int getKeyColumnIndex(int index) const override { return keyColumns_[index]; }
    int getKeyTimeColumnIndex() const override { return timeColumn_; }

    // Builds the index over the rows held; false (with the message) on a duplicate key.
    bool buildIndex(std::string& errMsg) {
        std::vector<ConstantSP> cols;
        for (int c = 0; c < columns(); ++c) cols.push_back(getColumn(c));
        auto index = indexOf(cols, errMsg);
        if (!index) return false;
        index_ = std::move(index);
        return true;
    }

    // The index of the rows these columns hold, made aside; null (with the message) on a duplicate key.
    std::unique_ptr<SwissTableImpl<std::string, int>> indexOf(const std::vector<ConstantSP>& cols,
                                                             std::string& errMsg) const {
        auto index = std::make_unique<SwissTableImpl<std::string, int>>();
        std::vector<std::string> keys = keysOf(cols);
        for (size_t i = 0; i < keys.size(); ++i)
            if (index->insert(keys[i], static_cast<int>(i)) == 2) {
                errMsg = "The key columns hold a duplicate key at row " + std::to_string(i) + ".";
                return nullptr;
            }
        return index;
    }

    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override {
        int updated = 0;
        return upsert(values, false, insertedRows, updated, errMsg);
    }
    using BasicTable::append;

    bool upsert(std::vector<ConstantSP>& values, bool ignoreNull, int& insertedRows, std::string& errMsg) override {
        int updated = 0;
        return upsert(values, ignoreNull, insertedRows, updated, errMsg);
    }

    bool upsert(std::vector<ConstantSP>& values, bool ignoreNull, int& insertedRows, int& updatedRows,
                std::string& errMsg) override {
        std::vector<ConstantSP> rows;
        if (viewOfAppendedTable(values, rows)) return upsert(rows, ignoreNull, insertedRows, updatedRows, errMsg);
        // Replaced rows and new rows become visible together, and two
        // threads bringing one new key add it once.
        LockGuard<Mutex> guard(getLock());
        insertedRows = updatedRows = 0;
        // Bring the rows to this table's schema first: the plain append checks
        // and converts them.
        ObjectPtr<BasicTable> in = static_cast<BasicTable*>(BasicTable::getInstance(0).get());
        int staged = 0;
        if (!in->append(values, staged, errMsg)) return false;
        std::vector<std::string> keys = keysOf(*in);
        std::vector<int> targets, sources;
        SwissTableImpl<long long, int> planned;  // held row -> its slot in targets
        // Incoming rows whose key repeats within the batch: the last (or newest) wins.
        SwissTableImpl<std::string, int> fresh;
        std::vector<int> freshSource;
        ConstantSP inTime = timeColumn_ >= 0 ? in->getColumn(timeColumn_) : ConstantSP();
        ConstantSP myTime = timeColumn_ >= 0 ? getColumn(timeColumn_) : ConstantSP();
        for (int j = 0; j < staged; ++j) {
            if (const int* row = index_->find(keys[j])) {
                const int* at = planned.find(*row);
                long long held = at ? (inTime.isNull() ? 0 : inTime->getLong(sources[*at]))
                                    : (myTime.isNull() ? 0 : myTime->getLong(*row));
                if (!inTime.isNull() && inTime->getLong(j) < held) continue;
                if (at) {
                    sources[*at] = j;
                } else {
                    planned.insert(*row, static_cast<int>(targets.size()));
                    targets.push_back(*row);
                    sources.push_back(j);
                }
                continue;
            }
            if (const int* slot = fresh.find(keys[j])) {
                int& src = freshSource[*slot];
                if (inTime.isNull() || inTime->getLong(j) >= inTime->getLong(src)) src = j;
                continue;
            }
            fresh.insert(keys[j], static_cast<int>(freshSource.size()));
            freshSource.push_back(j);
        }
        std::vector<std::string> names;
        for (int c = 0; c < columns(); ++c) names.push_back(getColumnName(c));
        // Everything made aside first; then the new keys, the new rows and the replaced rows go
        // in, each step taken back if a later one is refused, the last unable to fail.
        PreparedUpdate replaced;
        if (!targets.empty()) {
            std::vector<ConstantSP> cols;
            ConstantSP src = indexVector(sources);
            for (int c = 0; c < columns(); ++c) cols.push_back(in->getColumn(c)->get(src));
            if (!prepareUpdate(cols, indexVector(targets), names, replaced, errMsg)) return false;
        }
        if (!freshSource.empty()) {
            std::vector<ConstantSP> cols;
            ConstantSP src = indexVector(freshSource);
            for (int c = 0; c < columns(); ++c) cols.push_back(in->getColumn(c)->get(src));
            const int first = size();
            size_t indexed = 0;
            auto unindex = [&] {
                for (size_t i = 0; i < indexed; ++i) index_->erase(keys[freshSource[i]]);
            };
            try {
                for (; indexed < freshSource.size(); ++indexed)
                    index_->insert(keys[freshSource[indexed]], first + static_cast<int>(indexed));
                int added = 0;
                if (!BasicTable::append(cols, added, errMsg)) {
                    unindex();
                    return false;
                }
            } catch (...) {
                unindex();
                throw;
            }
        }
        commitUpdate(replaced);
        insertedRows = static_cast<int>(freshSource.size());
        updatedRows = static_cast<int>(targets.size());
        return true;
    }

    bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                std::string& errMsg) override {
        for (const std::string& name : colNames)
            for (int k : keyColumns_)
                if (getColumnName(k) == name) {
                    errMsg = "The key column " + name + " of a keyed table can't be updated.";
                    return false;
                }
        return BasicTable::update(values, indexSP, colNames, errMsg);
    }
    using BasicTable::update;

    bool remove(const ConstantSP& indexSP, std::string& errMsg) override {
        LockGuard<Mutex> guard(getLock());
        // The kept rows and their index made aside, then both swapped in.
        std::vector<ConstantSP> kept;
        if (!prepareRemove(indexSP, kept, errMsg)) return false;
        if (kept.empty()) return true;
        // Every row gone: an empty index (the columns may be cut in place, not made anew).
        auto index = indexSP.isNull() ? std::make_unique<SwissTableImpl<std::string, int>>() : indexOf(kept, errMsg);
        if (!index) return false;
        commitColumns(kept);
        index_ = std::move(index);
        return true;
    }
    using BasicTable::remove;

    bool clear() override {
        auto empty = std::make_unique<SwissTableImpl<std::string, int>>();
        if (!BasicTable::clear()) return false;
        index_ = std::move(empty);
        return true;
    }

    void sort(int column, bool ascending, Heap* heap) override {
        LockGuard<Mutex> guard(getLock());
        std::vector<ConstantSP> before;
        for (int c = 0; c < columns(); ++c) before.push_back(getColumn(c));
        BasicTable::sort(column, ascending, heap);
        std::string err;
        try {
            buildIndex(err);
        } catch (...) {
            // The sort made new columns: the old ones go back as they were.
            commitColumns(before);
            throw;
        }
    }
    using BasicTable::sort;

    bool drop(std::vector<int>&) override { return false; }
    bool replaceColumn(int, const ConstantSP&) override { return false; }
    // The key and time columns are held by position.
    bool reorderColumns(const std::vector<int>&) override { return false; }
    bool isSchemaEditable() const override { return false; }

    ConstantSP getValue() const override {
        std::vector<ConstantSP> cols;
        std::vector<std::string> names;
        for (int c = 0; c < columns(); ++c) {
            cols.push_back(getColumn(c)->getValue());
            names.push_back(getColumnName(c));
        }
        auto* copy = new KeyedTable(cols, names, keyColumns_, timeColumn_);
        ConstantSP out(copy);
        copy->setName(getName());
        std::string err;
        copy->buildIndex(err);
        return out;
    }
    using BasicTable::getValue;

private:
    std::vector<std::string> keysOf(const Table& t) const {
        std::vector<ConstantSP> cols;
        for (int c = 0; c < t.columns(); ++c) cols.push_back(t.getColumn(c));
        return keysOf(cols);
    }

    std::vector<std::string> keysOf(const std::vector<ConstantSP>& cols) const {
        INDEX n = cols.empty() ? 0 : cols[0]->size();
        std::vector<std::string> keys(n);
        for (size_t k = 0; k < keyColumns_.size(); ++k) {
            const ConstantSP& col = cols[keyColumns_[k]];
            for (INDEX s = 0; s < n; s += KEY_BLOCK) {
                int len = static_cast<int>(std::min<INDEX>(KEY_BLOCK, n - s));
                containers::appendKeys(specs_[k], *col, s, len, keys.data() + s);
            }
        }
        return keys;
    }

    std::vector<int> keyColumns_;
    int timeColumn_;
    std::vector<KeySpec> specs_;
    std::unique_ptr<SwissTableImpl<std::string, int>> index_ = std::make_unique<SwissTableImpl<std::string, int>>();
};

// The key column names, each once and each a column of the table.
std::vector<int> keyColumnsOf(const Call& call, const ConstantSP& keys, const Table& t) {
    if (!isText(keys)) call.fail("The key columns must be a string scalar or vector.");
    std::vector<int> out;
    INDEX n = keys->isScalar() ? 1 : keys->size();
    if (n == 0) call.fail("The key columns must not be empty.");
    for (INDEX i = 0; i < n; ++i) {
        std::string name = keys->isScalar() ? keys->getString() : keys->getString(i);
        int c = t.getColumnIndex(name);
        if (c < 0) call.fail("The key column \"" + name + "\" does not exist.");
        for (int seen : out)
            if (seen == c) call.fail("The key column \"" + name + "\" is given twice.");
        out.push_back(c);
    }
    return out;
}

// The schema-or-data arguments after the key (and time) names: a table, or
// capacity:size, names, types as the table function takes them.
ConstantSP sourceTable(Call& call, size_t from) {
    Args rest(call.args.begin() + static_cast<std::ptrdiff_t>(from), call.args.end());
    if (rest.size() == 1) {
        if (!rest[0]->isTable()) call.fail("The data must be a table.");
        return rest[0];
    }
    if (rest.size() != 3 || !rest[0]->isPair()) call.fail("Expect a table, or capacity:size, column names and types.");
    for (const FunctionInfo& f : registeredFunctions())
        if (std::strcmp(f.name, "table") == 0) return f.entry(call.heap, rest);
    call.fail("The table function is missing.");
}

ConstantSP makeKeyed(Call& call, const ConstantSP& keys, size_t dataFrom, const ConstantSP* timeName) {
    ConstantSP source = sourceTable(call, dataFrom);
    const auto& t = static_cast<const Table&>(*source);
    std::vector<int> keyCols = keyColumnsOf(call, keys, t);
    int timeCol = -1;
    if (timeName) {
        if (!(*timeName)->isScalar() || !isText(*timeName)) call.fail("The time column must be a string scalar.");
        std::string name = (*timeName)->getString();
        timeCol = t.getColumnIndex(name);
        if (timeCol < 0) call.fail("The time column \"" + name + "\" does not exist.");
        DATA_CATEGORY cat = categoryOf(t.getColumnType(timeCol));
        if (cat != TEMPORAL && cat != INTEGRAL) call.fail("The time column must be temporal or integral.");
        for (int k : keyCols)
            if (k == timeCol) call.fail("The time column can't be a key column.");
    }
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (int c = 0; c < t.columns(); ++c) {
        names.push_back(t.getColumnName(c));
        ConstantSP col = t.getColumn(c);
        if (!col->isVector()) call.fail("The columns of the table must be vectors.");
        cols.push_back(static_cast<Vector*>(col.get())->getSubVector(0, 0));
    }
    KeyedTable* keyed = nullptr;
    try {
        keyed = new KeyedTable(cols, names, keyCols, timeCol);
    } catch (const RuntimeException& e) {
        call.fail(e.what());
    }
    ConstantSP out(keyed);
    // Rows given at creation go through the same upsert as later appends.
    std::vector<ConstantSP> rows{source};
    std::string err;
    int inserted = 0;
    if (!keyed->append(rows, inserted, err)) call.fail(err);
    return out;
}

// keyedTable(keyColumns, table) or keyedTable(keyColumns, capacity:size, colNames, colTypes)
ConstantSP keyedTableFn(Call& c) { return makeKeyed(c, c[0], 1, nullptr); }

// latestKeyedTable(keyColumns, timeColumn, table) or (keyColumns, timeColumn, capacity:size, colNames, colTypes)
ConstantSP latestKeyedTableFn(Call& c) { return makeKeyed(c, c[0], 2, &c.args[1]); }

// tableUpsert(keyedTable, rows): inserts rows with new keys, replaces rows with known ones; returns the row count.
ConstantSP tableUpsertFn(Call& c) {
    if (!c[0]->isTable() || static_cast<Table*>(c[0].get())->getKeyColumnCount() == 0)
        c.fail("The first argument must be a keyed table.");
    if (!c[1]->isTable()) c.fail("The rows must be a table.");
    std::vector<ConstantSP> values{c[1]};
    // Made before the upsert: no allocation may fail once the rows are in.
    ConstantSP answer = intScalar(0);
    int inserted = 0, updated = 0;
    std::string err;
    if (!static_cast<Table*>(c[0].get())->upsert(values, false, inserted, updated, err)) c.fail(err);
    answer->setInt(inserted + updated);
    return answer;
}

}  // namespace

const Family keyedTables{{
    fn<"keyedTable", &keyedTableFn>(2, 4, Kind::Table, "keyedTable(keyColumns, table)"),
    fn<"indexedTable", &keyedTableFn>(2, 4, Kind::Table, "indexedTable(keyColumns, table)"),
    fn<"latestKeyedTable", &latestKeyedTableFn>(3, 5, Kind::Table,
                                                "latestKeyedTable(keyColumns, timeColumn, table)"),
    fn<"latestIndexedTable", &latestKeyedTableFn>(3, 5, Kind::Table,
                                                  "latestIndexedTable(keyColumns, timeColumn, table)"),
    fn<"tableUpsert", &tableUpsertFn>(2, 2, Kind::Table, "tableUpsert(keyedTable, rows)"),
}};

}  // namespace qrn::builtin
