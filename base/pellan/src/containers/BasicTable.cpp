/*
 * Keeps a table as named column vectors of equal length, with a name-to-position map built from
 * the names. Every change goes through BasicTableChange: it takes the table's mutex once
 * enableLock() has made one, or else counts itself so that enableLock() can wait for it to end.
 * Once a table has a lock, readers take read views that share each column's first rows_ rows, and
 * rows_ is published only after every column holds the new rows. Most changes build new columns,
 * names and index aside and swap them in only when all checks pass; update and remove split into a
 * prepare step that can fail and a noexcept commit. appendMarked() and takeBack() let a caller
 * undo an append.
 */
#include "BasicTable.h"

#include <cstring>
#include <new>
#include <thread>
#include <typeinfo>
#include <unordered_set>

#include "Concurrent.h"
#include "ContainerOps.h"
#include "Exceptions.h"
#include "FixedVector.h"
#include "StringVector.h"
#include "TypeTraits.h"
#include "VectorUtil.h"

namespace qrn {

namespace {
// Changes this thread has in progress on tables without a lock: enableLock() from inside one must
// not wait for it.
thread_local int changesWithoutLock = 0;

// Room for `extra` more rows, grown geometrically as an append grows it.
void reserveRows(const ConstantSP& col, INDEX extra) {
    auto* v = static_cast<Vector*>(col.get());
    // Computed in long long so that size plus extra can't overflow INDEX before it is compared.
    long long need = static_cast<long long>(v->size()) + extra;
    if (need <= v->getCapacity()) return;
    // At least 1.5 times the old capacity plus 16, capped at INT32_MAX: with 100 rows in a
    // capacity of 100 and one row added, need is 101 and the reservation is max(101, 166) = 166.
    long long grown = std::max<long long>(need, static_cast<long long>(v->getCapacity()) * 3 / 2 + 16);
    v->reserve(static_cast<INDEX>(std::min<long long>(grown, INT32_MAX)));
}
}  // namespace

// A change of a table's columns or rows: under the lock when the table has one. Without one it is
// counted, so that enableLock() on another thread returns only once it has ended; the count is
// raised before the lock is looked at again, so one of the two sees the other.
class BasicTableChange {
public:
    // lock_ starts as the lock seen now, and stays null only for a change that is counted rather
    // than locked.
    explicit BasicTableChange(const BasicTable& table) : table_(table), lock_(table.getLock()) {
        // Throws before anything is counted or locked, so a refused change leaves nothing for a
        // destructor to undo.
        refuseWriteThroughCallView(table);
        if (lock_ == nullptr) {
            // The count goes up before lock_ is read a second time: if enableLock() installed a
            // lock in between, that read sees it; otherwise enableLock() sees this count and waits
            // for it.
            table_.unlockedChanges_.fetch_add(1);
            lock_ = table_.lock_.load();
            if (lock_ == nullptr) {
                // The thread-local count lets enableLock() on this thread skip a wait that would
                // never end while this change is open.
                ++changesWithoutLock;
                return;
            }
            // A lock appeared in the meantime, so the count is taken back and the change waits on
            // the lock instead.
            table_.unlockedChanges_.fetch_sub(1);
        }
        lock_->lock();
    }
    // Releases exactly what the constructor took: the lock, or both counts. The release ordering
    // lets an enableLock() waiting on the count see this change's writes once it stops waiting.
    ~BasicTableChange() {
        if (lock_ != nullptr) {
            lock_->unlock();
        } else {
            --changesWithoutLock;
            table_.unlockedChanges_.fetch_sub(1, std::memory_order_release);
        }
    }
    BasicTableChange(const BasicTableChange&) = delete;
    BasicTableChange& operator=(const BasicTableChange&) = delete;

private:
    const BasicTable& table_;
    Mutex* lock_;
};

// Requires one name per column, every column a vector, and equal lengths; rows_ is taken from the
// first column.
BasicTable::BasicTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names)
    : columns_(columns), names_(names) {
    if (columns_.size() != names_.size()) {
        throw RuntimeException("A table needs one name per column: " + std::to_string(names_.size()) +
                               " names for " + std::to_string(columns_.size()) + " columns.");
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
        const ConstantSP& col = columns_[i];
        if (col.isNull() || !col->isVector()) throw RuntimeException("Column " + names_[i] + " is not a vector.");
        // The table holds it now: no reader may adopt it as a value nobody holds (written only when
        // set, so tables sharing a column never write its flag).
        if (col->isTemporary()) col->setTemporary(false);
        if (i == 0) {
            rows_ = col->size();
        } else if (col->size() != rows_) {
            throw RuntimeException("Column " + names_[i] + " has " + std::to_string(col->size()) +
                                   " rows, the first column " + std::to_string(rows_) + ".");
        }
    }
    // indexOfNames keeps the first position of a repeated name, so a map smaller than the name
    // list means a duplicate. With names a, b, a the map has 2 entries for 3 names, and the second
    // "a" is the one reported.
    rebuildIndex();
    if (nameIndex_.size() != names_.size()) {
        std::unordered_set<std::string> seen;
        for (const std::string& n : names_) {
            if (!seen.insert(n).second) throw RuntimeException("Duplicated column name " + n + ".");
        }
    }
}

