// Bitwise operators on integers and BOOL, and the logical and/or/not of the script language.
#include <algorithm>
#include <optional>

#include "OpSupport.h"
#include "OperatorImp.h"

namespace qrn {

using kernel::BinOp;

namespace op {
namespace {

// BOOL counts as a bit type alongside the integral category; floating and decimal operands are
// refused.
bool isBitType(DATA_TYPE t) { return t == DT_BOOL || categoryOf(t) == INTEGRAL; }

ConstantSP bitwise(BinOp op, const Operand& a0, const Operand& b0, int n, bool sr) {
    Operand a = a0, b = b0;
    // A VOID operand takes the other operand's type before the check, though the error still names
    // the original types.
    if (a.type == DT_VOID) a.type = b.type;
    if (b.type == DT_VOID) b.type = a.type;
    if (!isBitType(a.type) || !isBitType(b.type)) throwIncompatible(a0.type, b0.type);
    // The output type is maxNumeric of the two, and withPhys runs the lambda with T as that type's
    // physical type.
    DATA_TYPE out = maxNumeric(a.type, b.type);
    return withPhys(physOf(out), [&](auto z) {
        using T = decltype(z);
        Result res(out, n, 0);
        T* o = (T*)res.data();
        Reader<T> ra(a, -1), rb(b, -1);
        unsigned flags = 0;
        // Works in blocks of at most BLOCK elements; each reader yields an In<T> for the block,
        // and arith's flags are ORed across blocks before finish.
        for (int start = 0; start < n; start += BLOCK) {
            int len = std::min(BLOCK, n - start);
            flags |= kernel::arith<T>(op, ra.block(start, len), rb.block(start, len), o + start, len);
        }
        return res.finish(flags, sr);
    });
}

// Types that can be read as a truth value, VOID included.
bool isTruthType(DATA_TYPE t) {
    DATA_CATEGORY c = categoryOf(t);
    return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY || t == DT_VOID;
}

// A block of an operand as BOOL: BOOL storage as it is, anything else non-zero = true.
class TruthReader {
public:
    // BOOL and VOID are read as char directly; every other accepted type is read as double and
    // turned into 0/1/null by toBool.
    explicit TruthReader(const Operand& o) : o_(o) {
        if (o.type == DT_BOOL || o.type == DT_VOID) bools_.emplace(o, -1);
        else doubles_.emplace(o, -1);
    }
    kernel::In<char> block(int start, int len) {
        if (bools_) return bools_->block(start, len);
        kernel::In<double> d = doubles_->block(start, len);
        // A scalar operand needs only its one value converted.
        int m = d.scalar ? 1 : len;
        buf_.resize(m);
        kernel::toBool<double>(d.data, m, buf_.data(), d.mayHaveNull);
        // Points into buf_, so the block stays valid only until the next block call on this
        // reader.
        return kernel::In<char>{buf_.data(), d.scalar, d.mayHaveNull};
    }

private:
    const Operand& o_;
    std::optional<Reader<char>> bools_;
    std::optional<Reader<double>> doubles_;
    std::vector<char> buf_;
};

// Truth values from both readers go block by block into kernel::logical; the result is always
// BOOL.
ConstantSP logical(BinOp op, const Operand& a, const Operand& b, int n, bool sr) {
    if (!isTruthType(a.type) || !isTruthType(b.type)) throwIncompatible(a.type, b.type);
    Result res(DT_BOOL, n, 0);
    char* o = (char*)res.data();
    TruthReader ra(a), rb(b);
    unsigned flags = 0;
    for (int start = 0; start < n; start += BLOCK) {
        int len = std::min(BLOCK, n - start);
        flags |= kernel::logical(op, ra.block(start, len), rb.block(start, len), o + start, len);
    }
    return res.finish(flags, sr);
}

ConstantSP flatAnd(const Operand& a, const Operand& b, int n, bool sr) { return bitwise(BinOp::BitAnd, a, b, n, sr); }
ConstantSP flatOr(const Operand& a, const Operand& b, int n, bool sr) { return bitwise(BinOp::BitOr, a, b, n, sr); }
ConstantSP flatXor(const Operand& a, const Operand& b, int n, bool sr) { return bitwise(BinOp::BitXor, a, b, n, sr); }
ConstantSP flatLogicalAnd(const Operand& a, const Operand& b, int n, bool sr) {
    return logical(BinOp::LogicalAnd, a, b, n, sr);
}
ConstantSP flatLogicalOr(const Operand& a, const Operand& b, int n, bool sr) {
    return logical(BinOp::LogicalOr, a, b, n, sr);
}
ConstantSP flatNot(const Operand& a, int n, bool sr) {
    if (!isTruthType(a.type)) throwIncompatible(a.type, DT_BOOL);
    Result res(DT_BOOL, n, 0);
    char* o = (char*)res.data();
    TruthReader r(a);
    unsigned flags = 0;
    for (int start = 0; start < n; start += BLOCK) {
        int len = std::min(BLOCK, n - start);
        kernel::In<char> in = r.block(start, len);
        // For a scalar input Not is computed once, into o[start], and the fill copies it over the
        // rest of the block.
        flags |= kernel::unary<char>(kernel::UnOp::Not, in.data, in.mayHaveNull, o + start, in.scalar ? 1 : len);
        if (in.scalar) std::fill(o + start + 1, o + start + len, o[start]);
    }
    return res.finish(flags, sr);
}

}  // namespace
}  // namespace op

// Each entry point hands its name string and the matching per-block function to applyBinary.
ConstantSP OperatorImp::bitAnd(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("bitAnd", a, b, op::flatAnd);
}
ConstantSP OperatorImp::bitOr(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("bitOr", a, b, op::flatOr);
}
ConstantSP OperatorImp::bitXor(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("bitXor", a, b, op::flatXor);
}
ConstantSP OperatorImp::logicalAnd(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("and", a, b, op::flatLogicalAnd);
}
ConstantSP OperatorImp::logicalOr(Heap*, const ConstantSP& a, const ConstantSP& b) {
    return op::applyBinary("or", a, b, op::flatLogicalOr);
}
// The second operand is ignored; applyUnary receives only a.
ConstantSP OperatorImp::logicalNot(Heap*, const ConstantSP& a, const ConstantSP&) {
    return op::applyUnary("not", a, op::flatNot);
}

}  // namespace qrn
