// Bars that are not a fixed grid from zero: bars aligned to each day's
// trading sessions (dailyAlignedBar), windows that close after a quiet gap
// (sessionWindow), bars closed by accumulated volume (volumeBar) and labelled
// buckets with a step and an origin (interval).
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "Executors.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "TemporalSupport.h"
#include "ValueText.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

bool isTimeType(DATA_TYPE t) { return hasTime(t) && nanosPerUnit(t) > 0; }

// A DURATION in nanoseconds, or 0 for a calendar unit (months, years) or a non-duration.
long long durationNanos(const ConstantSP& d) {
    if (d.isNull() || d->getType() != DT_DURATION || d->isNull()) return 0;
    static const long long ns[] = {1, 1000, 1000000, 1000000000LL, 60000000000LL, 3600000000000LL,
                                   NS_PER_DAY, 7 * NS_PER_DAY};
    auto* dur = static_cast<Duration*>(d.get());
    int u = dur->getUnit();
    if (u < 0 || u > DU_WEEK) return 0;
    return dur->getLength() * ns[u];
}

// A width in nanoseconds: a positive DURATION, or a positive count of X's units.
long long widthNanos(Call& c, const ConstantSP& x, const ConstantSP& w, const char* what) {
    long long ns;
    if (!w.isNull() && w->getType() == DT_DURATION) {
        ns = durationNanos(w);
        if (ns == 0 && !w->isNull()) c.fail(std::string(what) + " must be a duration of a fixed length.");
    } else {
        if (w.isNull() || !w->isScalar() || w->getCategory() != INTEGRAL || w->isNull())
            c.fail(std::string(what) + " must be a positive integer or a duration.");
        ns = w->getLong() * nanosPerUnit(x->getType());
    }
    if (ns <= 0) c.fail(std::string(what) + " must be positive.");
    return ns;
}

// Times of day (SECOND, MINUTE, TIME, NANOTIME) in nanoseconds.
std::vector<long long> timesOfDay(Call& c, const ConstantSP& v, const char* what) {
    if (v.isNull() || (v->getType() != DT_SECOND && v->getType() != DT_MINUTE && v->getType() != DT_TIME &&
                       v->getType() != DT_NANOTIME))
        c.fail(std::string(what) + " must be times of day (SECOND, MINUTE, TIME or NANOTIME).");
    std::vector<long long> raw = rawCounts(v);
    long long unit = nanosPerUnit(v->getType());
    for (long long& r : raw) {
        if (r == LONG_NULL) c.fail(std::string(what) + " must not hold nulls.");
        r *= unit;
    }
    return raw;
}

ConstantSP sameTypeAs(const ConstantSP& x, const std::vector<long long>& raw) {
    return makeTemporal(x->getType(), raw, x->isScalar());
}

// dailyAlignedBar(X, timeOffset, n, [timeEnd], [mergeSessionEnd=false]): the start of the bar of length n
// holding each time, bars counted from the start of the time's trading session.
ConstantSP dailyAlignedBarFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || !isTimeType(x->getType()) || x->getType() == DT_DATEHOUR)
        c.fail("X must be a temporal scalar or vector with a time of day.");
    std::vector<long long> starts = timesOfDay(c, c[1], "timeOffset");
    long long width = widthNanos(c, x, c[2], "n");
    if (starts.empty()) c.fail("timeOffset must hold at least one session start.");
    for (size_t k = 0; k < starts.size(); ++k)
        for (size_t j = 0; j < k; ++j)
            if (starts[j] == starts[k]) c.fail("timeOffset must hold distinct session starts.");
    // Each session as [start, end) from its start day's midnight; an end at or before
    // the start crosses midnight. Without ends a session lasts until the next starts.
    std::vector<long long> ends;
    bool given = c.size() > 3 && !c[3]->isNothing() && !(c[3]->isScalar() && c[3]->isNull());
    if (given) {
        ends = timesOfDay(c, c[3], "timeEnd");
        if (ends.size() != starts.size()) c.fail("timeEnd must have as many elements as timeOffset.");
    } else {
        std::sort(starts.begin(), starts.end());
        for (size_t k = 0; k < starts.size(); ++k)
            ends.push_back(k + 1 < starts.size() ? starts[k + 1] : starts[0]);
    }
    for (size_t k = 0; k < starts.size(); ++k)
        if (ends[k] <= starts[k]) ends[k] += NS_PER_DAY;
    bool merge = c.size() > 4 && !c[4]->isNull() && c[4]->getBool();
    if (merge && !given) c.fail("mergeSessionEnd needs timeEnd.");

    DATA_TYPE type = x->getType();
    std::vector<long long> raw = rawCounts(x);
    bool dated = hasDate(type);
    long long unit = nanosPerUnit(type);
    for (long long& r : raw) {
        int days;
        long long tod;
        if (!splitTemporal(type, r, days, tod)) {
            r = LONG_NULL;
            continue;
        }
        long long day = dated ? days : 0;
        long long at = day * NS_PER_DAY + tod;
        long long bar = LONG_NULL;
        // the session holding the time, started today or (crossing midnight) yesterday
        for (long long d = day; d >= day - 1 && bar == LONG_NULL; --d) {
            for (size_t k = 0; k < starts.size(); ++k) {
                long long s = d * NS_PER_DAY + starts[k], e = d * NS_PER_DAY + ends[k];
                bool inside = at >= s && (at < e || (merge && at == e));
                if (!inside) continue;
                long long into = at - s;
                if (merge && at == e && into > 0) into -= 1;  // the session's end closes the last bar
                bar = s + floorDiv(into, width) * width;
                break;
            }
        }
        if (bar == LONG_NULL) {
            r = LONG_NULL;  // outside every session
            continue;
        }
        long long barDay = floorDiv(bar, NS_PER_DAY);
        r = dated ? joinTemporal(type, static_cast<int>(barDay), bar - barDay * NS_PER_DAY)
                  : floorDiv(bar - barDay * NS_PER_DAY, unit);
    }
    return sameTypeAs(x, raw);
}

