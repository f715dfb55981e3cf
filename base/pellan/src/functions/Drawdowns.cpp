// Drawdowns and streaks of a series as one value: the largest fall from a
// running peak and the longest run of positive values. Their running forms
// (cummdd, cumPositiveStreak) are with the cumulative functions.
#include <algorithm>

#include "Executors.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"

namespace qrn::builtin {

namespace {

// maxDrawdown(x, [ratio=true]): the largest fall from a running peak, as a
// fraction of the peak or in value.
ConstantSP maxDrawdownFn(Call& c) {
    requireNumeric(requireSeries(c[0], c.name), c.name);
    bool ratio = c.size() < 2 || c[1]->getBool();
    Doubles in(c[0], c.name);
    double peak = 0, worst = 0;
    bool any = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (isNullDouble(v)) continue;
        if (!any || v > peak) peak = v;
        any = true;
        double dd = ratio ? (peak == 0 ? 0 : (peak - v) / peak) : peak - v;
        worst = std::max(worst, dd);
    }
    return any ? doubleScalar(worst) : doubleNull();
}

ConstantSP maxPositiveStreakFn(Call& c) {
    ConstantSP runs = callBuiltin(c.heap, "cumPositiveStreak", {c[0]});
    return OperatorImp::max(c.heap, runs, Expression::void_);
}

}  // namespace

const Family drawdowns{{
    fn<"maxDrawdown", &maxDrawdownFn>(1, 2, Kind::Aggregate, "maxDrawdown(X, [ratio=true])"),
    fn<"mdd", &maxDrawdownFn>(1, 2, Kind::Aggregate, "mdd(X, [ratio=true])"),
    fn<"maxPositiveStreak", &maxPositiveStreakFn>(1, 1, Kind::Aggregate, "maxPositiveStreak(X)"),
}};

}  // namespace qrn::builtin
