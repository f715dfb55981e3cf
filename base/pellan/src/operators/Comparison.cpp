// Comparison operators: lt, le, equal, ne, gt, ge. Results are BOOL and never null: a null
// orders below every other value of its type.
#include <algorithm>
#include <cstring>

#include "OpSupport.h"
#include "OperatorImp.h"

namespace qrn {

using kernel::BinOp;

namespace op {
namespace {

// Evaluates op row by row as T. overBlockRuns splits [0, n) into runs, and each run builds its own
// pair of readers. The readers convert both operands to T at the given scale, which is -1 where no
// decimal scale applies. The kernel then writes one BOOL byte per row, a BLOCK-sized slice at a
// time, at o + start, so no two runs write the same part of the result.
template <class T>
ConstantSP runCompare(BinOp op, const Operand& a, const Operand& b, int scale, int n, bool sr) {
    Result res(DT_BOOL, n, 0);
    char* o = (char*)res.data();
    overBlockRuns(n, [&](int from, int to) {
        Reader<T> ra(a, scale), rb(b, scale);
        for (int start = from; start < to; start += BLOCK) {
            int len = std::min(BLOCK, to - start);
            kernel::compare<T>(op, ra.block(start, len), rb.block(start, len), o + start, len);
        }
        return 0u;
    });
    return res.finish(0, sr);
}

// Turns a three-way result (negative, zero or positive) into the truth of op. For example, Le with
// c = 0 gives true and Gt with c = 0 gives false. Ge is the default branch, so any BinOp other
// than the five listed is judged as Ge.
bool holds(BinOp op, int c) {
    switch (op) {
        case BinOp::Lt: return c < 0;
        case BinOp::Le: return c <= 0;
        case BinOp::Eq: return c == 0;
        case BinOp::Ne: return c != 0;
        case BinOp::Gt: return c > 0;
        default: return c >= 0;
    }
}

// Byte-wise order; the empty string (null) comes first.
ConstantSP compareTexts(BinOp op, const Operand& a, const Operand& b, int n, bool sr) {
    // Both sides become n-row string lists before the loop.
    std::vector<std::string> x = textsOf(a, n), y = textsOf(b, n);
    Result res(DT_BOOL, n, 0);
    char* o = (char*)res.data();
    for (int i = 0; i < n; ++i) {
        // A scalar operand is read at index 0 for every row, so a scalar against a vector makes n
        // comparisons against the same string. The empty string is a prefix of every other string,
        // so compare orders it first.
        const std::string& s = x[a.scalar ? 0 : i];
        const std::string& t = y[b.scalar ? 0 : i];
        o[i] = holds(op, s.compare(t));
    }
    return res.finish(0, sr);
}

// 16-byte values of one type (UUID, IPADDR, INT128) as unsigned 128-bit numbers; the null
// (all zero bytes) comes first.
ConstantSP compareBinaries(BinOp op, const Operand& a, const Operand& b, int n, bool sr) {
    constexpr int CHUNK = 256;
    Result res(DT_BOOL, n, 0);
    char* o = (char*)res.data();
    // Rows are fetched 256 at a time into two 4096-byte stack buffers. getBinaryConst returns a
    // pointer to the 16-byte cells, and a scalar asks for its single cell at index 0.
    unsigned char bufA[16 * CHUNK], bufB[16 * CHUNK];
    for (int start = 0; start < n; start += CHUNK) {
        int len = std::min(CHUNK, n - start);
        const unsigned char* x = a.obj->getBinaryConst(a.scalar ? 0 : start, a.scalar ? 1 : len, 16, bufA);
        const unsigned char* y = b.obj->getBinaryConst(b.scalar ? 0 : start, b.scalar ? 1 : len, 16, bufB);
        for (int i = 0; i < len; ++i) {
            unsigned __int128 u, v;
            std::memcpy(&u, x + (a.scalar ? 0 : 16 * i), 16);
            std::memcpy(&v, y + (b.scalar ? 0 : 16 * i), 16);
            // The unsigned three-way result goes through holds, so all six operators share one
            // ordering.
            o[start + i] = holds(op, u == v ? 0 : (u < v ? -1 : 1));
        }
    }
    return res.finish(0, sr);
}

ConstantSP comparison(BinOp op, const Operand& a0, const Operand& b0, int n, bool sr) {
    Operand a = a0, b = b0;
    if (a.type == DT_VOID && b.type == DT_VOID) {
        // Two nulls of no type are equal.
        Operand x = a, y = b;
        x.type = y.type = DT_INT;
        return runCompare<int>(op, x, y, -1, n, sr);
    }
    // The categories below are taken from the types as adoptVoidType leaves them.
    adoptVoidType(a, b);
    DATA_TYPE ta = a.type, tb = b.type;
    DATA_CATEGORY ca = categoryOf(ta), cb = categoryOf(tb);
    // Text compares only with text: a STRING against an INT throws rather than converting.
    if (ca == LITERAL || cb == LITERAL) {
        if (ca != cb) throwIncompatible(ta, tb);
        return compareTexts(op, a, b, n, sr);
    }
    if (ca == BINARY || cb == BINARY) {
        // Binary types must match exactly, so a UUID against an IPADDR throws even though both are
        // 16 bytes wide.
        if (ta != tb) throwIncompatible(ta, tb);
        return compareBinaries(op, a, b, n, sr);
    }
    auto numericLike = [](DATA_CATEGORY c) { return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY; };
    if (ca == TEMPORAL && cb == TEMPORAL && ta != tb) {
        // Different units: the coarser side moves to the finer unit (a DATE is its midnight).
        DATA_TYPE t = finerTemporal(ta, tb);
        // finerTemporal yields DT_VOID when the two units have no common finer type, and that pair
        // is rejected.
        if (t == DT_VOID) throwIncompatible(ta, tb);
        // Both sides go through castTo, including the one already at the finer unit. The
        // comparison then runs on the physical type of t.
        ConstantSP x = castTo(ConstantSP(const_cast<Constant*>(a.obj)), t, 0);
        ConstantSP y = castTo(ConstantSP(const_cast<Constant*>(b.obj)), t, 0);
        Operand ox = operandOf(x), oy = operandOf(y);
        return withPhys(physOf(t), [&](auto z) { return runCompare<decltype(z)>(op, ox, oy, -1, n, sr); });
    }
    if (ca == TEMPORAL || cb == TEMPORAL) {
        // Same temporal type, or a temporal against raw integer units.
        bool ok = ta == tb || (ca == TEMPORAL && (cb == INTEGRAL || cb == LOGICAL)) ||
                  (cb == TEMPORAL && (ca == INTEGRAL || ca == LOGICAL));
        if (!ok) throwIncompatible(ta, tb);
        // The wider of the two physical types is chosen, so a temporal compared with a LONG of raw
        // units is read at LONG width.
        Phys p = std::max(physOf(ta), physOf(tb));
        return withPhys(p, [&](auto z) { return runCompare<decltype(z)>(op, a, b, -1, n, sr); });
    }
    if (!numericLike(ca) || !numericLike(cb)) throwIncompatible(ta, tb);
    if (ca == DENARY || cb == DENARY) {
        // Any floating side moves a decimal comparison to double.
        if (ca == FLOATING || cb == FLOATING) return runCompare<double>(op, a, b, -1, n, sr);
        // Otherwise both sides are read as int128 at the larger decimal scale, with a non-decimal
        // side counting as scale 0. For example, a DECIMAL of scale 2 against an INT compares at
        // scale 2, so the INT 3 reads as 300, equal to the decimal 3.00.
        int scale = std::max(isDecimal(ta) ? a.scale : 0, isDecimal(tb) ? b.scale : 0);
        return runCompare<kernel::int128>(op, a, b, scale, n, sr);
    }
    // The remaining numeric pairs compare in the physical type of the wider type chosen by
    // maxNumeric.
    DATA_TYPE t = maxNumeric(ta, tb);
    return withPhys(physOf(t), [&](auto z) { return runCompare<decltype(z)>(op, a, b, -1, n, sr); });
}

// Each wrapper fixes one BinOp, so applyBinary can take a plain function of the operands.
ConstantSP flatLt(const Operand& a, const Operand& b, int n, bool sr) { return comparison(BinOp::Lt, a, b, n, sr); }
ConstantSP flatLe(const Operand& a, const Operand& b, int n, bool sr) { return comparison(BinOp::Le, a, b, n, sr); }
ConstantSP flatEq(const Operand& a, const Operand& b, int n, bool sr) { return comparison(BinOp::Eq, a, b, n, sr); }
ConstantSP flatNe(const Operand& a, const Operand& b, int n, bool sr) { return comparison(BinOp::Ne, a, b, n, sr); }
ConstantSP flatGt(const Operand& a, const Operand& b, int n, bool sr) { return comparison(BinOp::Gt, a, b, n, sr); }
ConstantSP flatGe(const Operand& a, const Operand& b, int n, bool sr) { return comparison(BinOp::Ge, a, b, n, sr); }

}  // namespace
}  // namespace op

// The Heap argument is unused. Each operator hands its name and its matching flat function to
// applyBinary.
ConstantSP OperatorImp::lt(Heap*, const ConstantSP& a, const ConstantSP& b) { return op::applyBinary("lt", a, b, op::flatLt); }
ConstantSP OperatorImp::le(Heap*, const ConstantSP& a, const ConstantSP& b) { return op::applyBinary("le", a, b, op::flatLe); }
ConstantSP OperatorImp::equal(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("equal", a, b, op::flatEq);
}
ConstantSP OperatorImp::ne(Heap*, const ConstantSP& a, const ConstantSP& b) { return op::applyBinary("ne", a, b, op::flatNe); }
ConstantSP OperatorImp::gt(Heap*, const ConstantSP& a, const ConstantSP& b) { return op::applyBinary("gt", a, b, op::flatGt); }
ConstantSP OperatorImp::ge(Heap*, const ConstantSP& a, const ConstantSP& b) { return op::applyBinary("ge", a, b, op::flatGe); }

}  // namespace qrn
