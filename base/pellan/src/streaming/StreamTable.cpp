/*
 * Turns BasicTable into a shared, append-only table under its lock: updates, removals, reorders
 * and column changes are refused, and each row keeps an offset, firstOffset_ plus its position,
 * across purges. An append stamps the timestamp column if one is set, grows the columns, hands the
 * rows to the StreamWriter log if there is one and records its end in appendEnds_; only then does
 * it tell listeners and purge, and a failure puts the columns back. appendHeld keeps the rows
 * unannounced until publishHeld, or until takeBack undoes them. Readers get per-version copies
 * from getColumn, offset slices from readRows and readColumns, and purged rows back from the
 * writer.
 */
#include "StreamTable.h"

#include <algorithm>
#include <climits>
#include <new>
#include <typeinfo>

#include "Concurrent.h"
#include "ContainerUtil.h"
#include "../containers/ContainerOps.h"
#include "Exceptions.h"
#include "SystemUtil.h"
#include "TemporalScalar.h"
#include "TypeTraits.h"
#include "Util.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {

StreamTable::StreamTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names)
    : BasicTable(columns, names) {
    // Turns on the lock that the methods below take through getLock.
    enableLock();
}

StreamTable::~StreamTable() = default;

int StreamTable::size() const {
    LockGuard<Mutex> guard(getLock());
    return BasicTable::size();
}

ConstantSP StreamTable::getColumn(INDEX index) const {
    LockGuard<Mutex> guard(getLock());
    // The copies are cut again only when version_ has moved, which every append, put-back, purge,
    // takeBack and restore does; otherwise the same copies are returned, each holding the rows
    // present at that version.
    if (snapshotVersion_ != version_) {
        snapshotColumns_.clear();
        for (INDEX i = 0; i < columns(); ++i) {
            const ConstantSP& live = BasicTable::getColumn(i);
            snapshotColumns_.push_back(static_cast<const Vector*>(live.get())->getSubVector(0, BasicTable::size()));
        }
        snapshotVersion_ = version_;
    }
    return snapshotColumns_.at(index);
}

// Slices in-memory positions, not offsets, and takes no lock; each caller here holds it.
ObjectPtr<Table> StreamTable::liveRows(int start, int count) const {
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (INDEX i = 0; i < columns(); ++i) {
        cols.push_back(static_cast<const Vector*>(BasicTable::getColumn(i).get())->getSubVector(start, count));
        names.push_back(getColumnName(static_cast<int>(i)));
    }
    return Util::createTable(names, cols);
}

int StreamTable::getFilterColumnIndex() const {
    LockGuard<Mutex> guard(getLock());
    return filterColumn_;
}

bool StreamTable::stampValues(std::vector<ConstantSP>& values, std::string& errMsg) const {
    if (values.size() == 1 && !values[0].isNull() && values[0]->isTable()) {
        ConstantSP t = values[0];
        values.clear();
        for (INDEX i = 0; i < t->columns(); ++i) values.push_back(t->getColumn(i));
    }
    int rows = 0;
    // The row count comes from the first non-null value: 1 for a scalar, otherwise its size.
    for (const ConstantSP& v : values) {
        if (!v.isNull()) {
            rows = v->isScalar() ? 1 : v->size();
            break;
        }
    }
    // The append may give every column, or every column but the timestamp.
    if (static_cast<int>(values.size()) == columns() - 1) {
        // The null slot keeps the positions aligned: with columns (a, ts, c) and ts at index 1, an
        // append of (a, c) becomes (a, null, c) before the stamps fill it.
        values.insert(values.begin() + timestampColumn_, ConstantSP());
    } else if (static_cast<int>(values.size()) != columns()) {
        errMsg = "The number of columns to append (" + std::to_string(values.size()) + ") doesn't match the " +
                 std::to_string(columns()) + " columns of table " + getName() + ".";
        return false;
    }
    VectorSP stamps = Util::createVector(DT_TIMESTAMP, rows, rows);
    // Every row of the append gets the same local timestamp, and a supplied timestamp column is
    // overwritten.
    long long now = Util::toLocalTimestamp(Util::getEpochTime());
    for (int i = 0; i < rows; ++i) stamps->setLong(i, now);
    values[timestampColumn_] = stamps;
    return true;
}

