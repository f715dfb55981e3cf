// replay: rows of input tables (or of data sources, read one at a time)
// appended to output tables in time order, at full speed or at a rate.
#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "../functions/TemporalSupport.h"
#include "../storage/DataSourceAccess.h"
#include "Exceptions.h"
#include "StreamTable.h"
#include "Expression.h"
#include "Table.h"
#include "Util.h"
#include "Vector.h"

namespace qrn {

namespace {

using builtin::Call;

// Nanoseconds in a day, used to cut a timestamp down to midnight.
constexpr long long NANOS_PER_DAY = 86400000000000LL;
// Rows appended in one step at most, which bounds each gather and keeps pacing checks frequent.
constexpr INDEX MAX_RUN = 65536;

bool absent(const Call& c, size_t at) {
    // An argument counts as absent when it is past the end, a null pointer, nothing, or of type
    // VOID.
    return c.size() <= at || c[at].isNull() || c[at]->isNothing() || c[at]->getType() == DT_VOID;
}

bool isTuple(const ConstantSP& v) { return !v.isNull() && v->isVector() && v->getType() == DT_ANY; }

// One input: its parts (tables or data sources) in order, the current one
// read and ordered by time.
class Input {
public:
    // Parts are read in this order, one at a time, through next.
    std::vector<ConstantSP> parts;
    std::string dateColumn, timeColumn;

    // Reads parts until one has rows; false at the end.
    bool next(const Call& c) {
        while (nextPart_ < parts.size()) {
            ConstantSP part = parts[nextPart_++];
            // A data source is read only when its turn comes, so a single part's rows are held at
            // a time.
            if (dfs::isDataSource(part)) part = dfs::dataSourceValue(c.heap, part);
            if (part.isNull() || !part->isTable()) c.fail("An input must be a table or data sources giving tables.");
            // Rows of one moment: another thread may append to the input meanwhile.
            part = readView(part);
            auto* t = static_cast<Table*>(part.get());
            rows_ = t->size();
            // Parts with no rows are skipped.
            if (rows_ == 0) continue;
            table_ = part;
            columns_.clear();
            // A paced replay lets others run while it waits: it reads copies, which they can't change.
            for (int i = 0; i < t->columns(); ++i) columns_.push_back(paced ? t->getColumn(i)->getValue() : t->getColumn(i));
            keys_ = timeKeys(c, *t);
            order_.resize(rows_);
            for (INDEX i = 0; i < rows_; ++i) order_[i] = i;
            // Sorting is skipped when the keys already ascend; the stable sort keeps equal keys in
            // their table order, so keys 5, 3, 5 give the order 1, 0, 2 and the keys 3, 5, 5.
            if (!std::is_sorted(keys_.begin(), keys_.end())) {
                std::stable_sort(order_.begin(), order_.end(), [&](INDEX a, INDEX b) { return keys_[a] < keys_[b]; });
                std::vector<long long> sorted(rows_);
                for (INDEX i = 0; i < rows_; ++i) sorted[i] = keys_[order_[i]];
                keys_.swap(sorted);
            }
            pos_ = 0;
            return true;
        }
        // At the end nothing is held and active() is false.
        table_ = nullptr;
        rows_ = pos_ = 0;
        return false;
    }

