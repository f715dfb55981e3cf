// Element-wise arithmetic and math: the operators as named functions (and
// under the operator keys "+_2", "-_1", ... that meta-code uses), and the
// unary math functions over DOUBLE.
#include <cmath>

#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

using BinaryOp = ConstantSP (*)(Heap*, const ConstantSP&, const ConstantSP&);

template <BinaryOp OP>
ConstantSP binary(Heap* heap, Args& a) { return OP(heap, a[0], a[1]); }

template <BinaryOp OP>
ConstantSP unary(Heap* heap, Args& a) { return OP(heap, a[0], Expression::void_); }

// Maps every element through f in DOUBLE; a null or a result that is not a
// finite number gives null.
template <class F>
ConstantSP mapDouble(const ConstantSP& x, const char* name, F f) {
    requireNumeric(x, name);
    if (x->isScalar()) return doubleScalar(x->isNull() ? NAN : f(x->getDouble()));
    Doubles in(x, name);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    bool nulls = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        double y = isNullDouble(v) ? NAN : f(v);
        if (!std::isfinite(y)) {
            y = DOUBLE_NULL;
            nulls = true;
        }
        out[i] = y;
    }
    r->setNullFlag(nulls);
    return r;
}

#define QRN_MATH1(NAME, EXPR)                                                     \
    ConstantSP NAME##Fn(Heap*, Args& a) {                                         \
        return mapDouble(a[0], #NAME, [](double x) { return EXPR; });             \
    }

QRN_MATH1(sqrt, std::sqrt(x))
QRN_MATH1(cbrt, std::cbrt(x))
QRN_MATH1(exp, std::exp(x))
QRN_MATH1(exp2, std::exp2(x))
QRN_MATH1(expm1, std::expm1(x))
QRN_MATH1(log, x > 0 ? std::log(x) : NAN)
QRN_MATH1(log2, x > 0 ? std::log2(x) : NAN)
QRN_MATH1(log10, x > 0 ? std::log10(x) : NAN)
QRN_MATH1(log1p, x > -1 ? std::log1p(x) : NAN)
QRN_MATH1(sin, std::sin(x))
QRN_MATH1(cos, std::cos(x))
QRN_MATH1(tan, std::tan(x))
QRN_MATH1(asin, std::asin(x))
QRN_MATH1(acos, std::acos(x))
QRN_MATH1(atan, std::atan(x))
QRN_MATH1(sinh, std::sinh(x))
QRN_MATH1(cosh, std::cosh(x))
QRN_MATH1(tanh, std::tanh(x))
QRN_MATH1(square, x * x)
QRN_MATH1(reciprocal, x != 0 ? 1.0 / x : NAN)
QRN_MATH1(deg2rad, x * M_PI / 180.0)
QRN_MATH1(rad2deg, x * 180.0 / M_PI)
#undef QRN_MATH1