// Frees the mutex that enableLock() installed, if it installed one.
BasicTable::~BasicTable() { delete lock_.load(); }

// emplace never overwrites, so a repeated name keeps its first position. Callers compare sizes to
// detect duplicates.
std::unordered_map<std::string, int> BasicTable::indexOfNames(const std::vector<std::string>& names) {
    std::unordered_map<std::string, int> index;
    index.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], static_cast<int>(i));
    return index;
}

void BasicTable::rebuildIndex() { nameIndex_ = indexOfNames(names_); }

// The new names and map are built in copies first; an allocation failure there leaves the table
// unchanged, and the two swaps that follow can't fail.
void BasicTable::setColumnName(int index, const std::string& name) {
    BasicTableChange change(*this);
    checkColumnChange();
    if (index < 0 || index >= static_cast<int>(names_.size()))
        throw RuntimeException("Column index " + std::to_string(index) + " is out of range for table " + name_ + ".");
    std::vector<std::string> names = names_;
    names[index] = name;
    std::unordered_map<std::string, int> byName = indexOfNames(names);
    names_.swap(names);
    nameIndex_.swap(byName);
}

// Takes no lock: callers either hold the table's lock or are inside a BasicTableChange. Returns -1
// for a name not in the table.
int BasicTable::indexOf(const std::string& name) const {
    auto it = nameIndex_.find(name);
    return it == nameIndex_.end() ? -1 : it->second;
}

int BasicTable::getColumnIndex(const std::string& name) const {
    LockGuard<Mutex> guard(getLock());
    return indexOf(name);
}

ConstantSP BasicTable::getColumn(const std::string& name) const {
    LockGuard<Mutex> guard(getLock());
    int index = indexOf(name);
    if (index < 0) throw RuntimeException("Can't find column " + name + " in table " + name_);
    return columns_[index];
}

// Only a scalar LITERAL key names a column; any other key gives a null result rather than an
// exception.
ConstantSP BasicTable::getMember(const ConstantSP& key) const {
    if (!key->isScalar() || key->getCategory() != LITERAL) return ConstantSP();
    return getMember(key->getString());
}

// Unlike getColumn(), an unknown name gives a null result instead of throwing.
ConstantSP BasicTable::getMember(const std::string& key) const {
    LockGuard<Mutex> guard(getLock());
    int index = indexOf(key);
    return index < 0 ? ConstantSP() : columns_[index];
}

// No lock and no range check: index must be a valid column position.
DATA_TYPE BasicTable::getColumnType(int index) const { return columns_[index]->getType(); }

int BasicTable::getColumnExtraParam(int index) const { return columns_[index]->getExtraParam(); }

// The copy gets its own column values, the table's name and only the TBL_UNNAMED bit of its flags.
// It is built with no lock.
ConstantSP BasicTable::getValue() const {
    // Under the lock, a writer on another thread can't leave the copy's columns of different lengths.
    LockGuard<Mutex> guard(getLock());
    std::vector<ConstantSP> copies;
    copies.reserve(columns_.size());
    for (const ConstantSP& col : columns_) copies.push_back(col->getValue());
    BasicTable* copy = new BasicTable(copies, names_);
    copy->name_ = name_;
    copy->tableFlag_ = tableFlag_ & TBL_UNNAMED;
    return copy;
}

// An empty-valued table with the same names and column types, each column made with size rows; a
// type newColumn can't make is refused with an exception.
ConstantSP BasicTable::getInstance(int size) const {
    std::vector<ConstantSP> cols;
    cols.reserve(columns_.size());
    for (const ConstantSP& col : columns_) {
        ConstantSP fresh = containers::newColumn(col->getType(), col->getExtraParam(), size, size);
        if (fresh.isNull()) {
            throw RuntimeException("Can't create a column of type " + containers::typeName(col->getType()) + ".");
        }
        cols.push_back(fresh);
    }
    BasicTable* copy = new BasicTable(cols, names_);
    copy->name_ = name_;
    copy->tableFlag_ = tableFlag_ & TBL_UNNAMED;
    return copy;
}

long long BasicTable::getAllocatedMemory() const {
    // An append on another thread may grow or free the columns' storage meanwhile.
    LockGuard<Mutex> guard(getLock());
    // The table object itself plus each column's own report of its storage.
    long long bytes = sizeof(BasicTable);
    for (const ConstantSP& col : columns_) bytes += col->getAllocatedMemory();
    return bytes;
}

