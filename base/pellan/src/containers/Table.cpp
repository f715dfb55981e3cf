// Partition domains belong to the storage layer; tables here only hand out
// empty pointers to them, which never delete one.
#pragma GCC diagnostic ignored "-Wdelete-incomplete"

#include "Table.h"

#include <atomic>

#include "Exceptions.h"

namespace qrn {

namespace {
// Every refusal below goes through here. It throws, so methods declared to return a value never
// reach a return.
[[noreturn]] void refuse(const char* message) { throw RuntimeException(message); }
}  // namespace

// Every table starts with form DF_TABLE, type DT_DICTIONARY and category MIXED.
Table::Table() : Constant(DF_TABLE, DT_DICTIONARY, MIXED) {}

Table::~Table() = default;

// Unlike the name lookups that throw, an unknown name yields a null pointer here.
ConstantSP Table::findColumn(const std::string& name) const {
    int index = getColumnIndex(name);
    return index < 0 ? ConstantSP() : getColumn(index);
}

// The heap plays no part by default; the heap-free append decides.
bool Table::append(Heap* heap, std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    return append(values, insertedRows, errMsg);
}

void Table::sort(int, bool, Heap*) { refuse("Table::sort() not supported"); }

// Resolves the name, then sorts by position. The position overload here refuses, so this works
// only where a subclass such as BasicTable overrides it.
void Table::sort(const std::string& column, bool ascending, Heap* heap) {
    int index = getColumnIndex(column);
    if (index < 0) throw RuntimeException("Can't find column " + column + " in table " + getName() + ".");
    sort(index, ascending, heap);
}

// Only a temporary or unnamed table takes the name; a named, non-temporary table keeps its own and
// answers false. Taking a name clears the unnamed flag, so a second tryName on a non-temporary
// table fails.
bool Table::tryName(const std::string& name) {
    if (!isTemporary() && !isUnnamed()) return false;
    setName(name);
    setUnnamed(false);
    return true;
}

ConstantSP Table::getColumnRef(INDEX index) { refuse("unsupport table getColumnRef."); }

void Table::remove(Heap*, const SmartPointer<SQLContext>&, const ConstantSP&) { refuse("Table::remove() not supported"); }

void Table::sortBy(Heap*, const ObjectPtr<Object>&, const ConstantSP&) { refuse("Table::sortBy() not supported"); }

void Table::update(Heap*, const SmartPointer<SQLContext>&, const ConstantSP&, const ObjectPtr<Object>&,
                   const ConstantSP&) {
    refuse("Table::update() not supported");
}

bool Table::upsert(std::vector<ConstantSP>&, bool, int&, std::string&) { refuse("Table::upsert() not supported"); }

bool Table::upsert(std::vector<ConstantSP>&, bool, int&, int&, std::string&) {
    refuse("Table::upsert() not supported");
}

// A table without partitions answers empty domain pointers instead of refusing.
SmartPointer<Domain> Table::getGlobalDomain() const { return SmartPointer<Domain>(); }

SmartPointer<Domain> Table::getLocalDomain() const { return SmartPointer<Domain>(); }

void Table::setGlobalPartition(const SmartPointer<Domain>&, const std::string&) {
    refuse("Table::setGlobalPartition() not supported");
}

ObjectPtr<Table> Table::getSegment(Heap*, const SmartPointer<DomainPartition>&) {
    refuse("Table::getSegment() not supported");
}

ObjectPtr<Table> Table::getSegment(Heap*, const SmartPointer<DomainPartition>&, const std::vector<std::string>&) {
    refuse("Table::getSegment() not supported");
}

ObjectPtr<Table> Table::getEmptySegment() const { refuse("Table::getEmptySegment() not supported"); }
// Answers an empty table pointer rather than throwing, unlike the segment methods around it;
// filter below does the same.
ObjectPtr<Table> Table::scanWhere(Heap*, const std::vector<ScanCondition>&, const std::vector<std::string>*) {
    return ObjectPtr<Table>();
}

bool Table::segmentExists(const SmartPointer<DomainPartition>&) const {
    refuse("Table::segmentExists() not supported");
}

long long Table::getPartitionCount() const { refuse("Table::getPartitionCount() not supported"); }

ObjectPtr<Table> Table::retrieveMessage(long long, int, bool, const ObjectPtr<Object>&, long long&) {
    refuse("Table::retrieveMessage() not supported");
}

ConstantSP Table::transferAsString(bool) { refuse("Table::transferAsString() not supported"); }

int Table::getKeyColumnIndex(int) const { refuse("Table::getKeyColumnIndex() not supported"); }

int Table::getKeyTimeColumnIndex() const { refuse("Table::getKeyTimeColumnIndex() not supported"); }

ObjectPtr<Table> Table::filter(std::vector<ObjectPtr<Object>>&, int, bool) { return ObjectPtr<Table>(); }

// Sets or clears one bit of tableFlag_ and leaves the others: enabling it on flags TBL_SHARED
// gives TBL_SHARED | TBL_ACCESS_CONTROL. setShared, setUnnamed and setExpired work the same way.
void Table::setAccessControl(bool enable) {
    tableFlag_ = enable ? (tableFlag_ | TBL_ACCESS_CONTROL) : (tableFlag_ & ~TBL_ACCESS_CONTROL);
}

// All three transaction openers answer an empty object pointer rather than refusing.
ObjectPtr<Object> Table::beginQueryTransaction(Heap*, const ObjectPtr<Table>&) { return ObjectPtr<Object>(); }

ObjectPtr<Object> Table::beginUpdateTransaction(Heap*, const ObjectPtr<Table>&) { return ObjectPtr<Object>(); }

ObjectPtr<Object> Table::beginDeleteTransaction(Heap*, const ObjectPtr<Table>&) { return ObjectPtr<Object>(); }

void Table::update(Heap*, std::vector<ObjectPtr<Object>>&, std::vector<ObjectPtr<Object>>&) {
    refuse("Table::update() not supported");
}

void Table::remove(Heap*, std::vector<ObjectPtr<Object>>&) { refuse("Table::remove() not supported"); }

ConstantSP Table::getFilter(Heap*, std::vector<ObjectPtr<Object>>&) { refuse("Table::getFilter() not supported"); }

int Table::getBlockStartIdxsSize() const { refuse("Table::getBlockStartIdxsSize() not supported"); }

ConstantSP Table::filterTopKVector(Heap*, const ConstantSP&, int) {
    refuse("Table::filterTopKVector() not supported");
}

bool Table::isSortedOnColumn(const std::string&) const { refuse("Table::isSortedOnColumn() not supported"); }

void Table::setCastIotAnyCol(bool) { refuse("Table::setCastIotAnyCol() not supported"); }

void Table::setShared(bool shared) {
    tableFlag_ = shared ? (tableFlag_ | TBL_SHARED) : (tableFlag_ & ~TBL_SHARED);
}

void Table::setUnnamed(bool unnamed) {
    tableFlag_ = unnamed ? (tableFlag_ | TBL_UNNAMED) : (tableFlag_ & ~TBL_UNNAMED);
}

void Table::setExpired(bool expired) {
    tableFlag_ = expired ? (tableFlag_ | TBL_EXPIRED) : (tableFlag_ & ~TBL_EXPIRED);
}

// A process-wide atomic counter keeps names unique across threads. Because of the pre-increment
// the first call gives tbl_1 and the next tbl_2; 0 is never used.
std::string Table::generateName() {
    static std::atomic<long long> counter{0};
    return "tbl_" + std::to_string(++counter);
}

// A reference is returned, so a missing name gets a static empty string that stays valid after the
// call.
const std::string& Table::getColumnComment(const std::string& name) const {
    static const std::string none;
    auto it = comments_.find(name);
    return it == comments_.end() ? none : it->second;
}

// An empty comment removes the entry, so comments_ holds only non-empty comments and a later read
// of that name gives the empty string.
void Table::setColumnComment(const std::string& name, const std::string& comment) {
    if (comment.empty()) comments_.erase(name);
    else comments_[name] = comment;
}

}  // namespace qrn
