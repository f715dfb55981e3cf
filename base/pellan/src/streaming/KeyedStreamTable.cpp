// Keyed stream tables: stream tables that take a row only for a key they do
// not hold yet (keyedStreamTable), or only when it is newer than the newest
// row of its key (latestKeyedStreamTable). Rows already appended keep their
// offsets and are never changed, so subscribers and the persistence log see
// an append-only stream; a row that repeats a key is dropped, which makes
// re-sent data (a publisher's retry, a second feed) harmless.
#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "Concurrent.h"
#include "../containers/KeyCodec.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "Exceptions.h"
#include "HeldBatch.h"
#include "OperatorImp.h"
#include "StreamTable.h"
#include "Util.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {

namespace {

using builtin::Call;

class KeyedStreamTable : public StreamTable {
public:
    KeyedStreamTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names,
                     std::vector<int> keyColumns, int timeColumn)
        : StreamTable(columns, names), keyColumns_(std::move(keyColumns)), timeColumn_(timeColumn) {
        for (int k : keyColumns_) {
            containers::KeySpec spec;
            if (!containers::keySpecOf(getColumnType(k), getColumnExtraParam(k), spec))
                throw RuntimeException("The column " + getColumnName(k) + " can't be a key column.");
            specs_.push_back(spec);
        }
    }

    int getKeyColumnCount() const override { return static_cast<int>(keyColumns_.size()); }
    int getKeyColumnIndex(int index) const override { return keyColumns_.at(index); }
    int getKeyTimeColumnIndex() const override { return timeColumn_; }

    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override {
        std::vector<ConstantSP> rows;
        if (viewOfAppendedTable(values, rows)) return append(rows, insertedRows, errMsg);
        return appendKeyed(values, insertedRows, errMsg, nullptr);
    }
    using StreamTable::append;

    // Held in a batch to several outputs: the batch holds the key lock from before its first append
    // to its end, so no other append finds (and drops a row for) a key the batch may still take back.
    bool appendCanBeHeld() const override { return true; }
    Mutex* batchLock() const override { return &keysMutex_; }
    bool appendHeld(std::vector<ConstantSP>& values, AppendMark& mark, std::string& errMsg) override {
        std::vector<ConstantSP> rows;
        if (viewOfAppendedTable(values, rows)) return appendHeld(rows, mark, errMsg);
        mark = AppendMark();
        int inserted = 0;
        // No batch holding the keys: an append out at once, which nothing takes back.
        return appendKeyed(values, inserted, errMsg, stream::HeldBatch::holding(&keysMutex_) ? &mark : nullptr);
    }
    bool takeBack(AppendMark& mark) noexcept override {
        LockGuard<Mutex> guard(&keysMutex_);
        auto held = std::find_if(heldKeys_.begin(), heldKeys_.end(), [&](const HeldKeys& h) { return h.first == mark.first; });
        if (!mark.held || held == heldKeys_.end() || !StreamTable::takeBack(mark)) return false;
        for (const std::string& key : held->fresh) index_.erase(key);
        for (const auto& [key, time] : held->changed) {
            auto it = index_.find(key);
            if (it != index_.end()) it->second = time;
        }
        heldKeys_.erase(held);
        return true;
    }
    void publishHeld(AppendMark& mark) noexcept override {
        LockGuard<Mutex> guard(&keysMutex_);
        auto held = std::find_if(heldKeys_.begin(), heldKeys_.end(), [&](const HeldKeys& h) { return h.first == mark.first; });
        if (held != heldKeys_.end()) heldKeys_.erase(held);
        StreamTable::publishHeld(mark);
    }

