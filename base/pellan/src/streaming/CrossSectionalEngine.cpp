// createCrossSectionalEngine: keeps the latest row of each key and, on each
// trigger, appends one row: the time, then the metrics over those rows.
#include <atomic>
#include <memory>
#include <set>

#include "../containers/ContainerOps.h"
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

// How a cross-section is triggered: each batch, each row, a timer, a count of keys at one time, or
// a step of the time column into a new bucket.
enum class Trigger { PerBatch, PerRow, Interval, KeyCount, DataInterval };

// Gives the name shown in the triggeringPattern column of the engine's status.
const char* triggerText(Trigger t) {
    switch (t) {
        case Trigger::PerBatch: return "perBatch";
        case Trigger::PerRow: return "perRow";
        case Trigger::Interval: return "interval";
        case Trigger::KeyCount: return "keyCount";
        case Trigger::DataInterval: return "dataInterval";
    }
    return "";
}

// The engine must get setMetrics before it processes rows or starts its timer, because
// crossSection evaluates metrics_.
class CrossSectionalEngine : public StreamEngineBase {
    class Journal;

public:
    CrossSectionalEngine(const std::string& name, const std::string& user, const TableSP& dummy,
                         const TableSP& output, std::vector<int> keys, Trigger trigger, long long interval,
                         bool useSystemTime, int timeColumn)
        : StreamEngineBase("CrossSectionalEngine", name, user, dummy, output),
          keys_(std::move(keys)),
          trigger_(trigger),
          interval_(interval),
          useSystemTime_(useSystemTime),
          timeColumn_(timeColumn) {
        runner_.runAs(user);
    }


    void setMetrics(const std::vector<std::string>& texts) {
        // Builds the metrics against the input's column names; the output must have one time
        // column plus one per metric, e.g. two metrics need three columns.
        metrics_ = std::make_unique<AggregateMetrics>(&runner_, *columnNames_, texts, "createCrossSectionalEngine");
        size_t expected = 1 + metrics_->size();
        if (outputTable_->columns() != static_cast<int>(expected))
            throw IllegalArgumentException("createCrossSectionalEngine",
                                           "The output table must have " + std::to_string(expected) +
                                               " columns: the time, then one per metric.");
        // isKey_ marks key columns by input index, so store never overwrites a group's key.
        isKey_.assign(dummyTable_->columns(), 0);
        for (int k : keys_) isKey_[k] = 1;
        // latest_ starts with one empty column per input column, with the input's types, holding
        // no groups yet.
        for (int c = 0; c < dummyTable_->columns(); ++c)
            latest_.push_back(Util::createVector(dummyTable_->getColumnType(c), 0, -1, true,
                                                 dummyTable_->getColumnExtraParam(c)));
    }

    // The interval pattern computes on a timer thread of its own, which keeps
    // the engine alive until it has stopped.
    void startTimer() {
        if (trigger_ != Trigger::Interval) return;
        ObjectPtr<CrossSectionalEngine> self(this);
        // The interval is read through a callback on each use, not copied once.
        timer_.start([this] { return interval_; }, [self] { self->onTimer(); });
    }

    // The base drop runs before the timer stops, so a tick that takes the mutex after it sees
    // isDropped and returns.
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
            statLayout({{"numRows", DT_LONG},
                        {"numMetrics", DT_LONG},
                        {"metrics", DT_STRING},
                        {"triggeringPattern", DT_STRING},
                        {"triggeringInterval", DT_LONG}},
                       {{"memoryUsed", DT_LONG}});
        return cols;
    }

    void statRow(std::vector<ConstantSP>& row) const override {
        commonStat(row);
        row.push_back(new Long(numRows_));
        row.push_back(new Long(static_cast<long long>(metrics_->size())));
        row.push_back(new String(metrics_->text()));
        row.push_back(new String(triggerText(trigger_)));
        row.push_back(new Long(interval_));
        snapshotStat(row);
        // Memory is estimated at 8 bytes a cell: 100 key groups over 5 columns gives 4000.
        row.push_back(new Long(static_cast<long long>(groups_.size()) * 8 * static_cast<long long>(latest_.size())));
    }

