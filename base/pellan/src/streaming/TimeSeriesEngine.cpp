// createTimeSeriesEngine: aggregates over time windows per key. Windows end
// at multiples of step and span windowSize; a key's window is output when the
// key's first row at or after its end arrives, or, on system time, when the
// clock passes it (a clock that never goes back: SystemTimeClock). With updateTime a key's open window is also output at each
// multiple of updateTime that the key's rows pass.

#include <memory>

#include "EngineTimer.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "HeldBatch.h"
#include "StreamEngines.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "../functions/Registry.h"

namespace qrn::stream {

namespace {

long long floorTo(long long t, long long step) {
    long long m = t % step;
    if (m < 0) m += step;
    return t - m;
}

class TimeSeriesEngine : public StreamEngineBase {
    class Journal;

public:
    TimeSeriesEngine(const std::string& name, const std::string& user, const TableSP& dummy, const TableSP& output,
                     long long windowSize, long long step, int timeColumn, bool useSystemTime,
                     std::vector<int> keyColumns, long long garbageSize, long long updateTime,
                     bool useWindowStartTime)
        : StreamEngineBase("TimeSeriesEngine", name, user, dummy, output),
          window_(windowSize),
          step_(step),
          timeColumn_(timeColumn),
          useSystemTime_(useSystemTime),
          keyColumns_(std::move(keyColumns)),
          garbageSize_(garbageSize),
          updateTime_(updateTime),
          useWindowStartTime_(useWindowStartTime),
          timeType_(useSystemTime ? DT_TIMESTAMP : dummy->getColumnType(timeColumn)) {
        runner_.runAs(user);
    }

    void setMetrics(const std::vector<std::string>& texts) {
        metrics_ = std::make_unique<AggregateMetrics>(&runner_, *columnNames_, texts, "createTimeSeriesEngine");
        size_t expected = 1 + keyColumns_.size() + metrics_->size();
        if (outputTable_->columns() != static_cast<int>(expected))
            throw IllegalArgumentException("createTimeSeriesEngine",
                                           "The output table must have " + std::to_string(expected) +
                                               " columns: the window time, the key columns, then one per metric.");
    }

    // On system time a timer thread of the engine's own closes the windows the
    // clock has passed; it keeps the engine alive until it has stopped.
    void startTimer() {
        if (!useSystemTime_) return;
        ObjectPtr<TimeSeriesEngine> self(this);
        timer_.start(
            [this] {
                // Wake at the next multiple of the step or of updateTime.
                const long long tick = updateTime_ > 0 ? std::min(updateTime_, step_) : step_;
                const long long now = clock_.now();
                return std::max<long long>(1, floorTo(now, tick) + tick - now);
            },
            [self] { self->onTimer(); });
    }

    void drop() override {
        StreamEngineBase::drop();
        timer_.stop();
    }

    void forgetTimerInChild() override {
        timer_.forgetThread();
        clock_.forgetInChild();
    }
    void restartThreads() override { startTimer(); }

    const std::vector<StatColumn>& statColumns() const override {
        static const std::vector<StatColumn> cols =
            statLayout({{"windowTime", DT_STRING},
                        {"step", DT_LONG},
                        {"useSystemTime", DT_BOOL},
                        {"numGroups", DT_LONG},
                        {"numRows", DT_LONG},
                        {"numMetrics", DT_LONG},
                        {"metrics", DT_STRING}},
                       {{"garbageSize", DT_LONG}, {"memoryUsed", DT_LONG}});
        return cols;
    }

    void statRow(std::vector<ConstantSP>& row) const override {
        commonStat(row);
        row.push_back(new String(std::to_string(window_)));
        row.push_back(new Long(step_));
        row.push_back(new Bool(useSystemTime_));
        row.push_back(new Long(static_cast<long long>(buffers_.size())));
        row.push_back(new Long(numRows_));
        row.push_back(new Long(static_cast<long long>(metrics_->size())));
        row.push_back(new String(metrics_->text()));
        snapshotStat(row);
        row.push_back(new Long(garbageSize_));
        long long memory = 0;
        for (const Buffer& b : buffers_) memory += static_cast<long long>(b.times.size()) * (8 + 8 * columnNames_->size());
        row.push_back(new Long(memory));
    }

protected:
    void process(const std::vector<ConstantSP>& columns, INDEX rows) override {
        // A batch is taken whole or not at all: the keys, windows and rows it changed are put back
        // when any step refuses it, the output's append included.
        auto journal = std::make_shared<Journal>(*this);
        try {
            processRows(columns, rows, *journal);
        } catch (...) {
            journal->rollback();
            throw;
        }
        HeldBatch::settle([journal] { journal->rollback(); }, [journal] { journal->commit(); });
    }

