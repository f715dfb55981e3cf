// Sums over the positions where two vectors are both present (contextCount,
// contextSum, contextSum2), and the 64-bit halves of 16-byte values (lowLong,
// highLong).
#include "FunctionSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

struct Paired {
    long long count = 0;
    long double sum = 0, sum2 = 0;
};

Paired paired(Call& c) {
    requireNumeric(c[0], c.name, "X");
    if (!c[1]->isScalar() && !c[1]->isVector()) c.fail("Y must be a scalar or a vector");
    Doubles x(c[0], c.name);
    INDEX n = x.size();
    if (c[1]->isVector() && c[1]->size() != n) c.fail("X and Y must have the same length");
    Paired p;
    for (INDEX i = 0; i < n; ++i) {
        bool yNull = c[1]->isScalar() ? c[1]->isNull() : c[1]->isNull(i);
        if (isNullDouble(x[i]) || yNull) continue;
        ++p.count;
        p.sum += x[i];
        p.sum2 += static_cast<long double>(x[i]) * x[i];
    }
    return p;
}

// contextCount(X, Y): the number of positions where X and Y are both present.
ConstantSP contextCountFn(Call& c) { return longScalar(paired(c).count); }

// contextSum(X, Y): the sum of X where X and Y are both present; null when there is none.
ConstantSP contextSumFn(Call& c) {
    Paired p = paired(c);
    return p.count ? doubleScalar(static_cast<double>(p.sum)) : doubleNull();
}

// contextSum2(X, Y): the sum of squares of X where X and Y are both present.
ConstantSP contextSum2Fn(Call& c) {
    Paired p = paired(c);
    return p.count ? doubleScalar(static_cast<double>(p.sum2)) : doubleNull();
}

// The low (or high) 64 bits of each INT128, UUID or IPADDR as LONG.
ConstantSP half(Call& c, bool high) {
    const ConstantSP& x = c[0];
    DATA_TYPE t = x->getType();
    if (t != DT_INT128 && t != DT_UUID && t != DT_IP) c.fail("X must be an INT128, UUID or IPADDR");
    INDEX n = x->isScalar() ? 1 : x->size();
    VectorSP out = Util::createVector(DT_LONG, n);
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        bool isNull = x->isScalar() ? x->isNull() : x->isNull(i);
        if (isNull) {
            out->setLong(i, LONG_NULL);
            nulls = true;
            continue;
        }
        const unsigned char* b = x->isScalar() ? x->getBinary() : x->getBinary(i);
        unsigned long long v = 0;
        // the 16 bytes are little-endian: the low half first
        for (int k = 7; k >= 0; --k) v = v << 8 | b[(high ? 8 : 0) + k];
        out->setLong(i, static_cast<long long>(v));
    }
    out->setNullFlag(nulls);
    return x->isScalar() ? out->get(0) : ConstantSP(out);
}

// lowLong(X): the low 64 bits of each 16-byte value.
ConstantSP lowLongFn(Call& c) { return half(c, false); }
// highLong(X): the high 64 bits of each 16-byte value.
ConstantSP highLongFn(Call& c) { return half(c, true); }

}  // namespace

const Family pairedSums{{
    fn<"contextCount", &contextCountFn>(2, 2, Kind::Aggregate, "contextCount(X, Y)"),
    fn<"contextSum", &contextSumFn>(2, 2, Kind::Aggregate, "contextSum(X, Y)"),
    fn<"contextSum2", &contextSum2Fn>(2, 2, Kind::Aggregate, "contextSum2(X, Y)"),
    fn<"lowLong", &lowLongFn>(1, 1, Kind::Scalar, "lowLong(X)"),
    fn<"highLong", &highLongFn>(1, 1, Kind::Scalar, "highLong(X)"),
}};

}  // namespace qrn::builtin