// A table without a lock is returned as itself. With one, the view's columns share the first rows_
// rows of each column, so rows appended later don't show in the view.
ObjectPtr<Table> BasicTable::readView() const {
    Mutex* lock = getLock();
    if (lock == nullptr) return const_cast<BasicTable*>(this);
    std::vector<ConstantSP> shared;
    std::vector<std::string> names;
    {
        // rows_ moves only after every column holds the new rows, under this lock.
        LockGuard<Mutex> guard(lock);
        shared.reserve(columns_.size());
        // Rows past rows_ may still be in the middle of an append, which is why only the prefix is
        // shared.
        for (const ConstantSP& col : columns_) shared.push_back(containers::sharePrefix(col, rows_));
        names = names_;
    }
    BasicTable* view = new BasicTable(shared, names);
    view->name_ = name_;
    view->tableFlag_ = tableFlag_ & TBL_UNNAMED;
    // Column comments are copied after the lock is released.
    for (const std::string& n : names) view->setColumnComment(n, getColumnComment(n));
    return view;
}

// Unknown names are ignored, and a name asked twice gives one column. The view keeps the table's
// column order, not the order asked: asking for c, a in a table a, b, c gives a, c.
ObjectPtr<Table> BasicTable::readView(const std::vector<std::string>& columns) const {
    Mutex* lock = getLock();
    if (lock == nullptr) return const_cast<BasicTable*>(this);
    std::vector<ConstantSP> shared;
    std::vector<std::string> names;
    {
        LockGuard<Mutex> guard(lock);
        std::vector<char> wanted(columns_.size(), 0);
        bool any = false;
        for (const std::string& name : columns) {
            int index = indexOf(name);
            // Sets both the column's flag and `any` to true.
            if (index >= 0) wanted[index] = any = true;
        }
        // With no known name, one column is still kept so that the view still reports the table's
        // row count.
        if (!any) {
            if (columns_.empty()) return readView();
            // A fixed-width column if there is one: it is shared, not copied.
            size_t pick = 0;
            for (size_t i = 0; i < columns_.size(); ++i) {
                // The first column whose type maps to a fixed physical width is chosen; if there
                // is none, pick stays at column 0.
                if (physOf(columns_[i]->getType()) != P_NONE) {
                    pick = i;
                    break;
                }
            }
            wanted[pick] = 1;
        }
        for (size_t i = 0; i < columns_.size(); ++i) {
            if (!wanted[i]) continue;
            shared.push_back(containers::sharePrefix(columns_[i], rows_));
            names.push_back(names_[i]);
        }
    }
    BasicTable* view = new BasicTable(shared, names);
    view->name_ = name_;
    view->tableFlag_ = tableFlag_ & TBL_UNNAMED;
    for (const std::string& n : names) view->setColumnComment(n, getColumnComment(n));
    return view;
}

// No range check on index. Without a lock the column itself is returned; with one, a share of its
// first rows_ rows.
ConstantSP BasicTable::readColumn(int index) const {
    Mutex* lock = getLock();
    if (lock == nullptr) return columns_[index];
    LockGuard<Mutex> guard(lock);
    return containers::sharePrefix(columns_[index], rows_);
}

// A null result for an unknown name.
ConstantSP BasicTable::readColumn(const std::string& name) const {
    Mutex* lock = getLock();
    LockGuard<Mutex> guard(lock);
    int index = indexOf(name);
    if (index < 0) return ConstantSP();
    return lock == nullptr ? columns_[index] : containers::sharePrefix(columns_[index], rows_);
}

// A value that is not a table passes through unchanged. A BasicTable gives its read view; another
// AbstractTable gives what capture() returns, or the value itself when capture() returns null.
ConstantSP readView(const ConstantSP& value) {
    if (value.isNull() || !value->isTable()) return value;
    if (auto* basic = dynamic_cast<const BasicTable*>(value.get())) return ConstantSP(basic->readView());
    if (auto* other = dynamic_cast<const AbstractTable*>(value.get())) {
        ObjectPtr<Table> captured = other->capture();
        if (!captured.isNull()) return ConstantSP(captured);
    }
    return value;
}

// For a BasicTable with callViewOf() set, returns that value instead of the table; any other value
// is returned as it is.
ConstantSP tableOfCallView(const ConstantSP& value) {
    if (value.isNull() || !value->isTable()) return value;
    auto* basic = dynamic_cast<const BasicTable*>(value.get());
    return basic == nullptr || basic->callViewOf().isNull() ? value : basic->callViewOf();
}

// Called at the start of every BasicTableChange, so no change of any kind goes through a table
// that has callViewOf() set.
void refuseWriteThroughCallView(const BasicTable& table) {
    if (table.callViewOf().isNull()) return;
    throw RuntimeException("Can't change the read view of table '" + table.getName() +
                           "' a call took: change the table itself");
}

// Null for a null value, a non-table, a table that is not a BasicTable, and a BasicTable that has
// no lock yet.
Mutex* tableLock(const Constant* value) {
    if (value == nullptr || !value->isTable()) return nullptr;
    auto* basic = dynamic_cast<const BasicTable*>(value);
    return basic == nullptr ? nullptr : basic->getLock();
}