    bool appendKeyed(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg, AppendMark* mark) {
        insertedRows = 0;
        // One append at a time from the key test to the commit, so that two
        // threads bringing one new key append it once.
        std::lock_guard<qrn::Mutex> guard(keysMutex_);
        // The rows in this table's types first, so that keys compare alike.
        ObjectPtr<BasicTable> in = static_cast<BasicTable*>(BasicTable::getInstance(0).get());
        int staged = 0;
        if (!in->append(values, staged, errMsg)) return false;
        if (staged == 0) return true;
        std::vector<std::string> keys = keysOf(*in, staged);
        std::vector<long long> times(staged, 0);
        if (timeColumn_ >= 0) {
            ConstantSP t = in->getColumn(timeColumn_);
            for (int j = 0; j < staged; ++j) times[j] = t->getLong(j);
        }
        std::unordered_map<std::string, long long> batch;  // key -> newest time taken from this batch
        std::vector<INDEX> kept;
        for (int j = 0; j < staged; ++j) {
            auto seen = batch.find(keys[j]);
            bool held = seen != batch.end();
            long long newest = held ? seen->second : LLONG_MIN;
            if (!held) {
                auto it = index_.find(keys[j]);
                if (it != index_.end()) held = true, newest = it->second;
            }
            if (held && (timeColumn_ < 0 || times[j] == LLONG_MIN || times[j] <= newest)) continue;
            batch[keys[j]] = times[j];
            kept.push_back(j);
        }
        if (kept.empty()) return true;
        std::vector<ConstantSP> cols;
        for (int c = 0; c < in->columns(); ++c) {
            ConstantSP col = in->getColumn(c);
            cols.push_back(static_cast<INDEX>(kept.size()) == staged
                               ? col
                               : ConstantSP(static_cast<Vector*>(col.get())->gather(kept.data(), static_cast<int>(kept.size()))));
        }
        // The index entries of new keys made aside and room for them taken before the rows go in:
        // once they are in, the index takes its entries without asking for memory.
        std::unordered_map<std::string, long long> fresh;
        for (auto& [key, time] : batch)
            if (index_.find(key) == index_.end()) fresh.emplace(key, time);
        index_.reserve(index_.size() + fresh.size());
        // A held append keeps what puts the keys back: the new keys, and the times the batch replaces.
        HeldKeys undo;
        if (mark != nullptr) {
            for (auto& [key, time] : batch) {
                auto it = index_.find(key);
                if (it == index_.end()) undo.fresh.push_back(key);
                else undo.changed.emplace_back(key, it->second);
            }
            heldKeys_.reserve(heldKeys_.size() + 1);
        }
        if (mark != nullptr) {
            if (!StreamTable::appendHeld(cols, *mark, errMsg)) return false;
            insertedRows = mark->after - mark->before;
            undo.first = mark->first;
            if (mark->held) heldKeys_.push_back(std::move(undo));
        } else if (!StreamTable::append(cols, insertedRows, errMsg)) {
            return false;
        }
        for (auto& [key, time] : batch) {
            auto it = index_.find(key);
            if (it != index_.end()) it->second = time;
        }
        while (!fresh.empty()) index_.insert(fresh.extract(fresh.begin()));
        return true;
    }

    bool upsert(std::vector<ConstantSP>& values, bool, int& insertedRows, std::string& errMsg) override {
        return append(values, insertedRows, errMsg);
    }
    bool upsert(std::vector<ConstantSP>& values, bool, int& insertedRows, int& updatedRows,
                std::string& errMsg) override {
        updatedRows = 0;
        return append(values, insertedRows, errMsg);
    }

    // Rows read back from the log bring their keys back.
    void restore(const ObjectPtr<Table>& rows, long long first, long long end) override {
        std::lock_guard<qrn::Mutex> guard(keysMutex_);
        StreamTable::restore(rows, first, end);
        index_.clear();
        if (rows.isNull() || rows->size() == 0) return;
        std::vector<std::string> keys = keysOf(*rows, rows->size());
        ConstantSP t = timeColumn_ >= 0 ? rows->getColumn(timeColumn_) : ConstantSP();
        for (size_t j = 0; j < keys.size(); ++j) {
            long long time = t.isNull() ? 0 : t->getLong(static_cast<INDEX>(j));
            auto it = index_.find(keys[j]);
            if (it == index_.end() || time > it->second) index_[keys[j]] = time;
        }
    }

private:
    std::vector<std::string> keysOf(const Table& t, INDEX n) const {
        std::vector<std::string> keys(n);
        for (size_t k = 0; k < keyColumns_.size(); ++k) {
            ConstantSP col = t.getColumn(keyColumns_[k]);
            for (INDEX s = 0; s < n; s += containers::KEY_BLOCK) {
                int len = static_cast<int>(std::min<INDEX>(containers::KEY_BLOCK, n - s));
                containers::appendKeys(specs_[k], *col, s, len, keys.data() + s);
            }
        }
        return keys;
    }

