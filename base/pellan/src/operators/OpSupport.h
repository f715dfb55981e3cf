// What the operator sources share: type facts, flat operands read block by block in a compute
// type, result vectors written in place, shape handling (scalars, vectors, pairs, matrices,
// tables, ANY vectors) and the operators' errors.
#pragma once

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "Constant.h"
#include "Kernels.h"
#include "TypeTraits.h"

namespace qrn {

class Vector;

namespace op {

// Storage facts of TypeTraits.h, under the names the operator sources use.
using qrn::Phys;
using enum qrn::Phys;
using qrn::categoryOf;
using qrn::physOf;
using qrn::withPhys;

// Elements per block when an operand has to be converted on the way in.
constexpr int BLOCK = 65536;

// run(from, to) over runs of whole blocks covering [0, n), OR-ing the flags it
// answers: on the worker pool for long operands, one run otherwise. Each run
// makes readers of its own; element-wise results do not depend on the split.
unsigned overBlockRuns(int n, const std::function<unsigned(int, int)>& run);

inline bool isTuple(const ConstantSP& v) { return v->getForm() == DF_VECTOR && v->getType() == DT_ANY; }
inline bool isDecimal(DATA_TYPE t) { return t == DT_DECIMAL32 || t == DT_DECIMAL64 || t == DT_DECIMAL128; }
inline bool isLiteral(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL || t == DT_BLOB; }
// Position on BOOL < CHAR < SHORT < INT < LONG < FLOAT < DOUBLE, or -1.
int numericRank(DATA_TYPE t);
DATA_TYPE maxNumeric(DATA_TYPE a, DATA_TYPE b);
int decimalMaxScale(DATA_TYPE t);
// The decimal type of a width that can hold an integral type (LONG needs 64 bits).
DATA_TYPE decimalFor(DATA_TYPE integral);
DATA_TYPE widerDecimal(DATA_TYPE a, DATA_TYPE b);
Phys decimalPhys(DATA_TYPE t);
std::string typeName(DATA_TYPE t);

[[noreturn]] void throwIncompatible(DATA_TYPE left, DATA_TYPE right);
[[noreturn]] void throwRuntime(const std::string& message);

// One flat operand: a scalar, or the cells of a vector, pair or matrix (column after column).
struct Operand {
    const Constant* obj = nullptr;
    bool scalar = true;
    DATA_TYPE type = DT_VOID;
    int scale = 0;
    int size = 1;
    bool mayHaveNull = true;
};
Operand operandOf(const ConstantSP& v);
// A VOID operand stands for a null of the other operand's type and scale.
inline void adoptVoidType(Operand& a, Operand& b) {
    if (a.type == DT_VOID) {
        a.type = b.type;
        a.scale = b.scale;
    }
    if (b.type == DT_VOID) {
        b.type = a.type;
        b.scale = a.scale;
    }
}

// Reads an operand as physical type T, block by block. decimalScale >= 0 asks for decimal raws
// at that scale (from decimals, integers or floating values); -1 asks for plain values.
// A vector already held as T is handed out without a copy.
template <class T> class Reader {
public:
    Reader(const Operand& o, int decimalScale);
    // into: where converted values may go (instead of the reader's own buffer); a block that
    // needs no conversion still points at the operand.
    kernel::In<T> block(int start, int len, T* into = nullptr);

private:
    const Operand& o_;
    int decimalScale_;
    bool direct_ = false;
    const T* base_ = nullptr;
    T one_;
    std::unique_ptr<T[]> buf_;
    std::unique_ptr<char[]> raw_;
};

// A new vector of n elements (zero, or empty text).
ConstantSP newVector(DATA_TYPE type, int n, int scale);

// The result of an operator while its values are being written. Fixed-width results are
// written into raw storage first and become a vector in finish(), which hands the storage over
// without a copy; other types (text, ANY) are a vector from the start, reached through ->.
class Result {
public:
    Result(DATA_TYPE type, int n, int scale);
    ~Result();
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    void* data() const { return raw_; }
    Constant* operator->() const { return vec_.get(); }
    // The finished vector (flags: kernel bits, K_NULL when nulls may be present), or its only
    // element as a scalar when both operands were scalars.
    ConstantSP finish(unsigned flags, bool scalarResult);

private:
    DATA_TYPE type_;
    int n_;
    int scale_;
    void* raw_ = nullptr;
    ConstantSP vec_;
};

ConstantSP nullScalar(DATA_TYPE type, int scale);
ConstantSP voidNull();

// The flat computation an operator supplies: operands are scalars or runs of n cells.
typedef ConstantSP (*FlatBinary)(const Operand& a, const Operand& b, int n, bool scalarResult);
typedef ConstantSP (*FlatUnary)(const Operand& a, int n, bool scalarResult);

// Applies a flat computation over every shape: broadcasting scalars, checking lengths,
// keeping a pair, a matrix's shape and labels, a table's column names, recursing into ANY vectors.
ConstantSP applyBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn);
ConstantSP applyUnary(const char* name, const ConstantSP& a, FlatUnary fn);

// Text of every element (or the scalar) as char pointers valid while the operand lives.
std::vector<std::string> textsOf(const Operand& o, int n);

// Casts a value to a type and scale (the engine of cast and the as* operators).
ConstantSP castTo(const ConstantSP& v, DATA_TYPE type, int scale);

// A cols x rows matrix over the cells of a flat vector (column after column), and a flat result
// given the shape (and labels) of a matrix.
ConstantSP matrixOf(const ConstantSP& cells, int cols, int rows);
ConstantSP matrixLike(const ConstantSP& cells, const ConstantSP& shape);

// Of two temporal types counting moments (or two counting clock time), the one with the finer
// unit; DT_VOID when they do not compare.
DATA_TYPE finerTemporal(DATA_TYPE a, DATA_TYPE b);

// A new INT vector holding the given positions.
ConstantSP indexVector(const std::vector<int>& positions);

}  // namespace op
}  // namespace qrn
