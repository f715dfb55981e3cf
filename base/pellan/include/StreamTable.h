// Stream tables: in-memory tables whose rows are numbered over the table's
// whole life (the message id, or offset, of a row) and whose appends are
// passed on to listeners such as subscriptions and a persistence log.
//
// Appends from any thread run under the table's lock; the rows of one append
// stay contiguous. Listeners are told of each append under that lock and must
// only note it (never wait for anything there). An append may come from a
// thread that holds the embedding's interpreter lock, so no code may wait for
// that lock (call a Python function) while it holds a stream table's lock or
// a lock its listeners or log take on an append.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BasicTable.h"

namespace qrn {

class StreamTable;

// Told of every append of a stream table, under the table's lock.
class StreamListener {
public:
    virtual ~StreamListener() = default;
    // Rows with offsets [first, first + count) were appended.
    virtual void onAppend(const StreamTable& table, long long first, int count) = 0;
    // The oldest offset this listener still needs in memory; LLONG_MAX when none.
    virtual long long neededOffset() const = 0;
};

// Writes appends to durable storage; called under the table's lock before
// the rows become visible. Throws to refuse the append.
class StreamWriter {
public:
    virtual ~StreamWriter() = default;
    virtual void write(const StreamTable& table, const ObjectPtr<Table>& rows, long long first) = 0;
    // Rows from offset `from` read back from storage (at most maxRows); `first`
    // receives the offset of the first one. Empty when storage has none.
    virtual ObjectPtr<Table> readBack(long long from, long long maxRows, long long& first) = 0;
    // The offset after the last row that storage holds.
    virtual long long durableEnd() const = 0;
    // True when write() does its file work on the appending thread, where it
    // may wait for the disk; false when it only queues the rows.
    virtual bool writesOnAppend() const { return true; }
    // A writer that queues can take rows in two steps: prepare refuses them as write() would and
    // makes their place in the queue, queue() puts them there without failing. A writer that
    // writes on append makes nothing (null).
    class Pending {
    public:
        virtual ~Pending() = default;
    };
    virtual std::unique_ptr<Pending> prepare(const StreamTable& table, const ObjectPtr<Table>& rows, long long first) {
        return nullptr;
    }
    virtual void queue(std::unique_ptr<Pending> record) noexcept {}
    // Takes back the last record written on append, of the rows from offset `first`, as if never
    // written; false (the log left as it is) when it can't.
    virtual bool unwrite(long long first) noexcept { return false; }
};

// How a stream table bounds the rows it keeps in memory.
struct CachePurge {
    bool enabled = false;
    long long size = 0;  // size mode: at most this many rows (0: time mode)
    std::string timeColumn;
    ConstantSP interval;   // DURATION
    ConstantSP retention;  // DURATION
};

class StreamTable : public BasicTable {
public:
    StreamTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names);
    ~StreamTable() override;

    TABLE_TYPE getTableType() const override { return STREAMTBL; }
    // A stream table is one object shared by all who hold it.
    ConstantSP getValue() const override { return const_cast<StreamTable*>(this); }
    using BasicTable::getValue;
    int getFilterColumnIndex() const override;
    // Readers get copies of the columns as of the last append, so that an
    // append on another thread never moves memory under them; the copy is
    // made once per append that a reader follows.
    ConstantSP getColumn(INDEX index) const override;
    using BasicTable::getColumn;
    int size() const override;

    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using Table::append;
    bool takeBack(AppendMark& mark) noexcept override;
    // Held appends: subscribers and a purge hear of them at publishHeld; a log that queues gets their
    // record then, one that writes on append takes it back with them.
    bool appendCanBeHeld() const override;
    bool appendHeld(std::vector<ConstantSP>& values, AppendMark& mark, std::string& errMsg) override;
    void publishHeld(AppendMark& mark) noexcept override;
    bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                std::string& errMsg) override;
    using Table::update;
    bool remove(const ConstantSP& indexSP, std::string& errMsg) override;
    using Table::remove;
    void sort(int column, bool ascending, Heap* heap = nullptr) override;
    using Table::sort;

    // Offset of the first row held in memory, and the rows ever appended.
    long long firstOffset() const;
    long long totalRows() const;
    // A copy of the rows from offset `from` (at least firstOffset()), at most
    // maxRows of them, as a plain table; `first` receives the offset of its
    // first row. Empty when nothing is there.
    ObjectPtr<Table> readRows(long long from, long long maxRows, long long& first) const;
    // The same rows as copies of the columns alone (no table around them);
    // empty when nothing is there. Rows from storage are not read here.
    std::vector<ConstantSP> readColumns(long long from, long long maxRows, long long& first) const;
    // The offset after the append that wrote the row at `offset`; for rows
    // read back from a log, whose appends are not known, the first append
    // end after them (or totalRows()).
    long long appendEnd(long long offset) const;
    // A consistent copy of every row in memory, as a plain table.
    ObjectPtr<Table> snapshot() const;

    // Drops rows below `offset` from memory, but never a row a listener
    // still needs (or, with a writer, one not yet in storage). Answers the
    // rows dropped.
    long long purgeBefore(long long offset);
    // Restores rows read back from a log: they take offsets from `first` on,
    // and the table's life so far ends at `end`. Only for a table that never
    // held a row.
    virtual void restore(const ObjectPtr<Table>& rows, long long first, long long end);
    // The log this table wrote last (its id, "" for none) and the offset it
    // had written up to: a log is the table's own only when it is that one.
    void noteWrittenLog(const std::string& id, long long end);
    std::string writtenLog(long long& end) const;

    void addListener(const std::shared_ptr<StreamListener>& listener);
    void removeListener(const StreamListener* listener);
    // The oldest offset any listener still needs; LLONG_MAX when none does.
    long long neededOffset() const;
    void setWriter(const std::shared_ptr<StreamWriter>& writer);
    std::shared_ptr<StreamWriter> getWriter() const;
    // True when an append only notes itself to the listeners and queues its
    // log record: it writes no file on the appending thread.
    bool appendsWithoutWaiting() const;

    // A TIMESTAMP column that appends fill with the append time; "" for none.
    void setTimestampColumn(const std::string& name);
    std::string getTimestampColumn() const;
    // The column that subscription filters test; "" for none.
    void setFilterColumn(const std::string& name);
    std::string getFilterColumn() const;

    // Refuses a purge with neither a size nor a whole time triple; the
    // table is then left as it was.
    void setCachePurge(const CachePurge& purge);
    CachePurge getCachePurge() const;

