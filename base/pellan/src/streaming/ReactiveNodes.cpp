#include "ReactiveNodes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <set>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "../functions/MovingStats.h"
#include "Exceptions.h"
#include "ContainerUtil.h"
#include "FixedVector.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptAst.h"
#include "ScriptInterpreter.h"
#include "ScriptParser.h"
#include "VectorUtil.h"

namespace qrn::stream {

namespace {

using script::Node;
using script::NodeKind;

[[noreturn]] void unsupported(const std::string& text) {
    throw RuntimeException("Unsupported metric for the reactive state engine: " + text);
}

// How a stateful node reads its input: integral and temporal values exactly
// as 64-bit integers, floating values as doubles.
enum class Lane { None, Long, Double };

Lane laneOf(const ConstantSP& v) {
    switch (v->getCategory()) {
        case INTEGRAL:
        case LOGICAL:
        case TEMPORAL: return Lane::Long;
        case FLOATING: return Lane::Double;
        default: return Lane::None;
    }
}

bool isNumericInput(const ConstantSP& v) {
    DATA_CATEGORY c = v->getCategory();
    return c == INTEGRAL || c == LOGICAL || c == FLOATING || c == DENARY;
}

// A vector the node asked for; its type is one the node holds, so a null answer is memory refused.
VectorSP made(VectorSP v) {
    if (v.isNull()) throw MemoryException();
    return v;
}

std::vector<double> readDoubles(const ConstantSP& v, INDEX rows) {
    std::vector<double> out(rows);
    if (rows == 0) return out;
    const double* p = v->getDoubleConst(0, static_cast<int>(rows), out.data());
    if (p != out.data()) std::copy(p, p + rows, out.begin());
    return out;
}

std::vector<long long> readLongs(const ConstantSP& v, INDEX rows) {
    std::vector<long long> out(rows);
    if (rows == 0) return out;
    const long long* p = v->getLongConst(0, static_cast<int>(rows), out.data());
    if (p != out.data()) std::copy(p, p + rows, out.begin());
    return out;
}

VectorSP doubleResult(const std::vector<double>& values) {
    INDEX n = static_cast<INDEX>(values.size());
    VectorSP r = made(Util::createVector(DT_DOUBLE, n));
    if (n) r->setDouble(0, static_cast<int>(n), values.data());
    r->setNullFlag(std::find(values.begin(), values.end(), DOUBLE_NULL) != values.end());
    return r;
}

// Integer lane values written into a vector of the input's type (nulls kept).
VectorSP longResult(const std::vector<long long>& values, DATA_TYPE type, int extra = 0) {
    INDEX n = static_cast<INDEX>(values.size());
    VectorSP r = made(Util::createVector(type, n, -1, true, extra));
    if (n) r->setLong(0, static_cast<int>(n), values.data());
    r->setNullFlag(std::find(values.begin(), values.end(), LONG_NULL) != values.end());
    return r;
}

VectorSP typedDoubleResult(const std::vector<double>& values, DATA_TYPE type) {
    if (type == DT_DOUBLE) return doubleResult(values);
    INDEX n = static_cast<INDEX>(values.size());
    VectorSP r = made(Util::createVector(type, n));
    if (n) r->setDouble(0, static_cast<int>(n), values.data());
    r->setNullFlag(std::find(values.begin(), values.end(), DOUBLE_NULL) != values.end());
    return r;
}

// A DOUBLE vector of `rows` for a node's result: the node's last one again when nothing else holds
// it or reads its storage (a small batch's result is appended to the output and dropped), else a
// new one, kept in `last` when small. `out` is its storage to write into (null: write through it).
VectorSP reusedDoubles(VectorSP& last, INDEX rows, double*& out) {
    constexpr INDEX KEPT_ROWS = 4096;
    if (!last.isNull() && rows <= KEPT_ROWS && last->getRefCount() == 1 &&
        typeid(*last) == typeid(FixedVector<double>)) {
        auto* v = static_cast<FixedVector<double>*>(last.get());
        if (!v->isShared() && v->resize(rows) && !v->isShared()) {
            out = v->data();
            return last;
        }
    }
    VectorSP fresh = made(Util::createVector(DT_DOUBLE, rows));
    out = static_cast<double*>(fresh->getDataArray());
    last = rows <= KEPT_ROWS ? fresh : VectorSP();
    return fresh;
}

// What a batch's undo keeps, appended as the batch goes: room is made for the batch before it changes
// anything, so an append in its loop is a store (past that room it still grows). Cleared by count.
template <class T>
class UndoRecords {
public:
    void reserve(size_t more) {
        if (used_ + more > items_.size()) items_.resize(used_ + more);
        room_ = items_.size();
    }
    void push(const T& item) { next() = item; }
    // The next record, to be filled in place.
    T& next() {
        if (used_ == room_) [[unlikely]]
            reserve(used_ + 64);
        return items_[used_++];
    }
    T* begin() { return items_.data(); }
    T* end() { return items_.data() + used_; }
    // Counts `more` records filled in place past end(), within the room made.
    void grow(size_t more) noexcept { used_ += more; }
    size_t size() const { return used_; }
    const T& at(size_t i) const { return items_[i]; }
    void clear() noexcept { used_ = 0; }

private:
    std::vector<T> items_;
    size_t used_ = 0;
    size_t room_ = 0;  // items_.size()
};

// Keeps a whole state; a node whose rows change a few of its fields keeps them with a part of its own,
// into a smaller record.
struct WholeState {
    template <class State>
    static void save(State& to, const State& from) {
        to = from;
    }
    template <class State>
    static void restore(State& to, const State& from) {
        to = from;
    }
};

// The per-key states of a node as they were before a batch: a key's state (the part the batch changes)
// is kept aside, into its own record next to its mark, the first time the batch changes it (marked with
// the batch's number, so nothing is cleared after); keys the batch adds are cut off again. Rollback walks
// the batch's rows and puts back the same part, and cuts; neither allocates.
template <class State, class Saved = State>
class StateJournal {
public:
    // Before a run over the batch adds keys to `states` or changes any.
    void open(const std::vector<State>& states, const ReactiveBatch& b) {
        if (!open_) {
            ++batch_;
            size_ = states.size();
            if (before_.size() < size_) before_.resize(size_);
            runs_.clear();
            open_ = true;
        }
        runs_.push_back({b.groups.data(), b.rows});
    }
    // What keeps a run's keys, Part of each: keep(g) before the row changes key g. Taken after `states`
    // has grown, its fields held in registers through the run's loop (a row's stores to its state
    // would otherwise make the loop read the journal's again).
    struct Kept {
        unsigned long long mark = 0;  // the batch that kept it
        Saved saved;
    };
    // A key the batch kept already is kept again into a spare record: no branch on whether the key
    // came before in the batch, which a feed's keys make a coin toss.
    template <class Part>
    struct Keeper {
        const State* states;
        Kept* before;
        Kept* spare;
        size_t size;
        unsigned long long batch;
        void operator()(int g) const {
            if (static_cast<size_t>(g) >= size) return;
            Kept* to = before[g].mark == batch ? spare : &before[g];
            to->mark = batch;
            Part::save(to->saved, states[g]);
        }
    };
    template <class Part = WholeState>
    Keeper<Part> keeper(const std::vector<State>& states) {
        return {states.data(), before_.data(), &spare_, size_, batch_};
    }
    void commit() noexcept { open_ = false; }
    template <class Part = WholeState>
    void rollback(std::vector<State>& states) noexcept {
        if (!open_) return;
        for (const auto& [groups, rows] : runs_)
            for (INDEX i = 0; i < rows; ++i) {
                const int g = groups[i];
                if (static_cast<size_t>(g) >= size_ || before_[g].mark != batch_) continue;
                before_[g].mark = 0;
                Part::restore(states[g], before_[g].saved);
            }
        if (states.size() > size_) states.erase(states.begin() + static_cast<long>(size_), states.end());
        open_ = false;
    }

private:
    bool open_ = false;
    unsigned long long batch_ = 0;
    size_t size_ = 0;
    std::vector<Kept> before_;  // by key: its state before the batch marked
    Kept spare_;
    std::vector<std::pair<const int*, INDEX>> runs_;  // the batch's runs: their rows' keys
};

// The undo of a batch for states whose rows each write one ring slot: each row notes the old value of
// its slot, in row order, and the undo walks the rows back, finding each slot again from its key's row
// counter; the fields of a key's head are copied into its own state the first time the batch changes
// them (marked with the batch's number, so nothing is cleared after), other slots written (candidates)
// are noted with their place, and each ring made with a slot of -1.
class RowJournal {
public:
    struct Write {
        int group;
        int ring;    // which of the key's rings
        INDEX slot;  // -1: the batch made the ring
        long long bits;  // the old value's bytes
    };
    // Before a run over the batch adds keys or changes any (a second run within the batch is walked back
    // first), noting at most `writesPerRow` slots a row by their place.
    void open(size_t states, const ReactiveBatch& b, int writesPerRow) {
        if (!open_) {
            ++batch_;
            size_ = states;
            runs_.clear();
            olds_.clear();
            writes_.clear();
            open_ = true;
        }
        olds_.reserve(static_cast<size_t>(b.rows));
        writes_.reserve(static_cast<size_t>(b.rows) * writesPerRow);
        runs_.push_back({b.groups.data(), olds_.size()});
    }
    // The batch's number, for the marks of the heads it copies.
    unsigned long long batch() const { return batch_; }
    bool isOpen() const { return open_; }
    size_t size() const { return size_; }
    // Notes a run's rows, before each writes its ring slot and in row order: the slot's old value. Its
    // cursor is held in registers over the run's loop (open made room for one a row), and what it noted
    // counts when it goes, a run cut short by an error too.
    class RowNotes {
    public:
        explicit RowNotes(RowJournal& j) : j_(j), first_(j.olds_.end()), at_(first_) {}
        RowNotes(const RowNotes&) = delete;
        RowNotes& operator=(const RowNotes&) = delete;
        ~RowNotes() { j_.olds_.grow(static_cast<size_t>(at_ - first_)); }
        template <class T>
        void operator()(T old) {
            *at_++ = bitsOf(old);
        }

