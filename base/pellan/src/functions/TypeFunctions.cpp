// Type inspection and conversion: type, typestr, form, cast and the
// constructors named after each type.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "VectorUtil.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"

namespace qrn::builtin {

namespace {

// Both answer the raw numeric code that the value reports (getType or getForm) as an INT scalar,
// not a name; typestr gives the readable form.
ConstantSP typeFn(Call& c) { return intScalar(c[0]->getType()); }
ConstantSP formFn(Call& c) { return intScalar(c[0]->getForm()); }

// typestr: the type name for a scalar, "<TYPE> <FORM>" for other forms ("INT VECTOR", "TABLE").
ConstantSP typestrFn(Call& c) {
    const ConstantSP& x = c[0];
    DATA_FORM f = x->getForm();
    if (f == DF_SCALAR) return new String(Util::getDataTypeString(x->getType()));
    // Tables, dictionaries and sets report the form name alone, with no type name in front, so
    // "TABLE" rather than "ANY TABLE".
    if (f == DF_TABLE || f == DF_DICTIONARY || f == DF_SET) return new String(Util::getDataFormString(f));
    return new String(Util::getDataTypeString(x->getType()) + " " + Util::getDataFormString(f));
}

// cast(x, type): type as a code (decimals packed with their scale) or a name.
ConstantSP castFn(Call& c) {
    const ConstantSP& t = c[1];
    int code;
    // A name is looked up with Util::getDataType, and a result of DT_VOID counts as "not found",
    // so the error names the text the caller gave.
    if (isText(t)) {
        DATA_TYPE d = Util::getDataType(t->getString());
        if (d == DT_VOID) c.fail("Unknown data type " + t->getString());
        code = d;
    } else {
        // Only an integral scalar is read as a code, and it is used as given, so a packed decimal
        // code keeps the scale packed inside it.
        if (!t->isScalar() || t->getCategory() != INTEGRAL) c.fail("The target must be a data type");
        code = t->getInt();
    }
    // OperatorImp::cast takes its target type as a value, so the code is wrapped in a new Int
    // scalar.
    return OperatorImp::cast(c.heap, c[0], new Int(code));
}

// Each fixed-type constructor such as int(X) or double(X) is this one cast with the type code
// fixed at compile time.
template <DATA_TYPE T>
ConstantSP to(Call& c) { return OperatorImp::cast(c.heap, c[0], new Int(T)); }

template <DATA_TYPE T>
ConstantSP toDecimal(Call& c) {
    // The 0..38 bound is checked the same way for all three decimal widths; a scale that is too
    // large for a narrower type is left to the cast.
    long long scale = requireInteger(c[1], c.name, "scale");
    if (scale < 0 || scale > 38) c.fail("The scale is out of range");
    return OperatorImp::cast(c.heap, c[0], new Int(Util::packDecimalType(T, static_cast<int>(scale))));
}

// isVoid looks only at the type, while isNothing tests the marker for an argument that was not
// given; a value can be VOID without being nothing.
ConstantSP isVoidFn(Call& c) { return boolScalar(c[0]->getType() == DT_VOID); }
ConstantSP isNothingFn(Call& c) { return boolScalar(c[0]->isNothing()); }

// Gives the bit width that each accepted input implies for the decimal result; integers count as
// decimals of scale 0. Zero marks an unsupported type, which decimalMultiply rejects.
int decimalWidth(DATA_TYPE t) {
    switch (t) {
        case DT_DECIMAL32: case DT_BOOL: case DT_CHAR: case DT_SHORT: case DT_INT: return 32;
        case DT_DECIMAL64: case DT_LONG: return 64;
        case DT_DECIMAL128: return 128;
        default: return 0;
    }
}

// 10^k by repeated multiplication in int128; k of 0 or less gives 1.
int128 pow10(int k) {
    int128 p = 1;
    while (k-- > 0) p *= 10;
    return p;
}

// decimalMultiply(X, Y, scale): X * Y exactly, rounded half away from zero to scale digits, as a decimal as
// wide as the wider of X and Y (integers count as decimals of scale 0); an overflow is an error, not a wrap.
ConstantSP decimalMultiplyFn(Call& c) {
    const ConstantSP &x = c[0], &y = c[1];
    // A null handle gets width 0, so it fails the check below with the same message as a wrong
    // type.
    int wx = x.isNull() ? 0 : decimalWidth(x->getType()), wy = y.isNull() ? 0 : decimalWidth(y->getType());
    if (!wx || x->isMatrix()) c.fail("X must be a decimal or integer scalar or vector.");
    if (!wy || y->isMatrix()) c.fail("Y must be a decimal or integer scalar or vector.");
    // A scalar on either side pairs with every element of the other; two vectors must match in
    // length.
    if (!x->isScalar() && !y->isScalar() && x->size() != y->size()) c.fail("X and Y must have the same length.");
    int width = std::max(wx, wy);
    // For example, DECIMAL32 times LONG gives width 64, so the result is DECIMAL64 and the scale
    // may go up to 18.
    DATA_TYPE type = width == 32 ? DT_DECIMAL32 : width == 64 ? DT_DECIMAL64 : DT_DECIMAL128;
    int maxScale = width == 32 ? 9 : width == 64 ? 18 : 38;
    long long scale = requireInteger(c[2], c.name, "scale");
    if (scale < 0 || scale > maxScale) c.fail("scale must be between 0 and " + std::to_string(maxScale) + ".");
    auto scaleOf = [](const ConstantSP& v) {
        DATA_TYPE t = v->getType();
        return t == DT_DECIMAL32 || t == DT_DECIMAL64 || t == DT_DECIMAL128 ? v->getExtraParam() : 0;
    };
    // The product of the unscaled integers carries scale sx + sy. For example, 1.25 (125, scale 2)
    // times 0.3 (3, scale 1) gives 375 at scale 3, that is 0.375.
    int sx = scaleOf(x), sy = scaleOf(y), from = sx + sy;
    // The largest magnitude the result type can hold; a product outside plus or minus this limit
    // is reported as an overflow rather than stored.
    const int128 limit = width == 32 ? int128(INT_MAX) : width == 64 ? int128(LLONG_MAX) : ~INT128_NULL;
    INDEX n = x->isScalar() ? (y->isScalar() ? 1 : y->size()) : x->size();
    std::vector<int128> out(n);
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        // A null in either operand gives a null product, and the row is skipped before any
        // arithmetic.
        bool xn = x->isScalar() ? x->isNull() : x->isNull(i), yn = y->isScalar() ? y->isNull() : y->isNull(i);
        if (xn || yn) {
            out[i] = INT128_NULL;
            nulls = true;
            continue;
        }
        // getDecimal128 with the operand's own scale yields its unscaled integer, so integers come
        // back unchanged at scale 0.
        int128 a = x->isScalar() ? x->getDecimal128(sx) : x->getDecimal128(i, sx);
        int128 b = y->isScalar() ? y->getDecimal128(sy) : y->getDecimal128(i, sy);
        int128 p;
        bool over = __builtin_mul_overflow(a, b, &p);
        // Dropping digits: 375 at scale 3 rounded to scale 2 uses d = 10, q = 37 and r = 5; since
        // 5 >= 10 - 5, q becomes 38, that is 0.38. C++ division truncates toward zero, so -375
        // gives q = -37 and then -38, which rounds half away from zero.
        if (!over && scale < from) {
            int128 d = pow10(from - static_cast<int>(scale)), q = p / d, r = p % d;
            if (r < 0) r = -r;
            if (r >= d - r) q += p < 0 ? -1 : 1;
            p = q;
        } else if (!over && scale > from) {
            // Adding digits multiplies by 10^(scale - from), and this step is checked for overflow
            // too.
            over = __builtin_mul_overflow(p, pow10(static_cast<int>(scale) - from), &p);
        }
        if (over || p > limit || p < -limit) c.fail("the product overflows " + Util::getDataTypeString(type) + ".");
        out[i] = p;
    }
    // Two scalars give a scalar. It is taken from a one-element vector of the target type so that
    // it carries the requested scale.
    if (x->isScalar() && y->isScalar()) {
        VectorSP one = Util::createVector(type, 1, 1, true, static_cast<int>(scale));
        one->setDecimal128(0, static_cast<int>(scale), out[0]);
        return one->get(0);
    }
    VectorSP r = Util::createVector(type, n, n, true, static_cast<int>(scale));
    for (INDEX i = 0; i < n; ++i) {
        // Nulls were parked as INT128_NULL in out and become real nulls here; setNullFlag then
        // records whether any occurred.
        if (out[i] == INT128_NULL) r->setNull(i);
        else r->setDecimal128(i, static_cast<int>(scale), out[i]);
    }
    r->setNullFlag(nulls);
    return r;
}

}  // namespace

