// Engine tables over store tables: rows read into engine vectors, writes as
// statements inside one savepoint, queries' conditions handed to the store.
#include <climits>
#include <cstring>

#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "OltpInternal.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"

namespace qrn::oltp {

using Util::packDecimalType;
using Util::unpackTypeCode;
using Util::unpackTypeScale;

namespace {

// Wraps a name in double quotes and doubles each quote inside it, so any table or column name
// reaches the SQL text as one identifier: a"b becomes "a""b".
std::string quotedName(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The five ways a column's values travel to and from the store; each engine type maps to exactly
// one of them.
enum class Storage { Integer, Real, Text, Binary, Decimal };

Storage storageOf(int packed) {
    // Every type code not listed below, such as temporal and plain integral types, is kept as a
    // 64-bit integer.
    switch (unpackTypeCode(packed)) {
        case DT_FLOAT: case DT_DOUBLE: return Storage::Real;
        case DT_STRING: case DT_SYMBOL: case DT_BLOB: return Storage::Text;
        case DT_UUID: case DT_IPADDR: case DT_INT128: return Storage::Binary;
        case DT_DECIMAL32: case DT_DECIMAL64: case DT_DECIMAL128: return Storage::Decimal;
        default: return Storage::Integer;
    }
}

// The raw unscaled value of a decimal as a 64-bit integer (32 and 64 bits).
long long decimalRaw(const ConstantSP& col, INDEX row, int width) {
    // Sixteen bytes is room for the widest binary value; only width bytes are filled and read.
    unsigned char buf[16];
    col->getBinary(row, 1, width, buf);
    // A DECIMAL32 fills 4 bytes and is widened with its sign; any other width is read as 8 bytes.
    if (width == 4) {
        int v;
        std::memcpy(&v, buf, 4);
        return v;
    }
    long long v;
    std::memcpy(&v, buf, 8);
    return v;
}

// Resets its statement and clears its bindings when the scope ends, on return or exception alike,
// so a statement from state_->prepare starts its next use with no pending step and no old values.
class Reset {
public:
    explicit Reset(sqlite3_stmt* s) : s_(s) {}
    ~Reset() { sqlite3_reset(s_); sqlite3_clear_bindings(s_); }

private:
    sqlite3_stmt* s_;
};

// One column's values as read from the store, before they become a vector.
struct ColumnReader {
    // The packed type code with its scale, as kept in the schema.
    int packed;
    Storage storage;
    // Only the buffer matching storage grows; each holds one entry per row read, so entry i
    // belongs to row i.
    std::vector<long long> ints;
    std::vector<double> reals;
    std::vector<std::string> texts;
    std::vector<unsigned char> bytes;
    // Rows whose cell was NULL; their buffer slots hold a placeholder (0, empty text or zero
    // bytes) that finish replaces with the engine's null.
    std::vector<INDEX> nulls;

    void read(sqlite3_stmt* s, int col, INDEX row) {
        bool null = sqlite3_column_type(s, col) == SQLITE_NULL;
        if (null) nulls.push_back(row);
        int width = Util::getTypeWidth(unpackTypeCode(packed));
        switch (storage) {
            case Storage::Integer: ints.push_back(null ? 0 : sqlite3_column_int64(s, col)); break;
            case Storage::Real: reals.push_back(null ? 0 : sqlite3_column_double(s, col)); break;
            case Storage::Text: {
                // Text and blob cells are read as bytes with their length, so zero bytes inside a
                // string are kept.
                const void* p = null ? nullptr : sqlite3_column_blob(s, col);
                texts.emplace_back(p ? static_cast<const char*>(p) : "", p ? sqlite3_column_bytes(s, col) : 0);
                break;
            }
            case Storage::Binary:
            case Storage::Decimal: {
                size_t at = bytes.size();
                // The slot is added, zero-filled, before the null check, so a null row still takes
                // width bytes and later rows stay at their offsets.
                bytes.resize(at + width);
                if (null) break;
                // DECIMAL128 and binary types are stored as blobs; a blob of any length other than
                // the type's width leaves the slot zeroed.
                if (unpackTypeCode(packed) == DT_DECIMAL128 || storage == Storage::Binary) {
                    const void* p = sqlite3_column_blob(s, col);
                    if (p && sqlite3_column_bytes(s, col) == width) std::memcpy(&bytes[at], p, width);
                } else {
                    // DECIMAL32 and DECIMAL64 are stored as their unscaled integer, as bindRow
                    // writes them; a DECIMAL32 keeps the low 32 bits.
                    long long v = sqlite3_column_int64(s, col);
                    if (width == 4) {
                        int w = static_cast<int>(v);
                        std::memcpy(&bytes[at], &w, 4);
                    } else {
                        std::memcpy(&bytes[at], &v, 8);
                    }
                }
                break;
            }
        }
    }

    // n must equal the number of read() calls: the vector is made with that length and the type's
    // scale, filled from the buffer in one call, then its null rows are marked.
    ConstantSP finish(INDEX n) {
        DATA_TYPE type = unpackTypeCode(packed);
        VectorSP v = Util::createVector(type, n, n, true, unpackTypeScale(packed));
        // With no rows the buffers are empty and their data() may be null, so nothing is copied.
        if (n) {
            switch (storage) {
                case Storage::Integer: v->setLong(0, static_cast<int>(n), ints.data()); break;
                case Storage::Real: v->setDouble(0, static_cast<int>(n), reals.data()); break;
                case Storage::Text:
                    for (INDEX i = 0; i < n; ++i) v->setString(i, QuorinString(texts[i]));
                    break;
                case Storage::Binary:
                case Storage::Decimal:
                    v->setBinary(0, static_cast<int>(n), Util::getTypeWidth(type), bytes.data());
                    break;
            }
            // Nulls are set after the bulk copy, which would otherwise overwrite them with the
            // placeholders.
            for (INDEX i : nulls) v->setNull(i);
        }
        return v;
    }
};

// Binds an engine scalar as a condition's value; false when the value's
// type cannot be compared in the store the way the engine compares it.
bool bindScalar(sqlite3_stmt* stmt, int param, const ConstantSP& v, int columnType) {
    // Empty pointers, vectors and null scalars are refused, since a comparison with NULL in the
    // store matches no row.
    if (v.isNull() || !v->isScalar() || v->isNull()) return false;
    DATA_TYPE col = unpackTypeCode(columnType), t = v->getType();
    switch (storageOf(columnType)) {
        case Storage::Integer:
            // Temporal columns compare with values of their own type only; plain
            // integral columns with any integral value.
            if (t != col && !(Util::getCategory(col) == INTEGRAL && Util::getCategory(t) == INTEGRAL)) {
                // An integral column compared with a float value binds the double, so the store
                // compares numerically: 2.5 against an integer column matches no whole number
                // instead of being cut to 2.
                if (!(Util::getCategory(col) == INTEGRAL && (t == DT_FLOAT || t == DT_DOUBLE))) return false;
                sqlite3_bind_double(stmt, param, v->getDouble());
                return true;
            }
            sqlite3_bind_int64(stmt, param, v->getLong());
            return true;
        case Storage::Real:
            // A floating column takes any integral or floating value, bound as a double.
            if (Util::getCategory(t) != INTEGRAL && Util::getCategory(t) != FLOATING) return false;
            sqlite3_bind_double(stmt, param, v->getDouble());
            return true;
        case Storage::Text: {
            // Blob columns take no condition here, and text columns only strings or symbols.
            if (col == DT_BLOB || (t != DT_STRING && t != DT_SYMBOL)) return false;
            std::string s = v->getString();
            sqlite3_bind_text(stmt, param, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            return true;
        }
        // Binary and decimal columns never take a condition.
        default: return false;
    }
}

}  // namespace

// Binds one row of the columns to parameters first, first+1, ... in column order; types[c] is the
// packed type of columns[c]. Every parameter is bound on each call, so a statement reused for the
// next row carries no value from the row before.
void bindRow(sqlite3_stmt* stmt, const std::vector<ConstantSP>& columns, const std::vector<int>& types, INDEX row,
             int first) {
    for (size_t c = 0; c < columns.size(); ++c) {
        const ConstantSP& col = columns[c];
        int p = first + static_cast<int>(c);
        // An engine null of any type becomes the store's NULL.
        if (col->isNull(row)) {
            sqlite3_bind_null(stmt, p);
            continue;
        }
        DATA_TYPE type = unpackTypeCode(types[c]);
        switch (storageOf(types[c])) {
            case Storage::Integer: sqlite3_bind_int64(stmt, p, col->getLong(row)); break;
            case Storage::Real: sqlite3_bind_double(stmt, p, col->getDouble(row)); break;
            case Storage::Text: {
                std::string text = col->getString(row);
                // Blob columns keep their bytes as a blob; strings and symbols go as text.
                // SQLITE_TRANSIENT makes the store copy the local string before it goes out of
                // scope.
                if (type == DT_BLOB) sqlite3_bind_blob(stmt, p, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                else sqlite3_bind_text(stmt, p, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                break;
            }
            case Storage::Binary: {
                // Binary types are written as their 16 bytes.
                unsigned char buf[16];
                col->getBinary(row, 1, 16, buf);
                sqlite3_bind_blob(stmt, p, buf, 16, SQLITE_TRANSIENT);
                break;
            }
            case Storage::Decimal: {
                int width = Util::getTypeWidth(type);
                if (type == DT_DECIMAL128) {
                    unsigned char buf[16];
                    col->getBinary(row, 1, 16, buf);
                    sqlite3_bind_blob(stmt, p, buf, 16, SQLITE_TRANSIENT);
                } else {
                    // A DECIMAL64 of scale 2 holding 1.25 is bound as 125; ColumnReader reads it
                    // back the same way.
                    sqlite3_bind_int64(stmt, p, decimalRaw(col, row, width));
                }
                break;
            }
        }
    }
}

// Joins one row's values with ", " for error text, quoting strings and symbols: key columns
// holding 1 and "a" give 1, 'a'.
std::string keyText(const std::vector<ConstantSP>& columns, INDEX row) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        ConstantSP v = columns[i]->get(row);
        out += (i ? ", " : "") + (v->getType() == DT_STRING || v->getType() == DT_SYMBOL ? "'" + v->getString() + "'"
                                                                                          : v->getString());
    }
    return out;
}

// ---------------------------------------------------------------- OltpTable

OltpTable::OltpTable(std::shared_ptr<ConnectionState> state, const TableSchema& schema)
    : AbstractTable(schema.name), state_(std::move(state)), schema_(schema) {}

OltpTable::~OltpTable() = default;

// Renaming is refused: checkSchema compares schema_.columns with the store's columns, so a renamed
// handle would no longer match its table.
void OltpTable::setColumnName(int, const std::string&) {
    throw RuntimeException("The columns of OLTP table '" + schema_.name + "' cannot be renamed.");
}

// Linear search by exact name; -1 when no column has it.
int OltpTable::getColumnIndex(const std::string& name) const {
    for (size_t i = 0; i < schema_.columns.size(); ++i)
        if (schema_.columns[i] == name) return static_cast<int>(i);
    return -1;
}

// Both read the packed type, one its code and the other its scale.
DATA_TYPE OltpTable::getColumnType(int index) const { return unpackTypeCode(schema_.types[index]); }
int OltpTable::getColumnExtraParam(int index) const { return unpackTypeScale(schema_.types[index]); }

// Maps a position in the primary key to that column's position in the table; a position outside
// 0..getKeyColumnCount()-1 throws.
int OltpTable::getKeyColumnIndex(int index) const {
    if (index < 0 || index >= getKeyColumnCount())
        throw RuntimeException("OLTP table '" + schema_.name + "' has no key column " + std::to_string(index) + ".");
    return getColumnIndex(schema_.primaryKey[index]);
}

std::string OltpTable::elementWriteRefusal() const {
    return "The rows of OLTP table '" + schema_.name +
           "' are kept in its store and can't be written element by element: use update, upsert! or tableInsert.";
}

// The rows are read again, and data_ replaced, whenever the store changed: each read takes what it
// needs under the connection's lock, after one refresh.
int OltpTable::size() const {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    refresh();
    return static_cast<int>(rowIds_.size());
}

// The vector answered is data_[index] as last loaded; a later load swaps new vectors into data_
// rather than changing this one.
ConstantSP OltpTable::getColumn(int index) const {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    refresh();
    return data_[index];
}

ObjectPtr<Table> OltpTable::capture() const {
    std::vector<ConstantSP> columns;
    {
        std::lock_guard<qrn::Mutex> lock(state_->mutex);
        refresh();
        columns = data_;
    }
    // A load replaces the columns rather than changing them: these keep the rows of this read.
    ObjectPtr<Table> rows = new BasicTable(columns, schema_.columns);
    rows->setName(schema_.name);
    return rows;
}

// Builds a new table from each column's getValue() under the lock, named like the store table.
ConstantSP OltpTable::getValue() const {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    refresh();
    std::vector<ConstantSP> copies;
    for (const ConstantSP& c : data_) copies.push_back(c->getValue());
    ObjectPtr<Table> t = Util::createTable(schema_.columns, copies);
    t->setName(schema_.name);
    return t;
}

// An empty in-memory table of this schema with size rows, not tied to the store.
ConstantSP OltpTable::getInstance(int size) const { return Util::createTable(schema_.columns, schema_.types, size, size); }

// A handle outlives its table: a connection may drop it, or drop it and create one of the same
// name with other columns, whose rows must not be read or written as this table's. (The store
// reads a quoted name that is no column as a text literal, so a read would not fail by itself.)
void OltpTable::checkSchema() const {
    const TableSchema* now = state_->currentSchema(schema_.name);
    if (now == nullptr) throw RuntimeException("Table '" + schema_.name + "' does not exist.");
    if (now->columns != schema_.columns || now->types != schema_.types)
        throw RuntimeException("Table '" + schema_.name + "' was created again with other columns.");
}

// A scanned table keeps the filtered rows it was made with and never reloads. Any other handle
// loads all rows on first use, and again whenever the store's data version or the connection's
// write generation differs from the values seen at the last load.
void OltpTable::refresh() const {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    if (scanned_) return;
    long long version = state_->dataVersion();
    if (loaded_ && version == seenVersion_ && state_->writeGeneration == seenGeneration_) return;
    // Before reading, the handle must still match the store's table.
    checkSchema();
    load(std::string(), {});
    // If load leaves by an exception these stay as they were, so the next call loads again.
    seenVersion_ = version;
    seenGeneration_ = state_->writeGeneration;
    loaded_ = true;
}

// Reads the rows matching where (empty for all rows) into data_ and rowIds_; binds[i] fills the
// (i+1)th ? of where, compared as the packed column type in its second member.
void OltpTable::load(const std::string& where, const std::vector<std::pair<ConstantSP, int>>& binds) const {
    // rowid comes first, at result column 0, so schema column c is result column c+1.
    std::string sql = "SELECT rowid";
    for (const std::string& c : schema_.columns) sql += ", " + quotedName(c);
    sql += " FROM " + quotedName(schema_.name) + where;
    sqlite3_stmt* stmt = state_->prepare(sql);
    Reset reset(stmt);
    // bindScalar's answer is not checked here; scanWhere has already probed every value with it.
    for (size_t i = 0; i < binds.size(); ++i) bindScalar(stmt, static_cast<int>(i) + 1, binds[i].first, binds[i].second);
    std::vector<ColumnReader> readers;
    for (int t : schema_.types) readers.push_back(ColumnReader{t, storageOf(t), {}, {}, {}, {}, {}});
    std::vector<long long> ids;
    int rc;
    INDEX row = 0;
    // Three result rows give ids of size 3 and three entries in each reader, with row ending at 3,
    // the count given to finish.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(stmt, 0));
        for (size_t c = 0; c < readers.size(); ++c) readers[c].read(stmt, static_cast<int>(c) + 1, row);
        ++row;
    }
    if (rc != SQLITE_DONE) state_->fail(rc, "Reading table '" + schema_.name + "'");
    std::vector<ConstantSP> cols;
    for (ColumnReader& r : readers) cols.push_back(r.finish(row));
    // data_ and rowIds_ change together, after the whole result is read: rowIds_[i] is the store
    // rowid of row i of data_, as idsAt needs.
    data_.swap(cols);
    rowIds_.swap(ids);
    loaded_ = true;
}

// Answers a new handle holding only the rows that pass the conditions the store can evaluate; a
// condition stays out of the WHERE clause when its column is unknown, blob, binary or decimal, or
// when bindScalar refuses its value.
ObjectPtr<Table> OltpTable::scanWhere(Heap*, const std::vector<ScanCondition>& conditions,
                                      const std::vector<std::string>*) {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    checkSchema();
    ObjectPtr<OltpTable> out = new OltpTable(state_, schema_);
    // Set before load so the new handle's refresh never replaces the filtered rows with the whole
    // table.
    out->scanned_ = true;
    std::string where;
    std::vector<std::pair<ConstantSP, int>> binds;
    // The first clause opens WHERE and later ones join with AND: EQ on a then GT on b give WHERE
    // "a" = ? AND "b" > ?.
    auto add = [&](const std::string& clause) { where += (where.empty() ? " WHERE " : " AND ") + clause; };
    for (const ScanCondition& c : conditions) {
        int col = getColumnIndex(c.column);
        if (col < 0) continue;
        int type = schema_.types[col];
        Storage st = storageOf(type);
        if (st != Storage::Integer && st != Storage::Real && !(st == Storage::Text && getColumnType(col) != DT_BLOB))
            continue;
        std::string name = quotedName(c.column);
        // The engine's nulls sort first: a null cell is below every value.
        auto usable = [&](const ConstantSP& v) {
            // The value is bound to a throwaway SELECT ? so a refused value drops its clause
            // before any ? is added, keeping where and binds in step.
            sqlite3_stmt* probe = state_->prepare("SELECT ?");
            Reset r(probe);
            return bindScalar(probe, 1, v, type);
        };
        switch (c.kind) {
            case ScanCondition::EQ:
                if (!usable(c.value)) break;
                add(name + " = ?"), binds.emplace_back(c.value, type);
                break;
            case ScanCondition::GT: case ScanCondition::GE:
                if (!usable(c.value)) break;
                add(name + (c.kind == ScanCondition::GT ? " > ?" : " >= ?")), binds.emplace_back(c.value, type);
                break;
            case ScanCondition::LT: case ScanCondition::LE:
                if (!usable(c.value)) break;
                // In the store NULL fails every comparison, so the null cells lying below every
                // value have to be asked for with IS NULL.
                add("(" + name + " IS NULL OR " + name + (c.kind == ScanCondition::LT ? " < ?)" : " <= ?)"));
                binds.emplace_back(c.value, type);
                break;
            case ScanCondition::BETWEEN:
                // BETWEEN needs both bounds usable; GT, GE and BETWEEN leave null cells out.
                if (!usable(c.value) || c.high.isNull() || !usable(c.high)) break;
                add(name + " BETWEEN ? AND ?"), binds.emplace_back(c.value, type), binds.emplace_back(c.high, type);
                break;
            case ScanCondition::IN: {
                const ConstantSP& v = c.value;
                // IN is handed over only for a non-empty vector of at most 500 items, each of them
                // usable: [1, 2, 3] gives "x" IN (?, ?, ?) with three binds.
                if (v.isNull() || !v->isVector() || v->size() == 0 || v->size() > 500) break;
                std::vector<ConstantSP> items;
                bool ok = true;
                for (INDEX i = 0; ok && i < v->size(); ++i) {
                    items.push_back(v->get(i));
                    ok = usable(items.back());
                }
                if (!ok) break;
                std::string list;
                for (size_t i = 0; i < items.size(); ++i) list += i ? ", ?" : "?", binds.emplace_back(items[i], type);
                add(name + " IN (" + list + ")");
                break;
            }
        }
    }
    // where and binds are in the order their ? marks appear in the clause.
    out->load(where, binds);
    return out;
}

// An empty in-memory table of the chosen columns with their declared types, used to convert
// incoming values before they are bound.
ObjectPtr<Table> OltpTable::typedTable(const std::vector<int>& which, int capacity) const {
    std::vector<std::string> names;
    std::vector<int> types;
    for (int c : which) names.push_back(schema_.columns[c]), types.push_back(schema_.types[c]);
    return Util::createTable(names, types, 0, capacity);
}

// Plain inserts: a row whose key already exists makes the call fail.
bool OltpTable::append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    return write(values, false, insertedRows, errMsg);
}

// Replacing needs a primary key to name in ON CONFLICT; without one nothing is written.
bool OltpTable::upsert(std::vector<ConstantSP>& values, bool, int& insertedRows, std::string& errMsg) {
    if (schema_.primaryKey.empty()) {
        errMsg = "Table '" + schema_.name + "' has no primary key to upsert by.";
        return false;
    }
    return write(values, true, insertedRows, errMsg);
}

// Inserts the rows of values, or with replace updates the non-key columns of rows whose key
// already exists; insertedRows is n only when every row is written, and 0 otherwise.
bool OltpTable::write(std::vector<ConstantSP>& values, bool replace, int& insertedRows, std::string& errMsg) {
    insertedRows = 0;
    std::vector<int> all;
    for (int i = 0; i < columns(); ++i) all.push_back(i);
    // The values are converted to the declared types by an in-memory table
    // of the same schema, which also checks counts and lengths.
    ObjectPtr<Table> rows = typedTable(all, 0);
    int converted = 0;
    // A count or conversion failure leaves errMsg as set by the append, and nothing is written.
    if (!rows->append(values, converted, errMsg)) return false;
    INDEX n = rows->rows();
    std::vector<ConstantSP> cols;
    for (int i = 0; i < columns(); ++i) cols.push_back(rows->getColumn(i));

    // The values carry no column names, so they fill the store table in its own column order,
    // which checkSchema compares with schema_.columns.
    std::string sql = "INSERT INTO " + quotedName(schema_.name) + " VALUES (";
    for (int i = 0; i < columns(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
    // Columns id and v with key id give ON CONFLICT ("id") DO UPDATE SET "v" = excluded."v"; when
    // every column is a key, a clash does nothing.
    if (replace) {
        std::string keys, sets;
        for (size_t i = 0; i < schema_.primaryKey.size(); ++i) keys += (i ? ", " : "") + quotedName(schema_.primaryKey[i]);
        for (const std::string& c : schema_.columns)
            if (std::find(schema_.primaryKey.begin(), schema_.primaryKey.end(), c) == schema_.primaryKey.end())
                sets += (sets.empty() ? "" : ", ") + quotedName(c) + " = excluded." + quotedName(c);
        sql += " ON CONFLICT (" + keys + ") DO " + (sets.empty() ? std::string("NOTHING") : "UPDATE SET " + sets);
    }
    // The statement text is built before the lock; everything touching the store runs under it.
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    try {
        checkSchema();
        WriteScope scope(*state_);
        sqlite3_stmt* stmt = state_->prepare(sql);
        Reset reset(stmt);
        // commit() is reached only when every row has stepped to SQLITE_DONE; each early return
        // and exception leaves the scope without it.
        for (INDEX r = 0; r < n; ++r) {
            bindRow(stmt, cols, schema_.types, r, 1);
            int rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE) {
                // For a key clash the message names the key values of the failing row r.
                if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
                    std::vector<ConstantSP> key;
                    for (const std::string& k : schema_.primaryKey) key.push_back(cols[getColumnIndex(k)]);
                    errMsg = "The primary key (" + keyText(key, r) + ") already exists in table '" + schema_.name + "'.";
                    return false;
                }
                if (rc == SQLITE_CONSTRAINT_UNIQUE) {
                    errMsg = "A unique index of table '" + schema_.name + "' refuses row " + std::to_string(r) + ": " +
                             sqlite3_errmsg(state_->db) + ".";
                    return false;
                }
                if (rc == SQLITE_CONSTRAINT_NOTNULL) {
                    errMsg = "A primary key of table '" + schema_.name + "' cannot be null (row " + std::to_string(r) + ").";
                    return false;
                }
                state_->fail(rc, "Writing table '" + schema_.name + "'");
            }
            // Reset lets the statement run again for the next row; bindRow then rebinds every
            // parameter.
            sqlite3_reset(stmt);
        }
        scope.commit();
    } catch (const std::exception& e) {
        errMsg = errorText(e);
        return false;
    }
    insertedRows = static_cast<int>(n);
    return true;
}

// Turns row positions of the last load into store rowids; the index may be a scalar or a vector,
// and a position outside 0..rows-1 throws. Callers refresh first so positions and rowIds_ agree.
std::vector<long long> OltpTable::idsAt(const ConstantSP& indexSP) const {
    std::vector<long long> ids;
    INDEX n = indexSP->isScalar() ? 1 : indexSP->size();
    for (INDEX i = 0; i < n; ++i) {
        long long pos = indexSP->isScalar() ? indexSP->getLong() : indexSP->getLong(i);
        if (pos < 0 || pos >= static_cast<long long>(rowIds_.size())) throw RuntimeException("Row index out of range");
        ids.push_back(rowIds_[pos]);
    }
    return ids;
}

// Sets the named columns of the rows at indexSP: values[k] goes to colNames[k], a scalar standing
// for the same value in every row. Rows are updated by rowid, one statement step per row.
bool OltpTable::update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                       std::string& errMsg) {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    try {
        refresh();
        std::vector<long long> ids = idsAt(indexSP);
        std::vector<int> which;
        for (const std::string& name : colNames) {
            int c = getColumnIndex(name);
            if (c < 0) {
                errMsg = "Table '" + schema_.name + "' has no column '" + name + "'.";
                return false;
            }
            which.push_back(c);
        }
        INDEX n = static_cast<INDEX>(ids.size());
        // Sized to the row count, so vectors of length n convert in one append.
        ObjectPtr<Table> rows = typedTable(which, static_cast<int>(n));
        std::vector<ConstantSP> filled;
        for (size_t k = 0; k < values.size(); ++k) {
            const ConstantSP& v = values[k];
            // A scalar is repeated into a vector of n items: 7 for three rows becomes [7, 7, 7].
            if (v->isScalar()) {
                // A bare NULL takes the column's type.
                bool bare = v->getType() == DT_VOID;
                VectorSP rep = Util::createVector(bare ? getColumnType(which[k]) : v->getType(), n, n, true,
                                                  bare ? getColumnExtraParam(which[k]) : v->getExtraParam());
                if (n) rep->fill(0, static_cast<int>(n), v);
                filled.push_back(rep);
            } else {
                filled.push_back(v);
            }
        }
        int converted = 0;
        if (!rows->append(filled, converted, errMsg)) return false;
        std::vector<ConstantSP> cols;
        std::vector<int> types;
        std::string sql = "UPDATE " + quotedName(schema_.name) + " SET ";
        for (size_t i = 0; i < which.size(); ++i) {
            cols.push_back(rows->getColumn(static_cast<int>(i)));
            types.push_back(schema_.types[which[i]]);
            sql += (i ? ", " : "") + quotedName(schema_.columns[which[i]]) + " = ?";
        }
        // The rowid takes the parameter after the columns: with two columns set, it is parameter
        // 3.
        sql += " WHERE rowid = ?";
        WriteScope scope(*state_);
        sqlite3_stmt* stmt = state_->prepare(sql);
        Reset reset(stmt);
        for (INDEX r = 0; r < n; ++r) {
            bindRow(stmt, cols, types, r, 1);
            sqlite3_bind_int64(stmt, static_cast<int>(cols.size()) + 1, ids[r]);
            int rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE) {
                // The low byte reduces any extended constraint code to SQLITE_CONSTRAINT, so key,
                // unique and not-null refusals all end in errMsg.
                if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
                    errMsg = "Table '" + schema_.name + "' refuses the update: " + sqlite3_errmsg(state_->db) + ".";
                    return false;
                }
                state_->fail(rc, "Updating table '" + schema_.name + "'");
            }
            sqlite3_reset(stmt);
        }
        scope.commit();
    } catch (const std::exception& e) {
        errMsg = errorText(e);
        return false;
    }
    return true;
}

