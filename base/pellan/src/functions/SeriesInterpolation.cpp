// Filling the nulls of a series from its present values. Which nulls are
// filled is decided apart from how: a run of nulls is filled up to `limit`
// elements from the side(s) limitDirection names, and limitArea keeps only
// the runs inside (between present values) or outside (at the ends).
#include <string>
#include <vector>

#include "Executors.h"
#include "FunctionSupport.h"

namespace qrn::builtin {

namespace {

enum class Method { Linear, Pad, Backfill, Nearest };
enum class Direction { Forward, Backward, Both };
enum class Area { Any, Inside, Outside };

Method methodArg(Call& c) {
    if (c.size() < 2 || c[1]->isNull()) return Method::Linear;
    std::string m = requireText(c[1], c.name, "method");
    if (m == "linear") return Method::Linear;
    if (m == "pad" || m == "ffill") return Method::Pad;
    if (m == "backfill" || m == "bfill") return Method::Backfill;
    if (m == "nearest") return Method::Nearest;
    c.fail("method must be 'linear', 'pad', 'ffill', 'backfill', 'bfill' or 'nearest'.");
}

Direction directionArg(Call& c, Method m) {
    Direction d = m == Method::Backfill ? Direction::Backward : Direction::Forward;
    if (c.size() >= 4 && !c[3]->isNull()) {
        std::string s = requireText(c[3], c.name, "limitDirection");
        if (s == "forward") d = Direction::Forward;
        else if (s == "backward") d = Direction::Backward;
        else if (s == "both") d = Direction::Both;
        else c.fail("limitDirection must be 'forward', 'backward' or 'both'.");
    }
    // filling from the previous value cannot reach backwards, and the reverse
    if ((m == Method::Pad && d != Direction::Forward) || (m == Method::Backfill && d != Direction::Backward))
        c.fail("limitDirection must be 'forward' for pad and 'backward' for backfill.");
    return d;
}

Area areaArg(Call& c) {
    if (c.size() < 5 || c[4]->isNull()) return Area::Any;
    std::string s = requireText(c[4], c.name, "limitArea");
    if (s == "inside") return Area::Inside;
    if (s == "outside") return Area::Outside;
    c.fail("limitArea must be 'inside' or 'outside'.");
}

// interpolate(X, [method="linear"], [limit], [limitDirection="forward"], [limitArea])
ConstantSP interpolateFn(Call& c) {
    Method method = methodArg(c);
    long long limit = -1;
    if (c.size() >= 3 && !c[2]->isNull()) limit = positiveInt(c[2], c.name, "limit");
    Direction dir = directionArg(c, method);
    Area area = areaArg(c);
    Doubles in(numericSeries(c[0], c.name), c.name);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) out[i] = in[i];
    INDEX i = 0;
    while (i < n) {
        if (!isNullDouble(in[i])) {
            ++i;
            continue;
        }
        INDEX from = i;  // the run of nulls [from, to)
        while (i < n && isNullDouble(in[i])) ++i;
        INDEX to = i;
        bool hasPrev = from > 0, hasNext = to < n;
        if (!hasPrev && !hasNext) break;
        bool inside = hasPrev && hasNext;
        if ((area == Area::Inside && !inside) || (area == Area::Outside && inside)) continue;
        double before = hasPrev ? in[from - 1] : 0, after = hasNext ? in[to] : 0;
        for (INDEX k = from; k < to; ++k) {
            bool fill = false;
            if (dir != Direction::Backward)
                fill |= hasPrev && (limit < 0 || k - from < limit);
            if (dir != Direction::Forward)
                fill |= hasNext && (limit < 0 || to - 1 - k < limit);
            if (!fill) continue;
            double v;
            switch (method) {
                case Method::Pad: v = before; break;
                case Method::Backfill: v = after; break;
                case Method::Nearest:
                    if (!inside) continue;  // no neighbour on one side: nothing is nearest
                    v = (k - (from - 1)) <= (to - k) ? before : after;  // ties go to the earlier
                    break;
                default:
                    if (!hasPrev) v = after;
                    else if (!hasNext) v = before;
                    else v = (after - before) / static_cast<double>(to - from + 1) * static_cast<double>(k - from + 1) + before;
            }
            out[k] = v;
        }
    }
    markDoubleNulls(r, out, n);
    return r;
}

}  // namespace

const Family seriesInterpolation{{
    fn<"interpolate", &interpolateFn>(1, 5, Kind::Series,
                                      "interpolate(X, [method=\"linear\"], [limit], [limitDirection=\"forward\"], "
                                      "[limitArea])"),
}};

}  // namespace qrn::builtin
