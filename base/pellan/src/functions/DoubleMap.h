// Element-wise mapping of numbers through a double function, shared by the
// statistics, distribution and math extra families.
#pragma once

#include <cmath>

#include "FunctionSupport.h"

namespace qrn::builtin {

// Maps every element through f in DOUBLE, keeping the shape of x; a null or a
// result that is not a finite number gives null.
template <class F>
ConstantSP mapDoubles(const ConstantSP& x, const char* fn, F f) {
    requireNumeric(x, fn);
    if (x->isScalar()) return doubleScalar(x->isNull() ? NAN : f(x->getDouble()));
    Doubles in(x, fn);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    for (INDEX i = 0; i < in.size(); ++i) {
        double y = isNullDouble(in[i]) ? NAN : f(in[i]);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, in.size());
    return r;
}

}  // namespace qrn::builtin