// Deletes the rows at indexSP by their rowids, or every row when indexSP is empty.
bool OltpTable::remove(const ConstantSP& indexSP, std::string& errMsg) {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    try {
        // When clear() answers false, errMsg is set and the comma expression gives false.
        if (indexSP.isNull()) return clear() || (errMsg = "Cannot clear table '" + schema_.name + "'.", false);
        refresh();
        std::vector<long long> ids = idsAt(indexSP);
        WriteScope scope(*state_);
        sqlite3_stmt* stmt = state_->prepare("DELETE FROM " + quotedName(schema_.name) + " WHERE rowid = ?");
        Reset reset(stmt);
        // Each rowid is bound and stepped alone; all deletes share one write scope.
        for (long long id : ids) {
            sqlite3_bind_int64(stmt, 1, id);
            int rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE) state_->fail(rc, "Deleting from table '" + schema_.name + "'");
            sqlite3_reset(stmt);
        }
        scope.commit();
    } catch (const std::exception& e) {
        errMsg = errorText(e);
        return false;
    }
    return true;
}

// Deletes all rows with one statement. checkSchema's exception is not caught here, so it goes to
// the caller; coming from remove it ends in errMsg.
bool OltpTable::clear() {
    std::lock_guard<qrn::Mutex> lock(state_->mutex);
    checkSchema();
    WriteScope scope(*state_);
    state_->exec("DELETE FROM " + quotedName(schema_.name));
    scope.commit();
    return true;
}

}  // namespace qrn::oltp