protected:
    // Subscribers, the log and the engines reading it all take the rows by the schema they
    // were published with: the columns never change.
    void checkColumnChange() const override;

private:
    // The rows in memory, read through the live columns; under the table's lock.
    ObjectPtr<Table> liveRows(int start, int count) const;
    // Applies the cache purge after an append; under the table's lock.
    void purgeAfterAppend();
    // An append that tells nobody (rows, stamps, log), and the telling of it (subscribers, then
    // the purge); both under the table's lock. A refused append leaves the table as it was;
    // keptOut receives the shares of the columns that would put it back.
    // With `held`, a log's record is made ready and kept back (heldRecords_) instead of queued.
    bool appendUnpublished(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg, long long& first,
                           std::vector<ConstantSP>* keptOut = nullptr, bool held = false);
    // Queues the log records of held appends, in their order: before any later record, or at their
    // publishing. Once queued an append is out and can no longer be taken back.
    void queueHeldRecords(long long upTo) noexcept;
    void publish(long long first, int rows) noexcept;
    // The values of one append with the timestamp column filled.
    bool stampValues(std::vector<ConstantSP>& values, std::string& errMsg) const;

    long long firstOffset_ = 0;
    std::deque<long long> appendEnds_;  // end offsets of the appends still in memory, ascending
    int timestampColumn_ = -1;
    int filterColumn_ = -1;
    std::vector<std::shared_ptr<StreamListener>> listeners_;
    std::shared_ptr<StreamWriter> writer_;
    struct HeldRecord {
        long long first;
        std::shared_ptr<StreamWriter> writer;
        std::unique_ptr<StreamWriter::Pending> record;
    };
    std::vector<HeldRecord> heldRecords_;  // ascending by first
    std::string writtenLogId_;
    long long writtenLogEnd_ = 0;
    CachePurge purge_;
    long long lastTimePurgeMs_ = 0;  // monotonic: a clock set back must not stop the purge
    long long version_ = 0;  // counts changes of the rows
    mutable long long snapshotVersion_ = -1;
    mutable std::vector<ConstantSP> snapshotColumns_;
};

// The table a reader of several columns reads: an in-memory table's
// readView() (held in `copy`, since another thread may append to and purge
// the table meanwhile), any other table itself.
Table* wholeAppendsOf(Table* table, ObjectPtr<Table>& copy);
// The same holding only the named columns (BasicTable::readView(columns)); all of them when
// `columns` is null.
Table* wholeAppendsOf(Table* table, ObjectPtr<Table>& copy, const std::vector<std::string>* columns);

namespace streaming {

// Runs a round of calls to handlers that are functions of the embedding
// language (PYTHONFUNC), so that the embedding can take its own lock once for
// the round. Messages are built before the round starts.
using HandlerScope = std::function<void(const std::function<void()>&)>;
void setHandlerScope(HandlerScope scope);
// True while the calling thread delivers to a subscription that has been
// cancelled since; a handler wrapper tests it once it holds its own lock.
bool deliveryCancelled();
// Runs a wait of the calling thread (a paced replay's pause) with the
// embedding's own lock let go, so that its handlers run meanwhile.
void setWaitScope(HandlerScope scope);
void waitOutside(const std::function<void()>& wait);
// Cancels every subscription and joins the worker threads. Callers must hold
// no lock that a handler may wait for.
void stopAll();

}  // namespace streaming
}  // namespace qrn