protected:
    // The journal goes to HeldBatch::settle through a shared pointer, so it stays alive as long as
    // settle holds the rollback callback.
    void process(const std::vector<ConstantSP>& columns, INDEX rows) override {
        // A batch is taken whole or not at all: the keys it numbered, the latest rows it replaced and
        // the trigger's marks are put back when any step refuses it, the output's append included.
        // Its cross-sections go out in one append at its end.
        auto journal = std::make_shared<Journal>(*this);
        try {
            processRows(columns, rows, *journal);
        } catch (...) {
            journal->rollback();
            throw;
        }
        HeldBatch::settle([journal] { journal->rollback(); }, [] {});
    }

    void processRows(const std::vector<ConstantSP>& columns, INDEX rows, Journal& journal) {
        std::vector<ConstantSP> keys;
        for (int k : keys_) keys.push_back(columns[k]);
        std::vector<int> rowGroups;
        // Numbers each row's key, adding groups for keys not seen before; rowGroups[i] is row i's
        // group.
        groups_.assign(keys, rows, rowGroups);
        std::vector<long long> times(rows, LONG_NULL);
        if (timeColumn_ >= 0) {
            // getLongConst may return its own buffer rather than fill times, so the values are
            // copied in; with no time column every time stays LONG_NULL.
            const long long* p = columns[timeColumn_]->getLongConst(0, static_cast<int>(rows), times.data());
            if (p != times.data()) std::copy(p, p + rows, times.begin());
        }
        std::vector<std::vector<ConstantSP>> out;
        for (INDEX i = 0; i < rows; ++i) {
            const long long t = times[i];
            // A row later than the current time closes that time: if it had keys but never reached
            // the count, it is still emitted once before counting starts again.
            if (trigger_ == Trigger::KeyCount && t != LONG_NULL && currentTime_ != LONG_NULL && t > currentTime_) {
                if (!keysAtTime_.empty() && !triggeredAtTime_) out.push_back(crossSection(currentTime_));
                keysAtTime_.clear();
                triggeredAtTime_ = false;
            }
            // A row whose bucket is past the last time's bucket closes that bucket, if rows came
            // since the last output: interval 1000, last 1999, row 2000 emits at 1999.
            if (trigger_ == Trigger::DataInterval && t != LONG_NULL && lastTime_ != LONG_NULL && updated_ &&
                bucketOf(t) > bucketOf(lastTime_))
                out.push_back(crossSection(lastTime_));
            store(columns, i, rowGroups[i], journal);
            // lastTime_ only moves forward; late rows are stored but do not move it back.
            if (t != LONG_NULL && (lastTime_ == LONG_NULL || t >= lastTime_)) lastTime_ = t;
            switch (trigger_) {
                case Trigger::PerRow: out.push_back(crossSection(useSystemTime_ ? LONG_NULL : t)); break;
                case Trigger::KeyCount:
                    // Late rows are stored but not counted. With interval 3, keys A, B, C at time
                    // 10 emit at 10 on C; more rows at 10 do not emit again.
                    if (t != LONG_NULL && (currentTime_ == LONG_NULL || t >= currentTime_)) {
                        currentTime_ = t;
                        keysAtTime_.insert(rowGroups[i]);
                        if (!triggeredAtTime_ && static_cast<long long>(keysAtTime_.size()) >= interval_) {
                            out.push_back(crossSection(t));
                            triggeredAtTime_ = true;
                        }
                    }
                    break;
                default: break;
            }
        }
        // The batch's cross-section carries the last row's time unless system time is used.
        if (trigger_ == Trigger::PerBatch) out.push_back(crossSection(useSystemTime_ ? LONG_NULL : times[rows - 1]));
        if (!out.empty()) {
            // Every cross-section of the batch goes out in one append, turning rows into columns.
            std::vector<ConstantSP> cols = columnsOfRows(out, out.front().size());
            appendToOutput(cols);
        }
    }