    void processRows(const std::vector<ConstantSP>& columns, INDEX rows, Journal& journal) {
        std::vector<long long> times(rows);
        if (useSystemTime_) {
            // A clock set back moves rows neither back in time nor all to one moment.
            lastSystemTime_ = std::max(lastSystemTime_, clock_.now());
            std::fill(times.begin(), times.end(), lastSystemTime_);
        } else {
            const ConstantSP& t = columns[timeColumn_];
            const long long* p = t->getLongConst(0, static_cast<int>(rows), times.data());
            if (p != times.data()) std::copy(p, p + rows, times.begin());
        }
        std::vector<ConstantSP> keys;
        for (int k : keyColumns_) keys.push_back(columns[k]);
        std::vector<int> rowGroups(rows, 0);
        // Check the whole batch before any window changes.
        int groupCount = keys.empty() ? 1 : groups_.assign(keys, rows, rowGroups);
        std::vector<long long> last(groupCount, LONG_MIN);
        for (int g = 0; g < static_cast<int>(buffers_.size()) && g < groupCount; ++g) last[g] = buffers_[g].lastTime;
        for (INDEX i = 0; i < rows; ++i) {
            if (times[i] == LONG_NULL) throw RuntimeException("The time column must not hold nulls.");
            if (times[i] < last[rowGroups[i]])
                throw RuntimeException("Time must not go backwards within a key: a row at " +
                                       columns[timeColumn_]->getString(i) + " follows a later one.");
            last[rowGroups[i]] = times[i];
        }
        if (static_cast<int>(buffers_.size()) < groupCount) buffers_.resize(groupCount);
        std::vector<std::vector<ConstantSP>> out;
        for (INDEX i = 0; i < rows; ++i) {
            journal.keep(rowGroups[i]);
            Buffer& b = buffers_[rowGroups[i]];
            advance(b, rowGroups[i], times[i], out);
            if (b.columns.empty())
                for (const ConstantSP& c : columns) {
                    VectorSP rows = Util::createVector(c->getType(), 0, -1, true, c->getExtraParam());
                    if (rows.isNull()) throw MemoryException();
                    b.columns.push_back(rows);
                }
            for (size_t c = 0; c < columns.size(); ++c)
                static_cast<Vector*>(b.columns[c].get())->append(columns[c], i, 1);
            b.times.push_back(times[i]);
            b.lastTime = times[i];
            b.changed = true;
            if (b.nextEnd == LONG_MIN) b.nextEnd = floorTo(times[i], step_) + step_;
        }
        if (!out.empty()) {
            std::vector<ConstantSP> cols = columnsOfRows(out, out.front().size());
            appendToOutput(cols);
        }
    }

private:
    struct Buffer {
        std::vector<VectorSP> columns;   // the key's rows not yet out of every window
        std::vector<long long> times;
        size_t start = 0;                // rows before it have left every window
        long long nextEnd = LONG_MIN;    // the first window end not output yet
        long long lastTime = LONG_MIN;
        long long lastUpdate = LONG_MIN;  // the last update point output
        bool changed = false;             // rows arrived since the key's last output
    };

    // Outputs what time t closes, then the open window's update at the last
    // multiple of updateTime at or before t, if the key's rows changed it.
    void advance(Buffer& b, int group, long long t, std::vector<std::vector<ConstantSP>>& out) {
        closeWindows(b, group, t, out);
        if (updateTime_ <= 0 || b.nextEnd == LONG_MIN || !b.changed) return;
        const long long point = floorTo(t, updateTime_);
        if (point <= b.nextEnd - step_ || point >= b.nextEnd || point <= b.lastUpdate) return;
        if (emitWindow(b, group, b.nextEnd, point, out)) b.changed = false;
        b.lastUpdate = point;
    }