// May be called from several threads: the compare-exchange installs exactly one mutex, and a
// losing thread's unique_ptr frees the one it made.
void BasicTable::enableLock() {
    if (getLock() == nullptr) {
        auto fresh = std::make_unique<Mutex>();
        Mutex* none = nullptr;
        if (lock_.compare_exchange_strong(none, fresh.get())) fresh.release();
    }
    // A change already under way without the lock ends before any reader relies on it. One this
    // thread itself has under way is its caller, which can't be waited for.
    if (changesWithoutLock > 0) return;
    while (unlockedChanges_.load() > 0) std::this_thread::yield();
}

// A lone BasicTable argument that has a lock is replaced by its read view, so the rows appended
// come from a snapshot taken before this table's change begins. That also covers appending a table
// to itself. The view has no lock, so the recursive append call returns false here and goes ahead.
bool viewOfAppendedTable(const std::vector<ConstantSP>& values, std::vector<ConstantSP>& rows) {
    if (values.size() != 1 || values[0].isNull() || !values[0]->isTable()) return false;
    auto* basic = dynamic_cast<const BasicTable*>(values[0].get());
    if (basic == nullptr || basic->getLock() == nullptr) return false;
    rows.assign(1, basic->readView());
    return true;
}

// Validation and writing happen in appendUnlocked(), inside a single change.
bool BasicTable::append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    std::vector<ConstantSP> rows;
    if (viewOfAppendedTable(values, rows)) return append(rows, insertedRows, errMsg);
    BasicTableChange change(*this);
    return appendUnlocked(values, insertedRows, errMsg);
}

// True only for an exact BasicTable, never for a subclass.
bool BasicTable::appendCanBeTakenBack() const { return typeid(*this) == typeid(BasicTable); }

// Only reserves capacity: no row changes. A fixed-size table or a non-positive count does nothing,
// and a refused allocation becomes MemoryException.
void BasicTable::makeRoomFor(int rows) {
    BasicTableChange change(*this);
    if (rows <= 0 || fixedSize_) return;
    try {
        for (const ConstantSP& col : columns_) reserveRows(col, rows);
    } catch (const std::bad_alloc&) {
        throw MemoryException();
    }
}

// Records the row and column counts before the append. For each column that can't simply be cut
// back, it also keeps a share of the rows as they were, for takeBack().
bool BasicTable::appendMarked(std::vector<ConstantSP>& values, AppendMark& mark, std::string& errMsg) {
    std::vector<ConstantSP> rows;
    if (viewOfAppendedTable(values, rows)) return appendMarked(rows, mark, errMsg);
    BasicTableChange change(*this);
    mark.before = BasicTable::size();
    mark.columns = columns();
    mark.kept.clear();
    // A fixed-width or SYMBOL column is cut back by setting its length; another is given back a
    // share of its rows as they were, since cutting it may copy what readers share.
    for (int i = 0; i < mark.columns; ++i) {
        const DATA_TYPE type = columns_[i]->getType();
        if (physOf(type) != P_NONE || type == DT_SYMBOL) continue;
        // kept is sized only when such a column exists; when it stays empty, putBackColumns() cuts
        // every column back by length.
        mark.kept.resize(mark.columns);
        mark.kept[i] = containers::sharePrefix(columns_[i], mark.before);
    }
    int inserted = 0;
    // On failure mark.after is left unset; appendUnlocked() has already undone its partial rows.
    if (!append(values, inserted, errMsg)) return false;
    mark.after = BasicTable::size();
    return true;
}

// Refuses, changing nothing, when the size or column count no longer matches what appendMarked()
// recorded, for example after a later append or a column change.
bool BasicTable::takeBack(AppendMark& mark) noexcept {
    BasicTableChange change(*this);
    if (BasicTable::size() != mark.after || columns() != mark.columns) return false;
    putBackColumns(mark.kept, mark.before);
    return true;
}

