// Arithmetic operators: neg, abs, add, sub, multiply, ratio, divide, mod, power.
#include <algorithm>

#include "OpSupport.h"
#include "OperatorImp.h"
#include "QuorinString.h"
#include "ScalarUtil.h"
#include "../vectors/VectorCommon.h"
#include "VectorUtil.h"

namespace qrn {

using kernel::BinOp;
using kernel::UnOp;

namespace op {
namespace {

// The first sum or difference of a NANOTIMESTAMP and a count past what NANOTIMESTAMP holds.
[[noreturn]] void throwNanoTimestampOverflow(BinOp op, const Operand& a, const Operand& b, int n) {
    // Each element is widened to 128 bits before adding or subtracting, so the sum itself cannot
    // overflow before fitsNanoTimestamp judges it. A scalar operand gives its one value at every
    // index.
    auto at = [](const Operand& o, int i) -> __int128 { return o.scalar ? o.obj->getLong() : o.obj->getLong(i); };
    auto isNullAt = [](const Operand& o, int i) { return o.scalar ? o.obj->isNull() : o.obj->isNull(i); };
    // Scans in order and skips any index where either side is null, so the error names the
    // earliest non-null result outside the NANOTIMESTAMP range.
    for (int i = 0; i < n; ++i) {
        if (isNullAt(a, i) || isNullAt(b, i)) continue;
        __int128 s = op == BinOp::Sub ? at(a, i) - at(b, i) : at(a, i) + at(b, i);
        if (!vec::fitsNanoTimestamp(s)) vec::throwNanoTimestampRange(s);
    }
    // Reached only when no element fails the recheck; it still throws, with a value one past
    // INT64_MAX, so the function never returns, as [[noreturn]] requires.
    vec::throwNanoTimestampRange(static_cast<__int128>(INT64_MAX) + 1);
}

// The first sum or difference of a DATETIME and a count of seconds past what DATETIME holds.
[[noreturn]] void throwDateTimeOverflow(BinOp op, const Operand& a, const Operand& b, int n) {
    // Values are read as long long so fitsDateTime sees the full result rather than one already
    // cut to DATETIME's 32-bit seconds.
    auto at = [](const Operand& o, int i) -> long long {
        return o.scalar ? o.obj->getLong() : o.obj->getLong(i);
    };
    auto isNullAt = [](const Operand& o, int i) { return o.scalar ? o.obj->isNull() : o.obj->isNull(i); };
    // Same scan as for NANOTIMESTAMP: null pairs are skipped and the first out-of-range result is
    // reported.
    for (int i = 0; i < n; ++i) {
        if (isNullAt(a, i) || isNullAt(b, i)) continue;
        long long s = op == BinOp::Sub ? at(a, i) - at(b, i) : at(a, i) + at(b, i);
        if (!vec::fitsDateTime(s)) vec::throwDateTimeRange(s);
    }
    // Fallback when the recheck finds no failing element, so the function still always throws.
    vec::throwDateTimeRange(INT64_MAX);
}

// out = a op b in physical type T. aScale/bScale: decimal read scales, or -1 for plain values.
template <class T>
ConstantSP runArith(BinOp op, const Operand& a, int aScale, const Operand& b, int bScale, DATA_TYPE out, int outScale,
                    int n, bool scalarResult, bool checked) {
    // Each run writes only its own [from, to) slice of o, so the runs never touch the same output
    // element.
    Result res(out, n, outScale);
    T* o = (T*)res.data();
    // Each run builds its own Readers, so no reader state is shared between runs, and returns the
    // flags it gathered.
    unsigned flags = overBlockRuns(n, [&](int from, int to) {
        Reader<T> ra(a, aScale), rb(b, bScale);
        unsigned f = 0;
        for (int start = from; start < to; start += BLOCK) {
            int len = std::min(BLOCK, to - start);
            // Checked arithmetic exists only for integer physical types. A double result always
            // takes the plain kernel, even when checked is true.
            if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long> ||
                          std::is_same_v<T, kernel::int128>) {
                if (checked) {
                    f |= kernel::checkedArith<T>(op, ra.block(start, len), rb.block(start, len), o + start, len);
                    // Skips the plain kernel so a checked block is not computed a second time.
                    continue;
                }
            }
            f |= kernel::arith<T>(op, ra.block(start, len), rb.block(start, len), o + start, len);
        }
        return f;
    });
    // An overflow on a temporal result rescans the operands to name the first failing element. Any
    // other overflow is reported as a decimal overflow.
    if (flags & kernel::K_OVERFLOW) {
        if (out == DT_DATETIME) throwDateTimeOverflow(op, a, b, n);
        if (out == DT_NANOTIMESTAMP) throwNanoTimestampOverflow(op, a, b, n);
        throwRuntime("Decimal overflow: the result does not fit " + typeName(out) + ".");
    }
    return res.finish(flags, scalarResult);
}

// Ratio and power: both operands read as DOUBLE (decimals by their value).
ConstantSP runReal(BinOp op, const Operand& a, const Operand& b, int n, bool scalarResult) {
    // Ratio and power always give DOUBLE. Both sides are read with scale -1.
    Result res(DT_DOUBLE, n, 0);
    double* o = (double*)res.data();
    unsigned flags = overBlockRuns(n, [&](int from, int to) {
        Reader<double> ra(a, -1), rb(b, -1);
        unsigned f = 0;
        for (int start = from; start < to; start += BLOCK) {
            int len = std::min(BLOCK, to - start);
            f |= kernel::real<double>(op, ra.block(start, len), rb.block(start, len), o + start, len);
        }
        return f;
    });
    return res.finish(flags, scalarResult);
}

// Concatenation of two text operands. A scalar side supplies its single text at every index, and
// an empty result is counted as null, so "" + "" sets the null flag.
ConstantSP concat(const Operand& a, const Operand& b, int n, bool scalarResult) {
    std::vector<std::string> x = textsOf(a, n), y = textsOf(b, n);
    Result res(DT_STRING, n, 0);
    bool anyNull = false;
    for (int i = 0; i < n; ++i) {
        std::string s = x[a.scalar ? 0 : i] + y[b.scalar ? 0 : i];
        anyNull |= s.empty();
        res->setString(i, QuorinString(s.data(), s.size()));
    }
    return res.finish(anyNull ? kernel::K_NULL : 0, scalarResult);
}

// BOOL counts as integral here, so a temporal plus or minus a BOOL is accepted like a count.
bool isIntegral(DATA_TYPE t) { return categoryOf(t) == INTEGRAL || t == DT_BOOL; }

// 32-bit temporals count in INT units, 64-bit ones in LONG units.
DATA_TYPE unitsType(DATA_TYPE temporal) { return physOf(temporal) == P_INT ? DT_INT : DT_LONG; }

// Accepts three shapes: a temporal plus an integral count in either order; a temporal minus a
// count; and a temporal minus one of the same type, which gives a count in unitsType. For example,
// two 32-bit temporals subtract to an INT. Any other mix is refused.
ConstantSP temporalArith(BinOp op, const Operand& a, const Operand& b, int n, bool sr) {
    DATA_TYPE ta = a.type, tb = b.type;
    bool tempA = categoryOf(ta) == TEMPORAL, tempB = categoryOf(tb) == TEMPORAL;
    // tempA != tempB means exactly one side is temporal.
    if (op == BinOp::Add && tempA != tempB) {
        DATA_TYPE t = tempA ? ta : tb;
        if (!isIntegral(tempA ? tb : ta)) throwIncompatible(ta, tb);
        // DATETIME's 32-bit seconds would wrap past 2038 into 1901: such a sum is refused.
        return withPhys(physOf(t), [&](auto z) {
            // Only DATETIME and NANOTIMESTAMP results use checked arithmetic. Other temporals take
            // the unchecked kernel.
            return runArith<decltype(z)>(op, a, -1, b, -1, t, 0, n, sr, t == DT_DATETIME || t == DT_NANOTIMESTAMP);
        });
    }
    // An integral count minus a temporal does not match here and is refused at the end.
    if (op == BinOp::Sub && tempA && !tempB && isIntegral(tb)) {
        return withPhys(physOf(ta), [&](auto z) {
            return runArith<decltype(z)>(op, a, -1, b, -1, ta, 0, n, sr, ta == DT_DATETIME || ta == DT_NANOTIMESTAMP);
        });
    }
    if (op == BinOp::Sub && tempA && tempB && ta == tb) {
        DATA_TYPE u = unitsType(ta);
        return withPhys(physOf(ta), [&](auto z) {
            // The difference is written as INT or LONG units, not as a temporal, and is unchecked.
            return runArith<decltype(z)>(op, a, -1, b, -1, u, 0, n, sr, false);
        });
    }
    // Reached for temporal plus temporal, subtraction of different temporal types, and a temporal
    // with a non-integral operand.
    throwIncompatible(ta, tb);
}

// A non-decimal operand counts as scale 0. The output is the wider of the two decimal types.
ConstantSP decimalArith(BinOp op, const Operand& a, const Operand& b, int n, bool sr) {
    DATA_TYPE ta = a.type, tb = b.type;
    int sa = isDecimal(ta) ? a.scale : 0, sb = isDecimal(tb) ? b.scale : 0;
    DATA_TYPE out = widerDecimal(ta, tb);
    int scale;
    int readA, readB;
    // Multiplication adds scales: scale 2 times scale 3 gives scale 5. The output steps to the
    // next type code until that scale fits, stopping at DECIMAL128. Each side is read at its own
    // scale.
    if (op == BinOp::Mul) {
        scale = sa + sb;
        while (scale > decimalMaxScale(out) && out != DT_DECIMAL128) out = (DATA_TYPE)(out + 1);
        // A product scale above 38 cannot be held even by DECIMAL128 and is refused.
        if (scale > 38) throwRuntime("Decimal scale out of range: the product needs scale " + std::to_string(scale) + ".");
        readA = sa;
        readB = sb;
    } else {
        // Other operations align both sides to the larger scale. For example, 1.5 (scale 1) + 2.25
        // (scale 2) reads as 150 + 225 = 375 at scale 2, which is 3.75.
        scale = std::max(sa, sb);
        readA = readB = scale;
    }
    // Every decimal operation except mod is overflow-checked.
    bool checked = op != BinOp::Mod;
    return withPhys(decimalPhys(out), [&](auto z) -> ConstantSP {
        using T = decltype(z);
        // Only integer physical types can carry decimal raws; any other physical type yields an
        // empty result.
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long> || std::is_same_v<T, kernel::int128>)
            return runArith<T>(op, a, readA, b, readB, out, scale, n, sr, checked);
        else
            return ConstantSP();
    });
}

// The order of these checks matters: VOID handling, then text, then temporal, then the numeric
// rules, so a temporal never reaches the numeric promotion.
ConstantSP arithmetic(BinOp op, const Operand& a0, const Operand& b0, int n, bool sr) {
    Operand a = a0, b = b0;
    // Two VOID operands give a void null for a scalar result and are refused for vectors.
    if (a.type == DT_VOID && b.type == DT_VOID) {
        if (sr) return voidNull();
        throwIncompatible(a.type, b.type);
    }
    // A single VOID side is handled by adoptVoidType before the types are read below.
    adoptVoidType(a, b);
    DATA_TYPE ta = a.type, tb = b.type;
    DATA_CATEGORY ca = categoryOf(ta), cb = categoryOf(tb);
    if (ca == LITERAL || cb == LITERAL) {
        // Only add is defined on text, and BLOB is never concatenated.
        if (op == BinOp::Add && ca == LITERAL && cb == LITERAL && ta != DT_BLOB && tb != DT_BLOB) return concat(a, b, n, sr);
        throwIncompatible(ta, tb);
    }
    if (ca == TEMPORAL || cb == TEMPORAL) return temporalArith(op, a, b, n, sr);
    auto numericLike = [](DATA_CATEGORY c) { return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY; };
    if (!numericLike(ca) || !numericLike(cb)) throwIncompatible(ta, tb);
    // Ratio and power always go to DOUBLE, whatever the operand types.
    if (op == BinOp::Ratio || op == BinOp::Power) return runReal(op, a, b, n, sr);
    if (ca == DENARY || cb == DENARY) {
        // A decimal mixed with a floating value, or any decimal divide, leaves decimal arithmetic.
        // Divide runs as Ratio, so a decimal 7 divided by 2 gives the DOUBLE 3.5.
        if (ca == FLOATING || cb == FLOATING || op == BinOp::Divide) {
            if (op == BinOp::Divide) return runReal(BinOp::Ratio, a, b, n, sr);
            return runArith<double>(op, a, -1, b, -1, DT_DOUBLE, 0, n, sr, false);
        }
        return decimalArith(op, a, b, n, sr);
    }
    // The result is never narrower than INT: two BOOLs add as INT, so true + true gives 2.
    DATA_TYPE out = maxNumeric(ta, tb);
    if (numericRank(out) < numericRank(DT_INT)) out = DT_INT;
    return withPhys(physOf(out), [&](auto z) {
        return runArith<decltype(z)>(op, a, -1, b, -1, out, 0, n, sr, false);
    });
}

// Thin bindings of each BinOp to the shape applyBinary expects.
ConstantSP flatAdd(const Operand& a, const Operand& b, int n, bool sr) { return arithmetic(BinOp::Add, a, b, n, sr); }
ConstantSP flatSub(const Operand& a, const Operand& b, int n, bool sr) { return arithmetic(BinOp::Sub, a, b, n, sr); }
ConstantSP flatMul(const Operand& a, const Operand& b, int n, bool sr) { return arithmetic(BinOp::Mul, a, b, n, sr); }
ConstantSP flatRatio(const Operand& a, const Operand& b, int n, bool sr) {
    return arithmetic(BinOp::Ratio, a, b, n, sr);
}
ConstantSP flatDivide(const Operand& a, const Operand& b, int n, bool sr) {
    return arithmetic(BinOp::Divide, a, b, n, sr);
}
ConstantSP flatMod(const Operand& a, const Operand& b, int n, bool sr) { return arithmetic(BinOp::Mod, a, b, n, sr); }
ConstantSP flatPower(const Operand& a, const Operand& b, int n, bool sr) {
    return arithmetic(BinOp::Power, a, b, n, sr);
}

// VOID gives a void null, and any non-number is refused. BOOL is promoted to INT, so neg(true)
// yields the INT -1. A decimal keeps its own scale.
ConstantSP unaryArith(UnOp op, const Operand& a, int n, bool sr) {
    DATA_TYPE t = a.type;
    DATA_CATEGORY c = categoryOf(t);
    if (t == DT_VOID) return voidNull();
    if (c != LOGICAL && c != INTEGRAL && c != FLOATING && c != DENARY) throwIncompatible(DT_DOUBLE, t);  // a number was expected
    DATA_TYPE out = t == DT_BOOL ? DT_INT : t;
    int scale = isDecimal(t) ? a.scale : -1;
    return withPhys(physOf(out), [&](auto z) {
        using T = decltype(z);
        Result res(out, n, isDecimal(t) ? a.scale : 0);
        T* o = (T*)res.data();
        Reader<T> r(a, scale);
        unsigned flags = 0;
        for (int start = 0; start < n; start += BLOCK) {
            int len = std::min(BLOCK, n - start);
            kernel::In<T> in = r.block(start, len);
            // A scalar block is computed once and its result copied across the block's len slots.
            if (in.scalar) {
                flags |= kernel::unary<T>(op, in.data, in.mayHaveNull, o + start, 1);
                std::fill(o + start + 1, o + start + len, o[start]);
            } else {
                flags |= kernel::unary<T>(op, in.data, in.mayHaveNull, o + start, len);
            }
        }
        return res.finish(flags, sr);
    });
}

ConstantSP flatNeg(const Operand& a, int n, bool sr) { return unaryArith(UnOp::Neg, a, n, sr); }
ConstantSP flatAbs(const Operand& a, int n, bool sr) { return unaryArith(UnOp::Abs, a, n, sr); }

}  // namespace
}  // namespace op

// Operator entry points: applyUnary and applyBinary receive the operator name and the flat kernel.
ConstantSP OperatorImp::neg(Heap*, const ConstantSP& a, const ConstantSP&) { return op::applyUnary("neg", a, op::flatNeg); }
ConstantSP OperatorImp::abs(Heap*, const ConstantSP& a, const ConstantSP&) { return op::applyUnary("abs", a, op::flatAbs); }

ConstantSP OperatorImp::add(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("add", a, b, op::flatAdd);
}
ConstantSP OperatorImp::sub(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("sub", a, b, op::flatSub);
}
ConstantSP OperatorImp::multiply(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("multiply", a, b, op::flatMul);
}
ConstantSP OperatorImp::ratio(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("ratio", a, b, op::flatRatio);
}
ConstantSP OperatorImp::divide(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("divide", a, b, op::flatDivide);
}
ConstantSP OperatorImp::mod(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("mod", a, b, op::flatMod);
}
ConstantSP OperatorImp::power(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("power", a, b, op::flatPower);
}

}  // namespace qrn