bool StreamTable::takeBack(AppendMark& mark) noexcept {
    LockGuard<Mutex> guard(getLock());
    // Only held rows come back: rows a subscriber, purge or log heard of are out.
    if (!mark.held || appendEnds_.empty() || appendEnds_.back() != mark.first + (mark.after - mark.before) ||
        firstOffset_ + mark.before != mark.first || BasicTable::size() != mark.after || columns() != mark.columns)
        return false;
    // logHeld means the record was kept back; if it is no longer in heldRecords_, it has been
    // queued to the log and the rows stay.
    auto record = std::find_if(heldRecords_.begin(), heldRecords_.end(),
                               [&](const HeldRecord& r) { return r.first == mark.first; });
    if (mark.logHeld && record == heldRecords_.end()) return false;
    // A log that wrote the rows on append lets them go first, or they all stay.
    if (mark.logWritten && (!writer_ || !writer_->unwrite(mark.first))) return false;
    // Nobody has heard of them; they go back with the kept shares of the columns.
    putBackColumns(mark.kept, mark.before);
    appendEnds_.pop_back();
    if (record != heldRecords_.end()) heldRecords_.erase(record);
    ++version_;
    mark.held = false;
    return true;
}

// heldRecords_ is in offset order, so this queues each record whose first offset is at most upTo
// and stops at the first later one; LLONG_MAX flushes them all. Callers hold the lock.
void StreamTable::queueHeldRecords(long long upTo) noexcept {
    size_t n = 0;
    while (n < heldRecords_.size() && heldRecords_[n].first <= upTo) {
        HeldRecord& r = heldRecords_[n++];
        r.writer->queue(std::move(r.record));
    }
    heldRecords_.erase(heldRecords_.begin(), heldRecords_.begin() + static_cast<long>(n));
}

bool StreamTable::append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    std::vector<ConstantSP> rows;
    // When viewOfAppendedTable gives rows in place of values, the append restarts on them before
    // any lock is taken.
    if (viewOfAppendedTable(values, rows)) return append(rows, insertedRows, errMsg);
    LockGuard<Mutex> guard(getLock());
    long long first = 0;
    if (!appendUnpublished(values, insertedRows, errMsg, first)) return false;
    // Listeners are called and the purge runs with the lock still held; nothing is published when
    // no rows went in.
    if (insertedRows > 0) publish(first, insertedRows);
    return true;
}

