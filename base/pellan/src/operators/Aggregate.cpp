// Null-skipping aggregates over one vector: sum, avg, min, max, count.
#include <algorithm>
#include <climits>

#include "OpSupport.h"
#include "OperatorImp.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn {
namespace op {
namespace {

using kernel::int128;

Operand aggregateOperand(const char* name, const ConstantSP& v) {
    if (v.isNull()) throwRuntime(std::string("The argument of ") + name + " is empty.");
    DATA_FORM f = v->getForm();
    if (f != DF_SCALAR && f != DF_VECTOR && f != DF_PAIR && f != DF_MATRIX)
        throwRuntime(std::string(name) + " does not accept a " + Util::getDataFormString(f) + ".");
    return operandOf(v);
}

// Walks the operand in its own physical type, block by block.
template <class T, class F> void eachBlock(const Operand& o, F f) {
    Reader<T> r(o, isDecimal(o.type) ? o.scale : -1);
    for (int start = 0; start < o.size; start += BLOCK) {
        int len = std::min(BLOCK, o.size - start);
        kernel::In<T> in = r.block(start, len);
        f(in.data, in.scalar ? 1 : len, in.mayHaveNull);
    }
}

// Folds the operand block by block into acc: f(p, n, nulls, acc). A long
// vector's blocks fold on the worker pool, each into a fresh P, and the
// partials join in block order through join(acc, part). Every kernel here
// folds a block on its own before adding it to acc, so this gives the bits
// of the loop over blocks in order.
template <class T, class P, class F, class J> void foldBlocks(const Operand& o, P& acc, F f, J join) {
    size_t blocks = o.scalar ? 1 : (static_cast<size_t>(o.size) + BLOCK - 1) / BLOCK;
    if (blocks < 2 || !parallel::worthSpreading(static_cast<size_t>(o.size))) {
        eachBlock<T>(o, [&](const T* p, int n, bool nulls) { f(p, n, nulls, acc); });
        return;
    }
    std::vector<P> parts(blocks, acc);
    parallel::forEach(blocks, [&](size_t b) {
        Reader<T> r(o, isDecimal(o.type) ? o.scale : -1);
        int start = static_cast<int>(b) * BLOCK;
        int len = std::min(BLOCK, o.size - start);
        kernel::In<T> in = r.block(start, len);
        f(in.data, len, in.mayHaveNull, parts[b]);
    });
    for (const P& part : parts) join(acc, part);
}

ConstantSP longScalar(long long v) {
    ConstantSP s = Util::createConstant(DT_LONG, 0);
    s->setLong(v);
    return s;
}

ConstantSP doubleScalar(double v) {
    ConstantSP s = Util::createConstant(DT_DOUBLE, 0);
    s->setDouble(v);
    return s;
}

bool summable(DATA_TYPE t) {
    DATA_CATEGORY c = categoryOf(t);
    return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY;
}

// Sum as (total, count); decimals as a raw at their own scale.
struct Total {
    long long i = 0;
    double d = 0;
    int128 w = 0;
    long long count = 0;
};

Total total(const Operand& o) {
    Total t;
    withPhys(physOf(o.type), [&](auto z) {
        using T = decltype(z);
        foldBlocks<T>(
            o, t,
            [](const T* p, int n, bool nulls, Total& a) {
                if constexpr (std::is_floating_point_v<T>) kernel::sum<T>(p, n, nulls, a.d, a.count);
                else if constexpr (std::is_same_v<T, int128>) kernel::sum<T>(p, n, nulls, a.w, a.count);
                else kernel::sum<T>(p, n, nulls, a.i, a.count);
            },
            [](Total& a, const Total& part) {
                // integer sums wrap, as the kernel's own do
                a.d += part.d;
                a.i = static_cast<long long>(static_cast<unsigned long long>(a.i) + static_cast<unsigned long long>(part.i));
                a.w = static_cast<int128>(static_cast<unsigned __int128>(a.w) + static_cast<unsigned __int128>(part.w));
                a.count += part.count;
            });
        return 0;
    });
    return t;
}

// The exact total of a decimal operand's raws: wraps * 2^128 + low.
struct ExactTotal {
    int128 low = 0;
    long long wraps = 0;
    long long count = 0;
    long double value() const { return static_cast<long double>(wraps) * 0x1p128L + static_cast<long double>(low); }
};

// Adds v to the exact total (low, wraps).
inline void addExact(ExactTotal& t, int128 v) {
    int128 r;
    if (__builtin_add_overflow(t.low, v, &r)) t.wraps += v > 0 ? 1 : -1;
    t.low = r;
}

// One block of 32-bit raws into t: their 64-bit sum cannot overflow within a block.
inline void addBlockExact(const int* p, int n, bool nulls, ExactTotal& t) {
    long long acc = 0, count = 0;
    kernel::sum<int>(p, n, nulls, acc, count);
    addExact(t, acc);
    t.count += count;
}

// One block of 64-bit raws into t: exact within a block, at the cost of a LONG sum.
inline void addBlockExact(const long long* p, int n, bool nulls, ExactTotal& t) {
    int128 total = 0;
    kernel::sumExact(p, n, nulls, total, t.count);
    addExact(t, total);
}

// One block of 128-bit raws into t: checked adds into two running sums, each handed to the total
// (which counts its wraps) when an add would overflow it.
inline void addBlockExact(const int128* p, int n, bool nulls, ExactTotal& t) {
    int128 a0 = 0, a1 = 0;
    long long nullCount = 0;
    auto add = [&t](int128& acc, int128 v) {
        int128 r;
        if (__builtin_add_overflow(acc, v, &r)) [[unlikely]] {
            addExact(t, acc);
            r = v;
        }
        acc = r;
    };
    auto value = [&](int128 v) {
        if (!nulls) return v;
        bool null = kernel::isNull(v);
        nullCount += null;
        return null ? int128(0) : v;
    };
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        add(a0, value(p[i]));
        add(a1, value(p[i + 1]));
    }
    for (; i < n; ++i) add(a0, value(p[i]));
    addExact(t, a0);
    addExact(t, a1);
    t.count += n - nullCount;
}

ExactTotal exactDecimalTotal(const Operand& o) {
    ExactTotal t;
    withPhys(physOf(o.type), [&](auto z) {
        using T = decltype(z);
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long> || std::is_same_v<T, int128>) {
            foldBlocks<T>(
                o, t,
                [](const T* p, int n, bool nulls, ExactTotal& a) { addBlockExact(p, n, nulls, a); },
                [](ExactTotal& a, const ExactTotal& part) {
                    addExact(a, part.low);
                    a.wraps += part.wraps;
                    a.count += part.count;
                });
        }
        return 0;
    });
    return t;
}

}  // namespace
}  // namespace op