    bool active() const { return pos_ < rows_; }
    // Valid only while active().
    long long key() const { return keys_[pos_]; }
    // i counts from the current position, not from the start of the part.
    long long keyAt(INDEX i) const { return keys_[pos_ + i]; }
    INDEX left() const { return rows_ - pos_; }
    // The columns of the next n rows, in time order.
    std::vector<ConstantSP> take(INDEX n) {
        std::vector<ConstantSP> out;
        for (const ConstantSP& col : columns_)
            out.push_back(static_cast<Vector*>(col.get())->gather(order_.data() + pos_, static_cast<int>(n)));
        pos_ += n;
        return out;
    }
    bool temporal = false;
    bool paced = false;

private:
    // Nanoseconds since the epoch for temporal columns (a date column plus a
    // time-of-day column when both are given), raw values for integral ones;
    // nulls first. All zero without time columns: the rows keep their order.
    std::vector<long long> timeKeys(const Call& c, const Table& t) {
        // Keys start at zero and each time column read adds to them.
        std::vector<long long> keys(rows_, 0);
        auto read = [&](const std::string& name, bool dayOnly) {
            int at = t.getColumnIndex(name);
            if (at < 0) c.fail("The time column " + name + " is not a column of an input.");
            DATA_TYPE type = t.getColumnType(at);
            DATA_CATEGORY cat = Util::getCategory(type);
            // per scales temporal units to nanoseconds; a MONTH column yields 0 and is refused
            // below, and integral columns keep their raw values.
            long long per = cat == TEMPORAL ? builtin::nanosPerUnit(type) : 1;
            if (cat != TEMPORAL && cat != INTEGRAL) c.fail("The time column " + name + " must be temporal or integral.");
            if (cat == TEMPORAL && per == 0) c.fail("The time column " + name + " must not be a MONTH column.");
            // Set by the last column read.
            temporal = cat == TEMPORAL;
            ConstantSP col = t.getColumn(at);
            std::vector<long long> v(rows_);
            col->getLong(0, static_cast<int>(rows_), v.data());
            for (INDEX i = 0; i < rows_; ++i) {
                // LLONG_MIN marks a null key; once either column is null the row's key stays
                // LLONG_MIN, the lowest value, so such rows sort first.
                if (v[i] == LLONG_MIN || keys[i] == LLONG_MIN) {
                    keys[i] = LLONG_MIN;
                    continue;
                }
                long long x = v[i] * per;
                // Keeps only the date part, rounding toward the earlier midnight: x = -1 gives (-1
                // % D + D) % D = D - 1, so x becomes -D, the start of the previous day.
                if (dayOnly) x -= ((x % NANOS_PER_DAY) + NANOS_PER_DAY) % NANOS_PER_DAY;
                keys[i] += x;
            }
            return type;
        };
        // Two distinct columns make the key a date plus a time of day; a name given for both is
        // read once, as a full timestamp.
        const bool both = !dateColumn.empty() && !timeColumn.empty() && dateColumn != timeColumn;
        if (!dateColumn.empty()) {
            DATA_TYPE type = read(dateColumn, both);
            if (both && !builtin::hasDate(type)) c.fail("The date column " + dateColumn + " must hold dates.");
        }
        if (!timeColumn.empty() && timeColumn != dateColumn) {
            DATA_TYPE type = read(timeColumn, false);
            if (both && builtin::hasDate(type)) c.fail("The time column " + timeColumn + " must hold times of day.");
        }
        return keys;
    }

