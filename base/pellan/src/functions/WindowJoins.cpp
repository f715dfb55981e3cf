// Window joins and the sorted search behind as-of lookups: wj, pwj, asof.
//
// A window join groups the right rows by the exact keys, orders each group by
// time once and walks the left rows of the group in time order with two
// pointers, so each right row enters and leaves a window once. Sums, counts,
// averages and moments come from prefix sums, min and max from monotone
// queues; any other aggregate is called on the window's rows.
#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <numeric>

#include "ContainerUtil.h"
#include "FunctionSupport.h"
#include "Heap.h"
#include "MetaCode.h"
#include "ScriptInterpreter.h"
#include "SortRuns.h"
#include "SqlEngine.h"
#include "StreamTable.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Answers the table behind the argument without taking ownership; a null or non-table argument
// fails with the argument's name.
Table* tableArg(const ConstantSP& t, const char* fn, const char* what) {
    if (t.isNull() || !t->isTable()) fail(fn, std::string(what) + " must be a table");
    return static_cast<Table*>(t.get());
}

// A linear search by exact name: the first matching column wins, and a missing one fails.
int columnOf(Table* t, const std::string& name, const char* fn) {
    for (int c = 0; c < t->columns(); ++c)
        if (t->getColumnName(c) == name) return c;
    fail(fn, "The column \"" + name + "\" does not exist");
}

// Accepts one string or a vector of them; an empty vector fails.
std::vector<std::string> names(const ConstantSP& v, const char* fn, const char* what) {
    if (!isText(v)) fail(fn, std::string(what) + " must be strings");
    std::vector<std::string> out;
    if (v->isScalar()) out.push_back(v->getString());
    else
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    if (out.empty()) fail(fn, std::string(what) + " must not be empty");
    return out;
}

bool isFloating(DATA_TYPE t) { return t == DT_FLOAT || t == DT_DOUBLE; }

// Ordered values of a time or number column as doubles (nulls: NaN), exact
// for integers and temporals up to 2^53.
std::vector<double> orderedValues(const ConstantSP& v, const char* fn) {
    DATA_CATEGORY c = v->getCategory();
    if (c != TEMPORAL && c != INTEGRAL && c != FLOATING && c != DENARY)
        fail(fn, "The time column must be temporal or numeric");
    INDEX n = v->size();
    std::vector<double> out(n);
    // Floating and decimal columns go through Doubles. Their nulls become NaN so later code can
    // test them with isnan.
    if (isFloating(v->getType()) || c == DENARY) {
        Doubles d(v, fn);
        for (INDEX i = 0; i < n; ++i) out[i] = isNullDouble(d[i]) ? NAN : d[i];
        return out;
    }
    // Other columns are read as LONG in blocks of at most 4096, so the buffer stays small for long
    // columns. Values are read through p, the pointer each call answers.
    std::vector<long long> buf(std::min<INDEX>(n, 4096));
    for (INDEX s = 0; s < n; s += 4096) {
        int len = static_cast<int>(std::min<INDEX>(4096, n - s));
        const long long* p = v->getLongConst(s, len, buf.data());
        for (int i = 0; i < len; ++i) out[s + i] = p[i] == LONG_NULL ? NAN : static_cast<double>(p[i]);
    }
    return out;
}

// ---- aggregates of a window join ----

enum class Agg { Sum, Avg, Count, Sum2, Std, Var, Stdp, Varp, Min, Max, First, Last, Wsum, Wavg, Generic };

// Fast paths are chosen by name and argument count together. sum with one column is Agg::Sum, but
// with two columns it is Generic and is called per window. Only wsum and wavg take two columns.
Agg aggKind(const std::string& f, size_t argc) {
    static const std::pair<const char*, Agg> unary[] = {
        {"sum", Agg::Sum}, {"avg", Agg::Avg}, {"count", Agg::Count}, {"sum2", Agg::Sum2}, {"std", Agg::Std},
        {"var", Agg::Var}, {"stdp", Agg::Stdp}, {"varp", Agg::Varp}, {"min", Agg::Min}, {"max", Agg::Max},
        {"first", Agg::First}, {"last", Agg::Last}};
    if (argc == 1)
        for (auto& [name, kind] : unary)
            if (f == name) return kind;
    if (argc == 2 && f == "wsum") return Agg::Wsum;
    if (argc == 2 && f == "wavg") return Agg::Wavg;
    return Agg::Generic;
}

