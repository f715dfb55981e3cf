// Turning points of a series: peaks and valleys, strictly above (below) both
// neighbours; the ends and positions next to a null are neither.
#include "Executors.h"
#include "FunctionSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

template <bool PEAK>
ConstantSP turningPoint(Call& c) {
    requireNumeric(requireSeries(c[0], c.name), c.name);
    Doubles in(c[0], c.name);
    INDEX n = in.size();
    VectorSP r = Util::createVector(DT_BOOL, n);
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        bool ok = i > 0 && i + 1 < n && !isNullDouble(in[i - 1]) && !isNullDouble(in[i]) && !isNullDouble(in[i + 1]);
        out[i] = ok && (PEAK ? in[i] > in[i - 1] && in[i] > in[i + 1] : in[i] < in[i - 1] && in[i] < in[i + 1]);
    }
    return r;
}

}  // namespace

const Family turningPoints{{
    fn<"isPeak", &turningPoint<true>>(1, 1, Kind::Series, "isPeak(X)"),
    fn<"isValley", &turningPoint<false>>(1, 1, Kind::Series, "isValley(X)"),
}};

}  // namespace qrn::builtin