bool isIntegralValue(const ConstantSP& x) {
    DATA_CATEGORY c = x->getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

// round(x, [digits]): half away from zero; integers are already round.
ConstantSP roundFn(Heap*, Args& a) {
    int digits = a.size() > 1 ? static_cast<int>(requireInteger(a[1], "round", "digits")) : 0;
    if (isIntegralValue(a[0]) && digits >= 0) return a[0];
    double scale = std::pow(10.0, digits);
    return mapDouble(a[0], "round", [scale](double x) { return std::round(x * scale) / scale; });
}

ConstantSP floorFn(Heap*, Args& a) {
    if (isIntegralValue(a[0])) return a[0];
    return mapDouble(a[0], "floor", [](double x) { return std::floor(x); });
}

ConstantSP ceilFn(Heap*, Args& a) {
    if (isIntegralValue(a[0])) return a[0];
    return mapDouble(a[0], "ceil", [](double x) { return std::ceil(x); });
}

// signum: INT -1, 0 or 1; null for null.
ConstantSP signumFn(Heap*, Args& a) {
    requireNumeric(a[0], "signum");
    auto sign = [](double x) { return isNullDouble(x) ? INT_NULL : (x > 0) - (x < 0); };
    if (a[0]->isScalar()) return intScalar(a[0]->isNull() ? INT_NULL : sign(a[0]->getDouble()));
    Doubles in(a[0], "signum");
    VectorSP r = Util::createVector(DT_INT, in.size());
    int* out = static_cast<int*>(r->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        out[i] = sign(in[i]);
        nulls |= out[i] == INT_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

// clip(x, low, high): values outside [low, high] become the nearest bound; a
// null bound does not clip on that side.
ConstantSP clipFn(Heap*, Args& a) {
    requireNumeric(a[1], "clip", "low");
    requireNumeric(a[2], "clip", "high");
    if (!a[1]->isScalar() || !a[2]->isScalar()) fail("clip", "The bounds must be scalars");
    double lo = a[1]->isNull() ? -INFINITY : a[1]->getDouble();
    double hi = a[2]->isNull() ? INFINITY : a[2]->getDouble();
    return mapDouble(a[0], "clip", [lo, hi](double x) { return x < lo ? lo : (x > hi ? hi : x); });
}

// eqFloat(a, b, [tolerance=1e-9]): |a - b| <= tolerance.
ConstantSP eqFloatFn(Heap* heap, Args& a) {
    double tol = a.size() > 2 ? a[2]->getDouble() : 1e-9;
    ConstantSP d = OperatorImp::abs(heap, OperatorImp::sub(heap, a[0], a[1]), ConstantSP());
    return OperatorImp::le(heap, d, new Double(tol));
}

}  // namespace

const Family mathFunctions{{
    {"add", &binary<OperatorImp::add>, 2, 2, Kind::Scalar},
    {"sub", &binary<OperatorImp::sub>, 2, 2, Kind::Scalar},
    {"mul", &binary<OperatorImp::multiply>, 2, 2, Kind::Scalar},
    {"ratio", &binary<OperatorImp::ratio>, 2, 2, Kind::Scalar},
    {"div", &binary<OperatorImp::divide>, 2, 2, Kind::Scalar},
    {"mod", &binary<OperatorImp::mod>, 2, 2, Kind::Scalar},
    {"pow", &binary<OperatorImp::power>, 2, 2, Kind::Scalar},
    {"lt", &binary<OperatorImp::lt>, 2, 2, Kind::Scalar},
    {"le", &binary<OperatorImp::le>, 2, 2, Kind::Scalar},
    {"gt", &binary<OperatorImp::gt>, 2, 2, Kind::Scalar},
    {"ge", &binary<OperatorImp::ge>, 2, 2, Kind::Scalar},
    {"eq", &binary<OperatorImp::equal>, 2, 2, Kind::Scalar},
    {"ne", &binary<OperatorImp::ne>, 2, 2, Kind::Scalar},
    {"and", &binary<OperatorImp::logicalAnd>, 2, 2, Kind::Scalar},
    {"or", &binary<OperatorImp::logicalOr>, 2, 2, Kind::Scalar},
    {"not", &unary<OperatorImp::logicalNot>, 1, 1, Kind::Scalar},
    {"bitAnd", &binary<OperatorImp::bitAnd>, 2, 2, Kind::Scalar},
    {"bitOr", &binary<OperatorImp::bitOr>, 2, 2, Kind::Scalar},
    {"bitXor", &binary<OperatorImp::bitXor>, 2, 2, Kind::Scalar},
    {"neg", &unary<OperatorImp::neg>, 1, 1, Kind::Scalar},
    {"abs", &unary<OperatorImp::abs>, 1, 1, Kind::Scalar},

    // Operator keys of meta-code: "-_1" unary minus, "\\_2" true division,
    // "/_2" floor division on integers.
    {"-_1", &unary<OperatorImp::neg>, 1, 1, Kind::Scalar},
    {"+_2", &binary<OperatorImp::add>, 2, 2, Kind::Scalar},
    {"-_2", &binary<OperatorImp::sub>, 2, 2, Kind::Scalar},
    {"*_2", &binary<OperatorImp::multiply>, 2, 2, Kind::Scalar},
    {"\\_2", &binary<OperatorImp::ratio>, 2, 2, Kind::Scalar},
    {"/_2", &binary<OperatorImp::divide>, 2, 2, Kind::Scalar},
    {"%_2", &binary<OperatorImp::mod>, 2, 2, Kind::Scalar},
    {"<_2", &binary<OperatorImp::lt>, 2, 2, Kind::Scalar},
    {"<=_2", &binary<OperatorImp::le>, 2, 2, Kind::Scalar},
    {"==_2", &binary<OperatorImp::equal>, 2, 2, Kind::Scalar},
    {"!=_2", &binary<OperatorImp::ne>, 2, 2, Kind::Scalar},
    {">_2", &binary<OperatorImp::gt>, 2, 2, Kind::Scalar},
    {">=_2", &binary<OperatorImp::ge>, 2, 2, Kind::Scalar},
    {"&_2", &binary<OperatorImp::bitAnd>, 2, 2, Kind::Scalar},
    {"|_2", &binary<OperatorImp::bitOr>, 2, 2, Kind::Scalar},
    {"^_2", &binary<OperatorImp::bitXor>, 2, 2, Kind::Scalar},

    {"sqrt", &sqrtFn, 1, 1, Kind::Scalar},
    {"cbrt", &cbrtFn, 1, 1, Kind::Scalar},
    {"exp", &expFn, 1, 1, Kind::Scalar},
    {"exp2", &exp2Fn, 1, 1, Kind::Scalar},
    {"expm1", &expm1Fn, 1, 1, Kind::Scalar},
    {"log", &logFn, 1, 1, Kind::Scalar},
    {"log2", &log2Fn, 1, 1, Kind::Scalar},
    {"log10", &log10Fn, 1, 1, Kind::Scalar},
    {"log1p", &log1pFn, 1, 1, Kind::Scalar},
    {"sin", &sinFn, 1, 1, Kind::Scalar},
    {"cos", &cosFn, 1, 1, Kind::Scalar},
    {"tan", &tanFn, 1, 1, Kind::Scalar},
    {"asin", &asinFn, 1, 1, Kind::Scalar},
    {"acos", &acosFn, 1, 1, Kind::Scalar},
    {"atan", &atanFn, 1, 1, Kind::Scalar},
    {"sinh", &sinhFn, 1, 1, Kind::Scalar},
    {"cosh", &coshFn, 1, 1, Kind::Scalar},
    {"tanh", &tanhFn, 1, 1, Kind::Scalar},
    {"square", &squareFn, 1, 1, Kind::Scalar},
    {"reciprocal", &reciprocalFn, 1, 1, Kind::Scalar},
    {"deg2rad", &deg2radFn, 1, 1, Kind::Scalar},
    {"rad2deg", &rad2degFn, 1, 1, Kind::Scalar},
    {"round", &roundFn, 1, 2, Kind::Scalar},
    {"floor", &floorFn, 1, 1, Kind::Scalar},
    {"ceil", &ceilFn, 1, 1, Kind::Scalar},
    {"signum", &signumFn, 1, 1, Kind::Scalar},
    {"clip", &clipFn, 3, 3, Kind::Scalar},
    {"eqFloat", &eqFloatFn, 2, 3, Kind::Scalar},
}};

}  // namespace qrn::builtin
