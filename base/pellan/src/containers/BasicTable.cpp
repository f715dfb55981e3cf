#include "BasicTable.h"

#include <thread>
#include <unordered_set>

#include "Concurrent.h"
#include "ContainerOps.h"
#include "Exceptions.h"
#include "TypeTraits.h"

namespace qrn {

namespace {
// Changes this thread has in progress on tables without a lock: enableLock() from inside one must
// not wait for it.
thread_local int changesWithoutLock = 0;
}  // namespace

// A change of a table's columns or rows: under the lock when the table has one. Without one it is
// counted, so that enableLock() on another thread returns only once it has ended; the count is
// raised before the lock is looked at again, so one of the two sees the other.
class BasicTableChange {
public:
    explicit BasicTableChange(const BasicTable& table) : table_(table), lock_(table.getLock()) {
        if (lock_ == nullptr) {
            table_.unlockedChanges_.fetch_add(1);
            lock_ = table_.lock_.load();
            if (lock_ == nullptr) {
                ++changesWithoutLock;
                return;
            }
            table_.unlockedChanges_.fetch_sub(1);
        }
        lock_->lock();
    }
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
    rebuildIndex();
    if (nameIndex_.size() != names_.size()) {
        std::unordered_set<std::string> seen;
        for (const std::string& n : names_) {
            if (!seen.insert(n).second) throw RuntimeException("Duplicated column name " + n + ".");
        }
    }
}

BasicTable::~BasicTable() { delete lock_.load(); }

void BasicTable::rebuildIndex() {
    nameIndex_.clear();
    nameIndex_.reserve(names_.size());
    for (size_t i = 0; i < names_.size(); ++i) nameIndex_.emplace(names_[i], static_cast<int>(i));
}

void BasicTable::setColumnName(int index, const std::string& name) {
    BasicTableChange change(*this);
    checkColumnChange();
    if (index < 0 || index >= static_cast<int>(names_.size()))
        throw RuntimeException("Column index " + std::to_string(index) + " is out of range for table " + name_ + ".");
    names_[index] = name;
    rebuildIndex();
}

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

ConstantSP BasicTable::getMember(const ConstantSP& key) const {
    if (!key->isScalar() || key->getCategory() != LITERAL) return ConstantSP();
    return getMember(key->getString());
}

ConstantSP BasicTable::getMember(const std::string& key) const {
    LockGuard<Mutex> guard(getLock());
    int index = indexOf(key);
    return index < 0 ? ConstantSP() : columns_[index];
}

DATA_TYPE BasicTable::getColumnType(int index) const { return columns_[index]->getType(); }

int BasicTable::getColumnExtraParam(int index) const { return columns_[index]->getExtraParam(); }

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
    long long bytes = sizeof(BasicTable);
    for (const ConstantSP& col : columns_) bytes += col->getAllocatedMemory();
    return bytes;
}

