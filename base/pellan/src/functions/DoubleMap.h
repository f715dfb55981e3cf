// Element-wise mapping of numbers through a double function, shared by the
// statistics, distribution and math extra families.
#pragma once

#include <cmath>

#include "Executors.h"

namespace qrn::builtin {

// Maps every element through f in DOUBLE (mapUnary); a null or a result that
// is not a finite number gives null.
template <class F>
ConstantSP mapDoubles(const ConstantSP& x, const char* fn, F f) {
    return mapUnary(x, fn, f);
}

}  // namespace qrn::builtin