    size_t nextPart_ = 0;
    ConstantSP table_;
    std::vector<ConstantSP> columns_;
    std::vector<long long> keys_;
    std::vector<INDEX> order_;
    INDEX rows_ = 0, pos_ = 0;
};

// A single table or data source, or a non-empty tuple of data sources only, is one input whose
// parts are read in turn; any other tuple is one input per element.
std::vector<Input> inputsOf(const Call& c, const ConstantSP& v) {
    auto partsOf = [&](const ConstantSP& x) {
        std::vector<ConstantSP> parts;
        if (x->isTable() || dfs::isDataSource(x)) {
            parts.push_back(x);
        } else if (isTuple(x)) {
            for (INDEX i = 0; i < x->size(); ++i) {
                if (!dfs::isDataSource(x->get(i))) c.fail("An input must be a table, a data source or a tuple of them.");
                parts.push_back(x->get(i));
            }
        } else {
            c.fail("An input must be a table, a data source or a tuple of them.");
        }
        return parts;
    };
    std::vector<Input> inputs;
    if (v.isNull()) c.fail("inputTables must be a table or a tuple of tables.");
    bool sourcesOnly = isTuple(v) && v->size() > 0;
    if (isTuple(v))
        for (INDEX i = 0; i < v->size(); ++i) sourcesOnly = sourcesOnly && dfs::isDataSource(v->get(i));
    if (!isTuple(v) || sourcesOnly) {
        inputs.emplace_back();
        inputs.back().parts = partsOf(v);
        return inputs;
    }
    // Only an empty tuple reaches here with size 0, since sourcesOnly needs a non-empty tuple.
    if (v->size() == 0) c.fail("inputTables must not be empty.");
    for (INDEX i = 0; i < v->size(); ++i) {
        inputs.emplace_back();
        inputs.back().parts = partsOf(v->get(i));
    }
    return inputs;
}

std::vector<ObjectPtr<Table>> outputsOf(const Call& c, const ConstantSP& v, size_t inputs) {
    std::vector<ObjectPtr<Table>> out;
    if (!v.isNull() && v->isTable()) {
        out.emplace_back(static_cast<Table*>(v.get()));
    } else if (isTuple(v)) {
        for (INDEX i = 0; i < v->size(); ++i) {
            ConstantSP t = v->get(i);
            if (t.isNull() || !t->isTable()) c.fail("outputTables must be a table or a tuple of tables.");
            out.emplace_back(static_cast<Table*>(t.get()));
        }
    } else {
        c.fail("outputTables must be a table or a tuple of tables.");
    }
    // One output table takes every input's rows; otherwise the i-th output takes the i-th input's.
    if (out.size() != 1 && out.size() != inputs)
        c.fail("Give one output table, or one per input table (" + std::to_string(inputs) + ").");
    return out;
}

// A column name for every input: one name, or one per input.
std::vector<std::string> columnNames(const Call& c, size_t at, size_t inputs, const char* what) {
    // Empty names mean no time column for that input.
    std::vector<std::string> names(inputs);
    if (absent(c, at)) return names;
    const ConstantSP& v = c[at];
    if (v->getCategory() != LITERAL) c.fail(std::string(what) + " must be a string or a string vector.");
    if (v->isScalar()) {
        std::fill(names.begin(), names.end(), v->getString());
    } else {
        if (static_cast<size_t>(v->size()) != inputs)
            c.fail(std::string(what) + " must give one name, or one per input table.");
        for (size_t i = 0; i < inputs; ++i) names[i] = v->getString(static_cast<INDEX>(i));
    }
    return names;
}

// replay(inputTables, outputTables, [dateColumn], [timeColumn], [replayRate], [absoluteRate=true])
ConstantSP replayFn(Call& c) {
    std::vector<Input> inputs = inputsOf(c, c[0]);
    std::vector<ObjectPtr<Table>> outputs = outputsOf(c, c[1], inputs.size());
    std::vector<std::string> dates = columnNames(c, 2, inputs.size(), "dateColumn");
    std::vector<std::string> times = columnNames(c, 3, inputs.size(), "timeColumn");
    for (size_t i = 0; i < inputs.size(); ++i) {
        inputs[i].dateColumn = dates[i];
        inputs[i].timeColumn = times[i];
        // Merging several inputs needs keys; without a time column every key is 0.
        if (inputs.size() > 1 && dates[i].empty() && times[i].empty())
            c.fail("Several inputs are merged by time: give dateColumn or timeColumn.");
    }
    double rate = 0;
    if (!absent(c, 4)) {
        // !(x > 0) also refuses NaN.
        if (!c[4]->isScalar() || c[4]->isNull() ||
            (c[4]->getCategory() != INTEGRAL && c[4]->getCategory() != FLOATING) || !(c[4]->getDouble() > 0))
            c.fail("replayRate must be a positive number.");
        rate = c[4]->getDouble();
    }
    bool absolute = true;
    if (!absent(c, 5)) {
        if (!c[5]->isScalar() || c[5]->isNull()) c.fail("absoluteRate must be a boolean.");
        absolute = c[5]->getBool() != 0;
    }
    for (Input& in : inputs) {
        // Set before the first next, which reads it when copying the columns.
        in.paced = rate > 0;
        in.next(c);
    }
    if (rate > 0 && !absolute) {
        for (const Input& in : inputs)
            if (in.dateColumn.empty() && in.timeColumn.empty())
                c.fail("A rate relative to the data's time needs dateColumn or timeColumn.");
        for (const Input& in : inputs)
            if (in.active() && !in.temporal) c.fail("A rate relative to the data's time needs temporal time columns.");
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    long long emitted = 0;
    // The lowest non-null first key among the inputs is the origin of data time for a relative
    // rate.
    long long firstKey = LLONG_MIN;
    for (const Input& in : inputs)
        if (in.active() && in.key() != LLONG_MIN && (firstKey == LLONG_MIN || in.key() < firstKey)) firstKey = in.key();
    while (true) {
        // The input whose next row comes first (the lower input on a tie), and the next row of the others.
        int best = -1, second = -1;
        for (int i = 0; i < static_cast<int>(inputs.size()); ++i) {
            if (!inputs[i].active()) continue;
            if (best < 0 || inputs[i].key() < inputs[best].key()) {
                second = best;
                best = i;
            } else if (second < 0 || inputs[i].key() < inputs[second].key()) {
                second = i;
            }
        }
        if (best < 0) break;
        Input& in = inputs[best];
        INDEX run = std::min(in.left(), MAX_RUN);
        if (second >= 0) {
            const long long bound = inputs[second].key();
            INDEX n = 0;
            while (n < run && (in.keyAt(n) < bound || (in.keyAt(n) == bound && best < second))) ++n;
            run = n;
        }
        if (rate > 0) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            INDEX due = 0;
            if (absolute) {
                // Rows allowed so far at rate rows per second: with rate 100, 0.5 s elapsed and 40
                // rows emitted, allowed is 50 + 1 - 40 = 11.
                const long long allowed = static_cast<long long>(elapsed * rate) + 1 - emitted;
                due = static_cast<INDEX>(std::clamp<long long>(allowed, 0, run));
            } else {
                // Data time may advance rate seconds per wall-clock second, counted in nanoseconds
                // from firstKey; rows with null keys are due at once.
                const double reached = firstKey == LLONG_MIN ? 0 : elapsed * rate * 1e9;
                while (due < run && (in.keyAt(due) == LLONG_MIN || static_cast<double>(in.keyAt(due) - firstKey) <= reached))
                    ++due;
            }
            if (due == 0) {
                // Seconds until the next row is due, clamped to between 0.1 ms and 50 ms so the
                // due count is checked again soon.
                double wait = absolute ? (static_cast<double>(emitted) / rate - elapsed)
                                       : (static_cast<double>(in.key() - firstKey) / (rate * 1e9) - elapsed);
                const auto pause = std::chrono::duration<double>(std::clamp(wait, 1e-4, 0.05));
                // The sleep is run through streaming::waitOutside.
                streaming::waitOutside([&] { std::this_thread::sleep_for(pause); });
                continue;
            }
            run = due;
        }
        std::vector<ConstantSP> columns = in.take(run);
        // One shared output, or the one matching the chosen input.
        const ObjectPtr<Table>& out = outputs.size() == 1 ? outputs[0] : outputs[best];
        int inserted = 0;
        std::string err;
        if (!out->append(columns, inserted, err)) throw RuntimeException("replay: " + err);
        emitted += run;
        // When a part runs out the next one is read, which may end this input.
        if (!in.active()) in.next(c);
    }
    return Expression::void_;
}

}  // namespace

namespace builtin {

const Family replayFunctions{{
    fn<"replay", &replayFn>(2, 6, Kind::System,
                            "replay(inputTables, outputTables, [dateColumn], [timeColumn], [replayRate], [absoluteRate])"),
}};

}  // namespace builtin
}  // namespace qrn