// Checks the column count, the lengths and the types of every value before touching any column, so
// a refusal at that stage changes nothing.
bool BasicTable::appendUnlocked(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    insertedRows = 0;
    if (fixedSize_) {
        errMsg = "The table " + name_ + " has a fixed size and can't be appended to.";
        return false;
    }
    // A single table argument stands for its columns, taken by position.
    std::vector<ConstantSP> expanded;
    const std::vector<ConstantSP>* cols = &values;
    // A one-column table given as the single value is still taken as a table, not as one column
    // value.
    if (values.size() == 1 && !values[0].isNull() && values[0]->isTable()) {
        const ConstantSP& t = values[0];
        int n = t->columns();
        expanded.reserve(n);
        for (int i = 0; i < n; ++i) expanded.push_back(t->getColumn(i));
        cols = &expanded;
    }
    if (cols->size() != columns_.size()) {
        errMsg = "The number of columns to append (" + std::to_string(cols->size()) + ") doesn't match the " +
                 std::to_string(columns_.size()) + " columns of table " + name_ + ".";
        return false;
    }
    int newRows = -1;
    for (size_t i = 0; i < cols->size(); ++i) {
        const ConstantSP& v = (*cols)[i];
        if (v.isNull()) {
            errMsg = "The value to append to column " + names_[i] + " is empty.";
            return false;
        }
        // A scalar counts as one row. Values [scalar 5, vector of 3] give newRows 1 and then 3,
        // and are refused as different lengths.
        int n = v->isScalar() ? 1 : v->size();
        if (newRows < 0) {
            newRows = n;
        } else if (n != newRows) {
            errMsg = "The values to append have different lengths: column " + names_[i] + " has " +
                     std::to_string(n) + ", the first column " + std::to_string(newRows) + ".";
            return false;
        }
        if (!containers::typeFits(columns_[i]->getType(), columns_[i]->getCategory(), *v)) {
            errMsg = "Can't append a value of type " + containers::typeName(v->getType()) + " to column " + names_[i] +
                     " of type " + containers::typeName(columns_[i]->getType()) + ".";
            return false;
        }
    }
    // Zero rows, or a table with no columns (newRows stays -1), succeeds with insertedRows 0 and
    // no change.
    if (newRows <= 0) return true;
    // The row count before the append, which every undo path cuts back to.
    const int rows = rows_;
    // Room in every column first: a refused reservation changes no row. Writing the rows then
    // allocates only for what a column holds outside itself (strings, symbols, conversions), and
    // whatever fails takes back the rows appended so far without allocating.
    try {
        for (const ConstantSP& col : columns_) reserveRows(col, newRows);
    } catch (const std::bad_alloc&) {
        throw MemoryException();
    }
    for (size_t i = 0; i < cols->size(); ++i) {
        bool appended;
        std::string refusal;
        try {
            // The size check also fails a column that appendTo reports as grown but that didn't
            // gain exactly newRows rows.
            appended = containers::appendTo(columns_[i], (*cols)[i]) && columns_[i]->size() == rows + newRows;
        } catch (const RuntimeException& e) {
            // A value the column refuses (a time past DATETIME's range): the reason, with the column.
            appended = false;
            refusal = e.what();
        } catch (...) {
            // Columns 0..i are cut back before the exception goes on; bad_alloc is turned into
            // MemoryException, and any other exception propagates as thrown.
            for (size_t j = 0; j <= i; ++j) containers::dropAppended(columns_[j], rows);
            try {
                throw;
            } catch (const std::bad_alloc&) {
                throw MemoryException();
            }
        }
        if (!appended) {
            // Keep the table rectangular: undo the columns already grown.
            for (size_t j = 0; j <= i; ++j) containers::dropAppended(columns_[j], rows);
            errMsg = "Failed to append a value of type " + containers::typeName((*cols)[i]->getType()) + " to column " +
                     names_[i] + " of type " + containers::typeName(columns_[i]->getType()) +
                     (refusal.empty() ? "." : ": " + refusal);
            return false;
        }
    }
    // Published last, with release, once every column holds the new rows.
    rows_.store(rows_ + newRows, std::memory_order_release);
    insertedRows = newRows;
    return true;
}

// Both steps run inside one change, so readers see either none of the update or all of it.
bool BasicTable::update(std::vector<ConstantSP>& values, const ConstantSP& indexSP,
                        std::vector<std::string>& colNames, std::string& errMsg) {
    BasicTableChange change(*this);
    PreparedUpdate plan;
    if (!prepareUpdate(values, indexSP, colNames, plan, errMsg)) return false;
    commitUpdate(plan);
    return true;
}

