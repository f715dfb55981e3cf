// Vector construction and queries for the codec.
#include <algorithm>
#include <cstdlib>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "Matrix.h"
#include "MarshalValues.h"
#include "SymbolBase.h"
#include "VectorUtil.h"

namespace qrn {
namespace marshal {

namespace {

// Shared failure path; the message carries the numeric type code, not its name.
[[noreturn]] void cannot(const char* what, int type) {
    throw RuntimeException(std::string("Cannot unmarshal ") + what + " of data type " + std::to_string(type) + ".");
}

}  // namespace

// On success the vector owns data, and on every failure data is freed here, so the caller gives it
// up in all cases. An empty vector is built without data, and data is released at once.
ConstantSP adoptFixedVector(int type, INDEX n, int scale, char* data) {
    VectorSP v;
    if (n == 0) {
        std::free(data);
        v = Util::createVector((DATA_TYPE)type, 0, 0, true, scale);
    } else {
        // The factory settles the has-null flag with one pass over the data.
        v = Util::createVector((DATA_TYPE)type, n, n, true, scale, data, nullptr, 0, true);
        if (v.isNull()) std::free(data);
    }
    if (v.isNull()) cannot("a vector", type);
    return v;
}

ConstantSP newStringVector(int type, std::vector<QuorinString>& items) {
    // Created with length 0 and capacity items.size(), then filled by one appendString call; a
    // failed allocation throws MemoryException and a refused append throws RuntimeException.
    VectorSP v = Util::createVector((DATA_TYPE)type, 0, (INDEX)items.size(), true, 0);
    if (v.isNull()) throw MemoryException();
    if (!items.empty() && !v->appendString(items.data(), (int)items.size())) cannot("a vector", type);
    return v;
}

VectorSP emptySymbolVector(const std::vector<QuorinString>& symbols, INDEX n, std::vector<int>& to) {
    // The symbols go into the new vector's base once each; the codes are mapped, not the texts hashed per row.
    VectorSP v = Util::createVector(DT_SYMBOL, n, n, true, 0);
    if (v.isNull()) throw MemoryException();
    SymbolBaseSP base = v->getSymbolBase();
    // to[i] becomes the base code of symbols[i]. findAndInsert answers the existing code for a
    // symbol already present, so duplicates in symbols map to the same code.
    to.resize(symbols.size());
    for (size_t i = 0; i < symbols.size(); i++) to[i] = base->findAndInsert(symbols[i]);
    return v;
}

ConstantSP newSymbolVector(const std::vector<QuorinString>& symbols, const std::vector<int>& codes) {
    INDEX n = (INDEX)codes.size();
    std::vector<int> to;
    VectorSP v = emptySymbolVector(symbols, n, to);
    int* out = static_cast<int*>(v->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < n; i++) {
        // codes hold positions in symbols, and to turns each position into a base code. A row
        // whose code is 0 sets the null flag, which is stored once after the loop.
        out[i] = to[codes[i]];
        nulls |= out[i] == 0;
    }
    v->setNullFlag(nulls);
    return v;
}

ConstantSP newAnyVector(int type, std::vector<ConstantSP>& items, bool tuple) {
    return new AnyVector(std::move(items), tuple, (DATA_TYPE)type);
}

ConstantSP newArrayVector(int type, std::vector<int>& ends, const ConstantSP& values) {
    INDEX rows = (INDEX)ends.size();
    // Room for one row at least: an index without storage is refused.
    VectorSP index = Util::createVector(DT_INT, rows, std::max(rows, 1), true, 0);
    if (index.isNull()) cannot("an array vector", type);
    // With no rows setInt is skipped, which leaves an empty index over its one-slot capacity.
    if (rows > 0) index->setInt(0, rows, ends.data());
    VectorSP vals = values.getAs<Vector>();
    VectorSP v = Util::createArrayVector(index, vals);
    if (v.isNull()) cannot("an array vector", type);
    return v;
}

ConstantSP newPair(const ConstantSP& twoItems) {
    // Changes the form of the passed value in place and returns that same object, not a copy.
    twoItems->setForm(DF_PAIR);
    return twoItems;
}

ConstantSP newMatrix(INDEX rows, INDEX cols, const ConstantSP& cells, const ConstantSP& rowLabels,
                     const ConstantSP& columnLabels) {
    // result takes ownership before the label checks, so the matrix is released if either check
    // throws.
    Matrix* m = new Matrix(cells.getAs<Vector>(), cols, rows);
    ConstantSP result(m);
    if (!rowLabels.isNull() && !m->setRowLabel(rowLabels)) cannot("the row labels of a matrix", rowLabels->getType());
    if (!columnLabels.isNull() && !m->setColumnLabel(columnLabels))
        cannot("the column labels of a matrix", columnLabels->getType());
    return result;
}

bool isTupleVector(const Constant& v) {
    const Vector* x = dynamic_cast<const Vector*>(&v);
    return x != nullptr && x->isTuple();
}

void arrayVectorParts(const Constant& v, ConstantSP& ends, ConstantSP& values) {
    const FastArrayVector* a = dynamic_cast<const FastArrayVector*>(&v);
    ConstantSP copy;
    if (a == nullptr) {
        // A window on an array vector: its copy has the plain layout.
        copy = v.getValue();
        a = dynamic_cast<const FastArrayVector*>(copy.get());
        if (a == nullptr) throw RuntimeException("Cannot marshal an array vector of this kind.");
    }
    // Both parts come from a, which points into copy when the input was a window; copy stays alive
    // until the parts have been taken.
    ends = a->getIndexVector();
    values = a->getValueVector();
}

}  // namespace marshal
}  // namespace qrn