    std::vector<int> keyColumns_;
    int timeColumn_;
    std::vector<containers::KeySpec> specs_;
    mutable qrn::Mutex keysMutex_;
    std::unordered_map<std::string, long long> index_;  // key -> newest time held (0 without a time column)
    // Held appends' undo of the index, by their first offset.
    struct HeldKeys {
        long long first = 0;
        std::vector<std::string> fresh;
        std::vector<std::pair<std::string, long long>> changed;
    };
    std::vector<HeldKeys> heldKeys_;
};

std::vector<int> keyColumnsOf(const Call& c, const ConstantSP& keys, const Table& t) {
    if (keys.isNull() || keys->getCategory() != LITERAL) c.fail("The key columns must be a string scalar or vector.");
    std::vector<int> out;
    INDEX n = keys->isScalar() ? 1 : keys->size();
    if (n == 0) c.fail("The key columns must not be empty.");
    for (INDEX i = 0; i < n; ++i) {
        std::string name = keys->isScalar() ? keys->getString() : keys->getString(i);
        int col = t.getColumnIndex(name);
        if (col < 0) c.fail("The key column \"" + name + "\" does not exist.");
        for (int seen : out)
            if (seen == col) c.fail("The key column \"" + name + "\" is given twice.");
        out.push_back(col);
    }
    return out;
}

ConstantSP makeKeyedStream(Call& c, size_t dataFrom, bool latest) {
    std::vector<ConstantSP> rest(c.args.begin() + static_cast<std::ptrdiff_t>(dataFrom), c.args.end());
    if (rest.size() != 1 && rest.size() != 3) c.fail("Expect a table, or capacity:size, column names and types.");
    ConstantSP shape = OperatorImp::streamTable(c.heap, rest);
    const auto& t = static_cast<const Table&>(*shape);
    std::vector<int> keys = keyColumnsOf(c, c[0], t);
    int timeColumn = -1;
    if (latest) {
        const ConstantSP& name = c[1];
        if (name.isNull() || !name->isScalar() || name->getCategory() != LITERAL)
            c.fail("The time column must be a string scalar.");
        timeColumn = t.getColumnIndex(name->getString());
        if (timeColumn < 0) c.fail("The time column \"" + name->getString() + "\" does not exist.");
        DATA_CATEGORY cat = Util::getCategory(t.getColumnType(timeColumn));
        if (cat != TEMPORAL && cat != INTEGRAL) c.fail("The time column must be temporal or integral.");
        for (int k : keys)
            if (k == timeColumn) c.fail("The time column can't be a key column.");
    }
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (int i = 0; i < t.columns(); ++i) {
        names.push_back(t.getColumnName(i));
        ConstantSP col = t.getColumn(i);
        cols.push_back(static_cast<Vector*>(col.get())->getSubVector(0, 0));
    }
    KeyedStreamTable* keyed = nullptr;
    try {
        keyed = new KeyedStreamTable(cols, names, keys, timeColumn);
    } catch (const RuntimeException& e) {
        c.fail(e.what());
    }
    ObjectPtr<StreamTable> out(keyed);
    keyed->setName(Table::generateName());
    keyed->setUnnamed(true);
    // Rows given at creation pass the same key test as later appends.
    if (t.size() > 0) {
        std::vector<ConstantSP> rows{shape};
        std::string err;
        int inserted = 0;
        if (!keyed->append(rows, inserted, err)) c.fail(err);
    }
    return out;
}

// keyedStreamTable(keyColumns, table) or (keyColumns, capacity:size, colNames, colTypes)
ConstantSP keyedStreamTableFn(Call& c) { return makeKeyedStream(c, 1, false); }

// latestKeyedStreamTable(keyColumns, timeColumn, table) or (keyColumns, timeColumn, capacity:size, colNames, colTypes)
ConstantSP latestKeyedStreamTableFn(Call& c) { return makeKeyedStream(c, 2, true); }

}  // namespace

namespace builtin {

const Family keyedStreamTables{{
    fn<"keyedStreamTable", &keyedStreamTableFn>(2, 4, Kind::System, "keyedStreamTable(keyColumns, table)"),
    fn<"latestKeyedStreamTable", &latestKeyedStreamTableFn>(
        3, 5, Kind::System, "latestKeyedStreamTable(keyColumns, timeColumn, table)"),
}};

}  // namespace builtin
}  // namespace qrn