// Checks names, types and row index first, then builds one source per target column that
// commitUpdate() copies or swaps in without allocating. plan.inPlace records how: 0 replaces the
// whole column, 1 copies fixed-width cells, 2 swaps texts, 3 copies symbol codes.
bool BasicTable::prepareUpdate(std::vector<ConstantSP>& values, const ConstantSP& indexSP,
                               const std::vector<std::string>& colNames, PreparedUpdate& plan, std::string& errMsg) {
    if (values.size() != colNames.size()) {
        errMsg = "update needs one value per column name.";
        return false;
    }
    std::vector<int> targets;
    for (const std::string& name : colNames) {
        int index = indexOf(name);
        if (index < 0) {
            errMsg = "Can't find column " + name + " in table " + name_ + ".";
            return false;
        }
        targets.push_back(index);
    }
    for (size_t k = 0; k < targets.size(); ++k) {
        const ConstantSP& col = columns_[targets[k]];
        if (values[k].isNull() || !containers::typeFits(col->getType(), col->getCategory(), *values[k])) {
            errMsg = "Can't update column " + colNames[k] + " of type " + containers::typeName(col->getType()) +
                     " with a value of another type.";
            return false;
        }
    }
    if (indexSP.isNull()) {
        errMsg = "update needs the rows to write.";
        return false;
    }
    // n is the number of row positions to write.
    plan.rows = containers::readIndexes(indexSP);
    const size_t n = plan.rows.size();
    plan.targets = targets;
    for (size_t k = 0; k < targets.size(); ++k) {
        const ConstantSP& col = columns_[targets[k]];
        const ConstantSP& value = values[k];
        const bool repeat = value->isScalar();
        auto refuse = [&] {
            errMsg = "Failed to update column " + colNames[k] + ".";
            return false;
        };
        // A vector value must hold one value per row written: 3 rows and a value of length 2 is
        // refused.
        if (!repeat && static_cast<size_t>(value->size()) != n) return refuse();
        if (containers::isFixedColumn(col)) {
            // Converted whole into the column's type, so that a refused conversion writes nothing.
            VectorSP converted = Util::createVector(col->getType(), 0, repeat ? 1 : static_cast<INDEX>(n), true,
                                                    col->getExtraParam());
            // The value's length must come through the conversion unchanged, or the update is
            // refused.
            if (converted.isNull() || !converted->append(value) || converted->size() != (repeat ? 1 : INDEX(n)))
                return refuse();
            plan.sources.push_back(converted);
            plan.inPlace.push_back(1);
        } else if (typeid(*col) == typeid(SymbolVector)) {
            // The codes in the column's own base (a new text joins it, which no row shows yet).
            VectorSP codes = new SymbolVector(static_cast<SymbolVector*>(col.get())->symbolBase(), 0,
                                              repeat ? 1 : static_cast<INDEX>(n));
            if (!codes->append(value) || codes->size() != (repeat ? 1 : INDEX(n))) return refuse();
            plan.sources.push_back(codes);
            plan.inPlace.push_back(3);
        } else if (typeid(*col) == typeid(StringVector)) {
            // The new texts made aside, one per row written, then swapped into place.
            VectorSP texts = Util::createVector(col->getType(), 0, static_cast<INDEX>(n));
            if (texts.isNull()) return refuse();
            if (repeat) {
                for (size_t i = 0; i < n; ++i)
                    if (!texts->append(value)) return refuse();
            } else if (!texts->append(value)) {
                return refuse();
            }
            if (static_cast<size_t>(texts->size()) != n) return refuse();
            plan.sources.push_back(texts);
            plan.inPlace.push_back(2);
        } else {
            // Any other column type is copied whole and updated in the copy, so that commit only
            // has to swap it in.
            ConstantSP fresh = col->getValue();
            if (fresh.isNull() || !fresh->set(indexSP, value)) return refuse();
            plan.sources.push_back(fresh);
            plan.inPlace.push_back(0);
        }
        plan.repeat.push_back(repeat);
    }
    // Last, as it changes the storage (not the rows) of the table's columns.
    for (size_t k = 0; k < targets.size(); ++k) {
        if (plan.inPlace[k] == 1) containers::ownFixedStorage(columns_[targets[k]]);
        if (plan.inPlace[k] == 2) static_cast<StringVector*>(columns_[targets[k]].get())->data();
        if (plan.inPlace[k] == 3) static_cast<SymbolVector*>(columns_[targets[k]].get())->unshare();
    }
    return true;
}

// Rows are not range-checked in prepareUpdate(); any row outside [0, rows_) is skipped here. A
// null flag is only ever set, never cleared.
void BasicTable::commitUpdate(PreparedUpdate& plan) noexcept {
    const INDEX rows = rows_;
    for (size_t k = 0; k < plan.targets.size(); ++k) {
        ConstantSP& col = columns_[plan.targets[k]];
        if (!plan.inPlace[k]) {
            col = plan.sources[k];
            if (col->isTemporary()) col->setTemporary(false);
            continue;
        }
        auto* target = static_cast<Vector*>(col.get());
        auto* source = static_cast<Vector*>(plan.sources[k].get());
        if (plan.inPlace[k] == 2) {
            // Owned since the prepare step: no copy is taken here.
            QuorinString* to = static_cast<StringVector*>(target)->data();
            QuorinString* from = static_cast<StringVector*>(source)->data();
            // Swapping moves each old text into the source, which then frees it along with the
            // plan.
            for (size_t i = 0; i < plan.rows.size(); ++i) {
                const INDEX r = plan.rows[i];
                if (r >= 0 && r < rows) std::swap(to[r], from[i]);
            }
            if (source->getNullFlag()) target->setNullFlag(true);
            continue;
        }
        char* to = static_cast<char*>(target->getDataArray());
        const char* from = static_cast<const char*>(source->getDataArray());
        // Symbols are copied as their int codes. A repeated scalar is always read from offset 0;
        // otherwise the i-th value goes to the i-th row. With width 8 and rows [2, 5], from+0 goes
        // to to+16 and from+8 goes to to+40.
        const size_t width = plan.inPlace[k] == 3 ? sizeof(int) : static_cast<size_t>(target->getUnitLength());
        for (size_t i = 0; i < plan.rows.size(); ++i) {
            const INDEX r = plan.rows[i];
            if (r < 0 || r >= rows) continue;
            std::memcpy(to + static_cast<size_t>(r) * width, from + (plan.repeat[k] ? 0 : i * width), width);
        }
        if (source->getNullFlag()) target->setNullFlag(true);
    }
}