    private:
        RowJournal& j_;
        long long* first_;
        long long* at_;
    };
    RowNotes rowNotes() { return RowNotes(*this); }
    // Before the batch makes ring `ring` of key g.
    void made(int g, int ring) {
        if (static_cast<size_t>(g) < size_) writes_.push({g, ring, -1, 0});
    }
    // Before the batch writes a slot that no row notes.
    template <class T>
    void wrote(int g, int ring, INDEX slot, T old) {
        if (static_cast<size_t>(g) < size_) writes_.push({g, ring, slot, bitsOf(old)});
    }
    // Calls f(key, old bits) for each row noted, last first, of the keys the batch had.
    template <class F>
    void rowsBack(F&& f) noexcept {
        size_t end = olds_.size();
        for (auto r = runs_.rbegin(); r != runs_.rend(); ++r) {
            for (size_t k = end; k-- > r->first;) {
                const int g = r->groups[k - r->first];
                if (static_cast<size_t>(g) < size_) f(g, olds_.at(k));
            }
            end = r->first;
        }
    }
    // Calls f(key) for each row noted, of the keys the batch had.
    template <class F>
    void rows(F&& f) noexcept {
        rowsBack([&](int g, long long) { f(g); });
    }
    // The slots noted by place, last first.
    std::reverse_iterator<Write*> writesBack() { return std::reverse_iterator<Write*>(writes_.end()); }
    std::reverse_iterator<Write*> writesFront() { return std::reverse_iterator<Write*>(writes_.begin()); }
    void close() noexcept { open_ = false; }

    template <class T>
    static T value(long long bits) {
        T v;
        std::memcpy(&v, &bits, sizeof(T));
        return v;
    }
    template <class T>
    static T value(const Write& w) {
        return value<T>(w.bits);
    }

private:
    template <class T>
    static long long bitsOf(T v) {
        long long bits = 0;
        static_assert(sizeof(T) <= sizeof(bits));
        std::memcpy(&bits, &v, sizeof(T));
        return bits;
    }
    struct Run {
        const int* groups;  // the run's rows' keys
        size_t first;       // its first row's place in olds_
    };

    bool open_ = false;
    unsigned long long batch_ = 0;
    size_t size_ = 0;  // keys before the batch
    std::vector<Run> runs_;
    UndoRecords<long long> olds_;
    UndoRecords<Write> writes_;
};

// ---- leaves ----

class ColumnNode : public ReactiveNode {
public:
    explicit ColumnNode(int index) : index_(index) {}
    ConstantSP eval(const ReactiveBatch& b) override { return b.columns[index_]; }

private:
    int index_;
};

class ConstNode : public ReactiveNode {
public:
    explicit ConstNode(ConstantSP value) : value_(std::move(value)) {}
    ConstantSP eval(const ReactiveBatch&) override { return value_; }

private:
    ConstantSP value_;
};

// A stateless expression over whole columns; its inputs are columns and the
// results of stateful nodes.
class ScriptNode : public ReactiveNode {
public:
    ScriptNode(ExpressionRunner* runner, std::string function, std::vector<ReactiveNodePtr> inputs, std::string text)
        : runner_(runner), function_(std::move(function)), inputs_(std::move(inputs)), text_(std::move(text)) {}

    ConstantSP eval(const ReactiveBatch& b) override {
        std::vector<ConstantSP> args;
        args.reserve(inputs_.size());
        bool rows = false;
        for (auto& in : inputs_) {
            args.push_back(in->eval(b));
            rows |= args.back()->isVector();
        }
        ConstantSP r = runner_->call(function_, args);
        if (r.isNull()) unsupported(text_);
        // One value from rows (concat of one vector) would be of the rows sent together.
        if (r->isScalar() && rows) unsupported(text_);
        if (r->isScalar()) return r;
        if (!r->isVector() || r->size() != b.rows) unsupported(text_);
        return r;
    }
    long long memoryUsed() const override {
        long long m = 0;
        for (auto& in : inputs_) m += in->memoryUsed();
        return m;
    }
    void save(StateWriter& w) const override {
        for (auto& in : inputs_) in->save(w);
    }
    void load(StateReader& r) override {
        for (auto& in : inputs_) in->load(r);
    }
    void commit() noexcept override {
        for (auto& in : inputs_) in->commit();
    }
    void rollback() noexcept override {
        for (auto& in : inputs_) in->rollback();
    }

private:
    ExpressionRunner* runner_;
    std::string function_;
    std::vector<ReactiveNodePtr> inputs_;
    std::string text_;
};

// ---- recomputation over each key's recent rows ----

// For order-dependent built-ins without an incremental form: each key keeps
// its recent argument values (the last `bound` rows, or all with bound < 0),
// and a batch's rows of a key are the tail of one call over that history.
class Recomputation {
public:
    Recomputation(ExpressionRunner* runner, FunctionDefSP fn, std::vector<bool> series, INDEX bound)
        : runner_(runner), fn_(std::move(fn)), series_(std::move(series)), bound_(bound) {}

    // values: one per argument; series arguments are vectors of the batch.
    ConstantSP run(std::vector<ConstantSP>& values, const ReactiveBatch& b) {
        for (size_t i = 0; i < values.size(); ++i)
            if (series_[i]) values[i] = asColumn(values[i], b.rows);
        if (!open_) {
            oldGroups_ = history_.size();
            open_ = true;
        }
        if (static_cast<int>(history_.size()) < b.groupCount) history_.resize(b.groupCount);
        std::vector<std::vector<INDEX>> rowsOf(b.groupCount);
        for (INDEX i = 0; i < b.rows; ++i) rowsOf[b.groups[i]].push_back(i);
        VectorSP out;
        for (int g = 0; g < b.groupCount; ++g) {
            const std::vector<INDEX>& rows = rowsOf[g];
            if (rows.empty()) continue;
            // The key's new history is made aside, its old one kept until the batch ends.
            if (static_cast<size_t>(g) < oldGroups_) saved_.emplace_back(g, history_[g]);
            std::vector<VectorSP>& hist = history_[g];
            if (hist.empty()) hist.resize(values.size());
            std::vector<ConstantSP> call;
            for (size_t i = 0; i < values.size(); ++i) {
                if (!series_[i]) {
                    call.push_back(values[i]);
                    continue;
                }
                ConstantSP part = static_cast<Vector*>(values[i].get())->gather(rows.data(), static_cast<int>(rows.size()));
                const INDEX had = hist[i].isNull() ? 0 : hist[i]->size();
                VectorSP grown = made(Util::createVector(part->getType(), 0, had + part->size(), true, part->getExtraParam()));
                if ((had > 0 && !grown->append(hist[i])) || !grown->append(part))
                    throw RuntimeException(fn_->getName() + ": the input changed its type.");
                hist[i] = grown;
                call.push_back(hist[i]);
            }
            ActingAs creator(runner_->heap());
            ConstantSP r = fn_->call(runner_->heap(), call);
            if (r.isNull() || !r->isVector() || r->size() < static_cast<INDEX>(rows.size()))
                throw RuntimeException("Unsupported metric for the reactive state engine: " + fn_->getName());
            if (out.isNull()) out = made(Util::createNullVector(r->getType(), b.rows, r->getExtraParam()));
            INDEX base = r->size() - static_cast<INDEX>(rows.size());
            for (size_t k = 0; k < rows.size(); ++k) out->set(rows[k], r->get(base + static_cast<INDEX>(k)));
            trim(hist);
        }
        if (out.isNull()) out = made(Util::createNullVector(DT_DOUBLE, b.rows));
        return out;
    }

    void commit() noexcept {
        saved_.clear();
        open_ = false;
    }
    void rollback() noexcept {
        if (!open_) return;
        for (auto& [g, hist] : saved_) history_[g].swap(hist);
        saved_.clear();
        if (history_.size() > oldGroups_)
            history_.erase(history_.begin() + static_cast<long>(oldGroups_), history_.end());
        open_ = false;
    }

    void save(StateWriter& w) const {
        w.pod<long long>(windowUnits_);
        w.pod<unsigned long long>(history_.size());
        for (const auto& hs : history_) {
            w.pod<unsigned long long>(hs.size());
            for (const VectorSP& h : hs) w.value(h.isNull() ? ConstantSP() : ConstantSP(h));
        }
    }
    void load(StateReader& r) {
        windowUnits_ = r.pod<long long>();
        unsigned long long groups = r.pod<unsigned long long>();
        history_.clear();
        for (unsigned long long g = 0; g < groups; ++g) {
            unsigned long long n = r.pod<unsigned long long>();
            if (n > series_.size()) StateReader::damaged();
            std::vector<VectorSP> hs;
            INDEX length = -1;
            for (unsigned long long i = 0; i < n; ++i) {
                ConstantSP v = r.value();
                if (!v.isNull() && !v->isVector()) StateReader::damaged();
                // The histories of a key's series arguments stay aligned row by row.
                if (!v.isNull() && length >= 0 && v->size() != length) StateReader::damaged();
                if (!v.isNull()) length = v->size();
                hs.push_back(v.isNull() ? VectorSP() : VectorSP(static_cast<Vector*>(v.get())));
            }
            history_.push_back(std::move(hs));
        }
    }