ConstantSP OperatorImp::sum(Heap*, const ConstantSP& v, const ConstantSP&) {
    op::Operand o = op::aggregateOperand("sum", v);
    if (!op::summable(o.type)) op::throwIncompatible(DT_DOUBLE, o.type);
    op::Phys p = op::physOf(o.type);
    if (op::isDecimal(o.type)) {
        // A sum of 32- or 64-bit decimals is a DECIMAL64, of 128-bit ones a DECIMAL128.
        DATA_TYPE out = o.type == DT_DECIMAL128 ? DT_DECIMAL128 : DT_DECIMAL64;
        op::ExactTotal e = op::exactDecimalTotal(o);
        if (e.count == 0) return op::nullScalar(out, o.scale);
        // A total past the output type is refused, as + refuses it.
        bool fits = e.wraps == 0 && (out == DT_DECIMAL128 ? !kernel::isNull(e.low)
                                                         : e.low > LLONG_MIN && e.low <= LLONG_MAX);
        if (!fits) op::throwRuntime("Decimal overflow: the result does not fit " + op::typeName(out) + ".");
        op::Result s(out, 1, o.scale);
        if (out == DT_DECIMAL128) *(kernel::int128*)s.data() = e.low;
        else *(long long*)s.data() = static_cast<long long>(e.low);
        return s.finish(0, true);
    }
    op::Total t = op::total(o);
    if (p == op::P_FLOAT || p == op::P_DOUBLE) {
        return t.count == 0 ? op::nullScalar(DT_DOUBLE, 0) : op::doubleScalar(t.d);
    }
    return t.count == 0 ? op::nullScalar(DT_LONG, 0) : op::longScalar(t.i);
}