// Adds new columns and updates existing ones as a single change. With no added columns it is a
// plain update.
bool BasicTable::updateAndAdd(std::vector<ConstantSP>& values, const ConstantSP& indexSP,
                              std::vector<std::string>& colNames, std::vector<ConstantSP>& added,
                              const std::vector<std::string>& addedNames, std::string& errMsg) {
    BasicTableChange change(*this);
    if (added.empty()) return update(values, indexSP, colNames, errMsg);
    checkColumnChange();
    // The table's own update asked first with no rows: a table that refuses updates (or these
    // columns) refuses here, before anything changes.
    if (typeid(*this) != typeid(BasicTable)) {
        ConstantSP noRows = Util::createVector(DT_INT, 0);
        std::vector<ConstantSP> probe;
        for (const ConstantSP& v : values)
            probe.push_back(v->isScalar() ? v : ConstantSP(Util::createVector(v->getType(), 0, 0, true, v->getExtraParam())));
        if (!update(probe, noRows, colNames, errMsg)) return false;
    }
    if (added.size() != addedNames.size()) {
        errMsg = "A table needs one name per column.";
        return false;
    }
    for (size_t i = 0; i < added.size(); ++i) {
        // Each added column must be a vector of rows_ rows whose name is not already in the table.
        if (added[i].isNull() || !added[i]->isVector() || added[i]->size() != rows_ || indexOf(addedNames[i]) >= 0) {
            errMsg = "The table cannot add the column " + addedNames[i];
            return false;
        }
    }
    PreparedUpdate plan;
    // With no values the plan stays empty, and commitUpdate() does nothing.
    if (!values.empty() && !prepareUpdate(values, indexSP, colNames, plan, errMsg)) return false;
    std::vector<ConstantSP> columns = columns_;
    std::vector<std::string> names = names_;
    columns.insert(columns.end(), added.begin(), added.end());
    names.insert(names.end(), addedNames.begin(), addedNames.end());
    std::unordered_map<std::string, int> byName = indexOfNames(names);
    // Catches duplicates among the added names themselves.
    if (byName.size() != names.size()) {
        errMsg = "Duplicated column name.";
        return false;
    }
    commitUpdate(plan);
    for (const ConstantSP& col : added)
        if (col->isTemporary()) col->setTemporary(false);
    columns_.swap(columns);
    names_.swap(names);
    nameIndex_.swap(byName);
    return true;
}

// A null indexSP removes every row.
bool BasicTable::remove(const ConstantSP& indexSP, std::string& errMsg) {
    BasicTableChange change(*this);
    std::vector<ConstantSP> kept;
    if (!prepareRemove(indexSP, kept, errMsg)) return false;
    commitColumns(kept);
    // commitColumns() leaves rows_ unchanged when the table has no columns, so the count is reset
    // here.
    if (indexSP.isNull()) rows_ = 0;
    return true;
}

// Fills kept with new columns and never changes the table. An empty kept afterwards means there is
// nothing to commit.
bool BasicTable::prepareRemove(const ConstantSP& indexSP, std::vector<ConstantSP>& kept, std::string& errMsg) const {
    kept.clear();
    if (indexSP.isNull()) {
        // Every row goes: a column is cut in place, which allocates nothing, but for text another
        // vector shares or still packed (and arrays of text), which an empty column replaces.
        kept.reserve(columns_.size());
        for (const ConstantSP& col : columns_) {
            bool inPlace = true;
            if (typeid(*col) == typeid(StringVector)) {
                auto* text = static_cast<StringVector*>(col.get());
                inPlace = !text->isShared() && !text->packedTexts();
            } else if (col->getType() >= ARRAY_TYPE_BASE) {
                const int element = col->getType() - ARRAY_TYPE_BASE;
                inPlace = element != DT_STRING && element != DT_BLOB;
            }
            // A null entry means the column is cut to zero in place; otherwise an empty copy
            // replaces it.
            kept.push_back(inPlace ? ConstantSP() : containers::copyRange(col, 0, 0));
        }
        return true;
    }
    std::vector<INDEX> drop = containers::readIndexes(indexSP);
    // Repeated indexes only mark a row once: with 5 rows, dropping [1, 1, 3] keeps [0, 2, 4]. Any
    // index out of range refuses the whole removal.
    std::vector<char> gone(rows_, 0);
    for (INDEX r : drop) {
        if (r < 0 || r >= rows_) {
            errMsg = "Row index " + std::to_string(r) + " to remove is out of range [0, " + std::to_string(rows_) +
                     ").";
            return false;
        }
        gone[r] = 1;
    }
    std::vector<INDEX> keep;
    keep.reserve(rows_);
    for (INDEX r = 0; r < rows_; ++r) {
        if (!gone[r]) keep.push_back(r);
    }
    // No row is dropped, so kept stays empty and commit changes nothing.
    if (static_cast<int>(keep.size()) == rows_) return true;
    // Every column of the kept rows made aside; the table changes only when all of them are.
    kept.reserve(columns_.size());
    for (const ConstantSP& col : columns_) kept.push_back(containers::gather(col, keep));
    return true;
}