private:
    // What a batch changes, as it was before: the keys it numbered, the latest rows (a share of each
    // column, taken before the batch first replaces an older key's row, so that the replacement writes
    // a copy), and the trigger's marks. Putting back swaps the shares in and cuts, with no allocation.
    class Journal {
    public:
        explicit Journal(CrossSectionalEngine& e)
            : e_(e), groups_(e.groups_.size()), updated_(e.updated_), lastTime_(e.lastTime_),
              currentTime_(e.currentTime_), triggeredAtTime_(e.triggeredAtTime_) {
            if (e.trigger_ == Trigger::KeyCount) keysAtTime_ = e.keysAtTime_;
        }
        // Before the batch replaces the latest row of group g.
        void keep(int g) {
            // A group at or past the old count is new and is cut off on rollback, so it needs no
            // copy; the shares are taken only once per batch.
            if (g >= groups_ || !kept_.empty()) return;
            std::vector<VectorSP> kept;
            // The rows before the batch: its new keys, if any came before, sit past them.
            for (const VectorSP& v : e_.latest_) {
                // Each share covers only the groups that existed before the batch.
                ConstantSP share = containers::sharePrefix(v, groups_);
                kept.push_back(static_cast<Vector*>(share.get()));
            }
            kept_.swap(kept);
        }
        // Undoes the batch in place: restores the old columns, drops new groups' rows and
        // numbering, and puts back the trigger marks.
        void rollback() noexcept {
            if (!kept_.empty()) e_.latest_.swap(kept_);
            for (const VectorSP& v : e_.latest_)
                if (v->size() > groups_) v->resize(groups_);
            e_.groups_.truncate(groups_);
            e_.updated_ = updated_;
            e_.lastTime_ = lastTime_;
            e_.currentTime_ = currentTime_;
            e_.triggeredAtTime_ = triggeredAtTime_;
            if (e_.trigger_ == Trigger::KeyCount) e_.keysAtTime_.swap(keysAtTime_);
        }

    private:
        CrossSectionalEngine& e_;
        int groups_;
        bool updated_;
        long long lastTime_, currentTime_;
        bool triggeredAtTime_;
        std::set<int> keysAtTime_;
        std::vector<VectorSP> kept_;
    };

    // Floor division, so negative times fall in the right bucket: interval 1000 puts −1500 in
    // bucket −2 and 2500 in bucket 2.
    long long bucketOf(long long t) const {
        long long m = t % interval_;
        if (m < 0) m += interval_;
        return (t - m) / interval_;
    }

    // A group at or past a column's end is appended as a new row; an existing group has only its
    // non-key cells overwritten.
    void store(const std::vector<ConstantSP>& columns, INDEX row, int group, Journal& journal) {
        journal.keep(group);
        for (size_t c = 0; c < columns.size(); ++c) {
            Vector* v = static_cast<Vector*>(latest_[c].get());
            if (group >= v->size()) v->append(columns[c], row, 1);
            // A group's key columns hold its key for good.
            else if (!isKey_[c]) v->set(group, columns[c], row);
        }
        updated_ = true;
    }

    // One output row over the latest rows; time LONG_NULL means system time.
    std::vector<ConstantSP> crossSection(long long time) {
        // Metrics see every group's latest row at once, one column per input column.
        std::vector<ConstantSP> values = metrics_->evaluate(std::vector<ConstantSP>(latest_.begin(), latest_.end()));
        ConstantSP t;
        // System time is used for LONG_NULL and whenever useSystemTime is set; otherwise the time
        // takes the time column's type.
        if (time == LONG_NULL || useSystemTime_) {
            t = Util::createConstant(DT_TIMESTAMP);
            t->setLong(clock_.now());
        } else {
            t = Util::createConstant(dummyTable_->getColumnType(timeColumn_));
            t->setLong(time);
        }
        std::vector<ConstantSP> row{t};
        row.insert(row.end(), values.begin(), values.end());
        // Clearing updated_ here lets the timer and dataInterval patterns skip output until a new
        // row is stored.
        updated_ = false;
        return row;
    }

    void emit(long long time) {
        std::vector<ConstantSP> row = crossSection(time);
        std::vector<ConstantSP> cols = columnsOfRows({row}, row.size());
        appendToOutput(cols);
    }

    // Takes the engine mutex, so a tick never runs during a batch; with nothing new since the last
    // output it returns without emitting.
    void onTimer() {
        LockGuard<Mutex> guard(&mutex_);
        if (isDropped() || !updated_) return;
        try {
            emit(useSystemTime_ ? LONG_NULL : lastTime_);
        } catch (const std::exception& e) {
            // The rows stay unsent: the next tick tries them again.
            updated_ = true;
            lastErrMsg_ = errorText(e);
        }
        refreshStat();
    }

    std::vector<int> keys_;
    Trigger trigger_;
    long long interval_;
    bool useSystemTime_;
    int timeColumn_;
    ExpressionRunner runner_;
    std::unique_ptr<AggregateMetrics> metrics_;
    KeyGroups groups_;
    std::vector<VectorSP> latest_;   // one row per key group
    std::vector<char> isKey_;        // by input column
    bool updated_ = false;
    long long lastTime_ = LONG_NULL;
    long long currentTime_ = LONG_NULL;
    std::set<int> keysAtTime_;
    bool triggeredAtTime_ = false;
    SystemTimeClock clock_;
    EngineTimer timer_;
};

}  // namespace