    long long memoryUsed() const {
        long long m = 0;
        for (auto& hs : history_)
            for (auto& h : hs)
                if (!h.isNull()) m += h->size() * 8;
        return m;
    }

private:
    // Drops the rows no later result depends on: all but the last `bound`
    // rows, or the rows older than the time window of a time-based function
    // (its first argument is the time). The histories stay aligned.
    void trim(std::vector<VectorSP>& hist) {
        INDEX n = -1;
        for (const VectorSP& h : hist)
            if (!h.isNull()) n = h->size();
        if (n <= 0) return;
        INDEX start = 0;
        if (bound_ > 0 && n > 2 * bound_) start = n - bound_;
        if (!timeWindow_.isNull() && timeAt_ < hist.size() && series_[timeAt_] && !hist[timeAt_].isNull() &&
            hist[timeAt_]->getCategory() == TEMPORAL) {
            const VectorSP& t = hist[timeAt_];
            if (windowUnits_ < 0) windowUnits_ = lengthInUnits(timeWindow_, t->getType(), fn_->getName().c_str(), "window");
            const long long last = t->getLong(n - 1);
            INDEX first = start;
            while (first < n && t->getLong(first) < last - windowUnits_) ++first;
            if (first > 0) --first;   // tmove reads the last row before the window
            if (first * 2 > n) start = std::max(start, first);   // amortised: cut when half is old
        }
        // A function that reads back only to the last value present (ffill, cumlastNot) needs that row
        // alone: the key keeps one row, whatever its length.
        if (sinceLastValue_ && !hist[0].isNull()) {
            if (n == 1) return;
            INDEX last = n - 1;
            while (last > 0 && hist[0]->isNull(last)) --last;
            ConstantSP kept = hist[0]->gather(&last, 1);
            hist[0] = static_cast<Vector*>(kept.get());
            return;
        }
        if (start == 0) return;
        std::vector<INDEX> keep(n - start);
        for (INDEX i = start; i < n; ++i) keep[i - start] = i;
        for (VectorSP& h : hist) {
            if (h.isNull()) continue;
            ConstantSP kept = h->gather(keep.data(), static_cast<int>(keep.size()));
            h = static_cast<Vector*>(kept.get());
        }
    }

public:
    // A time-based function's window, over the times its argument `timeAt` holds.
    void setTimeWindow(const ConstantSP& window, size_t timeAt) {
        timeWindow_ = window;
        timeAt_ = timeAt;
    }
    // For a one-series function whose value reads back only to the series' last value present.
    void keepSinceLastValue() { sinceLastValue_ = true; }

private:
    ConstantSP timeWindow_;
    size_t timeAt_ = 0;
    long long windowUnits_ = -1;
    bool sinceLastValue_ = false;
    ExpressionRunner* runner_;
    FunctionDefSP fn_;
    std::vector<bool> series_;
    INDEX bound_;
    std::vector<std::vector<VectorSP>> history_;
    bool open_ = false;
    size_t oldGroups_ = 0;
    std::vector<std::pair<int, std::vector<VectorSP>>> saved_;  // keys' histories before the batch
};

class RecomputeNode : public ReactiveNode {
public:
    RecomputeNode(ExpressionRunner* runner, FunctionDefSP fn, std::vector<ReactiveNodePtr> args,
                  std::vector<bool> series, INDEX bound, ConstantSP timeWindow = nullptr, bool sinceLastValue = false,
                  size_t timeAt = 0)
        : args_(std::move(args)), work_(runner, std::move(fn), std::move(series), bound) {
        if (!timeWindow.isNull()) work_.setTimeWindow(timeWindow, timeAt);
        if (sinceLastValue) work_.keepSinceLastValue();
    }

    ConstantSP eval(const ReactiveBatch& b) override {
        std::vector<ConstantSP> values;
        for (auto& a : args_) values.push_back(a->eval(b));
        return work_.run(values, b);
    }
    long long memoryUsed() const override { return work_.memoryUsed(); }
    void save(StateWriter& w) const override {
        for (auto& a : args_) a->save(w);
        work_.save(w);
    }
    void load(StateReader& r) override {
        for (auto& a : args_) a->load(r);
        work_.load(r);
    }
    void commit() noexcept override {
        for (auto& a : args_) a->commit();
        work_.commit();
    }
    void rollback() noexcept override {
        for (auto& a : args_) a->rollback();
        work_.rollback();
    }

private:
    std::vector<ReactiveNodePtr> args_;
    Recomputation work_;
};

// ---- incremental state ----

// A stateful node whose input must be read in one of the lanes; for other
// input types it recomputes over each key's history instead.
class LaneNode : public ReactiveNode {
public:
    LaneNode(ReactiveNodePtr input, ExpressionRunner* runner, const char* fnName, std::vector<ConstantSP> params,
             INDEX bound)
        : input_(std::move(input)), runner_(runner), fnName_(fnName), params_(std::move(params)), bound_(bound) {}

    ConstantSP eval(const ReactiveBatch& b) override { return apply(asColumn(input_->eval(b), b.rows), b); }

    // The node's result for an input already evaluated.
    ConstantSP apply(ConstantSP x, const ReactiveBatch& b) {
        if (!before_.open) before_ = {true, type_, extra_, seenRows_, fallback_ != nullptr};
        if (!fallback_ && seenRows_ == 0 && !accepts(x)) makeFallback();
        if (fallback_) {
            std::vector<ConstantSP> values{x};
            values.insert(values.end(), params_.begin(), params_.end());
            return fallback_->run(values, b);
        }
        if (type_ == DT_VOID) {
            type_ = x->getType();
            extra_ = x->getExtraParam();
        } else if (x->getType() != type_) {
            int code = Util::getCategory(type_) == DENARY ? Util::packDecimalType(type_, extra_) : type_;
            x = OperatorImp::cast(x, new Int(code));
        }
        seenRows_ += b.rows;
        return run(x, b);
    }

    void save(StateWriter& w) const override {
        if (input_) input_->save(w);
        w.pod<int>(static_cast<int>(type_));
        w.pod<int>(extra_);
        w.pod<long long>(seenRows_);
        w.pod<char>(fallback_ ? 1 : 0);
        if (fallback_) fallback_->save(w);
        else saveOwn(w);
    }
    void load(StateReader& r) override {
        if (input_) input_->load(r);
        type_ = static_cast<DATA_TYPE>(r.pod<int>());
        extra_ = r.pod<int>();
        seenRows_ = r.pod<long long>();
        char hasFallback = r.pod<char>();
        if (hasFallback > 1 || seenRows_ < 0) StateReader::damaged();
        if (type_ != DT_VOID && (type_ < 0 || type_ >= DT_OBJECT || Util::createVector(type_, 0, 0, true, extra_).isNull()))
            StateReader::damaged();
        if (hasFallback) {
            makeFallback();
            fallback_->load(r);
        } else {
            loadOwn(r);
        }
    }

    void commit() noexcept override {
        if (input_) input_->commit();
        if (fallback_) fallback_->commit();
        commitOwn();
        before_.open = false;
    }
    void rollback() noexcept override {
        if (input_) input_->rollback();
        if (before_.open) {
            if (!before_.hadFallback) fallback_.reset();
            else fallback_->rollback();
            type_ = before_.type;
            extra_ = before_.extra;
            seenRows_ = before_.seenRows;
            before_.open = false;
        }
        rollbackOwn();
    }

protected:
    virtual bool accepts(const ConstantSP& x) const = 0;
    virtual ConstantSP run(const ConstantSP& x, const ReactiveBatch& b) = 0;
    virtual void saveOwn(StateWriter& w) const = 0;
    virtual void loadOwn(StateReader& r) = 0;
    virtual void commitOwn() noexcept = 0;
    virtual void rollbackOwn() noexcept = 0;
    long long fallbackMemory() const { return fallback_ ? fallback_->memoryUsed() : 0; }

    ReactiveNodePtr input_;
    DATA_TYPE type_ = DT_VOID;
    int extra_ = 0;

private:
    void makeFallback() {
        const script::SystemFunction* sf = script::FunctionRegistry::global().find(fnName_);
        if (!sf || !sf->def) throw RuntimeException(std::string(fnName_) + ": unsupported input type.");
        std::vector<bool> series(params_.size() + 1, false);
        series[0] = true;
        fallback_ = std::make_unique<Recomputation>(runner_, sf->def, series, bound_);
    }

    ExpressionRunner* runner_;
    const char* fnName_;
    std::vector<ConstantSP> params_;
    INDEX bound_;
    long long seenRows_ = 0;
    std::unique_ptr<Recomputation> fallback_;
    // What apply changes, as it was before the batch.
    struct Before {
        bool open = false;
        DATA_TYPE type = DT_VOID;
        int extra = 0;
        long long seenRows = 0;
        bool hadFallback = false;
    } before_;
};

// Moving windows over the last w rows of a key.
enum class Moving { Avg, Sum, Var, Std, Count, First, Last, Max, Min };

const char* movingName(Moving k) {
    switch (k) {
        case Moving::Avg: return "mavg";
        case Moving::Sum: return "msum";
        case Moving::Var: return "mvar";
        case Moving::Std: return "mstd";
        case Moving::Count: return "mcount";
        case Moving::First: return "mfirst";
        case Moving::Last: return "mlast";
        case Moving::Max: return "mmax";
        case Moving::Min: return "mmin";
    }
    return "";
}

class MovingNode : public LaneNode {
public:
    MovingNode(ReactiveNodePtr input, ExpressionRunner* runner, Moving kind, INDEX window, INDEX minPeriods,
               std::vector<ConstantSP> params)
        : LaneNode(std::move(input), runner, movingName(kind), std::move(params), window),
          kind_(kind),
          w_(window),
          minPeriods_(minPeriods) {}

    long long memoryUsed() const override { return static_cast<long long>(states_.size()) * (w_ * 8 + 96); }

protected:
    void saveOwn(StateWriter& w) const override {
        w.pod<unsigned long long>(states_.size());
        for (const State& s : states_) {
            w.pods(s.d);
            w.pods(s.l);
            w.pods(s.nulls);
            w.pod(s.seen);
            w.pod(s.cnt);
            w.pod(s.sum);
            w.pod(s.var);
            w.pods(s.candidates());
        }
    }
    void loadOwn(StateReader& r) override {
        unsigned long long n = r.pod<unsigned long long>();
        states_.clear();
        for (unsigned long long g = 0; g < n; ++g) {
            State s;
            r.pods(s.d);
            r.pods(s.l);
            r.pods(s.nulls);
            s.seen = r.pod<long long>();
            s.cnt = r.pod<INDEX>();
            s.sum = r.pod<builtin::CompensatedSum>();
            s.var = r.pod<builtin::VarStat>();
            std::vector<long long> queue;
            r.pods(queue);
            s.slot = w_ > 0 ? static_cast<INDEX>(s.seen % w_) : 0;
            auto ringOk = [&](size_t size) { return size == 0 || size == static_cast<size_t>(w_); };
            if (!ringOk(s.d.size()) || !ringOk(s.l.size()) || !ringOk(s.nulls.size()) || s.seen < 0) StateReader::damaged();
            if (queue.size() > static_cast<size_t>(w_)) StateReader::damaged();
            for (long long q : queue)
                if (q < 0 || q >= s.seen || q <= s.seen - 1 - w_) StateReader::damaged();
            if (!queue.empty()) {
                s.q.assign(w_ + 1, 0);
                std::copy(queue.begin(), queue.end(), s.q.begin());
                s.qSize = static_cast<INDEX>(queue.size());
            }
            states_.push_back(std::move(s));
        }
    }

protected:
    bool accepts(const ConstantSP& x) const override {
        switch (kind_) {
            // msum of LONG values is the exact LONG sum, which doubles cannot hold: recomputed
            case Moving::Sum: return isNumericInput(x) && x->getType() != DT_LONG;
            case Moving::Avg:
            case Moving::Var:
            case Moving::Std: return isNumericInput(x);
            case Moving::Count: return true;
            default: return laneOf(x) != Lane::None;
        }
    }