// Raw counts of an ascending temporal or integral vector, checked.
std::vector<long long> ascendingTimes(Call& c, const ConstantSP& x) {
    if (x.isNull() || !x->isVector() || (x->getCategory() != TEMPORAL && x->getCategory() != INTEGRAL))
        c.fail("X must be a temporal or integral vector.");
    std::vector<long long> raw = rawCounts(x);
    long long last = LONG_NULL;
    for (long long r : raw) {
        if (r == LONG_NULL) continue;
        if (last != LONG_NULL && r < last) c.fail("X must be ascending.");
        last = r;
    }
    return raw;
}

// A gap or width as a count of X's units.
long long unitsOf(Call& c, const ConstantSP& x, const ConstantSP& w, const char* what) {
    if (x->getCategory() == TEMPORAL) {
        if (x->getType() == DT_MONTH || x->getType() == DT_DATE) {
            if (!w.isNull() && w->getType() == DT_DURATION) {
                long long ns = durationNanos(w);
                long long unit = nanosPerUnit(x->getType());
                if (x->getType() == DT_DATE && ns > 0 && ns % unit == 0) return ns / unit;
                c.fail(std::string(what) + "'s unit does not fit X.");
            }
        } else if (!w.isNull() && w->getType() == DT_DURATION) {
            long long ns = widthNanos(c, x, w, what), unit = nanosPerUnit(x->getType());
            if (ns % unit != 0) c.fail(std::string(what) + " is finer than X's unit.");
            return ns / unit;
        }
    }
    if (w.isNull() || !w->isScalar() || w->getCategory() != INTEGRAL || w->isNull())
        c.fail(std::string(what) + " must be a positive integer or a duration.");
    long long v = w->getLong();
    if (v <= 0) c.fail(std::string(what) + " must be positive.");
    return v;
}

ConstantSP likeX(const ConstantSP& x, const std::vector<long long>& raw) {
    if (x->getCategory() == TEMPORAL) return makeTemporal(x->getType(), raw, false);
    INDEX n = static_cast<INDEX>(raw.size());
    VectorSP v = Util::createVector(x->getType(), n);
    if (n) v->setLong(0, static_cast<int>(n), raw.data());
    v->setNullFlag(std::find(raw.begin(), raw.end(), LONG_NULL) != raw.end());
    return v;
}

// sessionWindow(X, sessionGap): the first time of each time's session, a session closing when the
// next time comes more than sessionGap after the last.
ConstantSP sessionWindowFn(Call& c) {
    std::vector<long long> raw = ascendingTimes(c, c[0]);
    long long gap = unitsOf(c, c[0], c[1], "sessionGap");
    long long start = LONG_NULL, last = LONG_NULL;
    for (long long& r : raw) {
        if (r == LONG_NULL) continue;
        if (last == LONG_NULL || static_cast<__int128>(r) - last > gap) start = r;
        last = r;
        r = start;
    }
    return likeX(c[0], raw);
}