    // One output row for the window ending at end over its rows before `until`;
    // false when it has none.
    bool emitWindow(Buffer& b, int group, long long end, long long until, std::vector<std::vector<ConstantSP>>& out) {
        const long long begin = end - window_;
        std::vector<INDEX> rows;
        for (size_t r = b.start; r < b.times.size() && b.times[r] < until; ++r)
            if (b.times[r] >= begin) rows.push_back(static_cast<INDEX>(r));
        if (rows.empty()) return false;
        std::vector<ConstantSP> cols(b.columns.begin(), b.columns.end());
        std::vector<ConstantSP> values = metrics_->evaluate(gatherRows(cols, rows));
        std::vector<ConstantSP> row;
        ConstantSP time = Util::createConstant(timeType_);
        time->setLong(useWindowStartTime_ ? begin : end);
        row.push_back(time);
        if (!keyColumns_.empty())
            for (const ConstantSP& k : groups_.keyOf(group)) row.push_back(k);
        row.insert(row.end(), values.begin(), values.end());
        out.push_back(std::move(row));
        return true;
    }

    void onTimer() {
        LockGuard<Mutex> guard(&mutex_);
        if (isDropped()) return;
        Journal journal(*this);
        try {
            lastSystemTime_ = std::max(lastSystemTime_, clock_.now());
            std::vector<std::vector<ConstantSP>> out;
            for (size_t g = 0; g < buffers_.size(); ++g) {
                journal.keep(static_cast<int>(g));
                advance(buffers_[g], static_cast<int>(g), lastSystemTime_, out);
            }
            if (!out.empty()) {
                std::vector<ConstantSP> cols = columnsOfRows(out, out.front().size());
                appendToOutput(cols);
            }
            journal.commit();
        } catch (const std::exception& e) {
            // The windows stay open: the next tick tries them again.
            journal.rollback();
            lastErrMsg_ = errorText(e);
        }
        refreshStat();
    }

    // Outputs the key's windows that end at or before t.
    void closeWindows(Buffer& b, int group, long long t, std::vector<std::vector<ConstantSP>>& out) {
        while (b.nextEnd != LONG_MIN && b.nextEnd <= t) {
            const long long end = b.nextEnd, begin = end - window_;
            while (b.start < b.times.size() && b.times[b.start] < begin) ++b.start;
            if (b.start == b.times.size()) {
                b.nextEnd = LONG_MIN;   // nothing left: the next row starts afresh
                break;
            }
            if (b.times[b.start] < end) emitWindow(b, group, end, end, out);
            b.nextEnd += step_;
            b.changed = b.start < b.times.size() && b.times.back() >= b.nextEnd - window_;
        }
    }

    // After a batch is in: rows that left every window are freed once garbageSize of them gathered
    // (and at least half the buffer, so freeing stays amortised). The kept rows are gathered aside
    // and swapped in; without the memory for them the key keeps its rows until a later batch.
    void compact(Buffer& b) noexcept {
        if (static_cast<long long>(b.start) < garbageSize_ || b.start * 2 < b.times.size()) return;
        try {
            std::vector<INDEX> keep;
            for (size_t r = b.start; r < b.times.size(); ++r) keep.push_back(static_cast<INDEX>(r));
            std::vector<VectorSP> kept;
            for (const VectorSP& c : b.columns) {
                ConstantSP rows = c->gather(keep.data(), static_cast<int>(keep.size()));
                kept.push_back(static_cast<Vector*>(rows.get()));
            }
            b.columns.swap(kept);
        } catch (const std::exception&) {
            return;
        }
        b.times.erase(b.times.begin(), b.times.begin() + static_cast<long>(b.start));
        b.start = 0;
    }

    // What a batch (or a tick of the clock) changes, as it was before: the keys it numbered, the
    // buffers it added, and of each buffer it touched the row count and the window marks. Its rows
    // are only ever appended during a batch, so cutting them back puts a buffer back.
    class Journal {
    public:
        explicit Journal(TimeSeriesEngine& e)
            : e_(e), groups_(e.groups_.size()), buffers_(e.buffers_.size()), systemTime_(e.lastSystemTime_),
              touched_(e.buffers_.size(), 0) {}
        void keep(int g) {
            if (static_cast<size_t>(g) >= buffers_ || touched_[g]) return;
            const Buffer& b = e_.buffers_[g];
            saved_.push_back({g, b.times.size(), b.columns.size(), b.start, b.nextEnd, b.lastTime, b.lastUpdate,
                              b.changed});
            touched_[g] = 1;
        }
        void rollback() noexcept {
            for (const Saved& s : saved_) {
                Buffer& b = e_.buffers_[s.group];
                b.times.resize(s.rows);
                if (s.columns == 0) b.columns.clear();
                for (VectorSP& c : b.columns)
                    if (c->size() > static_cast<INDEX>(s.rows)) c->resize(static_cast<INDEX>(s.rows));
                b.start = s.start;
                b.nextEnd = s.nextEnd;
                b.lastTime = s.lastTime;
                b.lastUpdate = s.lastUpdate;
                b.changed = s.changed;
            }
            saved_.clear();
            if (e_.buffers_.size() > buffers_)
                e_.buffers_.erase(e_.buffers_.begin() + static_cast<long>(buffers_), e_.buffers_.end());
            e_.groups_.truncate(groups_);
            e_.lastSystemTime_ = systemTime_;
        }
        void commit() noexcept {
            for (const Saved& s : saved_) e_.compact(e_.buffers_[s.group]);
            for (size_t g = buffers_; g < e_.buffers_.size(); ++g) e_.compact(e_.buffers_[g]);
            saved_.clear();
        }

