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

// x shifted by k positions (positive k: toward the end; prev is k = 1).
ConstantSP shift(const ConstantSP& x, long long k, const char* fn) {
    if (x->isScalar()) {
        if (k == 0) return x;
        ConstantSP n = Util::createNullConstant(x->getType(), x->getExtraParam());
        return n.isNull() ? Expression::null_ : n;
    }
    requireSeries(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    for (INDEX i = 0; i < n; ++i) {
        long long j = i - k;
        idx[i] = (j < 0 || j >= n) ? -1 : static_cast<INDEX>(j);
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

ConstantSP prevFn(Call& c) { return shift(c[0], 1, c.name); }
ConstantSP nextFn(Call& c) { return shift(c[0], -1, c.name); }
ConstantSP moveFn(Call& c) { return shift(c[0], requireInteger(c[1], c.name, "steps"), c.name); }

ConstantSP deltasFn(Call& c) {
    requireSeries(c[0], c.name);
    return OperatorImp::sub(c.heap, c[0], shift(c[0], 1, c.name));
}

ConstantSP ratiosFn(Call& c) {
    requireSeries(c[0], c.name);
    return OperatorImp::ratio(c.heap, c[0], shift(c[0], 1, c.name));
}

ConstantSP percentChangeFn(Call& c) {
    long long k = c.size() > 1 ? requireInteger(c[1], c.name, "steps") : 1;
    requireSeries(c[0], c.name);
    ConstantSP r = OperatorImp::ratio(c.heap, c[0], shift(c[0], k, c.name));
    return OperatorImp::sub(c.heap, r, new Int(1));
}

}  // namespace

const Family seriesShifts{{
    fn<"prev", &prevFn>(1, 1, Kind::Series, "prev(X)"),
    fn<"next", &nextFn>(1, 1, Kind::Series, "next(X)"),
    fn<"move", &moveFn>(2, 2, Kind::Series, "move(X, steps)"),
    fn<"deltas", &deltasFn>(1, 1, Kind::Series, "deltas(X)"),
    fn<"ratios", &ratiosFn>(1, 1, Kind::Series, "ratios(X)"),
    fn<"percentChange", &percentChangeFn>(1, 2, Kind::Series, "percentChange(X, [n])"),
}};

}  // namespace qrn::builtin