// volumeBar(X, interval, [label="seq"]): bars closed where the volume accumulated since the last cut
// reaches interval (a share of the total when 0 < interval < 1): the bar number of each row, or the
// cumulative volume where its bar starts ("left") or ends ("right").
ConstantSP volumeBarFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || !x->isVector() || !isNumeric(x)) c.fail("X must be a numeric vector.");
    if (c[1].isNull() || !c[1]->isScalar() || !isNumeric(c[1]) || c[1]->isNull())
        c.fail("interval must be a positive number.");
    std::string label = "seq";
    if (c.size() > 2 && !c[2]->isNull()) label = requireText(c[2], c.name, "label");
    if (label != "seq" && label != "left" && label != "right") c.fail("label must be 'seq', 'left' or 'right'.");
    Doubles v(x, c.name);
    INDEX n = v.size();
    double total = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (isNullDouble(v[i])) continue;
        if (v[i] < 0) c.fail("X must not hold negative volumes.");
        total += v[i];
    }
    double interval = c[1]->getDouble();
    if (!(interval > 0) || !std::isfinite(interval)) c.fail("interval must be a positive number.");
    double threshold = interval < 1 ? interval * total : interval;
    // bar of each row and the cumulative volume at each cut
    std::vector<long long> bar(n);
    std::vector<double> cuts{0};
    long long k = 0;
    double inBar = 0, cum = 0;
    for (INDEX i = 0; i < n; ++i) {
        double q = isNullDouble(v[i]) ? 0 : v[i];
        inBar += q;
        cum += q;
        bar[i] = k;
        if (inBar >= threshold && inBar > 0) {
            cuts.push_back(cum);
            ++k;
            inBar = 0;
        }
    }
    if (static_cast<long long>(cuts.size()) == k + 1) cuts.push_back(cum);  // an unfinished last bar ends at the total
    if (label == "seq") {
        long long* out;
        VectorSP r = newLongs(n, out);
        std::copy(bar.begin(), bar.end(), out);
        return r;
    }
    bool right = label == "right";
    if (isIntegral(x)) {
        long long* out;
        VectorSP r = newLongs(n, out);
        for (INDEX i = 0; i < n; ++i) out[i] = std::llround(cuts[bar[i] + right]);
        return r;
    }
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) out[i] = cuts[bar[i] + right];
    return r;
}

// interval's fill: one of the named methods or a scalar value.
void intervalFill(const ConstantSP& fill, const char* fn) {
    if (fill.isNull() || fill->isNothing()) return;
    if (!fill->isScalar()) fail(fn, "fill must be \"prev\", \"post\", \"linear\", \"null\", \"none\" or a scalar.");
    if (fill->getCategory() != LITERAL) return;
    std::string f = fill->getString();
    if (f != "prev" && f != "post" && f != "linear" && f != "null" && f != "none")
        fail(fn, "fill must be \"prev\", \"post\", \"linear\", \"null\", \"none\" or a scalar.");
}

// interval(X, duration, [fill], [closed="left"], [label="left"], [origin=0]): the label of each element's
// bucket of width duration, buckets counted from origin. As the last key of a group by, the buckets without
// rows between each group's first and last get rows whose other columns fill gives: "prev" (the row before),
// "post" (the row after), "linear" (floating columns; others null), "null", or a value ("none": no rows).
ConstantSP intervalFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || (x->getCategory() != TEMPORAL && x->getCategory() != INTEGRAL) || x->getType() == DT_MONTH)
        c.fail("X must be a temporal or integral scalar or vector.");
    long long width = unitsOf(c, x, c[1], "duration");
    if (c.size() > 2) intervalFill(c[2], c.name);
    auto side = [&](size_t at, const char* what) {
        if (c.size() <= at || c[at]->isNull()) return false;
        std::string s = requireText(c[at], c.name, what);
        if (s == "left") return false;
        if (s == "right") return true;
        c.fail(std::string(what) + " must be 'left' or 'right'.");
    };
    bool closedRight = side(3, "closed"), labelRight = side(4, "label");
    long long origin = 0;
    if (c.size() > 5 && !c[5]->isNull()) {
        const ConstantSP& o = c[5];
        if (!o->isScalar() || (o->getType() != x->getType() && o->getCategory() != INTEGRAL))
            c.fail("origin must be a value of X's type or an integer.");
        origin = o->getLong();
    }
    std::vector<long long> raw = rawCounts(x);
    // A label past the ends of X's type is null, not a wrap to the other end.
    using wide = __int128;
    const wide highest = x->getRawType() == DT_INT ? INT_MAX : x->getRawType() == DT_SHORT ? SHRT_MAX
                       : x->getRawType() == DT_CHAR ? CHAR_MAX : LLONG_MAX;
    for (long long& r : raw) {
        if (r == LONG_NULL) continue;
        wide at = closedRight ? wide(r) - 1 : wide(r), d = at - origin;
        wide q = d / width;
        if (d % width != 0 && (d < 0) != (width < 0)) --q;
        wide label = origin + q * width + (labelRight ? width : 0);
        r = label > highest || label < -highest ? LONG_NULL : static_cast<long long>(label);
    }
    if (x->isScalar()) return x->getCategory() == TEMPORAL ? makeTemporal(x->getType(), raw, true) : longScalar(raw[0]);
    return likeX(x, raw);
}

}  // namespace

const Family timeBars{{
    fn<"dailyAlignedBar", &dailyAlignedBarFn>(3, 5, Kind::Series,
                                              "dailyAlignedBar(X, timeOffset, n, [timeEnd], [mergeSessionEnd=false])"),
    fn<"sessionWindow", &sessionWindowFn>(2, 2, Kind::Series, "sessionWindow(X, sessionGap)"),
    fn<"volumeBar", &volumeBarFn>(2, 3, Kind::Series, "volumeBar(X, interval, [label=\"seq\"])"),
    fn<"interval", &intervalFn>(2, 6, Kind::Series,
                                "interval(X, duration, [fill], [closed=\"left\"], [label=\"left\"], [origin=0])"),
}};

}  // namespace qrn::builtin