    void commitOwn() noexcept override { journal_.close(); }
    void rollbackOwn() noexcept override {
        if (!journal_.isOpen()) return;
        // The rows' ring slots, last row first: each key's counter steps back to its row's slot.
        journal_.rowsBack([&](int g, long long bits) {
            State& s = states_[g];
            const auto slot = static_cast<INDEX>(--s.seen % w_);
            if (ringOfRows_ == 0) s.d[slot] = RowJournal::value<double>(bits);
            else if (ringOfRows_ == 1) s.l[slot] = RowJournal::value<long long>(bits);
            else s.nulls[slot] = RowJournal::value<char>(bits);
        });
        for (auto w = journal_.writesBack(); w != journal_.writesFront(); ++w) {
            State& s = states_[w->group];
            // A ring the batch made is empty again (its storage kept).
            if (w->ring == 0) w->slot < 0 ? s.d.clear() : void(s.d[w->slot] = RowJournal::value<double>(*w));
            else if (w->ring == 1) w->slot < 0 ? s.l.clear() : void(s.l[w->slot] = RowJournal::value<long long>(*w));
            else if (w->ring == 2) w->slot < 0 ? s.nulls.clear() : void(s.nulls[w->slot] = RowJournal::value<char>(*w));
            else w->slot < 0 ? s.q.clear() : void(s.q[w->slot] = RowJournal::value<long long>(*w));
        }
        const unsigned long long batch = journal_.batch();
        journal_.rows([&](int g) {
            State& s = states_[g];
            if (s.batch != batch) return;
            s.batch = 0;
            static_cast<Head&>(s) = s.before;
            if (moments()) s.var = s.varBefore;
        });
        if (states_.size() > journal_.size())
            states_.erase(states_.begin() + static_cast<long>(journal_.size()), states_.end());
        journal_.close();
    }

    ConstantSP run(const ConstantSP& x, const ReactiveBatch& b) override {
        // Besides its ring slot, a row of mmax or mmin writes a candidate.
        journal_.open(states_.size(), b, kind_ == Moving::Max || kind_ == Moving::Min ? 1 : 0);
        ringOfRows_ = kind_ == Moving::Count ? 2 : (kind_ != Moving::Avg && kind_ != Moving::Sum && kind_ != Moving::Var &&
                                                     kind_ != Moving::Std && laneOf(x) == Lane::Long) ? 1 : 0;
        if (static_cast<int>(states_.size()) < b.groupCount) states_.resize(b.groupCount);
        switch (kind_) {
            case Moving::Avg:
            case Moving::Sum:
            case Moving::Var:
            case Moving::Std: return sums(x, b);
            case Moving::Count: return count(x, b);
            default:
                return laneOf(x) == Lane::Long ? ordered<long long>(readLongs(x, b.rows), b)
                                               : ordered<double>(readDoubles(x, b.rows), b);
        }
    }

private:
    // The fields of a key's head a batch changes.
    struct Head {
        long long seen = 0;          // rows of the key so far
        INDEX cnt = 0;               // non-null values in the window
        INDEX slot = 0;              // seen % w: the ring slot of the next row (sums)
        builtin::CompensatedSum sum; // of the values present
        INDEX qHead = 0, qSize = 0;  // the candidates in q (mmax, mmin)
    };
    // What every row reads and writes comes first (the head), with the head as it was before the batch
    // that last changed the key (the batch's number in `batch`).
    struct State : Head {
        unsigned long long batch = 0;
        Head before;
        std::vector<double> d;       // ring of the last w values (double lane)
        std::vector<long long> l;    // ring of the last w values (integer lane)
        std::vector<char> nulls;     // ring of null marks (count)
        builtin::VarStat var;        // moments of the values present (mvar, mstd)
        builtin::VarStat varBefore;
        // Positions of the window's extreme candidates, oldest first: a ring of w + 1 slots
        // (qSize of them from qHead), so that a batch's changes are slot writes.
        std::vector<long long> q;
        std::vector<long long> candidates() const {
            std::vector<long long> out;
            for (INDEX k = 0; k < qSize; ++k) out.push_back(q[(qHead + k) % q.size()]);
            return out;
        }
    };

    // Compensated sum and shifted moments of the values present, as the
    // moving functions keep them: a large value leaving the window leaves no
    // error behind, and the moments recompute from the ring when they must.
    // Written straight into the result's storage, the input read in place: a step's batch is small.
    ConstantSP sums(const ConstantSP& input, const ReactiveBatch& b) {
        double* out = nullptr;
        VectorSP result = reusedDoubles(result_, b.rows, out);
        if (out == nullptr) {
            scratchOut_.resize(b.rows);
            out = scratchOut_.data();
        }
        scratchIn_.resize(b.rows);
        const double* x = b.rows ? input->getDoubleConst(0, static_cast<int>(b.rows), scratchIn_.data()) : nullptr;
        const bool nulls = kind_ == Moving::Var || kind_ == Moving::Std ? sumRows<true>(x, b, out)
                                                                          : sumRows<false>(x, b, out);
        if (out == scratchOut_.data() && b.rows) result->setDouble(0, static_cast<int>(b.rows), out);
        result->setNullFlag(nulls);
        return result;
    }

    // The window's sum (and moments) kept in locals within a row: a store and reload of the
    // state between the removal and the addition would stall on every row.
    template <bool Moments>
    bool sumRows(const double* x, const ReactiveBatch& b, double* out) {
        bool nulls = false;
        const int* groups = b.groups.data();
        const unsigned long long batch = journal_.batch();
        auto note = journal_.rowNotes();
        for (INDEX i = 0; i < b.rows; ++i) {
            State& s = states_[groups[i]];
            mark(s, batch);
            if (s.d.empty()) {
                journal_.made(groups[i], 0);
                s.d.assign(w_, DOUBLE_NULL);
                s.var = builtin::VarStat{true, kind_ == Moving::Std};
            }
            const INDEX slot = s.slot;
            double* ring = s.d.data();
            note(ring[slot]);
            const long long p = s.seen++;
            s.slot = slot + 1 == w_ ? 0 : slot + 1;
            const double old = p >= w_ ? ring[slot] : DOUBLE_NULL;
            const double v = x[i];
            ring[slot] = v;
            builtin::CompensatedSum sum = s.sum;
            INDEX cnt = s.cnt;
            if (old != DOUBLE_NULL) {
                cnt -= 1;
                sum.add(-old);
                if (cnt == 0) sum = builtin::CompensatedSum();
                if constexpr (Moments) s.var.remove(old);
            }
            if (v != DOUBLE_NULL) {
                cnt += 1;
                sum.add(v);
                if constexpr (Moments) s.var.add(v);
            }
            if (old != DOUBLE_NULL) {
                // an overflow stays in the sums until rebuilt from the window it has left
                if (!std::isfinite(sum.value())) sum = builtin::sumOf(ring, 0, w_);
                if constexpr (Moments) s.var.repair(ring, 0, w_);
            }
            s.sum = sum;
            s.cnt = cnt;
            double y;
            if (p + 1 < minPeriods_ || cnt == 0) {
                y = DOUBLE_NULL;
            } else {
                if constexpr (Moments)
                    // the ring holds the window's values; their order does not matter to the moments
                    y = s.var.value(ring, 0, w_);
                else
                    y = kind_ == Moving::Avg ? sum.value() / cnt : sum.value();
                if (!std::isfinite(y)) y = DOUBLE_NULL;
            }
            out[i] = y;
            nulls |= y == DOUBLE_NULL;
        }
        return nulls;
    }

    ConstantSP count(const ConstantSP& x, const ReactiveBatch& b) {
        std::vector<long long> out(b.rows);
        const unsigned long long batch = journal_.batch();
        auto note = journal_.rowNotes();
        for (INDEX i = 0; i < b.rows; ++i) {
            State& s = states_[b.groups[i]];
            mark(s, batch);
            if (s.nulls.empty()) {
                journal_.made(b.groups[i], 2);
                s.nulls.assign(w_, 1);
            }
            const INDEX slot = static_cast<INDEX>(s.seen % w_);
            note(s.nulls[slot]);
            const long long p = s.seen++;
            if (p >= w_ && !s.nulls[slot]) s.cnt -= 1;
            char isNull = x->isNull(i) ? 1 : 0;
            s.nulls[slot] = isNull;
            if (!isNull) s.cnt += 1;
            out[i] = p + 1 < minPeriods_ ? LONG_NULL : s.cnt;
        }
        return longResult(out, DT_INT);
    }

    template <class T>
    std::vector<T>& ring(State& s) {
        if constexpr (std::is_same_v<T, double>) return s.d;
        else return s.l;
    }

    template <class T>
    ConstantSP ordered(const std::vector<T>& x, const ReactiveBatch& b) {
        constexpr T nullValue = std::is_same_v<T, double> ? static_cast<T>(DOUBLE_NULL) : static_cast<T>(LONG_NULL);
        std::vector<T> out(b.rows);
        const bool isMax = kind_ == Moving::Max;
        const unsigned long long batch = journal_.batch();
        auto note = journal_.rowNotes();
        for (INDEX i = 0; i < b.rows; ++i) {
            State& s = states_[b.groups[i]];
            mark(s, batch);
            std::vector<T>& r = ring<T>(s);
            if (r.empty()) {
                journal_.made(b.groups[i], std::is_same_v<T, double> ? 0 : 1);
                r.assign(w_, nullValue);
            }
            const auto ringAt = static_cast<INDEX>(s.seen % w_);
            note(r[ringAt]);
            const long long p = s.seen++;
            const T v = x[i];
            r[ringAt] = v;
            const bool early = p + 1 < minPeriods_;
            switch (kind_) {
                case Moving::Last: out[i] = early ? nullValue : v; break;
                case Moving::First: {
                    long long first = std::max<long long>(0, p - w_ + 1);
                    out[i] = early ? nullValue : r[static_cast<INDEX>(first % w_)];
                    break;
                }
                default: {
                    auto valueAt = [&](long long pos) { return r[static_cast<INDEX>(pos % w_)]; };
                    if (v != nullValue) {
                        if (s.q.empty()) {
                            journal_.made(b.groups[i], 3);
                            s.q.assign(w_ + 1, 0);
                        }
                        const INDEX slots = w_ + 1;
                        auto back = [&] { return s.q[(s.qHead + s.qSize - 1) % slots]; };
                        while (s.qSize > 0 && (isMax ? v >= valueAt(back()) : v <= valueAt(back()))) --s.qSize;
                        const INDEX at = (s.qHead + s.qSize) % slots;
                        journal_.wrote(b.groups[i], 3, at, s.q[at]);
                        s.q[at] = p;
                        ++s.qSize;
                    }
                    while (s.qSize > 0 && s.q[s.qHead] <= p - w_) {
                        s.qHead = (s.qHead + 1) % (w_ + 1);
                        --s.qSize;
                    }
                    out[i] = (early || s.qSize == 0) ? nullValue : valueAt(s.q[s.qHead]);
                }
            }
        }
        if constexpr (std::is_same_v<T, double>) return typedDoubleResult(out, type_);
        else return longResult(out, type_, extra_);
    }