// An empty or wrongly sized list changes nothing. After each swap the old column sits in the
// caller's vector and is released along with it.
void BasicTable::commitColumns(std::vector<ConstantSP>& columns) noexcept {
    if (columns.empty() || columns.size() != columns_.size()) return;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].isNull()) {
            containers::dropAppended(columns_[i], 0);
            continue;
        }
        std::swap(columns_[i], columns[i]);
        if (columns_[i]->isTemporary()) columns_[i]->setTemporary(false);
    }
    // The row count comes from the first column after the swap.
    rows_.store(columns_[0]->size(), std::memory_order_release);
}

// The same as removing with a null index, except that any error message is discarded.
bool BasicTable::clear() {
    BasicTableChange change(*this);
    std::vector<ConstantSP> empty;
    std::string ignored;
    if (!prepareRemove(ConstantSP(), empty, ignored)) return false;
    commitColumns(empty);
    rows_ = 0;
    return true;
}

// Every new column must be a vector of rows_ rows, or nothing changes.
bool BasicTable::join(std::vector<ConstantSP>& columns) {
    BasicTableChange change(*this);
    checkColumnChange();
    for (const ConstantSP& col : columns) {
        if (col.isNull() || !col->isVector() || col->size() != rows_) return false;
    }
    // The new layout made aside, then swapped in.
    std::vector<ConstantSP> cols = columns_;
    std::vector<std::string> names = names_;
    std::unordered_map<std::string, int> byName = nameIndex_;
    for (const ConstantSP& col : columns) {
        // Named col plus the column count at that point, with underscores added until the name is
        // free: a table of columns a, b gets col2, or col2_ if col2 is taken.
        std::string name = "col" + std::to_string(cols.size());
        while (byName.count(name)) name += "_";
        cols.push_back(col);
        names.push_back(name);
        byName.emplace(name, static_cast<int>(names.size()) - 1);
    }
    for (const ConstantSP& col : columns)
        if (col->isTemporary()) col->setTemporary(false);
    columns_.swap(cols);
    names_.swap(names);
    nameIndex_.swap(byName);
    return true;
}

// Any index out of range refuses with nothing changed; a repeated index drops its column once.
bool BasicTable::drop(std::vector<int>& columns) {
    BasicTableChange change(*this);
    checkColumnChange();
    std::vector<char> gone(columns_.size(), 0);
    for (int c : columns) {
        if (c < 0 || c >= static_cast<int>(columns_.size())) return false;
        gone[c] = 1;
    }
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (!gone[i]) {
            cols.push_back(columns_[i]);
            names.push_back(names_[i]);
        }
    }
    std::unordered_map<std::string, int> byName = indexOfNames(names);
    columns_.swap(cols);
    names_.swap(names);
    nameIndex_.swap(byName);
    // With every column gone, the row count is reset to 0.
    if (columns_.empty()) rows_ = 0;
    return true;
}

bool BasicTable::replaceColumn(int index, const ConstantSP& col) {
    BasicTableChange change(*this);
    checkColumnChange();
    // The new column must be a vector with the table's row count.
    if (index < 0 || index >= columns() || col.isNull() || !col->isVector() || col->size() != rows_) return false;
    columns_[index] = col;
    if (col->isTemporary()) col->setTemporary(false);
    return true;
}

bool BasicTable::reorderColumns(const std::vector<int>& newOrders) {
    BasicTableChange change(*this);
    checkColumnChange();
    // Only a whole permutation, checked before anything moves.
    if (newOrders.size() != columns_.size()) return false;
    std::vector<char> seen(columns_.size(), 0);
    for (int c : newOrders) {
        if (c < 0 || c >= static_cast<int>(columns_.size()) || seen[c]) return false;
        seen[c] = 1;
    }
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    cols.reserve(columns_.size());
    names.reserve(names_.size());
    for (int c : newOrders) {
        cols.push_back(columns_[c]);
        names.push_back(names_[c]);
    }
    std::unordered_map<std::string, int> byName = indexOfNames(names);
    columns_.swap(cols);
    names_.swap(names);
    nameIndex_.swap(byName);
    return true;
}

// kept may be shorter than the column list or empty. A kept share is swapped back in; any other
// column is cut back to rows.
void BasicTable::putBackColumns(std::vector<ConstantSP>& kept, int rows) noexcept {
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i < kept.size() && !kept[i].isNull()) std::swap(columns_[i], kept[i]);
        else containers::truncate(columns_[i], rows);
    }
    rows_.store(rows, std::memory_order_release);
}

}  // namespace qrn