bool StreamTable::appendUnpublished(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg,
                                    long long& first, std::vector<ConstantSP>* keptOut, bool held) {
    // The caller holds the lock. On success, first is the offset of the first new row, and keptOut
    // (on the held path) receives the column shares that takeBack needs to undo the append.
    insertedRows = 0;
    std::vector<ConstantSP> stamped;
    std::vector<ConstantSP>* args = &values;
    if (timestampColumn_ >= 0) {
        stamped = values;
        if (!stampValues(stamped, errMsg)) return false;
        args = &stamped;
    }
    const int before = BasicTable::size();
    // A refused append (its log record refused, or memory short at any step) puts the columns
    // back without asking for memory: a fixed-width or SYMBOL column is cut back (a length set),
    // a text or other column gets back a share of its rows kept aside here, since cutting it may
    // copy what readers share. Nothing of the rows is seen before the lock is let go, and no
    // subscriber hears of them before the log holds them.
    std::vector<ConstantSP> kept;
    for (int i = 0; i < columns(); ++i) {
        const DATA_TYPE type = getColumnType(i);
        // Fixed-width and SYMBOL columns need nothing kept; kept stays empty when every column is
        // of those kinds.
        if (physOf(type) != P_NONE || type == DT_SYMBOL) continue;
        kept.resize(columns());
        kept[i] = containers::sharePrefix(BasicTable::getColumn(i), before);
    }
    // A failed append can leave some columns longer than others, so each column's length is
    // checked as well as the table's size.
    auto grown = [&] {
        if (BasicTable::size() != before) return true;
        for (int i = 0; i < columns(); ++i)
            if (BasicTable::getColumn(i)->size() != before) return true;
        return false;
    };
    auto putBack = [&] {
        putBackColumns(kept, before);
        ++version_;
        insertedRows = 0;
    };
    first = firstOffset_ + before;
    bool noted = false;
    try {
        if (!BasicTable::append(*args, insertedRows, errMsg)) {
            if (grown()) putBack();
            insertedRows = 0;
            return false;
        }
        // An append of no rows succeeds without a version change, a log record or an entry in
        // appendEnds_.
        if (insertedRows <= 0) return true;
        // appendEnds_ records the offset one past each append, so takeBack and publishHeld can
        // tell whether this append is still the newest.
        appendEnds_.push_back(first + insertedRows);
        noted = true;
        if (writer_) {
            ObjectPtr<Table> record = liveRows(before, insertedRows);
            try {
                if (held && !writer_->writesOnAppend()) {
                    // Reserving before prepare means the push_back after it needs no memory, so a
                    // prepared record can't be left without an entry.
                    heldRecords_.reserve(heldRecords_.size() + 1);
                    std::unique_ptr<StreamWriter::Pending> pending = writer_->prepare(*this, record, first);
                    // The record waits here until publishHeld or a later append queues it, or
                    // until takeBack drops it.
                    heldRecords_.push_back({first, writer_, std::move(pending)});
                } else {
                    // The log takes records in offset order: held ones before this.
                    queueHeldRecords(LLONG_MAX);
                    writer_->write(*this, record, first);
                }
            } catch (const MemoryException&) {
                throw;
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& e) {
                // Nothing that is not in the log may be seen.
                if (noted) appendEnds_.pop_back();
                putBack();
                errMsg = std::string("Failed to persist the rows: ") + errorText(e);
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        // A std::bad_alloc from any step is undone and turned into MemoryException.
        if (noted) appendEnds_.pop_back();
        if (grown()) putBack();
        insertedRows = 0;
        throw MemoryException();
    } catch (...) {
        if (noted) appendEnds_.pop_back();
        if (grown()) putBack();
        insertedRows = 0;
        throw;
    }
    ++version_;
    if (keptOut != nullptr) *keptOut = std::move(kept);
    return true;
}

void StreamTable::publish(long long first, int rows) noexcept {
    // Each listener hears of the rows by their first offset and count, before any purge can remove
    // them.
    for (const auto& listener : listeners_) listener->onAppend(*this, first, rows);
    if (purge_.enabled) {
        try {
            purgeAfterAppend();
        } catch (const std::exception&) {
            // The rows are in and published; the rows past the bound go at a later append.
        }
    }
}

// Only an object of exactly StreamTable, not a subclass, reports that it can hold an append.
bool StreamTable::appendCanBeHeld() const { return typeid(*this) == typeid(StreamTable); }

bool StreamTable::appendHeld(std::vector<ConstantSP>& values, AppendMark& mark, std::string& errMsg) {
    std::vector<ConstantSP> rows;
    if (viewOfAppendedTable(values, rows)) return appendHeld(rows, mark, errMsg);
    LockGuard<Mutex> guard(getLock());
    // The mark is reset first, so a refused append leaves held, logHeld and logWritten all false.
    mark = AppendMark();
    mark.before = BasicTable::size();
    mark.columns = columns();
    int inserted = 0;
    long long first = 0;
    if (!appendUnpublished(values, inserted, errMsg, first, &mark.kept, true)) return false;
    mark.after = BasicTable::size();
    mark.first = first;
    // An append of no rows is not held, so publishHeld and takeBack do nothing for it; logHeld and
    // logWritten are never both set, since the choice depends on whether the writer writes on
    // append.
    mark.held = inserted > 0;
    mark.logHeld = mark.held && writer_ != nullptr && !writer_->writesOnAppend();
    mark.logWritten = mark.held && writer_ != nullptr && writer_->writesOnAppend();
    return true;
}

void StreamTable::publishHeld(AppendMark& mark) noexcept {
    LockGuard<Mutex> guard(getLock());
    if (!mark.held) return;
    mark.held = false;
    // Its log record first: no subscriber hears of rows the log has not taken.
    queueHeldRecords(mark.first);
    // An append since went out with these rows in its range, and a purge may have moved them.
    if (appendEnds_.empty() || appendEnds_.back() != mark.first + (mark.after - mark.before)) return;
    publish(mark.first, mark.after - mark.before);
}

namespace {

// A duration in units of a temporal column (ms for TIMESTAMP, ns for
// NANOTIMESTAMP, s for DATETIME, days for DATE); -1 when they don't meet.
long long durationInColumnUnits(const ConstantSP& duration, DATA_TYPE column) {
    auto* d = dynamic_cast<const Duration*>(duration.get());
    if (!d || d->isNull()) return -1;
    // Nanoseconds per unit, indexed by the duration's unit from DU_NS up to DU_WEEK; a unit
    // outside that range gives -1.
    static const long long nsPerUnit[] = {1, 1000, 1000000, 1000000000LL, 60000000000LL, 3600000000000LL,
                                          86400000000000LL, 604800000000000LL};
    if (d->getUnit() < DU_NS || d->getUnit() > DU_WEEK) return -1;
    // Example: 300000000000 ns on a TIMESTAMP column gives 300000. The division truncates, so
    // 129600000000000 ns on a DATE column counts 1 day, and 500000000 ns on DATETIME counts 0, not
    // -1.
    long long ns = nsPerUnit[d->getUnit()] * d->getLength();
    switch (column) {
        case DT_NANOTIMESTAMP: case DT_NANOTIME: return ns;
        case DT_TIMESTAMP: case DT_TIME: return ns / 1000000;
        case DT_DATETIME: case DT_SECOND: return ns / 1000000000LL;
        case DT_DATE: return ns / 86400000000000LL;
        default: return -1;
    }
}

long long durationMillis(const ConstantSP& duration) { return durationInColumnUnits(duration, DT_TIMESTAMP); }

}  // namespace

void StreamTable::setCachePurge(const CachePurge& purge) {
    LockGuard<Mutex> guard(getLock());
    // A positive size selects a row-count bound and needs nothing else; zero selects the time
    // purge, whose settings are all checked here.
    if (purge.size < 0) throw RuntimeException("The cache size must not be negative.");
    if (purge.size == 0) {
        if (purge.timeColumn.empty() || purge.interval.isNull() || purge.interval->isNull() ||
            purge.retention.isNull() || purge.retention->isNull())
            throw RuntimeException(
                "A cache purge needs a size, or a time column, a purge interval and a retention time.");
        int index = getColumnIndex(purge.timeColumn);
        if (index < 0)
            throw RuntimeException("Can't find column " + purge.timeColumn + " in stream table " + getName() + ".");
        // The retention may convert to 0 units, but the interval must come to at least 1 ms.
        if (durationInColumnUnits(purge.retention, getColumnType(index)) < 0 || durationMillis(purge.interval) <= 0)
            throw RuntimeException("The purge interval and retention time must be durations that fit column " +
                                   purge.timeColumn + ".");
    }
    purge_ = purge;
    purge_.enabled = true;
    // Restarting the clock makes the first time purge wait a full interval.
    lastTimePurgeMs_ = Util::getMonotonicTime();
}

CachePurge StreamTable::getCachePurge() const {
    LockGuard<Mutex> guard(getLock());
    return purge_;
}

void StreamTable::purgeAfterAppend() {
    if (purge_.size > 0) {
        // Cut to three quarters of the bound, so each purge pays for many appends.
        int rows = BasicTable::size();
        // Example: size 1000 with 1200 rows keeps 1000 - 250 = 750, so the 450 oldest are asked to
        // go; purgeBefore may drop fewer.
        if (rows > purge_.size) purgeBefore(firstOffset_ + rows - (purge_.size - purge_.size / 4));
        return;
    }
    long long now = Util::getMonotonicTime();
    // Time purges run at most once per interval, however many appends come in between.
    if (now - lastTimePurgeMs_ < durationMillis(purge_.interval)) return;
    lastTimePurgeMs_ = now;
    int index = getColumnIndex(purge_.timeColumn);
    ConstantSP col = BasicTable::getColumn(index);
    long long retention = durationInColumnUnits(purge_.retention, getColumnType(index));
    long long newest = LLONG_MIN;
    // The newest time is the largest non-null value, wherever it sits; an all-null column purges
    // nothing.
    for (INDEX i = 0; i < col->size(); ++i)
        if (!col->isNull(i)) newest = std::max(newest, col->getLong(i));
    if (newest == LLONG_MIN) return;
    long long cutoff = newest - retention;
    // Only the leading run of null or older rows is dropped, so an old row after a newer one
    // stays. Example: retention 3600000 and newest 10000000 give a cutoff of 6400000.
    INDEX old = 0;
    while (old < col->size() && (col->isNull(old) || col->getLong(old) < cutoff)) ++old;
    if (old > 0) purgeBefore(firstOffset_ + old);
}

// Updates, removals, reorders and column changes are all refused: update and remove report false
// with a message, while sort and column changes throw.
bool StreamTable::update(std::vector<ConstantSP>&, const ConstantSP&, std::vector<std::string>&,
                         std::string& errMsg) {
    errMsg = "The rows of stream table " + getName() + " can't be updated.";
    return false;
}

void StreamTable::checkColumnChange() const {
    throw RuntimeException("The columns of stream table " + getName() + " can't be changed.");
}

bool StreamTable::remove(const ConstantSP&, std::string& errMsg) {
    errMsg = "The rows of stream table " + getName() + " can't be removed.";
    return false;
}

void StreamTable::sort(int, bool, Heap*) {
    throw RuntimeException("The rows of stream table " + getName() + " can't be reordered.");
}

long long StreamTable::firstOffset() const {
    LockGuard<Mutex> guard(getLock());
    return firstOffset_;
}

// The offset one past the newest row, counting rows already purged from memory.
long long StreamTable::totalRows() const {
    LockGuard<Mutex> guard(getLock());
    return firstOffset_ + BasicTable::size();
}

ObjectPtr<Table> StreamTable::readRows(long long from, long long maxRows, long long& first) const {
    LockGuard<Mutex> guard(getLock());
    // Example: firstOffset_ = 500, from = 450 and maxRows = 100 ask storage for 50 rows, never
    // past the in-memory start.
    if (from < firstOffset_ && writer_ && maxRows > 0) {
        // Rows no longer in memory come from storage, read without the table's lock.
        std::shared_ptr<StreamWriter> writer = writer_;
        long long inMemory = firstOffset_;
        guard.unlock();
        ObjectPtr<Table> rows = writer->readBack(from, std::min(maxRows, inMemory - from), first);
        // If storage gives nothing, the lock is taken again and the read falls back to memory,
        // starting at firstOffset_; first tells the caller where the rows actually start.
        if (!rows.isNull() && rows->size() > 0) return rows;
        guard = LockGuard<Mutex>(getLock());
    }
    long long start = std::max(from, firstOffset_);
    long long end = firstOffset_ + BasicTable::size();
    first = start;
    if (start >= end || maxRows <= 0) return ObjectPtr<Table>();
    long long n = std::min(end - start, maxRows);
    return liveRows(static_cast<int>(start - firstOffset_), static_cast<int>(n));
}

std::vector<ConstantSP> StreamTable::readColumns(long long from, long long maxRows, long long& first) const {
    LockGuard<Mutex> guard(getLock());
    std::vector<ConstantSP> cols;
    long long end = firstOffset_ + BasicTable::size();
    first = from;
    // Unlike readRows there is no storage fallback: an offset before memory or past the end gives
    // an empty vector, and first just echoes from.
    if (from < firstOffset_ || from >= end || maxRows <= 0) return cols;
    int start = static_cast<int>(from - firstOffset_);
    int n = static_cast<int>(std::min(end - from, maxRows));
    cols.reserve(columns());
    for (INDEX i = 0; i < columns(); ++i)
        cols.push_back(static_cast<const Vector*>(BasicTable::getColumn(i).get())->getSubVector(start, n));
    return cols;
}

ObjectPtr<Table> StreamTable::snapshot() const {
    LockGuard<Mutex> guard(getLock());
    return liveRows(0, BasicTable::size());
}

long long StreamTable::neededOffset() const {
    LockGuard<Mutex> guard(getLock());
    long long needed = LLONG_MAX;
    for (const auto& listener : listeners_) needed = std::min(needed, listener->neededOffset());
    return needed;
}

long long StreamTable::appendEnd(long long offset) const {
    LockGuard<Mutex> guard(getLock());
    // appendEnds_ is ascending, so upper_bound finds the end of the append that holds offset.
    // Example: ends {105, 110} give 105 for offset 104 and 110 for offset 105; past the last
    // recorded end, the result is the table's current end.
    auto it = std::upper_bound(appendEnds_.begin(), appendEnds_.end(), offset);
    return it == appendEnds_.end() ? firstOffset_ + BasicTable::size() : *it;
}

long long StreamTable::purgeBefore(long long offset) {
    LockGuard<Mutex> guard(getLock());
    // With a log, rows past its durable end stay; without one, rows a listener still needs stay.
    offset = std::min(offset, writer_ ? writer_->durableEnd() : neededOffset());
    long long drop = std::min<long long>(offset - firstOffset_, BasicTable::size());
    if (drop <= 0) return 0;
    std::string ignored;
    if (!BasicTable::remove(Util::createIndexVector(0, static_cast<INDEX>(drop)), ignored)) return 0;
    // Offsets stay put: firstOffset_ = 100 with 50 rows and an offset of 130 drops 30 rows and
    // makes 130 the first offset; ends at or before it belong to appends that are now wholly
    // purged.
    firstOffset_ += drop;
    while (!appendEnds_.empty() && appendEnds_.front() <= firstOffset_) appendEnds_.pop_front();
    ++version_;
    return drop;
}

void StreamTable::restore(const ObjectPtr<Table>& rows, long long first, long long end) {
    LockGuard<Mutex> guard(getLock());
    // Rows it held once, even those purged since, would be mixed with the log's.
    if (BasicTable::size() != 0 || firstOffset_ != 0)
        throw RuntimeException("Table '" + getName() + "' has rows of its own that don't continue its persisted log.");
    ++version_;
    appendEnds_.clear();
    firstOffset_ = end;
    if (rows.isNull() || rows->size() == 0) return;
    // Restored rows have no recorded ends, so appendEnd treats them as one range up to the current
    // end.
    firstOffset_ = first;
    std::vector<ConstantSP> values{ConstantSP(rows)};
    int inserted = 0;
    std::string errMsg;
    if (!BasicTable::append(values, inserted, errMsg)) throw RuntimeException(errMsg);
}

// Stores the id and end offset as one pair under the lock, and writtenLog reads them back
// together.
void StreamTable::noteWrittenLog(const std::string& id, long long end) {
    LockGuard<Mutex> guard(getLock());
    writtenLogId_ = id;
    writtenLogEnd_ = end;
}

std::string StreamTable::writtenLog(long long& end) const {
    LockGuard<Mutex> guard(getLock());
    end = writtenLogEnd_;
    return writtenLogId_;
}

Table* wholeAppendsOf(Table* table, ObjectPtr<Table>& copy) { return wholeAppendsOf(table, copy, nullptr); }

// A non-BasicTable is returned as is; a BasicTable is replaced by its readView (of the given
// columns when a list is passed), which copy keeps, so the pointer is valid only while copy holds
// it.
Table* wholeAppendsOf(Table* table, ObjectPtr<Table>& copy, const std::vector<std::string>* columns) {
    auto* basic = dynamic_cast<BasicTable*>(table);
    if (basic == nullptr) return table;
    copy = columns == nullptr ? basic->readView() : basic->readView(*columns);
    return copy.get();
}

void StreamTable::addListener(const std::shared_ptr<StreamListener>& listener) {
    LockGuard<Mutex> guard(getLock());
    // The same listener may be added twice; removeListener drops every entry with that pointer.
    listeners_.push_back(listener);
}

void StreamTable::removeListener(const StreamListener* listener) {
    LockGuard<Mutex> guard(getLock());
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [&](const auto& l) { return l.get() == listener; }),
                     listeners_.end());
}