    Moving kind_;
    INDEX w_;
    INDEX minPeriods_;
    std::vector<double> scratchIn_, scratchOut_;
    VectorSP result_;  // the last batch's result, refilled when nothing else holds it
    std::vector<State> states_;

    bool moments() const { return kind_ == Moving::Var || kind_ == Moving::Std; }
    // Before the batch's first change to the key: its head as it was.
    void mark(State& s, unsigned long long batch) {
        if (s.batch == batch) return;
        s.batch = batch;
        s.before = s;
        if (moments()) s.varBefore = s.var;
    }
    RowJournal journal_;
    int ringOfRows_ = 0;  // the ring the batch's rows write: 0 d, 1 l, 2 nulls
};

// ema(x, w): smoothing 2 / (w + 1), seeded with the mean of the key's first
// w values; null before the seed and at null positions.
class EmaNode : public LaneNode {
public:
    EmaNode(ReactiveNodePtr input, ExpressionRunner* runner, long long window, std::vector<ConstantSP> params)
        : LaneNode(std::move(input), runner, "ema", std::move(params), -1), w_(window) {}
    long long memoryUsed() const override { return static_cast<long long>(states_.size()) * sizeof(State); }

protected:
    void saveOwn(StateWriter& w) const override { w.pods(states_); }
    void loadOwn(StateReader& r) override { r.pods(states_); }
    bool accepts(const ConstantSP& x) const override { return isNumericInput(x); }
    void commitOwn() noexcept override { journal_.commit(); }
    void rollbackOwn() noexcept override { journal_.rollback(states_); }
    ConstantSP run(const ConstantSP& x, const ReactiveBatch& b) override {
        journal_.open(states_, b);
        if (static_cast<int>(states_.size()) < b.groupCount) states_.resize(b.groupCount);
        std::vector<double> in = readDoubles(x, b.rows), out(b.rows);
        const double alpha = 2.0 / (w_ + 1);
        const auto keep = journal_.keeper(states_);
        for (INDEX i = 0; i < b.rows; ++i) {
            keep(b.groups[i]);
            State& s = states_[b.groups[i]];
            double v = in[i];
            if (v == DOUBLE_NULL) {
                out[i] = DOUBLE_NULL;
                continue;
            }
            ++s.seen;
            if (s.seen < w_) {
                s.seedSum += v;
                out[i] = DOUBLE_NULL;
            } else if (s.seen == w_) {
                s.e = (s.seedSum + v) / w_;
                out[i] = s.e;
            } else {
                s.e = alpha * v + (1 - alpha) * s.e;
                out[i] = s.e;
            }
        }
        return doubleResult(out);
    }

private:
    struct State {
        long long seen = 0;
        double seedSum = 0, e = 0;
    };
    long long w_;
    std::vector<State> states_;
    StateJournal<State> journal_;
};

// The key's value k rows back (prev is k = 1), in the input's type.
class LagNode : public LaneNode {
public:
    LagNode(ReactiveNodePtr input, ExpressionRunner* runner, long long k, std::vector<ConstantSP> params,
            const char* fnName)
        : LaneNode(std::move(input), runner, fnName, std::move(params), k + 1), k_(k) {}
    long long memoryUsed() const override { return static_cast<long long>(states_.size()) * (k_ * 8 + 64); }

protected:
    void saveOwn(StateWriter& w) const override {
        w.pod<unsigned long long>(states_.size());
        for (const State& s : states_) {
            w.pods(s.l);
            w.pods(s.d);
            w.pod(s.seen);
        }
    }
    void loadOwn(StateReader& r) override {
        unsigned long long n = r.pod<unsigned long long>();
        states_.clear();
        for (unsigned long long g = 0; g < n; ++g) {
            State s;
            r.pods(s.l);
            r.pods(s.d);
            s.seen = r.pod<long long>();
            auto ringOk = [&](size_t size) { return size == 0 || size == static_cast<size_t>(k_); };
            if (!ringOk(s.l.size()) || !ringOk(s.d.size()) || s.seen < 0) StateReader::damaged();
            states_.push_back(std::move(s));
        }
    }
    bool accepts(const ConstantSP& x) const override { return laneOf(x) != Lane::None; }
    void commitOwn() noexcept override { journal_.close(); }
    void rollbackOwn() noexcept override {
        if (!journal_.isOpen()) return;
        // The rows' ring slots, last row first: each key's counter steps back to its row's slot.
        journal_.rowsBack([&](int g, long long bits) {
            State& s = states_[g];
            const auto slot = static_cast<INDEX>(--s.seen % k_);
            if (longRing_) s.l[slot] = RowJournal::value<long long>(bits);
            else s.d[slot] = RowJournal::value<double>(bits);
        });
        for (auto w = journal_.writesBack(); w != journal_.writesFront(); ++w) {
            // A ring the batch made is empty again (its storage kept).
            if (w->ring == 0) states_[w->group].d.clear();
            else states_[w->group].l.clear();
        }
        if (states_.size() > journal_.size())
            states_.erase(states_.begin() + static_cast<long>(journal_.size()), states_.end());
        journal_.close();
    }
    ConstantSP run(const ConstantSP& x, const ReactiveBatch& b) override {
        journal_.open(states_.size(), b, 0);
        longRing_ = laneOf(x) == Lane::Long;
        if (static_cast<int>(states_.size()) < b.groupCount) states_.resize(b.groupCount);
        if (laneOf(x) == Lane::Long) {
            std::vector<long long> out = lag(readLongs(x, b.rows), b, LONG_NULL);
            return longResult(out, type_, extra_);
        }
        std::vector<double> out = lag(readDoubles(x, b.rows), b, DOUBLE_NULL);
        return typedDoubleResult(out, type_);
    }

private:
    struct State {
        long long seen = 0;
        std::vector<long long> l;
        std::vector<double> d;
    };
    template <class T>
    std::vector<T> lag(const std::vector<T>& x, const ReactiveBatch& b, T nullValue) {
        std::vector<T> out(b.rows);
        auto note = journal_.rowNotes();
        for (INDEX i = 0; i < b.rows; ++i) {
            const int g = b.groups[i];
            State& s = states_[g];
            std::vector<T>* r;
            if constexpr (std::is_same_v<T, double>) r = &s.d;
            else r = &s.l;
            if (r->empty()) {
                journal_.made(g, std::is_same_v<T, double> ? 0 : 1);
                r->assign(k_, nullValue);
            }
            T& slot = (*r)[static_cast<INDEX>(s.seen % k_)];
            note(slot);
            const long long p = s.seen++;
            out[i] = p >= k_ ? slot : nullValue;
            slot = x[i];
        }
        return out;
    }
    long long k_;
    std::vector<State> states_;
    RowJournal journal_;
    bool longRing_ = false;  // the batch's rows write l, not d
};

// x op lag(x): deltas, ratios, percentChange.
class LagOpNode : public ReactiveNode {
public:
    using Fn = ConstantSP (*)(Heap*, const ConstantSP&, const ConstantSP&);
    LagOpNode(ReactiveNodePtr input, std::unique_ptr<LagNode> lag, Fn op, bool minusOne)
        : input_(std::move(input)), lag_(std::move(lag)), op_(op), minusOne_(minusOne) {}
    ConstantSP eval(const ReactiveBatch& b) override {
        ConstantSP x = asColumn(input_->eval(b), b.rows);
        ConstantSP r = op_(nullptr, x, lag_->apply(x, b));
        return minusOne_ ? OperatorImp::sub(nullptr, r, new Int(1)) : r;
    }
    long long memoryUsed() const override { return lag_->memoryUsed(); }
    void save(StateWriter& w) const override {
        input_->save(w);
        lag_->save(w);
    }
    void load(StateReader& r) override {
        input_->load(r);
        lag_->load(r);
    }
    void commit() noexcept override {
        input_->commit();
        lag_->commit();
    }
    void rollback() noexcept override {
        input_->rollback();
        lag_->rollback();
    }

private:
    ReactiveNodePtr input_;
    std::unique_ptr<LagNode> lag_;
    Fn op_;
    bool minusOne_;
};

// Running figures from the key's first row.
enum class Cumulative { Sum, Avg, Prod, Count, Max, Min, Var, VarP, Std, StdP };

const char* cumulativeName(Cumulative k) {
    switch (k) {
        case Cumulative::Sum: return "cumsum";
        case Cumulative::Avg: return "cumavg";
        case Cumulative::Prod: return "cumprod";
        case Cumulative::Var: return "cumvar";
        case Cumulative::VarP: return "cumvarp";
        case Cumulative::Std: return "cumstd";
        case Cumulative::StdP: return "cumstdp";
        case Cumulative::Count: return "cumcount";
        case Cumulative::Max: return "cummax";
        case Cumulative::Min: return "cummin";
    }
    return "";
}

class CumulativeNode : public LaneNode {
public:
    CumulativeNode(ReactiveNodePtr input, ExpressionRunner* runner, Cumulative kind)
        : LaneNode(std::move(input), runner, cumulativeName(kind), {}, -1), kind_(kind) {}
    long long memoryUsed() const override { return static_cast<long long>(states_.size()) * sizeof(State); }

protected:
    void saveOwn(StateWriter& w) const override { w.pods(states_); }
    void loadOwn(StateReader& r) override { r.pods(states_); }
    bool accepts(const ConstantSP& x) const override {
        switch (kind_) {
            case Cumulative::Count: return true;
            case Cumulative::Max:
            case Cumulative::Min: return laneOf(x) != Lane::None;
            default: return isNumericInput(x);
        }
    }
    void commitOwn() noexcept override { journal_.commit(); }
    void rollbackOwn() noexcept override {
        switch (part_) {
            case Part::Count: journal_.rollback<Counts>(states_); break;
            case Part::LongSum: journal_.rollback<LongSums>(states_); break;
            case Part::LongBest: journal_.rollback<LongBests>(states_); break;
            case Part::Double: journal_.rollback<Doubles>(states_); break;
            case Part::Moments: journal_.rollback<Moments>(states_); break;
        }
    }
    ConstantSP run(const ConstantSP& x, const ReactiveBatch& b) override {
        journal_.open(states_, b);
        if (static_cast<int>(states_.size()) < b.groupCount) states_.resize(b.groupCount);
        const Lane lane = laneOf(x);
        switch (kind_) {
            case Cumulative::Count: {
                std::vector<long long> out(b.rows);
                part_ = Part::Count;
                const auto keep = journal_.keeper<Counts>(states_);
                for (INDEX i = 0; i < b.rows; ++i) {
                    keep(b.groups[i]);
                    State& s = states_[b.groups[i]];
                    if (!x->isNull(i)) ++s.count;
                    out[i] = s.count;
                }
                return longResult(out, DT_INT);
            }
            case Cumulative::Sum:
                if (lane == Lane::Long && x->getCategory() != TEMPORAL) {
                    std::vector<long long> in = readLongs(x, b.rows), out(b.rows);
                    part_ = Part::LongSum;
                    const auto keep = journal_.keeper<LongSums>(states_);
                    for (INDEX i = 0; i < b.rows; ++i) {
                        keep(b.groups[i]);
                        State& s = states_[b.groups[i]];
                        // as cumsum answers: null from the first sum that leaves LONG on
                        if (in[i] != LONG_NULL) {
                            long long sum;
                            if (s.lsum != LONG_NULL && __builtin_add_overflow(s.lsum, in[i], &sum)) sum = LONG_NULL;
                            if (s.lsum != LONG_NULL) s.lsum = sum;
                            ++s.count;
                        }
                        out[i] = s.count ? s.lsum : LONG_NULL;
                    }
                    return longResult(out, DT_LONG);
                }
                [[fallthrough]];
            case Cumulative::Avg:
            case Cumulative::Prod: {
                std::vector<double> in = readDoubles(x, b.rows), out(b.rows);
                part_ = Part::Double;
                const auto keep = journal_.keeper<Doubles>(states_);
                for (INDEX i = 0; i < b.rows; ++i) {
                    keep(b.groups[i]);
                    State& s = states_[b.groups[i]];
                    double v = in[i];
                    if (v != DOUBLE_NULL) {
                        ++s.count;
                        s.dsum = s.count == 1 ? v : (kind_ == Cumulative::Prod ? s.dsum * v : s.dsum + v);
                    }
                    out[i] = s.count == 0 ? DOUBLE_NULL : (kind_ == Cumulative::Avg ? s.dsum / s.count : s.dsum);
                }
                return doubleResult(out);
            }
            case Cumulative::Var:
            case Cumulative::VarP:
            case Cumulative::Std:
            case Cumulative::StdP: {
                // Welford over deviations from the key's first value.
                const bool sample = kind_ == Cumulative::Var || kind_ == Cumulative::Std;
                const bool root = kind_ == Cumulative::Std || kind_ == Cumulative::StdP;
                std::vector<double> in = readDoubles(x, b.rows), out(b.rows);
                part_ = Part::Moments;
                const auto keep = journal_.keeper<Moments>(states_);
                for (INDEX i = 0; i < b.rows; ++i) {
                    keep(b.groups[i]);
                    State& s = states_[b.groups[i]];
                    double v = in[i];
                    if (v != DOUBLE_NULL) {
                        if (s.count == 0) s.shift = v;
                        ++s.count;
                        double y = v - s.shift, d = y - s.mean;
                        s.mean += d / s.count;
                        s.m2 += d * (y - s.mean);
                    }
                    double var = s.count < (sample ? 2 : 1) ? NAN : std::max(0.0, s.m2 / (s.count - (sample ? 1 : 0)));
                    double r = root ? std::sqrt(var) : var;
                    out[i] = std::isfinite(r) ? r : DOUBLE_NULL;
                }
                return doubleResult(out);
            }
            default: {
                const bool isMax = kind_ == Cumulative::Max;
                if (lane == Lane::Long) {
                    std::vector<long long> in = readLongs(x, b.rows), out(b.rows);
                    part_ = Part::LongBest;
                    const auto keep = journal_.keeper<LongBests>(states_);
                    for (INDEX i = 0; i < b.rows; ++i) {
                        keep(b.groups[i]);
                        State& s = states_[b.groups[i]];
                        if (in[i] != LONG_NULL && (!s.count || (isMax ? in[i] > s.lbest : in[i] < s.lbest)))
                            s.lbest = in[i], s.count = 1;
                        out[i] = s.count ? s.lbest : LONG_NULL;
                    }
                    return longResult(out, type_, extra_);
                }
                std::vector<double> in = readDoubles(x, b.rows), out(b.rows);
                part_ = Part::Double;
                const auto keep = journal_.keeper<Doubles>(states_);
                for (INDEX i = 0; i < b.rows; ++i) {
                    keep(b.groups[i]);
                    State& s = states_[b.groups[i]];
                    if (in[i] != DOUBLE_NULL && (!s.count || (isMax ? in[i] > s.dsum : in[i] < s.dsum)))
                        s.dsum = in[i], s.count = 1;
                    out[i] = s.count ? s.dsum : DOUBLE_NULL;
                }
                return typedDoubleResult(out, type_);
            }
        }
    }

private:
    struct State {
        long long count = 0;
        long long lsum = 0, lbest = 0;
        double dsum = 0, shift = 0, mean = 0, m2 = 0;
    };
    // The fields a batch's rows change, by kind and lane: the part of a key's state its undo keeps, in a
    // record half a state's size (the undo's records of a batch's keys stay in cache with the states).
    enum class Part { Count, LongSum, LongBest, Double, Moments };
    struct Saved {
        long long count;
        long long bits[3];
    };
    struct Counts {
        static void save(Saved& to, const State& from) { to.count = from.count; }
        static void restore(State& to, const Saved& from) { to.count = from.count; }
    };
    struct LongSums {
        static void save(Saved& to, const State& from) { to.count = from.count, to.bits[0] = from.lsum; }
        static void restore(State& to, const Saved& from) { to.count = from.count, to.lsum = from.bits[0]; }
    };
    struct LongBests {
        static void save(Saved& to, const State& from) { to.count = from.count, to.bits[0] = from.lbest; }
        static void restore(State& to, const Saved& from) { to.count = from.count, to.lbest = from.bits[0]; }
    };
    struct Doubles {
        static void save(Saved& to, const State& from) {
            to.count = from.count, to.bits[0] = std::bit_cast<long long>(from.dsum);
        }
        static void restore(State& to, const Saved& from) {
            to.count = from.count, to.dsum = std::bit_cast<double>(from.bits[0]);
        }
    };
    struct Moments {
        static void save(Saved& to, const State& from) {
            to.count = from.count;
            to.bits[0] = std::bit_cast<long long>(from.shift);
            to.bits[1] = std::bit_cast<long long>(from.mean);
            to.bits[2] = std::bit_cast<long long>(from.m2);
        }
        static void restore(State& to, const Saved& from) {
            to.count = from.count;
            to.shift = std::bit_cast<double>(from.bits[0]);
            to.mean = std::bit_cast<double>(from.bits[1]);
            to.m2 = std::bit_cast<double>(from.bits[2]);
        }
    };
    Cumulative kind_;
    std::vector<State> states_;
    StateJournal<State, Saved> journal_;
    Part part_ = Part::Count;  // what the batch's rows change
};

// ---- compilation ----

// Functions that look values up in a vector by position or content, with the places of that vector (or of
// other whole-vector arguments: bins, coefficients, sessions, a recursion's start) among their arguments:
// over a column it would be the rows sent together, of every key.
const std::unordered_map<std::string, std::vector<size_t>>& lookupFunctions() {
    static const std::unordered_map<std::string, std::vector<size_t>> names{
        {"find", {0}}, {"binsrch", {0}}, {"asof", {0}}, {"at", {0}}, {"slice", {0}}, {"lowerBound", {0}},
        {"in", {1}}, {"isIn", {1}}, {"digitize", {1}}, {"poly1d", {0}}, {"polyPredict", {0}}, {"polynomial", {1}},
        {"dailyAlignedBar", {1, 3}}, {"iterate", {0, 1}}, {"accumulate", {2}}, {"stateIterate", {4}}};
    return names;
}

// Whether a call of a lookup reads a column where it needs a constant vector; args are the call's
// arguments with obj first for obj.f(...).
template <class ReadsColumns>
bool looksUpInColumn(const std::string& name, const std::vector<const Node*>& args, ReadsColumns readsColumns) {
    auto lookup = lookupFunctions().find(name);
    if (lookup == lookupFunctions().end() || args.size() < 2) return false;
    for (size_t at : lookup->second)
        if (at < args.size() && readsColumns(args[at])) return true;
    return false;
}

script::RowReading rowReading(const std::string& name) {
    const script::SystemFunction* sf = script::FunctionRegistry::global().find(name);
    return sf ? sf->rows : script::RowReading::Unknown;
}

// What a call reads, given its argument count when the callee shows it (f(a, b), obj.f(b)).
script::RowReading rowReading(const script::CallExpr* call) {
    const Node* callee = call->callee;
    const std::string* name = nullptr;
    size_t argCount = call->args.size();
    if (callee && callee->kind == NodeKind::Var) name = &callee->as<script::VarExpr>()->name;
    if (callee && callee->kind == NodeKind::Member) name = &callee->as<script::MemberExpr>()->name, ++argCount;
    if (!name || !script::FunctionRegistry::global().find(*name)) return script::RowReading::Unknown;
    return script::rowReadingOfCall(*name, argCount);
}

// Series of a key's earlier rows whose result is several columns (a dictionary of series), which
// one metric column cannot hold.
bool givesSeveralSeries(const std::string& name) { return name == "linearTimeTrend"; }

bool isIncremental(const std::string& name) {
    static const std::unordered_set<std::string> names{
        "mavg", "msum", "mvar", "mstd", "mcount", "mfirst", "mlast", "mmax", "mmin", "ema", "prev", "move",
        "deltas", "ratios", "percentChange", "cumsum", "cumavg", "cumprod", "cumcount", "cummax", "cummin",
        "cumvar", "cumvarp", "cumstd", "cumstdp"};
    return names.count(name) > 0;
}

const std::string* calleeName(const Node* n) {
    if (n->kind != NodeKind::Call) return nullptr;
    const Node* callee = n->as<script::CallExpr>()->callee;
    return callee && callee->kind == NodeKind::Var ? &callee->as<script::VarExpr>()->name : nullptr;
}

// A call of a function of the key's earlier rows: it keeps per-key state or recomputes over the key's rows.
bool isStatefulCall(const Node* n) {
    const std::string* name = calleeName(n);
    return name && (isIncremental(*name) || rowReading(*name) == script::RowReading::EarlierRows);
}

// The built-in a callee names: f, obj.f (f with obj first) or f{a, } (f with some arguments bound).
const std::string* calledName(const Node* callee) {
    if (!callee) return nullptr;
    switch (callee->kind) {
        case NodeKind::Var: return &callee->as<script::VarExpr>()->name;
        case NodeKind::Member: return &callee->as<script::MemberExpr>()->name;
        case NodeKind::Partial: return calledName(callee->as<script::PartialExpr>()->callee);
        default: return nullptr;
    }
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Visits the subtree in source order; visit answers whether to go below.
template <class Visit>
void walk(const Node* n, Visit&& visit) {
    if (!n || !visit(n)) return;
    switch (n->kind) {
        case NodeKind::Unary: return walk(n->as<script::UnaryExpr>()->operand, visit);
        case NodeKind::Binary:
            walk(n->as<script::BinaryExpr>()->left, visit);
            return walk(n->as<script::BinaryExpr>()->right, visit);
        case NodeKind::Pair:
            walk(n->as<script::PairExpr>()->first, visit);
            return walk(n->as<script::PairExpr>()->second, visit);
        case NodeKind::Call:
            walk(n->as<script::CallExpr>()->callee, visit);
            for (const Node* a : n->as<script::CallExpr>()->args) walk(a, visit);
            return;
        case NodeKind::Partial:
            walk(n->as<script::PartialExpr>()->callee, visit);
            for (const Node* a : n->as<script::PartialExpr>()->args) walk(a, visit);
            return;
        case NodeKind::Vector:
            for (const Node* a : n->as<script::VectorExpr>()->items) walk(a, visit);
            return;
        case NodeKind::Tuple:
            for (const Node* a : n->as<script::TupleExpr>()->items) walk(a, visit);
            return;
        case NodeKind::Dict:
            for (const Node* a : n->as<script::DictExpr>()->values) walk(a, visit);
            return;
        case NodeKind::Index:
            walk(n->as<script::IndexExpr>()->object, visit);
            return walk(n->as<script::IndexExpr>()->index, visit);
        case NodeKind::Member: return walk(n->as<script::MemberExpr>()->object, visit);
        default: return;
    }
}

// A metric is compiled from its source text: stateful calls are cut out of
// the text by position and replaced by parameters, so the rest runs exactly
// as written.
class Compilation {
public:
    Compilation(const std::vector<std::string>& columns, ExpressionRunner* runner, const std::string& metric,
                std::vector<bool>& read)
        : columns_(columns), runner_(runner), metric_(metric), read_(read) {}

    ReactiveNodePtr compile(const std::string& text) {
        script::ScriptAst ast;
        try {
            ast = script::parseExpression(text);
        } catch (const std::exception&) {
            unsupported(metric_);
        }
        if (!ast.root || ast.root->stmts.size() != 1 || ast.root->stmts[0]->kind != NodeKind::ExprStmt)
            unsupported(metric_);
        Node* expr = ast.root->stmts[0]->as<script::ExprStmt>()->expr;
        if (expr->kind == NodeKind::Var) {
            int c = columnIndex(expr->as<script::VarExpr>()->name);
            if (c >= 0) return columnNode(c);
        }
        if (isStatefulCall(expr)) {
            auto* call = expr->as<script::CallExpr>();
            size_t begin = offsetOf(text, call->callee), end = callEnd(text, begin);
            if (trim(text.substr(end)).size() != 0 || trim(text.substr(0, begin)).size() != 0) unsupported(metric_);
            std::vector<std::string> args = splitArgs(text, begin, end);
            if (args.size() != call->args.size()) unsupported(metric_);
            const std::string& name = *calleeName(expr);
            if (isIncremental(name)) return stateful(name, args);
            return recomputed(name, call, args);
        }
        return scriptNode(text, expr);
    }

private:
    int columnIndex(const std::string& name) const {
        for (size_t i = 0; i < columns_.size(); ++i)
            if (columns_[i] == name) return static_cast<int>(i);
        return -1;
    }

    ReactiveNodePtr columnNode(int c) {
        if (read_.size() < columns_.size()) read_.resize(columns_.size(), false);
        read_[c] = true;
        return std::make_unique<ColumnNode>(c);
    }

    // Byte offset of a node's first token in the text it was parsed from.
    static size_t offsetOf(const std::string& text, const Node* n) {
        size_t pos = 0;
        for (int line = 1; line < n->line; ++line) {
            pos = text.find('\n', pos);
            if (pos == std::string::npos) return text.size();
            ++pos;
        }
        return std::min(text.size(), pos + static_cast<size_t>(std::max(0, n->col - 1)));
    }

    // The offset just past the call's closing parenthesis.
    size_t callEnd(const std::string& text, size_t begin) const {
        size_t i = text.find('(', begin);
        if (i == std::string::npos) unsupported(metric_);
        int depth = 0;
        for (; i < text.size(); ++i) {
            char ch = text[i];
            if (ch == '"' || ch == '\'') {
                size_t close = text.find(ch, i + 1);
                while (close != std::string::npos && text[close - 1] == '\\') close = text.find(ch, close + 1);
                if (close == std::string::npos) unsupported(metric_);
                i = close;
            } else if (ch == '(' || ch == '[' || ch == '{') {
                ++depth;
            } else if (ch == ')' || ch == ']' || ch == '}') {
                if (--depth == 0) return i + 1;
            }
        }
        unsupported(metric_);
    }

    // The argument texts of the call text[begin, end).
    std::vector<std::string> splitArgs(const std::string& text, size_t begin, size_t end) const {
        size_t open = text.find('(', begin);
        std::vector<std::string> args;
        std::string current;
        int depth = 0;
        for (size_t i = open + 1; i + 1 < end; ++i) {
            char ch = text[i];
            if (ch == '"' || ch == '\'') {
                size_t close = text.find(ch, i + 1);
                while (close != std::string::npos && text[close - 1] == '\\') close = text.find(ch, close + 1);
                current += text.substr(i, close - i + 1);
                i = close;
                continue;
            }
            if (ch == '(' || ch == '[' || ch == '{') ++depth;
            if (ch == ')' || ch == ']' || ch == '}') --depth;
            if (ch == ',' && depth == 0) {
                args.push_back(trim(current));
                current.clear();
                continue;
            }
            current += ch;
        }
        if (!trim(current).empty() || !args.empty()) args.push_back(trim(current));
        return args;
    }

    // Whether the subtree reads a column (then it varies by row).
    bool readsColumns(const Node* n) const {
        bool found = false;
        walk(n, [&](const Node* x) {
            if (x->kind == NodeKind::Var && columnIndex(x->as<script::VarExpr>()->name) >= 0) found = true;
            return true;
        });
        return found;
    }

    ConstantSP constant(const std::string& text) {
        script::ScriptAst ast;
        try {
            ast = script::parseExpression(text);
        } catch (const std::exception&) {
            unsupported(metric_);
        }
        if (readsColumns(ast.root->stmts[0]->as<script::ExprStmt>()->expr)) unsupported(metric_);
        return runner_->evaluate(text);
    }

    long long integerParam(const std::string& text) {
        ConstantSP v = constant(text);
        if (!v->isScalar() || v->getCategory() != INTEGRAL || v->isNull()) unsupported(metric_);
        return v->getLong();
    }

    ReactiveNodePtr stateful(const std::string& name, const std::vector<std::string>& args) {
        auto argc = [&](size_t lo, size_t hi) {
            if (args.size() < lo || args.size() > hi)
                throw RuntimeException("Function '" + name + "' takes " + std::to_string(lo) +
                                       (lo == hi ? "" : " to " + std::to_string(hi)) + " arguments: " + metric_);
        };
        if (name.front() == 'm' && name != "move") {
            argc(2, 3);
            long long w = integerParam(args[1]);
            long long mp = args.size() > 2 ? integerParam(args[2]) : w;
            if (w <= 0) throw IllegalArgumentException(name, "window must be a positive integer");
            if (mp <= 0 || mp > w) throw IllegalArgumentException(name, "minPeriods must be between 1 and the window");
            static const std::pair<const char*, Moving> kinds[] = {
                {"mavg", Moving::Avg}, {"msum", Moving::Sum},     {"mvar", Moving::Var},
                {"mstd", Moving::Std}, {"mcount", Moving::Count}, {"mfirst", Moving::First},
                {"mlast", Moving::Last}, {"mmax", Moving::Max},   {"mmin", Moving::Min}};
            Moving kind = Moving::Avg;
            for (auto& [n, k] : kinds)
                if (name == n) kind = k;
            std::vector<ConstantSP> params{new Long(w), new Long(mp)};
            return std::make_unique<MovingNode>(compile(args[0]), runner_, kind, static_cast<INDEX>(w),
                                                static_cast<INDEX>(mp), params);
        }
        if (name == "ema") {
            argc(2, 2);
            long long w = integerParam(args[1]);
            if (w <= 0) throw IllegalArgumentException("ema", "window must be a positive integer");
            return std::make_unique<EmaNode>(compile(args[0]), runner_, w, std::vector<ConstantSP>{new Long(w)});
        }
        if (name == "prev" || name == "move") {
            argc(name == "prev" ? 1 : 2, name == "prev" ? 1 : 2);
            long long k = name == "prev" ? 1 : integerParam(args[1]);
            if (k <= 0) unsupported(metric_);
            std::vector<ConstantSP> params;
            if (name == "move") params.push_back(new Long(k));
            return std::make_unique<LagNode>(compile(args[0]), runner_, k, params, name == "prev" ? "prev" : "move");
        }
        if (name == "deltas" || name == "ratios" || name == "percentChange") {
            argc(1, name == "percentChange" ? 2 : 1);
            long long k = args.size() > 1 ? integerParam(args[1]) : 1;
            if (k <= 0) unsupported(metric_);
            std::vector<ConstantSP> params{new Long(k)};
            auto lag = std::make_unique<LagNode>(nullptr, runner_, k, params, "move");
            LagOpNode::Fn op = name == "deltas" ? &OperatorImp::sub : &OperatorImp::ratio;
            return std::make_unique<LagOpNode>(compile(args[0]), std::move(lag), op, name == "percentChange");
        }
        argc(1, 1);
        static const std::pair<const char*, Cumulative> kinds[] = {
            {"cumsum", Cumulative::Sum},     {"cumavg", Cumulative::Avg}, {"cumprod", Cumulative::Prod},
            {"cumcount", Cumulative::Count}, {"cummax", Cumulative::Max}, {"cummin", Cumulative::Min},
            {"cumvar", Cumulative::Var},     {"cumvarp", Cumulative::VarP}, {"cumstd", Cumulative::Std},
            {"cumstdp", Cumulative::StdP}};
        Cumulative kind = Cumulative::Sum;
        for (auto& [n, k] : kinds)
            if (name == n) kind = k;
        return std::make_unique<CumulativeNode>(compile(args[0]), runner_, kind);
    }

    ReactiveNodePtr recomputed(const std::string& name, const script::CallExpr* call, const std::vector<std::string>& args) {
        const script::SystemFunction* sf = script::FunctionRegistry::global().find(name);
        if (!sf || !sf->def || givesSeveralSeries(name)) unsupported(metric_);
        // a column as a recursion's start or coefficients would be all of the key's rows at every row
        auto reads = [&](const Node* a) { return readsColumns(a); };
        if (looksUpInColumn(name, {call->args.begin(), call->args.end()}, reads)) unsupported(metric_);
        std::vector<ReactiveNodePtr> nodes;
        std::vector<bool> series;
        INDEX bound = -1;
        ConstantSP timeWindow;
        for (size_t i = 0; i < args.size(); ++i) {
            bool varies = readsColumns(call->args[i]);
            series.push_back(varies);
            if (varies) {
                nodes.push_back(compile(args[i]));
                continue;
            }
            ConstantSP value = constant(args[i]);
            // A window of rows bounds the history a moving function needs.
            if (static_cast<int>(i) == rowWindowAt(name) && value->isScalar() && value->getCategory() == INTEGRAL &&
                value->getLong() > 0)
                bound = static_cast<INDEX>(value->getLong());
            // A time window bounds a time-based function's history.
            if (static_cast<int>(i) == timeWindowAt(name) && value->isScalar()) timeWindow = value;
            nodes.push_back(std::make_unique<ConstNode>(value));
        }
        if (name == "trueRange" || name == "eachPre") bound = 1;   // the row before
        static const std::unordered_set<std::string> sinceLastValue{"ffill", "ffill!", "cumlastNot"};
        const bool backToLastValue = sinceLastValue.count(name) && series.size() == 1 && series[0];
        return std::make_unique<RecomputeNode>(runner_, sf->def, std::move(nodes), std::move(series), bound,
                                               timeWindow, backToLastValue, name == "tmoving" ? 1 : 0);
    }

    // The argument a moving function's window of rows is; -1 for none (or one whose rows a result may read
    // beyond, as the recursive forms of ma).
    static int rowWindowAt(const std::string& name) {
        static const std::unordered_map<std::string, int> at{
            {"mwsum", 2},     {"mwavg", 2},     {"mcovar", 2},     {"mcorr", 2},       {"mbeta", 2},
            {"mpercentile", 2}, {"mrank", 2},   {"moving", 2},     {"mavgTopN", 2},    {"msumTopN", 2},
            {"mstdTopN", 2},  {"mstdpTopN", 2}, {"mvarTopN", 2},   {"mvarpTopN", 2},   {"mcorrTopN", 3},
            {"mcovarTopN", 3}, {"mbetaTopN", 3}, {"mwsumTopN", 3}, {"mpercentileTopN", 3}, {"sma", 1},
            {"wma", 1},       {"ma", -1}};
        auto it = at.find(name);
        if (it != at.end()) return it->second;
        return name.front() == 'm' ? 1 : -1;
    }

    // The argument a time-based moving function's window is; -1 for none.
    static int timeWindowAt(const std::string& name) {
        static const std::unordered_map<std::string, int> at{
            {"tmoving", 3}, {"tmrank", 3},  {"tmpercentile", 3}, {"tmcovar", 3},
            {"tmcorr", 3},  {"tmbeta", 3},  {"tmwsum", 3},       {"tmwavg", 3}};
        auto it = at.find(name);
        if (it != at.end()) return it->second;
        return name.compare(0, 2, "tm") == 0 ? 2 : -1;
    }

    // The text with each outermost stateful call replaced by a parameter; a
    // function of the columns it reads and those parameters.
    ReactiveNodePtr scriptNode(const std::string& text, const Node* expr) {
        std::vector<std::pair<size_t, size_t>> cuts;
        std::vector<std::string> params;
        std::vector<ReactiveNodePtr> inputs;
        std::vector<std::string> stateTexts;
        std::unordered_set<const Node*> elementWiseCallees;   // obj.f of obj.f(b) read as f(obj, b)
        walk(expr, [&](const Node* n) {
            if (isStatefulCall(n)) {
                if (n->as<script::CallExpr>()->infix) unsupported(metric_);
                size_t begin = offsetOf(text, n->as<script::CallExpr>()->callee);
                size_t end = callEnd(text, begin);
                cuts.emplace_back(begin, end);
                stateTexts.push_back(text.substr(begin, end - begin));
                return false;
            }
            switch (n->kind) {
                case NodeKind::Sql:
                case NodeKind::Function:
                case NodeKind::MetaCode:
                case NodeKind::Star: unsupported(metric_);
                case NodeKind::Call: {
                    // Over a batch, a function of the columns that is not element-wise would read the rows
                    // sent together, of every key: refused unless it reads the key's earlier rows (cut out
                    // above). A function not known to be either is refused too.
                    auto reads = [&](const Node* a) { return readsColumns(a); };
                    const std::string* called = calledName(n->as<script::CallExpr>()->callee);
                    const bool builtIn = called && script::FunctionRegistry::global().find(*called);
                    // max(a, b) and min(a, b) are element-wise; of one argument they aggregate
                    const bool sameRow = rowReading(n->as<script::CallExpr>()) == script::RowReading::SameRow;
                    if ((!called || (builtIn && !sameRow && rowReading(*called) != script::RowReading::SameRow)) &&
                        readsColumns(n))
                        unsupported(metric_);
                    if (const std::string* name = calleeName(n)) {
                        const script::SystemFunction* sf = script::FunctionRegistry::global().find(*name);
                        if (sf && sf->def && sf->def->isAggregatedFunction() && !sameRow) unsupported(metric_);
                        const auto& args = n->as<script::CallExpr>()->args;
                        if (looksUpInColumn(*name, {args.begin(), args.end()}, reads)) unsupported(metric_);
                    }
                    // obj.f(args): the vector searched may be obj, f's first argument
                    if (const Node* callee = n->as<script::CallExpr>()->callee;
                        callee && callee->kind == NodeKind::Member) {
                        if (sameRow) elementWiseCallees.insert(callee);
                        const auto* member = callee->as<script::MemberExpr>();
                        const auto& args = n->as<script::CallExpr>()->args;
                        std::vector<const Node*> all{member->object};
                        all.insert(all.end(), args.begin(), args.end());
                        if (looksUpInColumn(member->name, all, reads)) unsupported(metric_);
                    }
                    return true;
                }
                case NodeKind::Member:
                    // obj.f: f of the column
                    if (!elementWiseCallees.count(n) &&
                        script::FunctionRegistry::global().find(n->as<script::MemberExpr>()->name) &&
                        rowReading(n->as<script::MemberExpr>()->name) != script::RowReading::SameRow &&
                        readsColumns(n->as<script::MemberExpr>()->object))
                        unsupported(metric_);
                    return true;
                case NodeKind::Index:
                    // A column's row by position: a row of the rows sent together.
                    if (readsColumns(n->as<script::IndexExpr>()->object)) unsupported(metric_);
                    return true;
                case NodeKind::Binary: {
                    const auto* binary = n->as<script::BinaryExpr>();
                    if ((binary->op == script::Op::In || binary->op == script::Op::NotIn) && readsColumns(binary->right))
                        unsupported(metric_);
                    return true;
                }
                case NodeKind::Var: {
                    const std::string& name = n->as<script::VarExpr>()->name;
                    int c = columnIndex(name);
                    if (c >= 0 && std::find(params.begin(), params.end(), name) == params.end()) {
                        params.push_back(name);
                        inputs.push_back(columnNode(c));
                    }
                    return true;
                }
                default: return true;
            }
        });
        std::string body = text;
        for (size_t k = cuts.size(); k-- > 0;) {
            std::string param = "__state" + std::to_string(k);
            body.replace(cuts[k].first, cuts[k].second - cuts[k].first, param);
        }
        for (size_t k = 0; k < stateTexts.size(); ++k) {
            params.push_back("__state" + std::to_string(k));
            inputs.push_back(compile(stateTexts[k]));
        }
        std::string fn = runner_->define(params, body);
        return std::make_unique<ScriptNode>(runner_, fn, std::move(inputs), metric_);
    }

    const std::vector<std::string>& columns_;
    ExpressionRunner* runner_;
    const std::string& metric_;
    std::vector<bool>& read_;
};

}  // namespace

bool callsSeveralSeries(const std::string& text) {
    script::ScriptAst ast;
    try {
        ast = script::parseExpression(text);
    } catch (const std::exception&) {
        return false;  // the compiler names what does not parse
    }
    bool found = false;
    walk(ast.root->stmts[0]->as<script::ExprStmt>()->expr, [&](const Node* n) {
        if (n->kind == NodeKind::Call) {
            const std::string* name = calledName(n->as<script::CallExpr>()->callee);
            found = found || (name && givesSeveralSeries(*name));
        }
        return !found;
    });
    return found;
}

ReactiveCompiler::ReactiveCompiler(const std::vector<std::string>& columnNames, ExpressionRunner* runner)
    : columns_(columnNames), runner_(runner) {}

ReactiveNodePtr ReactiveCompiler::compile(const std::string& text) {
    Compilation c(columns_, runner_, text, read_);
    return c.compile(text);
}

}  // namespace qrn::stream