// Each entry gives the script name, the handler, the least and most argument counts, a kind, the
// call syntax and a one-line description.
const Family typeFunctions{{
    fn<"decimalMultiply", &decimalMultiplyFn>(3, 3, Kind::Scalar, "decimalMultiply(X, Y, scale)",
        "X * Y exactly, rounded half away from zero to `scale` digits."),
    fn<"type", &typeFn>(1, 1, Kind::Scalar, "type(X)",
        "The type code of X."),
    fn<"typestr", &typestrFn>(1, 1, Kind::Scalar, "typestr(X)",
        "The type name of X (\"INT\", \"INT VECTOR\", \"TABLE\", ...)."),
    fn<"form", &formFn>(1, 1, Kind::Scalar, "form(X)",
        "The form code of X (scalar, vector, ...)."),
    fn<"cast", &castFn>(2, 2, Kind::Scalar, "cast(X, type)",
        "X converted to a type given by code or name."),
    fn<"bool", &to<DT_BOOL>>(1, 1, Kind::Scalar, "bool(X)",
        "X converted to BOOL."),
    fn<"char", &to<DT_CHAR>>(1, 1, Kind::Scalar, "char(X)",
        "X converted to CHAR."),
    fn<"short", &to<DT_SHORT>>(1, 1, Kind::Scalar, "short(X)",
        "X converted to SHORT."),
    fn<"int", &to<DT_INT>>(1, 1, Kind::Scalar, "int(X)",
        "X converted to INT."),
    fn<"long", &to<DT_LONG>>(1, 1, Kind::Scalar, "long(X)",
        "X converted to LONG."),
    fn<"float", &to<DT_FLOAT>>(1, 1, Kind::Scalar, "float(X)",
        "X converted to FLOAT."),
    fn<"double", &to<DT_DOUBLE>>(1, 1, Kind::Scalar, "double(X)",
        "X converted to DOUBLE."),
    fn<"blob", &to<DT_BLOB>>(1, 1, Kind::Scalar, "blob(X)",
        "X converted to BLOB."),
    fn<"uuid", &to<DT_UUID>>(1, 1, Kind::Scalar, "uuid(X)",
        "X converted to UUID."),
    fn<"ipaddr", &to<DT_IPADDR>>(1, 1, Kind::Scalar, "ipaddr(X)",
        "X converted to IPADDR."),
    fn<"int128", &to<DT_INT128>>(1, 1, Kind::Scalar, "int128(X)",
        "X converted to INT128."),
    fn<"decimal32", &toDecimal<DT_DECIMAL32>>(2, 2, Kind::Scalar, "decimal32(X, scale)",
        "X converted to DECIMAL32 of the scale."),
    fn<"decimal64", &toDecimal<DT_DECIMAL64>>(2, 2, Kind::Scalar, "decimal64(X, scale)",
        "X converted to DECIMAL64 of the scale."),
    fn<"decimal128", &toDecimal<DT_DECIMAL128>>(2, 2, Kind::Scalar, "decimal128(X, scale)",
        "X converted to DECIMAL128 of the scale."),
    fn<"isVoid", &isVoidFn>(1, 1, Kind::Scalar, "isVoid(X)",
        "Whether X is VOID."),
    fn<"isNothing", &isNothingFn>(1, 1, Kind::Scalar, "isNothing(X)",
        "Whether X is the nothing value (an argument not given)."),
}};

}  // namespace qrn::builtin
