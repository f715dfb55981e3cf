// Values made of two doubles: complex numbers and points (complex, point), and
// the two halves of such a value (lowDouble, highDouble).
#include <cstring>

#include "BinaryScalar.h"
#include "FunctionSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// complex(real, imag) / point(x, y): element-wise over scalars and vectors; a
// null in either part gives a null value.
ConstantSP pairOf(Call& c, DATA_TYPE type) {
    const char* names[2] = {type == DT_COMPLEX ? "real" : "X", type == DT_COMPLEX ? "imag" : "Y"};
    INDEX n = -1;
    for (int k = 0; k < 2; ++k) {
        const ConstantSP& v = c[k];
        if ((!v->isScalar() && !(v->isVector() && v->getForm() == DF_VECTOR)) || !isNumeric(v))
            c.fail(std::string(names[k]) + " must be a numeric scalar or vector");
        if (v->isScalar()) continue;
        if (n >= 0 && v->size() != n) c.fail(std::string(names[0]) + " and " + names[1] + " must have the same length");
        n = v->size();
    }
    Doubles x(c[0], c.name), y(c[1], c.name);
    bool scalar = n < 0;
    if (scalar) n = 1;
    VectorSP out = Util::createVector(type, n);
    if (out.isNull()) c.fail("cannot make the result");
    bool nulls = false;
    unsigned char bytes[16];
    for (INDEX i = 0; i < n; ++i) {
        double a = x[x.size() == 1 ? 0 : i], b = y[y.size() == 1 ? 0 : i];
        if (isNullDouble(a) || isNullDouble(b)) a = b = DOUBLE_NULL, nulls = true;
        std::memcpy(bytes, &a, 8);
        std::memcpy(bytes + 8, &b, 8);
        out->setBinary(i, 16, bytes);
    }
    out->setNullFlag(nulls);
    return scalar ? out->get(0) : ConstantSP(out);
}

// complex(real, imag): COMPLEX numbers from their parts.
ConstantSP complexFn(Call& c) { return pairOf(c, DT_COMPLEX); }
// point(X, Y): POINTs from their coordinates.
ConstantSP pointFn(Call& c) { return pairOf(c, DT_POINT); }

// The first (or second) double of each COMPLEX or POINT as DOUBLE.
ConstantSP halfOf(Call& c, bool high) {
    const ConstantSP& x = c[0];
    if (x->getType() != DT_COMPLEX && x->getType() != DT_POINT) c.fail("X must be a COMPLEX or POINT");
    if (!x->isScalar() && x->getForm() != DF_VECTOR) c.fail("X must be a scalar or a vector");
    INDEX n = x->isScalar() ? 1 : x->size();
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) {
        const unsigned char* b = x->isScalar() ? x->getBinary() : x->getBinary(i);
        std::memcpy(&out[i], b + (high ? 8 : 0), 8);
        if (out[i] != out[i]) out[i] = DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return x->isScalar() ? r->get(0) : ConstantSP(r);
}

// lowDouble(X): the real part of each COMPLEX, the x of each POINT.
ConstantSP lowDoubleFn(Call& c) { return halfOf(c, false); }
// highDouble(X): the imaginary part of each COMPLEX, the y of each POINT.
ConstantSP highDoubleFn(Call& c) { return halfOf(c, true); }

}  // namespace

const Family doublePairs{{
    fn<"complex", &complexFn>(2, 2, Kind::Scalar, "complex(real, imag)"),
    fn<"point", &pointFn>(2, 2, Kind::Scalar, "point(X, Y)"),
    fn<"lowDouble", &lowDoubleFn>(1, 1, Kind::Scalar, "lowDouble(X)"),
    fn<"highDouble", &highDoubleFn>(1, 1, Kind::Scalar, "highDouble(X)"),
}};

}  // namespace qrn::builtin