// createCrossSectionalEngine(name, metrics, dummyTable, outputTable, keyColumn,
// [triggeringPattern="perBatch"], [triggeringInterval=1000], [useSystemTime=true], [timeColumn])
ConstantSP createCrossSectionalEngine(builtin::Call& c) {
    // Validates every argument before building the engine.
    const char* fn = c.name;
    EngineArgs a(c);
    std::string name = a.name(0);
    std::vector<std::string> metrics = metricTexts(c[1], fn);
    TableSP dummy = a.dummyTable(2);
    TableSP output = a.table(3, "outputTable");
    std::vector<int> keys;
    // Each key column name is turned into its index in the dummy table.
    for (const std::string& k : keyColumnNames(c[4], dummy, fn)) keys.push_back(dummy->getColumnIndex(k));
    std::string pattern = a.text(5, "perBatch", "triggeringPattern");
    Trigger trigger;
    if (pattern == "perBatch") trigger = Trigger::PerBatch;
    else if (pattern == "perRow") trigger = Trigger::PerRow;
    else if (pattern == "interval") trigger = Trigger::Interval;
    else if (pattern == "keyCount") trigger = Trigger::KeyCount;
    else if (pattern == "dataInterval") trigger = Trigger::DataInterval;
    else
        c.fail("triggeringPattern must be one of perBatch, perRow, interval, keyCount, dataInterval.");
    bool useSystemTime = a.flag(7, true);
    int timeColumn = -1;
    // Without a time column, timeColumn stays −1, which later checks treat as absent.
    if (!isVoidArg(c.args, 8)) {
        std::string timeName = a.text(8, "", "timeColumn");
        timeColumn = dummy->getColumnIndex(timeName);
        if (timeColumn < 0) c.fail("The time column " + timeName + " is not a column of the dummy table.");
    }
    // keyCount counts keys; interval is in milliseconds; dataInterval in the time column's unit.
    long long interval = 1000;
    if (!isVoidArg(c.args, 6)) {
        // dataInterval reads the length in the time column's unit; other patterns pass DT_VOID.
        DATA_TYPE unitType = trigger == Trigger::DataInterval && timeColumn >= 0 ? dummy->getColumnType(timeColumn) : DT_VOID;
        interval = trigger == Trigger::KeyCount ? a.integer(6, 1000, "triggeringInterval")
                                                : lengthInUnits(c[6], unitType, fn, "triggeringInterval");
    }
    if (interval <= 0) c.fail("triggeringInterval must be positive.");
    if (!useSystemTime && timeColumn < 0) c.fail("timeColumn is required when useSystemTime is false.");
    // keyCount and dataInterval compare row times, so both need data time from a real column.
    if ((trigger == Trigger::KeyCount || trigger == Trigger::DataInterval) && (timeColumn < 0 || useSystemTime))
        c.fail("The " + pattern + " pattern needs a time column and useSystemTime false.");
    ObjectPtr<CrossSectionalEngine> engine =
        new CrossSectionalEngine(name, a.user(), dummy, output, keys, trigger, interval, useSystemTime, timeColumn);
    // Metrics are set before registering and before the timer starts, since onTimer evaluates
    // them.
    engine->setMetrics(metrics);
    registerEngine(engine);
    engine->startTimer();
    return engine;
}

}  // namespace qrn::stream