void StreamTable::setWriter(const std::shared_ptr<StreamWriter>& writer) {
    LockGuard<Mutex> guard(getLock());
    writer_ = writer;
}

std::shared_ptr<StreamWriter> StreamTable::getWriter() const {
    LockGuard<Mutex> guard(getLock());
    return writer_;
}

// True when there is no writer, or when the writer doesn't write on append and records are
// prepared and queued instead.
bool StreamTable::appendsWithoutWaiting() const {
    LockGuard<Mutex> guard(getLock());
    return !writer_ || !writer_->writesOnAppend();
}

void StreamTable::setTimestampColumn(const std::string& name) {
    LockGuard<Mutex> guard(getLock());
    int index = getColumnIndex(name);
    if (index < 0) throw RuntimeException("Can't find column " + name + " in stream table " + getName() + ".");
    if (getColumnType(index) != DT_TIMESTAMP)
        throw RuntimeException("The timestamp column " + name + " must be of type TIMESTAMP.");
    // From now on stampValues fills this column on each append, and an append may leave it out.
    timestampColumn_ = index;
}

std::string StreamTable::getTimestampColumn() const {
    LockGuard<Mutex> guard(getLock());
    return timestampColumn_ < 0 ? std::string() : getColumnName(timestampColumn_);
}

void StreamTable::setFilterColumn(const std::string& name) {
    LockGuard<Mutex> guard(getLock());
    int index = getColumnIndex(name);
    if (index < 0) throw RuntimeException("Can't find column " + name + " in stream table " + getName() + ".");
    filterColumn_ = index;
}

std::string StreamTable::getFilterColumn() const {
    LockGuard<Mutex> guard(getLock());
    return filterColumn_ < 0 ? std::string() : getColumnName(filterColumn_);
}

}  // namespace qrn
