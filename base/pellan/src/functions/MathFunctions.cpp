// Element-wise arithmetic and math: the operators as named functions (and
// under the operator keys "+_2", "-_1", ... that meta-code uses), and the
// unary math functions over DOUBLE.
#include <cmath>

#include "Expression.h"
#include "Executors.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

using BinaryOp = ConstantSP (*)(Heap*, const ConstantSP&, const ConstantSP&);

// The operators report their own errors, so these bodies need only the arguments.
template <BinaryOp OP>
ConstantSP binary(Call& c) { return OP(c.heap, c[0], c[1]); }

// The operator kernels take two operands, so a unary operator gets Expression::void_ as its unused
// second operand.
template <BinaryOp OP>
ConstantSP unary(Call& c) { return OP(c.heap, c[0], Expression::void_); }

// The unary math functions: DOUBLE results, null for null or for a result
// that is not a finite number (mapUnary).
struct Sqrt { double operator()(double x) const { return std::sqrt(x); } };
// Each functor maps a double to a double. A NaN or infinite result is turned into null by
// mapUnary, so an out-of-domain input such as asin(2) comes back null.
struct Cbrt { double operator()(double x) const { return std::cbrt(x); } };
struct Exp { double operator()(double x) const { return std::exp(x); } };
struct Exp2 { double operator()(double x) const { return std::exp2(x); } };
struct Expm1 { double operator()(double x) const { return std::expm1(x); } };
// The logarithms check their domain and return NaN, which becomes null, instead of handing 0 or a
// negative number to the library. For example, log(0) gives null rather than -inf.
struct Log { double operator()(double x) const { return x > 0 ? std::log(x) : NAN; } };
struct Log2 { double operator()(double x) const { return x > 0 ? std::log2(x) : NAN; } };
struct Log10 { double operator()(double x) const { return x > 0 ? std::log10(x) : NAN; } };
// log1p is defined only for x > -1, so log1p(-1) gives null.
struct Log1p { double operator()(double x) const { return x > -1 ? std::log1p(x) : NAN; } };
struct Sin { double operator()(double x) const { return std::sin(x); } };
struct Cos { double operator()(double x) const { return std::cos(x); } };
struct Tan { double operator()(double x) const { return std::tan(x); } };
struct Asin { double operator()(double x) const { return std::asin(x); } };
struct Acos { double operator()(double x) const { return std::acos(x); } };
struct Atan { double operator()(double x) const { return std::atan(x); } };
struct Sinh { double operator()(double x) const { return std::sinh(x); } };
struct Cosh { double operator()(double x) const { return std::cosh(x); } };
struct Tanh { double operator()(double x) const { return std::tanh(x); } };
struct Square { double operator()(double x) const { return x * x; } };
// A zero input gives NaN and therefore null, which matches the help text "null for 0".
struct Reciprocal { double operator()(double x) const { return x != 0 ? 1.0 / x : NAN; } };
// For example, deg2rad(180) gives pi and rad2deg(pi) gives 180.
struct Deg2rad { double operator()(double x) const { return x * M_PI / 180.0; } };
struct Rad2deg { double operator()(double x) const { return x * 180.0 / M_PI; } };

// The function's own name is passed to mapUnary so that its errors name the function that was
// called.
template <class Op>
ConstantSP elementwise(Call& c) { return mapUnary<Op>(c[0], c.name); }

// pow and ratio: DOUBLE results, null for null or for a result that is not
// a finite number (mapBinary); a zero divisor gives null.
struct Pow { double operator()(double x, double y) const { return std::pow(x, y); } };
// Any zero divisor, including 0 / 0, gives NaN and so null. Without this check, x / 0 would give
// an infinity instead.
struct Ratio { double operator()(double x, double y) const { return y == 0 ? NAN : x / y; } };