// One parsed aggregate: the built-in's name, the output column's name, and the right-table column
// numbers of its arguments in order.
struct AggSpec {
    std::string function, alias;
    std::vector<int> columns;  // right-table columns
    Agg kind = Agg::Generic;
};

std::string trim(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    // A string of only whitespace trims to empty.
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Top-level comma split (outside brackets and quotes).
std::vector<std::string> splitTop(const std::string& s) {
    // depth counts open brackets, and quote suspends all splitting until its match. So "wavg(p,
    // q), f([1, 2])" splits into "wavg(p, q)" and "f([1, 2])". Empty pieces between commas are
    // kept; only a blank tail is dropped.
    std::vector<std::string> out;
    int depth = 0;
    char quote = 0;
    std::string cur;
    for (char ch : s) {
        if (quote) {
            if (ch == quote) quote = 0;
        } else if (ch == '"' || ch == '\'') {
            quote = ch;
        } else if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            --depth;
        } else if (ch == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += ch;
    }
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

bool isIdentifier(const std::string& s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// "f(col, ...) [as alias]" over columns of the right table.
AggSpec parseAggregate(std::string text, Table* right, const char* fn) {
    text = trim(text);
    AggSpec spec;
    // The alias follows the last " as " and is taken only when an identifier follows it. So
    // "avg(price) as p" gives alias p, function avg and the price column.
    size_t as = text.rfind(" as ");
    if (as != std::string::npos && isIdentifier(trim(text.substr(as + 4)))) {
        spec.alias = trim(text.substr(as + 4));
        text = trim(text.substr(0, as));
    }
    size_t open = text.find('(');
    const std::string shape = "an aggregate must be a function of right-table columns, such as <avg(price)>";
    if (open == std::string::npos || text.back() != ')') fail(fn, shape);
    spec.function = trim(text.substr(0, open));
    if (!isIdentifier(spec.function)) fail(fn, shape);
    // Every argument must be a bare column name of the right table; an expression such as
    // price*qty fails the shape check.
    for (const std::string& arg : splitTop(text.substr(open + 1, text.size() - open - 2))) {
        if (!isIdentifier(arg)) fail(fn, shape);
        spec.columns.push_back(columnOf(right, arg, fn));
    }
    if (spec.columns.empty()) fail(fn, shape);
    // The function must be registered even when a fast path will compute it, so the generic path
    // can rely on finding it.
    if (!script::FunctionRegistry::global().find(spec.function))
        fail(fn, "The aggregate function \"" + spec.function + "\" is not a built-in function");
    spec.kind = aggKind(spec.function, spec.columns.size());
    // The default alias joins the function and column names, as in wavg_price_qty.
    if (spec.alias.empty()) {
        spec.alias = spec.function;
        for (int c : spec.columns) spec.alias += "_" + right->getColumnName(c);
    }
    return spec;
}

std::vector<AggSpec> aggregates(const ConstantSP& v, Table* right, const char* fn) {
    std::vector<std::string> texts;
    auto add = [&](const ConstantSP& code) {
        std::string t = trim(sql::codeText(code));
        // Angle brackets around meta code are stripped, then one outer bracket pair is split into
        // its aggregates, so <[avg(price), sum(qty)]> yields two texts.
        if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = trim(t.substr(1, t.size() - 2));
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            for (const std::string& part : splitTop(t.substr(1, t.size() - 2))) texts.push_back(part);
        } else {
            texts.push_back(t);
        }
    };
    // A vector of ANY holds one piece of meta code per element, and each may itself be a bracketed
    // list.
    if (v->getType() == DT_ANY && v->isVector()) {
        for (INDEX i = 0; i < v->size(); ++i) add(v->get(i));
    } else if (v->getType() == DT_CODE || v->getForm() == DF_SCALAR) {
        add(v);
    } else {
        fail(fn, "aggs must be meta code, e.g. <[avg(price), sum(qty)]>");
    }
    std::vector<AggSpec> out;
    for (const std::string& t : texts) out.push_back(parseAggregate(t, right, fn));
    return out;
}

// Window ends [lo, hi) over a group's time-ordered right rows, per left row.
struct Span {
    // lo and hi are positions in the group-and-time order of right rows, not row numbers; lo >= hi
    // means an empty window.
    INDEX lo, hi;
};

// Prefix sums over the right rows in group-and-time order, of each value less
// its group's first value so that moments keep their digits at large levels.
struct Prefix {
    // s and s2 sum the shifted values and their squares, and n counts non-null values. Each has m
    // + 1 entries, so a window [lo, hi) is entry hi less entry lo.
    std::vector<long double> s, s2;
    std::vector<double> shift;
    std::vector<INDEX> n;
    void build(const double* x, const std::vector<INDEX>& order, const std::vector<INDEX>& groupStart) {
        size_t m = order.size();
        s.assign(m + 1, 0), s2.assign(m + 1, 0), n.assign(m + 1, 0), shift.assign(m + 1, 0);
        for (size_t g = 0; g + 1 < groupStart.size(); ++g) {
            // The shift c is the group's first non-null value in time order, or 0 when the group
            // has none, and every position of the group stores it.
            double c = 0;
            for (INDEX k = groupStart[g]; k < groupStart[g + 1]; ++k)
                if (!isNullDouble(x[order[k]])) {
                    c = x[order[k]];
                    break;
                }
            for (INDEX k = groupStart[g]; k < groupStart[g + 1]; ++k) shift[k] = c;
        }
        for (size_t k = 0; k < m; ++k) {
            double v = x[order[k]];
            bool ok = !isNullDouble(v);
            // Nulls add nothing to any sum but still take a position, so positions line up with
            // the order.
            long double d = ok ? static_cast<long double>(v) - shift[k] : 0.0L;
            s[k + 1] = s[k] + d;
            s2[k + 1] = s2[k] + d * d;
            n[k + 1] = n[k] + ok;
        }
    }
};

// f(g) for every group g: batches of groups of about a chunk of left rows
// each on the pool when the rows are many, else in order on this thread.
template <class F>
void forGroupBatches(const std::vector<INDEX>& lstart, F f) {
    // groups is the count of groups; lstart holds one more entry than that.
    INDEX groups = static_cast<INDEX>(lstart.size()) - 1;
    if (groups <= 1 || !parallel::worthSpreading(static_cast<size_t>(lstart.back()))) {
        for (INDEX g = 0; g < groups; ++g) f(g);
        return;
    }
    std::vector<INDEX> batch;
    // rows starts at INT_MAX so the first group opens a batch, and a new batch opens once its
    // groups hold chunkRows left rows. With chunkRows 1000 and groups of 600, 600 and 300 rows,
    // batch is {0, 2, 3}: groups 0 and 1, then group 2.
    for (INDEX g = 0, rows = INT_MAX; g < groups; ++g) {
        if (static_cast<size_t>(rows) >= parallel::chunkRows()) batch.push_back(g), rows = 0;
        rows += lstart[g + 1] - lstart[g];
    }
    batch.push_back(groups);
    // Each group is handled whole by one task, so any state f keeps per group is never shared
    // between threads.
    parallel::forEach(batch.size() - 1, [&](size_t b) {
        for (INDEX g = batch[b]; g < batch[b + 1]; ++g) f(g);
    });
}

// The statistic of positions [lo, hi), all of one group.
double moment(Agg kind, const Prefix& p, INDEX lo, INDEX hi) {
    INDEX n = p.n[hi] - p.n[lo];
    // All positions of [lo, hi) share one shift because the window lies in one group, so shift[lo]
    // serves for the whole window.
    long double s = p.s[hi] - p.s[lo], c = p.shift[lo];
    switch (kind) {
        // Sum, mean and sum of squares add the shift back. With c the shift and d the shifted
        // values, the sum of (d + c) squared is s2 + 2cs + c squared times n.
        case Agg::Sum: return n ? static_cast<double>(s + c * n) : DOUBLE_NULL;
        case Agg::Avg: return n ? static_cast<double>(s / n + c) : DOUBLE_NULL;
        case Agg::Sum2: return n ? static_cast<double>((p.s2[hi] - p.s2[lo]) + 2 * c * s + c * c * n) : DOUBLE_NULL;
        default: break;
    }
    bool sample = kind == Agg::Std || kind == Agg::Var;
    // Variance does not change under the shift, so it uses the shifted sums directly; a sample
    // statistic needs two values. For 1000001, 1000002, 1000003 the shifted values are 0, 1, 2,
    // giving s = 3, s2 = 5, a sum of squares of 5 - 3 = 2 and a sample variance of 1.
    if (n < (sample ? 2 : 1)) return DOUBLE_NULL;
    long double mean = s / n;
    long double ss = (p.s2[hi] - p.s2[lo]) - s * mean;
    // Rounding can leave a tiny negative sum of squares, which would make the square root NaN.
    if (ss < 0) ss = 0;
    long double var = ss / (sample ? n - 1 : n);
    return static_cast<double>(kind == Agg::Std || kind == Agg::Stdp ? std::sqrt(var) : var);
}

ConstantSP windowJoin(Call& call, bool prevailing) {
    const char* fn = call.name;
    // leftCopy and rightCopy are declared here, so whatever wholeAppendsOf leaves in them outlives
    // every use of left and right.
    ObjectPtr<Table> leftCopy, rightCopy;
    Table* left = wholeAppendsOf(tableArg(call[0], fn, "leftTable"), leftCopy);
    Table* right = wholeAppendsOf(tableArg(call[1], fn, "rightTable"), rightCopy);
    // The window must be a pair or a two-element integral vector, without nulls and with start <=
    // end. -5:0 covers times from t - 5 to t, both ends included.
    if (!call[2]->isPair() && !(call[2]->isVector() && call[2]->size() == 2))
        fail(fn, "window must be a pair of integers, such as -5:0");
    if (call[2]->getCategory() != INTEGRAL) fail(fn, "window must be a pair of integers, such as -5:0");
    long long w1 = call[2]->getLong(0), w2 = call[2]->getLong(1);
    if (w1 == LONG_NULL || w2 == LONG_NULL || w1 > w2) fail(fn, "window must be a pair of integers with start <= end");
    // All matching columns but the last are exact keys; the last is the time column. Both tables
    // are looked up by the same names.
    std::vector<std::string> keyNames = names(call[4], fn, "matchingCols");
    std::vector<std::string> rightKeyNames = keyNames;
    std::vector<AggSpec> aggs = aggregates(call[3], right, fn);

    std::vector<ConstantSP> lk, rk;
    for (size_t i = 0; i + 1 < keyNames.size(); ++i) {
        lk.push_back(left->getColumn(columnOf(left, keyNames[i], fn)));
        rk.push_back(right->getColumn(columnOf(right, rightKeyNames[i], fn)));
    }
    ConstantSP ltCol = left->getColumn(columnOf(left, keyNames.back(), fn));
    ConstantSP rtCol = right->getColumn(columnOf(right, rightKeyNames.back(), fn));
    std::vector<double> lt = orderedValues(ltCol, fn), rt = orderedValues(rtCol, fn);

    INDEX nl = left->rows(), nr = right->rows();
    std::vector<INDEX> lkey(nl, 0), rkey(nr, 0);
    // With only a time column, every row is in group 0 from the zero-filled keys; otherwise
    // joinKeyNumbers gives both sides shared group numbers.
    INDEX groups = lk.empty() ? 1 : joinKeyNumbers(lk, rk, lkey, rkey);

    // right rows by group, in time order (stable; already sorted input costs one check)
    auto byGroupAndTime = [&](const std::vector<INDEX>& key, const std::vector<double>& t, INDEX n,
                              std::vector<INDEX>& start) {
        // A counting sort by group. start[g + 1] first counts group g's rows, then the prefix sum
        // turns start[g] into the group's first slot, and rows are placed in their original order.
        // Keys {1, 0, 1} give start {0, 1, 3} and order {1, 0, 2}. sortRuns then orders each
        // group's run by time.
        start.assign(groups + 1, 0);
        for (INDEX i = 0; i < n; ++i) ++start[key[i] + 1];
        for (INDEX g = 0; g < groups; ++g) start[g + 1] += start[g];
        std::vector<INDEX> at(start.begin(), start.end() - 1), order(n);
        for (INDEX i = 0; i < n; ++i) order[at[key[i]]++] = i;
        sortRuns(order, start, [&](INDEX x, INDEX y) {
            // nulls (NaN) first
            bool nx = std::isnan(t[x]), ny = std::isnan(t[y]);
            // NaN times sort first, so each group's timed rows form a tail that the window search
            // can bisect.
            if (nx || ny) return nx && !ny;
            return t[x] < t[y];
        });
        return order;
    };
    std::vector<INDEX> rstart, lstart;
    std::vector<INDEX> rorder = byGroupAndTime(rkey, rt, nr, rstart);
    std::vector<INDEX> lorder = byGroupAndTime(lkey, lt, nl, lstart);

    // window [lo, hi) in rorder positions for each left row
    std::vector<Span> span(nl, Span{0, 0});
    // Above the size threshold, each left row finds its span by its own bisection, in parallel;
    // otherwise the two-pointer walk below runs. Both give the same spans.
    bool spread = parallel::worthSpreading(static_cast<size_t>(nl) + static_cast<size_t>(nr));
    // each group's first right row with a time
    std::vector<INDEX> timed(groups);
    // timed[g] skips the null-time right rows at the front of group g, so no window reaches them.
    for (INDEX g = 0; g < groups; ++g) {
        INDEX rb = rstart[g];
        while (rb < rstart[g + 1] && std::isnan(rt[rorder[rb]])) ++rb;
        timed[g] = rb;
    }
    if (spread) {
        // the bounds the two pointers reach, found by search for each left row on its own
        parallel::overRanges(static_cast<size_t>(nl), [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                INDEX g = lkey[i], rb = timed[g], re = rstart[g + 1];
                // A left row with a null time gets an empty window.
                if (std::isnan(lt[i])) {
                    span[i] = Span{rb, rb};
                    continue;
                }
                double from = lt[i] + static_cast<double>(w1), to = lt[i] + static_cast<double>(w2);
                const INDEX* ro = rorder.data();
                // lo is the first timed right row at or after from, and hi the first after to, so
                // both ends are inclusive. At t = 10 with -5:0 and right times 3, 5, 8, 12, the
                // window holds 5 and 8.
                INDEX lo = static_cast<INDEX>(
                    std::lower_bound(ro + rb, ro + re, from, [&](INDEX r, double v) { return rt[r] < v; }) - ro);
                INDEX hi = static_cast<INDEX>(
                    std::upper_bound(ro + lo, ro + re, to, [&](double v, INDEX r) { return v < rt[r]; }) - ro);
                INDEX first = lo;
                // With from = 6 in that example no row sits on the start, so pwj also takes the
                // row at 5.
                if (prevailing && lo > rb && (lo == re || rt[rorder[lo]] != from)) first = lo - 1;
                span[i] = Span{first, std::max(hi, first)};
            }
            return false;
        });
    }
    // Left rows are visited in time order within each group, so lo and hi only move forward and
    // each pointer passes each right row once. Null-time left rows come first and leave the
    // pointers where they are.
    for (INDEX g = 0; !spread && g < groups; ++g) {
        INDEX rb = timed[g], re = rstart[g + 1];  // null times join nothing
        INDEX lo = rb, hi = rb;
        for (INDEX k = lstart[g]; k < lstart[g + 1]; ++k) {
            INDEX i = lorder[k];
            if (std::isnan(lt[i])) {
                span[i] = Span{rb, rb};
                continue;
            }
            double from = lt[i] + static_cast<double>(w1), to = lt[i] + static_cast<double>(w2);
            while (lo < re && rt[rorder[lo]] < from) ++lo;
            // hi catches up when lo has passed it, which keeps the window from going negative.
            if (hi < lo) hi = lo;
            while (hi < re && rt[rorder[hi]] <= to) ++hi;
            INDEX first = lo;
            // the prevailing row: the last one before the window when none sits on its start
            if (prevailing && lo > rb && (lo == re || rt[rorder[lo]] != from)) first = lo - 1;
            span[i] = Span{first, std::max(hi, first)};
        }
    }

    std::vector<std::string> outNames;
    std::vector<ConstantSP> outCols;
    // The result starts with every left column as it is, then adds one column per aggregate under
    // its alias.
    for (int c = 0; c < left->columns(); ++c) {
        outNames.push_back(left->getColumnName(c));
        outCols.push_back(left->getColumn(c));
    }
    for (const AggSpec& agg : aggs) {
        ConstantSP col;
        Agg kind = agg.kind;
        ConstantSP x = right->getColumn(agg.columns[0]);
        // Temporal columns count as non-numeric here. Aggregates that need numbers fall to the
        // generic path on such columns, as do min and max, since their queue compares doubles.
        bool numeric = isNumeric(x) && x->getCategory() != TEMPORAL;
        if (!numeric && kind != Agg::Count && kind != Agg::First && kind != Agg::Last && kind != Agg::Min &&
            kind != Agg::Max)
            kind = Agg::Generic;
        if ((kind == Agg::Min || kind == Agg::Max) && !numeric) kind = Agg::Generic;
        if (kind == Agg::Count || kind == Agg::First || kind == Agg::Last) {
            // positions of non-null rows in rorder
            std::vector<INDEX> cnt(nr + 1, 0);
            // cnt[k] counts the non-null values among the first k positions of the order, so a
            // window's count is one subtraction. An empty window counts 0, not null.
            for (INDEX k = 0; k < nr; ++k) cnt[k + 1] = cnt[k] + !x->isNull(rorder[k]);
            if (kind == Agg::Count) {
                std::vector<INDEX> out(nl);
                parallel::overRanges(static_cast<size_t>(nl), [&](size_t b, size_t e) {
                    for (size_t i = b; i < e; ++i) out[i] = cnt[span[i].hi] - cnt[span[i].lo];
                    return false;
                });
                VectorSP v = Util::createVector(DT_INT, nl);
                for (INDEX i = 0; i < nl; ++i) v->setInt(i, static_cast<int>(out[i]));
                col = v;
            } else {
                // next non-null at or after k, and last non-null before k
                std::vector<INDEX> pick(nl, -1), next(nr + 1, nr), prev(nr + 1, -1);
                // next[k] is the first non-null position at or after k (nr when none), and prev[k
                // + 1] the last at or before k (-1 when none). Both cross group bounds, so a pick
                // is kept only when it lies inside [lo, hi).
                for (INDEX k = nr; k-- > 0;) next[k] = x->isNull(rorder[k]) ? next[k + 1] : k;
                for (INDEX k = 0; k < nr; ++k) prev[k + 1] = x->isNull(rorder[k]) ? prev[k] : k;
                parallel::overRanges(static_cast<size_t>(nl), [&](size_t b, size_t e) {
                    for (size_t i = b; i < e; ++i) {
                        INDEX lo = span[i].lo, hi = span[i].hi;
                        if (lo >= hi) continue;
                        INDEX k = kind == Agg::First ? next[lo] : prev[hi];
                        if (k >= lo && k < hi) pick[i] = rorder[k];
                    }
                    return false;
                });
                // Unpicked rows (-1) become null, and the values are taken from x itself.
                col = gatherPositions(x, pick);
            }
        } else if (kind == Agg::Min || kind == Agg::Max) {
            Doubles d(x, fn);
            std::vector<INDEX> pick(nl, -1);
            bool isMax = kind == Agg::Max;
            // windows move forward within a group: a monotone queue per group, batches of groups on the pool
            forGroupBatches(lstart, [&](INDEX g) {
                std::deque<INDEX> q;  // rorder positions, values monotone
                // added is the next order position not yet pushed. When a window starts past it,
                // the queue is emptied and filling restarts at lo.
                INDEX added = rstart[g];
                for (INDEX k = lstart[g]; k < lstart[g + 1]; ++k) {
                    INDEX i = lorder[k];
                    INDEX lo = span[i].lo, hi = span[i].hi;
                    if (lo >= hi) continue;
                    if (added < lo) {
                        added = lo;
                        q.clear();
                    }
                    for (; added < hi; ++added) {
                        double v = d[rorder[added]];
                        if (isNullDouble(v)) continue;
                        while (!q.empty() && (isMax ? d[rorder[q.back()]] <= v : d[rorder[q.back()]] >= v)) q.pop_back();
                        q.push_back(added);
                    }
                    while (!q.empty() && q.front() < lo) q.pop_front();
                    if (!q.empty()) pick[i] = rorder[q.front()];
                }
            });
            col = gatherPositions(x, pick);
        } else if (kind != Agg::Generic && kind != Agg::Wsum && kind != Agg::Wavg) {
            // sum, avg, sum2, std, var, stdp and varp come from the prefix sums in constant time
            // per left row.
            Doubles d(x, fn);
            Prefix p;
            p.build(d.data(), rorder, rstart);
            double* out;
            VectorSP v = newDoubles(nl, out);
            parallel::overRanges(static_cast<size_t>(nl), [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    double y = span[i].lo < span[i].hi ? moment(kind, p, span[i].lo, span[i].hi) : DOUBLE_NULL;
                    // An empty window, or a result that is infinite or NaN, gives null.
                    out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
                }
                return false;
            });
            markDoubleNulls(v, out, nl);
            col = v;
        } else if ((kind == Agg::Wsum || kind == Agg::Wavg) && isNumeric(right->getColumn(agg.columns[1])) &&
                   right->getColumn(agg.columns[1])->getCategory() != TEMPORAL) {
            // wsum(X, W): sum of X*W where both present; wavg divides by the sum of W there
            Doubles dx(x, fn), dw(right->getColumn(agg.columns[1]), fn);
            // These are running sums of X*W and W over the rows where both are present. cn counts
            // those rows, so a window without a pair gives null. X {2, 4} and W {1, 3} give wsum
            // 14 and wavg 14 / 4 = 3.5. A zero weight sum makes wavg non-finite, which becomes
            // null.
            std::vector<long double> sxw(nr + 1, 0), sw(nr + 1, 0);
            std::vector<INDEX> cn(nr + 1, 0);
            for (INDEX k = 0; k < nr; ++k) {
                double xv = dx[rorder[k]], wv = dw[rorder[k]];
                bool ok = !isNullDouble(xv) && !isNullDouble(wv);
                sxw[k + 1] = sxw[k] + (ok ? static_cast<long double>(xv) * wv : 0.0L);
                sw[k + 1] = sw[k] + (ok ? wv : 0.0L);
                cn[k + 1] = cn[k] + ok;
            }
            double* out;
            VectorSP v = newDoubles(nl, out);
            parallel::overRanges(static_cast<size_t>(nl), [&](size_t b, size_t e) {
                for (size_t i = b; i < e; ++i) {
                    INDEX lo = span[i].lo, hi = span[i].hi;
                    double y = DOUBLE_NULL;
                    if (lo < hi && cn[hi] > cn[lo]) {
                        long double s = sxw[hi] - sxw[lo];
                        y = static_cast<double>(kind == Agg::Wsum ? s : s / (sw[hi] - sw[lo]));
                    }
                    out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
                }
                return false;
            });
            markDoubleNulls(v, out, nl);
            col = v;
        } else {
            // any other aggregate: called on each window's rows
            const script::SystemFunction* f = script::FunctionRegistry::global().find(agg.function);
            std::vector<ConstantSP> cols;
            for (int c : agg.columns) cols.push_back(right->getColumn(c));
            ConstantSP results = Util::createVector(DT_ANY, 0);
            std::vector<ConstantSP> values(nl);
            DATA_TYPE type = DT_VOID;
            bool uniform = true;
            for (INDEX i = 0; i < nl; ++i) {
                // Each left row's window rows are gathered from every argument column in time
                // order and passed to the function, one call per left row on this thread.
                std::vector<INDEX> rows(rorder.begin() + span[i].lo, rorder.begin() + span[i].hi);
                Args args;
                for (const ConstantSP& c : cols) args.push_back(gatherPositions(c, rows));
                ConstantSP y = callFunction(call.heap, f->def, args);
                if (!y->isScalar()) fail(fn, "The aggregate " + agg.function + " must return a scalar");
                values[i] = y;
                // Void results do not decide the type. The column takes the one type all other
                // results share, or DOUBLE when they differ or all are void.
                if (y->getType() != DT_VOID) {
                    if (type == DT_VOID) type = y->getType();
                    else if (type != y->getType()) uniform = false;
                }
            }
            if (type == DT_VOID) type = DT_DOUBLE;
            VectorSP v = Util::createVector(uniform ? type : DT_DOUBLE, nl);
            for (INDEX i = 0; i < nl; ++i) {
                // Null results are stored as nulls of the column's type.
                if (values[i]->isNull()) v->setNull(i);
                else v->set(i, values[i]);
            }
            col = v;
        }
        outNames.push_back(agg.alias);
        outCols.push_back(col);
    }
    ObjectPtr<Table> t = Util::createTable(outNames, outCols);
    if (t.isNull()) fail(fn, "The result columns do not form a table");
    return t;
}

