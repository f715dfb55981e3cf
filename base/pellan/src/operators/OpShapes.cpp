// Shapes of operator operands: broadcasting, length checks, pairs, matrices, tables, tuples.
#include <string>

#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "OpSupport.h"
#include "Table.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "Vector.h"

namespace qrn {
namespace op {

namespace {

bool isTuple(const ConstantSP& v) { return v->getForm() == DF_VECTOR && v->getType() == DT_ANY; }

std::string formName(const ConstantSP& v) { return Util::getDataFormString(v->getForm()); }

void refuseForm(const char* name, const ConstantSP& v) {
    DATA_FORM f = v->getForm();
    if (f == DF_SCALAR || f == DF_VECTOR || f == DF_PAIR || f == DF_MATRIX) return;
    throwRuntime(std::string("The operator ") + name + " does not accept a " + formName(v) + " operand.");
}

// A flat result takes the shape of the operand that gave it its length.
ConstantSP shapeLike(const ConstantSP& flat, const ConstantSP& shape) {
    if (flat->getForm() == DF_SCALAR) return flat;
    DATA_FORM f = shape->getForm();
    if (f == DF_PAIR) {
        flat->setForm(DF_PAIR);
        return flat;
    }
    if (f == DF_MATRIX) return matrixLike(flat, shape);
    return flat;
}

ConstantSP tableBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    const ConstantSP& shape = a->isTable() ? a : b;
    const Table* t = static_cast<const Table*>(shape.get());
    int cols = t->columns();
    int rows = t->size();
    const Table* other = nullptr;
    if (a->isTable() && b->isTable()) {
        other = static_cast<const Table*>(b.get());
        if (other->columns() != cols || other->size() != rows)
            throwRuntime(std::string("The two tables of ") + name + " must have the same number of rows and columns.");
    } else {
        const ConstantSP& x = a->isTable() ? b : a;
        if (!x->isScalar() && x->size() != rows)
            throwRuntime(std::string("The operand of ") + name + " must be a scalar or have one element per table row.");
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> out;
    for (int i = 0; i < cols; ++i) {
        names.push_back(t->getColumnName(i));
        ConstantSP ca = a->isTable() ? static_cast<const Table*>(a.get())->getColumn(i) : a;
        ConstantSP cb = b->isTable() ? static_cast<const Table*>(b.get())->getColumn(i) : b;
        out.push_back(applyBinary(name, ca, cb, fn));
    }
    ConstantSP r = Util::createTable(names, out);
    if (r.isNull()) throwRuntime(std::string("The result of ") + name + " cannot form a table.");
    return r;
}

ConstantSP tupleBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    const ConstantSP& shape = isTuple(a) ? a : b;
    int n = shape->size();
    bool aEach = !a->isScalar(), bEach = !b->isScalar();
    if (aEach && bEach && a->size() != b->size())
        throwRuntime(std::string("The two operands of ") + name + " must have the same length (" +
                     std::to_string(a->size()) + " and " + std::to_string(b->size()) + ").");
    ConstantSP r = Util::createVector(DT_ANY, n, n);
    for (int i = 0; i < n; ++i) {
        ConstantSP x = aEach ? a->get(i) : a;
        ConstantSP y = bEach ? b->get(i) : b;
        r->set(i, applyBinary(name, x, y, fn));
    }
    return r;
}

const FastArrayVector* arrayOf(const ConstantSP& v) {
    return v->isArray() && v->isVector() ? dynamic_cast<const FastArrayVector*>(v.get()) : nullptr;
}

ConstantSP rebuildArray(const FastArrayVector* shape, const ConstantSP& values) {
    VectorSP r = Util::createArrayVector(shape->getIndexVector(), VectorSP(static_cast<Vector*>(values.get())));
    if (r.isNull()) throwRuntime("Cannot rebuild the array vector.");
    return r;
}

// Array vectors work on their values: with a scalar, or with an array vector of the same rows.
ConstantSP arrayBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    const FastArrayVector* x = arrayOf(a);
    const FastArrayVector* y = arrayOf(b);
    if (x && y) {
        const ConstantSP xi = x->getIndexVector(), yi = y->getIndexVector();
        bool same = xi->size() == yi->size();
        for (int i = 0; same && i < xi->size(); ++i) same = xi->getInt(i) == yi->getInt(i);
        if (!same) throwRuntime(std::string("The two array vectors of ") + name + " must have rows of the same lengths.");
        return rebuildArray(x, applyBinary(name, x->getValueVector(), y->getValueVector(), fn));
    }
    const ConstantSP& other = x ? b : a;
    if (!other->isScalar())
        throwRuntime(std::string("The operator ") + name + " takes an array vector with a scalar or an array vector.");
    if (x) return rebuildArray(x, applyBinary(name, x->getValueVector(), b, fn));
    return rebuildArray(y, applyBinary(name, a, y->getValueVector(), fn));
}

}  // namespace

ConstantSP applyBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    if (a.isNull() || b.isNull()) throwRuntime(std::string("The operands of ") + name + " must not be empty.");
    Util::checkValueNesting();
    if (a->isTable() || b->isTable()) return tableBinary(name, a, b, fn);
    if (isTuple(a) || isTuple(b)) return tupleBinary(name, a, b, fn);
    if (arrayOf(a) || arrayOf(b)) return arrayBinary(name, a, b, fn);
    refuseForm(name, a);
    refuseForm(name, b);
    if (a->isMatrix() && b->isMatrix() && (a->rows() != b->rows() || a->columns() != b->columns()))
        throwRuntime(std::string("The two matrices of ") + name + " must have the same dimensions.");
    Operand oa = operandOf(a), ob = operandOf(b);
    int n;
    if (oa.scalar && ob.scalar) {
        n = 1;
    } else if (oa.scalar) {
        n = ob.size;
    } else if (ob.scalar) {
        n = oa.size;
    } else {
        if (oa.size != ob.size)
            throwRuntime(std::string("The two operands of ") + name + " must have the same length (" +
                         std::to_string(oa.size) + " and " + std::to_string(ob.size) + ").");
        n = oa.size;
    }
    ConstantSP r = fn(oa, ob, n, oa.scalar && ob.scalar);
    if (a->isMatrix()) return shapeLike(r, a);
    if (b->isMatrix()) return shapeLike(r, b);
    if (a->isPair()) return shapeLike(r, a);
    if (b->isPair()) return shapeLike(r, b);
    return r;
}

ConstantSP applyUnary(const char* name, const ConstantSP& a, FlatUnary fn) {
    if (a.isNull()) throwRuntime(std::string("The operand of ") + name + " must not be empty.");
    Util::checkValueNesting();
    if (a->isTable()) {
        const Table* t = static_cast<const Table*>(a.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> out;
        for (int i = 0; i < t->columns(); ++i) {
            names.push_back(t->getColumnName(i));
            out.push_back(applyUnary(name, t->getColumn(i), fn));
        }
        return Util::createTable(names, out);
    }
    if (isTuple(a)) {
        int n = a->size();
        ConstantSP r = Util::createVector(DT_ANY, n, n);
        for (int i = 0; i < n; ++i) r->set(i, applyUnary(name, a->get(i), fn));
        return r;
    }
    if (const FastArrayVector* x = arrayOf(a)) return rebuildArray(x, applyUnary(name, x->getValueVector(), fn));
    refuseForm(name, a);
    Operand o = operandOf(a);
    ConstantSP r = fn(o, o.size, o.scalar);
    return a->isMatrix() || a->isPair() ? shapeLike(r, a) : r;
}

}  // namespace op
}  // namespace qrn