ConstantSP OperatorImp::avg(Heap*, const ConstantSP& v, const ConstantSP&) {
    op::Operand o = op::aggregateOperand("avg", v);
    if (!op::summable(o.type)) op::throwIncompatible(DT_DOUBLE, o.type);
    if (op::isDecimal(o.type)) {
        // The mean of decimals from their exact total: a DOUBLE answer has room for a total no decimal holds.
        op::ExactTotal e = op::exactDecimalTotal(o);
        if (e.count == 0) return op::nullScalar(DT_DOUBLE, 0);
        long double scale = 1;
        for (int k = 0; k < o.scale; ++k) scale *= 10;
        return op::doubleScalar(static_cast<double>(e.value() / (static_cast<long double>(e.count) * scale)));
    }
    op::Total t = op::total(o);
    if (t.count == 0) return op::nullScalar(DT_DOUBLE, 0);
    double s;
    op::Phys p = op::physOf(o.type);
    if (p == op::P_LONG) {
        // the 64-bit running sum may wrap; the mean is taken from an exact one
        kernel::int128 wide = 0;
        op::eachBlock<long long>(o, [&](const long long* q, int n, bool) {
            for (int i = 0; i < n; ++i)
                if (q[i] != LLONG_MIN) wide += q[i];
        });
        t.w = wide;
        p = op::P_INT128;
    }
    if (p == op::P_FLOAT || p == op::P_DOUBLE) s = t.d;
    else if (p == op::P_INT128) s = (double)t.w;
    else s = (double)t.i;
    if (op::isDecimal(o.type)) s /= (double)kernel::pow10(o.scale);
    return op::doubleScalar(s / (double)t.count);
}

namespace op {
namespace {

ConstantSP extreme(const char* name, const ConstantSP& v, bool wantMax) {
    Operand o = aggregateOperand(name, v);
    DATA_CATEGORY c = categoryOf(o.type);
    if (c == LITERAL) {
        std::vector<std::string> texts = textsOf(o, o.size);
        const std::string* best = nullptr;
        for (const std::string& s : texts) {
            if (s.empty()) continue;
            if (!best || (wantMax ? s > *best : s < *best)) best = &s;
        }
        ConstantSP r = Util::createConstant(o.type == DT_SYMBOL ? DT_STRING : o.type, 0);
        if (best) r->setString(QuorinString(best->data(), best->size()));
        return r;
    }
    if (physOf(o.type) == P_NONE) throwIncompatible(DT_DOUBLE, o.type);
    return withPhys(physOf(o.type), [&](auto z) {
        using T = decltype(z);
        struct Best {
            T best;
            long long count;
        };
        Best b{kernel::nullOf<T>(), 0};
        foldBlocks<T>(
            o, b,
            [wantMax](const T* p, int n, bool nulls, Best& a) {
                if (wantMax) kernel::maximum<T>(p, n, nulls, a.best, a.count);
                else kernel::minimum<T>(p, n, nulls, a.best, a.count);
            },
            [wantMax](Best& a, const Best& part) {
                // as the kernels take a block's extreme
                if (part.count == 0) return;
                if (wantMax) a.best = part.best > a.best ? part.best : a.best;
                else if (kernel::isNull(a.best) || part.best < a.best) a.best = part.best;
                a.count += part.count;
            });
        T best = b.best;
        Result res(o.type, 1, o.scale);
        *(T*)res.data() = best;
        return res.finish(kernel::isNull(best) ? kernel::K_NULL : 0, true);
    });
}

}  // namespace
}  // namespace op

ConstantSP OperatorImp::min(Heap*, const ConstantSP& v, const ConstantSP&) { return op::extreme("min", v, false); }
ConstantSP OperatorImp::max(Heap*, const ConstantSP& v, const ConstantSP&) { return op::extreme("max", v, true); }

ConstantSP OperatorImp::count(Heap*, const ConstantSP& v, const ConstantSP&) {
    op::Operand o = op::aggregateOperand("count", v);
    if (o.type == DT_VOID) return op::longScalar(0);
    if (op::physOf(o.type) == op::P_NONE) {
        long long c = 0;
        for (int i = 0; i < o.size; ++i) c += o.scalar ? !o.obj->isNull() : !o.obj->isNull(i);
        return op::longScalar(c);
    }
    long long c = 0;
    op::withPhys(op::physOf(o.type), [&](auto z) {
        using T = decltype(z);
        op::eachBlock<T>(o, [&](const T* p, int n, bool nulls) { c += nulls ? kernel::countNotNull<T>(p, n) : n; });
        return 0;
    });
    return op::longScalar(c);
}

}  // namespace qrn