    private:
        struct Saved {
            int group;
            size_t rows, columns, start;
            long long nextEnd, lastTime, lastUpdate;
            bool changed;
        };
        TimeSeriesEngine& e_;
        int groups_;
        size_t buffers_;
        long long systemTime_;
        std::vector<char> touched_;
        std::vector<Saved> saved_;
    };

    long long window_;
    long long step_;
    int timeColumn_;
    bool useSystemTime_;
    std::vector<int> keyColumns_;
    long long garbageSize_;
    long long updateTime_;
    bool useWindowStartTime_;
    long long lastSystemTime_ = LONG_MIN;
    SystemTimeClock clock_;
    EngineTimer timer_;
    DATA_TYPE timeType_;
    ExpressionRunner runner_;
    std::unique_ptr<AggregateMetrics> metrics_;
    KeyGroups groups_;
    std::vector<Buffer> buffers_;
};

}  // namespace

// createTimeSeriesEngine(name, windowSize, step, metrics, dummyTable, outputTable, timeColumn,
// [useSystemTime=false], [keyColumn], [garbageSize], [updateTime], [useWindowStartTime=false])
ConstantSP createTimeSeriesEngine(builtin::Call& call) {
    const char* fn = call.name;
    EngineArgs a(call);
    std::string name = a.name(0);
    std::vector<std::string> metrics = metricTexts(call[3], fn);
    TableSP dummy = a.dummyTable(4);
    TableSP output = a.table(5, "outputTable");
    bool useSystemTime = a.flag(7, false);
    int timeColumn = -1;
    if (!useSystemTime) {
        std::string timeName = a.text(6, "", "timeColumn");
        timeColumn = dummy->getColumnIndex(timeName);
        if (timeColumn < 0) call.fail("The time column " + timeName + " is not a column of the dummy table.");
        DATA_CATEGORY c = Util::getCategory(dummy->getColumnType(timeColumn));
        if (c != TEMPORAL && c != INTEGRAL) call.fail("The time column must be temporal or integral.");
    }
    // Lengths in the time column's unit (milliseconds with system time).
    DATA_TYPE timeType = useSystemTime ? DT_TIMESTAMP : dummy->getColumnType(timeColumn);
    long long windowSize = lengthInUnits(call[1], timeType, fn, "windowSize");
    long long step = isVoidArg(call.args, 2) ? windowSize : lengthInUnits(call[2], timeType, fn, "step");
    if (windowSize <= 0 || step <= 0) call.fail("windowSize and step must be positive.");
    if (windowSize % step != 0) call.fail("windowSize must be a multiple of step.");
    std::vector<int> keys;
    if (!isVoidArg(call.args, 8))
        for (const std::string& k : keyColumnNames(call[8], dummy, fn)) keys.push_back(dummy->getColumnIndex(k));
    long long garbageSize = a.integer(9, 50000, "garbageSize");
    if (garbageSize <= 0) call.fail("garbageSize must be a positive integer.");
    long long updateTime = isVoidArg(call.args, 10) ? 0 : lengthInUnits(call[10], timeType, fn, "updateTime");
    if (!isVoidArg(call.args, 10) && (updateTime <= 0 || step % updateTime != 0 || updateTime == step))
        call.fail("updateTime must be positive, less than step and divide it.");
    bool useWindowStartTime = a.flag(11, false);
    ObjectPtr<TimeSeriesEngine> engine = new TimeSeriesEngine(name, a.user(), dummy, output, windowSize, step,
                                                              timeColumn, useSystemTime, keys, garbageSize,
                                                              updateTime, useWindowStartTime);
    engine->setMetrics(metrics);
    registerEngine(engine);
    engine->startTimer();
    return engine;
}

}  // namespace qrn::stream