// wj(leftTable, rightTable, window, aggs, matchingCols): each left row with the
// aggregates of the right rows of its keys whose time lies in [t + w1, t + w2].
// Its aggregates call built-ins as the login that made their meta-code.
ConstantSP wjFn(Call& c) {
    const std::string maker = makerOfCode(c[3]);
    // as keeps a pointer to maker, which is declared first and so is destroyed after the guard;
    // the guard covers the whole join.
    ActingAs as(&maker);
    return windowJoin(c, false);
}

// pwj(leftTable, rightTable, window, aggs, matchingCols): as wj, and when no right
// row sits on the window's start the last one before it counts as well.
ConstantSP pwjFn(Call& c) {
    const std::string maker = makerOfCode(c[3]);
    // This is the same guard as in wj; only the prevailing flag differs.
    ActingAs as(&maker);
    return windowJoin(c, true);
}

// asof(X, Y): for each y the position of the last element of the ascending X
// not greater than y; -1 when there is none or y is null.
ConstantSP asofFn(Call& c) {
    if (!c[0]->isVector()) c.fail("X must be a vector");
    std::vector<double> x = orderedValues(c[0], c.name);
    // The order check compares only neighbouring values that are both present.
    for (size_t i = 1; i < x.size(); ++i)
        if (!std::isnan(x[i - 1]) && !std::isnan(x[i]) && x[i] < x[i - 1]) c.fail("X must be sorted ascending");
    // firstValue skips leading nulls, so bisection starts at the first value.
    size_t firstValue = 0;
    while (firstValue < x.size() && std::isnan(x[firstValue])) ++firstValue;
    std::vector<double> y = orderedValues(c[1], c.name);
    auto find = [&](double v) -> int {
        if (std::isnan(v)) return -1;
        // upper_bound finds the first value above v, and the position before it is the answer. X
        // {1, 3, 3, 7} gives 2 for 3 (the last 3), 3 for 9 and -1 for 0.
        auto it = std::upper_bound(x.begin() + firstValue, x.end(), v);
        return static_cast<int>(it - x.begin()) - 1 < static_cast<int>(firstValue) ? -1
                                                                                   : static_cast<int>(it - x.begin()) - 1;
    };
    // A scalar Y answers an INT scalar; a vector Y answers an INT vector of positions.
    if (c[1]->isScalar()) return intScalar(find(y[0]));
    VectorSP out = Util::createVector(DT_INT, static_cast<INDEX>(y.size()));
    for (size_t i = 0; i < y.size(); ++i) out->setInt(static_cast<INDEX>(i), find(y[i]));
    return out;
}

}  // namespace

// Each entry binds a name, its argument counts and its usage text; both joins take exactly five
// arguments.
const Family windowJoins{{
    fn<"wj", &wjFn>(5, 5, Kind::Table, "wj(leftTable, rightTable, window, aggs, matchingCols)"),
    fn<"pwj", &pwjFn>(5, 5, Kind::Table, "pwj(leftTable, rightTable, window, aggs, matchingCols)"),
    fn<"asof", &asofFn>(2, 2, Kind::Scalar, "asof(X, Y)"),
}};

}  // namespace qrn::builtin