// Accepts only an unindexed scalar or vector of type BOOL, CHAR, SHORT, INT, LONG, FLOAT or
// DOUBLE. Matrices, tables and every other type fail the test.
bool plainNumber(const ConstantSP& x) {
    DATA_FORM form = x->getForm();
    if ((form != DF_SCALAR && form != DF_VECTOR) || x->isIndexed()) return false;
    switch (x->getType()) {
        case DT_BOOL: case DT_CHAR: case DT_SHORT: case DT_INT: case DT_LONG: case DT_FLOAT: case DT_DOUBLE:
            return true;
        default: return false;
    }
}

// Operands mapBinary reads as the operator kernels do: BOOL..DOUBLE scalars
// or vectors of one length, and not a FLOAT against an integer (the kernels
// round that integer to FLOAT first).
bool plainPair(const ConstantSP& x, const ConstantSP& y) {
    if (!plainNumber(x) || !plainNumber(y)) return false;
    // A scalar pairs with a vector of any length, but two vectors must have the same length.
    if (!x->isScalar() && !y->isScalar() && x->size() != y->size()) return false;
    bool fx = x->getType() == DT_FLOAT, fy = y->getType() == DT_FLOAT;
    bool dx = x->getType() == DT_DOUBLE, dy = y->getType() == DT_DOUBLE;
    // Two FLOATs pass, and so does any pair with a DOUBLE on either side. Two non-FLOAT operands
    // also pass, as in INT with LONG. Only a FLOAT against a non-DOUBLE integer or BOOL fails:
    // FLOAT with INT gives fx != fy and neither side is DOUBLE, so that pair goes to the operator.
    return fx == fy || dx || dy;
}

// Other operands (matrices, tables, other types, lengths that differ) go to the operator.
template <class Op, BinaryOp OP>
ConstantSP realBinary(Call& c) {
    // Pairs that pass plainPair are computed directly in double by the functor. Every other pair
    // goes to the operator kernel, which handles its own types and errors.
    if (plainPair(c[0], c[1])) return mapBinary<Op>(c[0], c[1], c.name);
    return OP(c.heap, c[0], c[1]);
}