ObjectPtr<Table> BasicTable::readView() const {
    Mutex* lock = getLock();
    if (lock == nullptr) return const_cast<BasicTable*>(this);
    std::vector<ConstantSP> shared;
    std::vector<std::string> names;
    {
        // rows_ moves only after every column holds the new rows, under this lock.
        LockGuard<Mutex> guard(lock);
        shared.reserve(columns_.size());
        for (const ConstantSP& col : columns_) shared.push_back(containers::sharePrefix(col, rows_));
        names = names_;
    }
    BasicTable* view = new BasicTable(shared, names);
    view->name_ = name_;
    view->tableFlag_ = tableFlag_ & TBL_UNNAMED;
    for (const std::string& n : names) view->setColumnComment(n, getColumnComment(n));
    return view;
}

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
            if (index >= 0) wanted[index] = any = true;
        }
        if (!any) {
            if (columns_.empty()) return readView();
            // A fixed-width column if there is one: it is shared, not copied.
            size_t pick = 0;
            for (size_t i = 0; i < columns_.size(); ++i) {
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

ConstantSP BasicTable::readColumn(int index) const {
    Mutex* lock = getLock();
    if (lock == nullptr) return columns_[index];
    LockGuard<Mutex> guard(lock);
    return containers::sharePrefix(columns_[index], rows_);
}

ConstantSP BasicTable::readColumn(const std::string& name) const {
    Mutex* lock = getLock();
    LockGuard<Mutex> guard(lock);
    int index = indexOf(name);
    if (index < 0) return ConstantSP();
    return lock == nullptr ? columns_[index] : containers::sharePrefix(columns_[index], rows_);
}

ConstantSP readView(const ConstantSP& value) {
    if (value.isNull() || !value->isTable()) return value;
    if (auto* basic = dynamic_cast<const BasicTable*>(value.get())) return ConstantSP(basic->readView());
    if (auto* other = dynamic_cast<const AbstractTable*>(value.get())) {
        ObjectPtr<Table> captured = other->capture();
        if (!captured.isNull()) return ConstantSP(captured);
    }
    return value;
}

Mutex* tableLock(const Constant* value) {
    if (value == nullptr || !value->isTable()) return nullptr;
    auto* basic = dynamic_cast<const BasicTable*>(value);
    return basic == nullptr ? nullptr : basic->getLock();
}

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

bool viewOfAppendedTable(const std::vector<ConstantSP>& values, std::vector<ConstantSP>& rows) {
    if (values.size() != 1 || values[0].isNull() || !values[0]->isTable()) return false;
    auto* basic = dynamic_cast<const BasicTable*>(values[0].get());
    if (basic == nullptr || basic->getLock() == nullptr) return false;
    rows.assign(1, basic->readView());
    return true;
}

bool BasicTable::append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    std::vector<ConstantSP> rows;
    if (viewOfAppendedTable(values, rows)) return append(rows, insertedRows, errMsg);
    BasicTableChange change(*this);
    return appendUnlocked(values, insertedRows, errMsg);
}

bool BasicTable::appendUnlocked(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    insertedRows = 0;
    if (fixedSize_) {
        errMsg = "The table " + name_ + " has a fixed size and can't be appended to.";
        return false;
    }
    // A single table argument stands for its columns, taken by position.
    std::vector<ConstantSP> expanded;
    const std::vector<ConstantSP>* cols = &values;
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
    if (newRows <= 0) return true;
    for (size_t i = 0; i < cols->size(); ++i) {
        bool appended;
        std::string refusal;
        try {
            appended = containers::appendTo(columns_[i], (*cols)[i]) && columns_[i]->size() == rows_ + newRows;
        } catch (const RuntimeException& e) {
            // A value the column refuses (a time past DATETIME's range): the reason, with the column.
            appended = false;
            refusal = e.what();
        }
        if (!appended) {
            // Keep the table rectangular: undo the columns already grown.
            for (size_t j = 0; j <= i; ++j) containers::truncate(columns_[j], rows_);
            errMsg = "Failed to append a value of type " + containers::typeName((*cols)[i]->getType()) + " to column " +
                     names_[i] + " of type " + containers::typeName(columns_[i]->getType()) +
                     (refusal.empty() ? "." : ": " + refusal);
            return false;
        }
    }
    rows_.store(rows_ + newRows, std::memory_order_release);
    insertedRows = newRows;
    return true;
}

bool BasicTable::update(std::vector<ConstantSP>& values, const ConstantSP& indexSP,
                        std::vector<std::string>& colNames, std::string& errMsg) {
    BasicTableChange change(*this);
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
    for (size_t k = 0; k < targets.size(); ++k) {
        if (!columns_[targets[k]]->set(indexSP, values[k])) {
            errMsg = "Failed to update column " + colNames[k] + ".";
            return false;
        }
    }
    return true;
}

bool BasicTable::remove(const ConstantSP& indexSP, std::string& errMsg) {
    BasicTableChange change(*this);
    if (indexSP.isNull()) {
        for (const ConstantSP& col : columns_) containers::truncate(col, 0);
        rows_ = 0;
        return true;
    }
    std::vector<INDEX> drop = containers::readIndexes(indexSP);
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
    if (static_cast<int>(keep.size()) == rows_) return true;
    ConstantSP index = containers::indexVector(keep);
    for (ConstantSP& col : columns_) {
        col = containers::gather(col, index);
        col->setTemporary(false);
    }
    rows_ = static_cast<int>(keep.size());
    return true;
}

bool BasicTable::clear() {
    BasicTableChange change(*this);
    for (const ConstantSP& col : columns_) containers::truncate(col, 0);
    rows_ = 0;
    return true;
}

bool BasicTable::join(std::vector<ConstantSP>& columns) {
    BasicTableChange change(*this);
    checkColumnChange();
    for (const ConstantSP& col : columns) {
        if (col.isNull() || !col->isVector() || col->size() != rows_) return false;
    }
    for (const ConstantSP& col : columns) {
        std::string name = "col" + std::to_string(columns_.size());
        while (nameIndex_.count(name)) name += "_";
        columns_.push_back(col);
        if (col->isTemporary()) col->setTemporary(false);
        names_.push_back(name);
        nameIndex_.emplace(name, static_cast<int>(names_.size()) - 1);
    }
    return true;
}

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
    columns_.swap(cols);
    names_.swap(names);
    rebuildIndex();
    if (columns_.empty()) rows_ = 0;
    return true;
}

bool BasicTable::replaceColumn(int index, const ConstantSP& col) {
    BasicTableChange change(*this);
    checkColumnChange();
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
    columns_.swap(cols);
    names_.swap(names);
    rebuildIndex();
    return true;
}

void BasicTable::putBackColumns(std::vector<ConstantSP>& kept, int rows) noexcept {
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i < kept.size() && !kept[i].isNull()) std::swap(columns_[i], kept[i]);
        else containers::truncate(columns_[i], rows);
    }
    rows_.store(rows, std::memory_order_release);
}

}  // namespace qrn
