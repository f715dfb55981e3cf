// Shifts and changes between neighbouring positions: one output per input
// element, null where the neighbour is missing.
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_set>

#include "Executors.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "MovingStats.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// A shift's step count: an integer scalar; a null has no direction to move in.
long long stepsArg(const ConstantSP& v, const char* fn) {
    long long k = requireInteger(v, fn, "steps");
    if (v->isNull()) fail(fn, "steps must not be null");
    return k;
}

// x shifted by k positions (positive k: toward the end; prev is k = 1).
ConstantSP shift(const ConstantSP& x, long long k, const char* fn) {
    if (x->isScalar()) {
        if (k == 0) return x;
        ConstantSP n = Util::createNullConstant(x->getType(), x->getExtraParam());
        return n.isNull() ? Expression::null_ : n;
    }
    requireSeries(x, fn);
    INDEX n = x->size();
    // a shift past either end leaves nothing; clamped so that i - k cannot overflow
    k = std::clamp<long long>(k, -static_cast<long long>(n) - 1, static_cast<long long>(n) + 1);
    std::vector<INDEX> idx(n);
    for (INDEX i = 0; i < n; ++i) {
        long long j = i - k;
        idx[i] = (j < 0 || j >= n) ? -1 : static_cast<INDEX>(j);
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

ConstantSP prevFn(Call& c) { return shift(c[0], 1, c.name); }
ConstantSP nextFn(Call& c) { return shift(c[0], -1, c.name); }
ConstantSP moveFn(Call& c) { return shift(c[0], stepsArg(c[1], c.name), c.name); }

ConstantSP deltasFn(Call& c) {
    requireSeries(c[0], c.name);
    return OperatorImp::sub(c.heap, c[0], shift(c[0], 1, c.name));
}

ConstantSP ratiosFn(Call& c) {
    requireSeries(c[0], c.name);
    return OperatorImp::ratio(c.heap, c[0], shift(c[0], 1, c.name));
}

ConstantSP percentChangeFn(Call& c) {
    long long k = c.size() > 1 ? stepsArg(c[1], c.name) : 1;
    requireSeries(c[0], c.name);
    ConstantSP r = OperatorImp::ratio(c.heap, c[0], shift(c[0], k, c.name));
    return OperatorImp::sub(c.heap, r, new Int(1));
}

// shift over each group: x's elements at the shifted rows of the group; null
// when x is not a vector (a scalar shifts as a whole).
ConstantSP shiftGroups(const ConstantSP& x, long long k, const GroupRows& g, const char* fn) {
    if (x->isScalar()) return ConstantSP();
    requireSeries(x, fn);
    return gatherPositions(x, positionsByGroup(g, [k](INDEX, INDEX len, INDEX* local) {
        long long kk = std::clamp<long long>(k, -static_cast<long long>(len) - 1, static_cast<long long>(len) + 1);
        for (INDEX i = 0; i < len; ++i) {
            long long j = i - kk;
            local[i] = (j < 0 || j >= len) ? -1 : static_cast<INDEX>(j);
        }
    }));
}

ConstantSP prevGroups(Call& c, const GroupRows& g) { return shiftGroups(c[0], 1, g, c.name); }
ConstantSP nextGroups(Call& c, const GroupRows& g) { return shiftGroups(c[0], -1, g, c.name); }
ConstantSP moveGroups(Call& c, const GroupRows& g) {
    return shiftGroups(c[0], stepsArg(c[1], c.name), g, c.name);
}

// x over each group against its shift by k: op(x, shifted)
template <ConstantSP (*OP)(Heap*, const ConstantSP&, const ConstantSP&)>
ConstantSP againstShift(Call& c, long long k, const GroupRows& g) {
    requireSeries(c[0], c.name);
    ConstantSP shifted = shiftGroups(c[0], k, g, c.name);
    return OP(c.heap, gatherPositions(c[0], g.rows), shifted);
}

ConstantSP deltasGroups(Call& c, const GroupRows& g) { return againstShift<OperatorImp::sub>(c, 1, g); }
ConstantSP ratiosGroups(Call& c, const GroupRows& g) { return againstShift<OperatorImp::ratio>(c, 1, g); }
ConstantSP percentChangeGroups(Call& c, const GroupRows& g) {
    long long k = c.size() > 1 ? stepsArg(c[1], c.name) : 1;
    ConstantSP r = againstShift<OperatorImp::ratio>(c, k, g);
    return OperatorImp::sub(c.heap, r, new Int(1));
}

}  // namespace

const Family seriesShifts{{
    fn<"prev", &prevFn>(1, 1, Kind::Series, "prev(X)",
        "X shifted one position later: each element gets the one before it.").overGroups(&prevGroups),
    fn<"next", &nextFn>(1, 1, Kind::Series, "next(X)",
        "X shifted one position earlier: each element gets the one after it.").overGroups(&nextGroups),
    fn<"move", &moveFn>(2, 2, Kind::Series, "move(X, steps)",
        "X shifted by `steps` positions (later for positive steps).").overGroups(&moveGroups),
    fn<"deltas", &deltasFn>(1, 1, Kind::Series, "deltas(X)",
        "X minus the element before.").overGroups(&deltasGroups),
    fn<"ratios", &ratiosFn>(1, 1, Kind::Series, "ratios(X)",
        "X divided by the element before.").overGroups(&ratiosGroups),
    fn<"percentChange", &percentChangeFn>(1, 2, Kind::Series, "percentChange(X, [n])",
        "X / (the element n positions before) - 1.").overGroups(&percentChangeGroups),
}};

}  // namespace qrn::builtin