// INTEGRAL and LOGICAL values need no rounding, so round, floor and ceil can return them
// unchanged.
bool isIntegralValue(const ConstantSP& x) {
    DATA_CATEGORY c = x->getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

// round(x, [digits]): half away from zero; integers are already round.
ConstantSP roundFn(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    // digits is read only when a second argument is given and defaults to 0.
    int digits = a.size() > 1 ? static_cast<int>(requireInteger(a[1], fn, "digits")) : 0;
    // An integer with digits >= 0 is returned as the same object and keeps its type. With negative
    // digits it is still rounded: round(1234, -2) uses scale 0.01, so 12.34 rounds to 12 and
    // becomes 1200 as a DOUBLE.
    if (isIntegralValue(a[0]) && digits >= 0) return a[0];
    double scale = std::pow(10.0, digits);
    // std::round rounds half away from zero. round(-2.5) is -3, and round(1.25, 1) works out as
    // 1.25 * 10 = 12.5, which rounds to 13 and divides back to 1.3.
    return mapUnary(a[0], fn, [scale](double x) { return std::round(x * scale) / scale; });
}

ConstantSP floorFn(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    // Integral input is returned as it is; any other input goes through mapUnary and comes back as
    // DOUBLE.
    if (isIntegralValue(a[0])) return a[0];
    return mapUnary(a[0], fn, [](double x) { return std::floor(x); });
}

ConstantSP ceilFn(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    if (isIntegralValue(a[0])) return a[0];
    return mapUnary(a[0], fn, [](double x) { return std::ceil(x); });
}

// signum: INT -1, 0 or 1; null for null.
ConstantSP signumFn(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    requireNumeric(a[0], fn);
    // A null double gives INT_NULL. Otherwise (x > 0) - (x < 0) gives the sign: -3.5 gives 0 - 1 =
    // -1, and 0 gives 0.
    auto sign = [](double x) { return isNullDouble(x) ? INT_NULL : (x > 0) - (x < 0); };
    // A scalar is checked with isNull before it is read as a double, so a null of any numeric type
    // gives INT_NULL.
    if (a[0]->isScalar()) return intScalar(a[0]->isNull() ? INT_NULL : sign(a[0]->getDouble()));
    Doubles in(a[0], fn);
    VectorSP r = Util::createVector(DT_INT, in.size());
    int* out = static_cast<int*>(r->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        out[i] = sign(in[i]);
        // The null flag records whether any output element is INT_NULL, and it is set on the
        // result vector after the loop.
        nulls |= out[i] == INT_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

// clip(x, low, high): values outside [low, high] become the nearest bound; a
// null bound does not clip on that side.
ConstantSP clipFn(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    requireNumeric(a[1], fn, "low");
    requireNumeric(a[2], fn, "high");
    // Only scalar bounds are accepted, so a single (low, high) pair applies to every element of X.
    if (!a[1]->isScalar() || !a[2]->isScalar()) fail(fn, "The bounds must be scalars");
    // A null bound becomes an infinity, so nothing is clipped on that side. With clip(X, null, 5),
    // 7 becomes 5 and -3 stays -3.
    double lo = a[1]->isNull() ? -INFINITY : a[1]->getDouble();
    double hi = a[2]->isNull() ? INFINITY : a[2]->getDouble();
    return mapUnary(a[0], fn, [lo, hi](double x) { return x < lo ? lo : (x > hi ? hi : x); });
}

// eqFloat(a, b, [tolerance=1e-9]): |a - b| <= tolerance.
ConstantSP eqFloatFn(Call& c) {
    // The tolerance is the third argument read as a double, or 1e-9 when it is not given.
    double tol = c.size() > 2 ? c[2]->getDouble() : 1e-9;
    // The result is built from the sub, abs and le operators, so it takes whatever shapes and
    // types those operators take. For eqFloat(0.1 + 0.2, 0.3) the difference is about 5.6e-17,
    // which is within 1e-9 and gives true.
    ConstantSP d = OperatorImp::abs(c.heap, OperatorImp::sub(c.heap, c[0], c[1]), ConstantSP());
    return OperatorImp::le(c.heap, d, new Double(tol));
}

}  // namespace

// Each entry registers a name with its minimum and maximum argument count and a result kind. The
// operator keys carry no signature or help text. "ratio" and "\\_2" share the realBinary path, as
// "pow" does with Pow.
const Family mathFunctions{{
    fn<"add", &binary<OperatorImp::add>>(2, 2, Kind::Scalar, "add(X, Y)",
        "X + Y, element by element."),
    fn<"sub", &binary<OperatorImp::sub>>(2, 2, Kind::Scalar, "sub(X, Y)",
        "X - Y, element by element."),
    fn<"mul", &binary<OperatorImp::multiply>>(2, 2, Kind::Scalar, "mul(X, Y)",
        "X * Y, element by element."),
    fn<"ratio", &realBinary<Ratio, OperatorImp::ratio>>(2, 2, Kind::Scalar, "ratio(X, Y)",
        "X / Y as DOUBLE; a zero divisor gives null."),
    fn<"div", &binary<OperatorImp::divide>>(2, 2, Kind::Scalar, "div(X, Y)",
        "Floor division of integers (-7 div 2 is -4); the plain quotient when an operand is floating or decimal."),
    fn<"mod", &binary<OperatorImp::mod>>(2, 2, Kind::Scalar, "mod(X, Y)",
        "The remainder of X / Y, with the sign of the divisor."),
    fn<"pow", &realBinary<Pow, OperatorImp::power>>(2, 2, Kind::Scalar, "pow(X, Y)",
        "X to the power Y, as DOUBLE."),
    fn<"lt", &binary<OperatorImp::lt>>(2, 2, Kind::Scalar, "lt(X, Y)",
        "X < Y, element by element."),
    fn<"le", &binary<OperatorImp::le>>(2, 2, Kind::Scalar, "le(X, Y)",
        "X <= Y, element by element."),
    fn<"gt", &binary<OperatorImp::gt>>(2, 2, Kind::Scalar, "gt(X, Y)",
        "X > Y, element by element."),
    fn<"ge", &binary<OperatorImp::ge>>(2, 2, Kind::Scalar, "ge(X, Y)",
        "X >= Y, element by element."),
    fn<"eq", &binary<OperatorImp::equal>>(2, 2, Kind::Scalar, "eq(X, Y)",
        "X == Y, element by element."),
    fn<"ne", &binary<OperatorImp::ne>>(2, 2, Kind::Scalar, "ne(X, Y)",
        "X != Y, element by element."),
    fn<"and", &binary<OperatorImp::logicalAnd>>(2, 2, Kind::Scalar, "and(X, Y)",
        "Logical and of X and Y."),
    fn<"or", &binary<OperatorImp::logicalOr>>(2, 2, Kind::Scalar, "or(X, Y)",
        "Logical or of X and Y."),
    fn<"not", &unary<OperatorImp::logicalNot>>(1, 1, Kind::Scalar, "not(X)",
        "Logical not of X."),
    fn<"bitAnd", &binary<OperatorImp::bitAnd>>(2, 2, Kind::Scalar, "bitAnd(X, Y)",
        "Bitwise and of X and Y."),
    fn<"bitOr", &binary<OperatorImp::bitOr>>(2, 2, Kind::Scalar, "bitOr(X, Y)",
        "Bitwise or of X and Y."),
    fn<"bitXor", &binary<OperatorImp::bitXor>>(2, 2, Kind::Scalar, "bitXor(X, Y)",
        "Bitwise exclusive or of X and Y."),
    fn<"neg", &unary<OperatorImp::neg>>(1, 1, Kind::Scalar, "neg(X)",
        "The negation of X."),
    fn<"abs", &unary<OperatorImp::abs>>(1, 1, Kind::Scalar, "abs(X)",
        "The absolute value of X."),

    // Operator keys of meta-code: "-_1" unary minus, "\\_2" true division,
    // "/_2" floor division on integers.
    fn<"-_1", &unary<OperatorImp::neg>>(1, 1, Kind::Scalar),
    fn<"+_2", &binary<OperatorImp::add>>(2, 2, Kind::Scalar),
    fn<"-_2", &binary<OperatorImp::sub>>(2, 2, Kind::Scalar),
    fn<"*_2", &binary<OperatorImp::multiply>>(2, 2, Kind::Scalar),
    fn<"\\_2", &realBinary<Ratio, OperatorImp::ratio>>(2, 2, Kind::Scalar),
    fn<"/_2", &binary<OperatorImp::divide>>(2, 2, Kind::Scalar),
    fn<"%_2", &binary<OperatorImp::mod>>(2, 2, Kind::Scalar),
    fn<"<_2", &binary<OperatorImp::lt>>(2, 2, Kind::Scalar),
    fn<"<=_2", &binary<OperatorImp::le>>(2, 2, Kind::Scalar),
    fn<"==_2", &binary<OperatorImp::equal>>(2, 2, Kind::Scalar),
    fn<"!=_2", &binary<OperatorImp::ne>>(2, 2, Kind::Scalar),
    fn<">_2", &binary<OperatorImp::gt>>(2, 2, Kind::Scalar),
    fn<">=_2", &binary<OperatorImp::ge>>(2, 2, Kind::Scalar),
    fn<"&_2", &binary<OperatorImp::bitAnd>>(2, 2, Kind::Scalar),
    fn<"|_2", &binary<OperatorImp::bitOr>>(2, 2, Kind::Scalar),
    fn<"^_2", &binary<OperatorImp::bitXor>>(2, 2, Kind::Scalar),

    fn<"sqrt", &elementwise<Sqrt>>(1, 1, Kind::Scalar, "sqrt(X)",
        "The square root of X."),
    fn<"cbrt", &elementwise<Cbrt>>(1, 1, Kind::Scalar, "cbrt(X)",
        "The cube root of X."),
    fn<"exp", &elementwise<Exp>>(1, 1, Kind::Scalar, "exp(X)",
        "e to the power X."),
    fn<"exp2", &elementwise<Exp2>>(1, 1, Kind::Scalar, "exp2(X)",
        "2 to the power X."),
    fn<"expm1", &elementwise<Expm1>>(1, 1, Kind::Scalar, "expm1(X)",
        "e to the power X, minus 1."),
    fn<"log", &elementwise<Log>>(1, 1, Kind::Scalar, "log(X)",
        "The natural logarithm of X."),
    fn<"log2", &elementwise<Log2>>(1, 1, Kind::Scalar, "log2(X)",
        "The base-2 logarithm of X."),
    fn<"log10", &elementwise<Log10>>(1, 1, Kind::Scalar, "log10(X)",
        "The base-10 logarithm of X."),
    fn<"log1p", &elementwise<Log1p>>(1, 1, Kind::Scalar, "log1p(X)",
        "The natural logarithm of 1 + X."),
    fn<"sin", &elementwise<Sin>>(1, 1, Kind::Scalar, "sin(X)",
        "The sine of X (radians)."),
    fn<"cos", &elementwise<Cos>>(1, 1, Kind::Scalar, "cos(X)",
        "The cosine of X (radians)."),
    fn<"tan", &elementwise<Tan>>(1, 1, Kind::Scalar, "tan(X)",
        "The tangent of X (radians)."),
    fn<"asin", &elementwise<Asin>>(1, 1, Kind::Scalar, "asin(X)",
        "The arc sine of X, in radians."),
    fn<"acos", &elementwise<Acos>>(1, 1, Kind::Scalar, "acos(X)",
        "The arc cosine of X, in radians."),
    fn<"atan", &elementwise<Atan>>(1, 1, Kind::Scalar, "atan(X)",
        "The arc tangent of X, in radians."),
    fn<"sinh", &elementwise<Sinh>>(1, 1, Kind::Scalar, "sinh(X)",
        "The hyperbolic sine of X."),
    fn<"cosh", &elementwise<Cosh>>(1, 1, Kind::Scalar, "cosh(X)",
        "The hyperbolic cosine of X."),
    fn<"tanh", &elementwise<Tanh>>(1, 1, Kind::Scalar, "tanh(X)",
        "The hyperbolic tangent of X."),
    fn<"square", &elementwise<Square>>(1, 1, Kind::Scalar, "square(X)",
        "X * X."),
    fn<"reciprocal", &elementwise<Reciprocal>>(1, 1, Kind::Scalar, "reciprocal(X)",
        "1 / X; null for 0."),
    fn<"deg2rad", &elementwise<Deg2rad>>(1, 1, Kind::Scalar, "deg2rad(X)",
        "Degrees to radians."),
    fn<"rad2deg", &elementwise<Rad2deg>>(1, 1, Kind::Scalar, "rad2deg(X)",
        "Radians to degrees."),
    fn<"round", &roundFn>(1, 2, Kind::Scalar, "round(X, [digits])",
        "X rounded half away from zero, to `digits` decimals (0 by default)."),
    fn<"floor", &floorFn>(1, 1, Kind::Scalar, "floor(X)",
        "The largest integer not above X."),
    fn<"ceil", &ceilFn>(1, 1, Kind::Scalar, "ceil(X)",
        "The smallest integer not below X."),
    fn<"signum", &signumFn>(1, 1, Kind::Scalar, "signum(X)",
        "-1, 0 or 1 by the sign of X (INT)."),
    fn<"clip", &clipFn>(3, 3, Kind::Scalar, "clip(X, low, high)",
        "X with values outside [low, high] set to the nearest bound; a null bound does not clip."),
    fn<"eqFloat", &eqFloatFn>(2, 3, Kind::Scalar, "eqFloat(X, Y, [tolerance])",
        "Whether |X - Y| <= tolerance (1e-9 by default)."),
}};

}  // namespace qrn::builtin
