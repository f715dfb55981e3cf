// Root of the Python value classes: one counted reference to an engine value.
//
// The Python special methods of "Constant" are bound to the virtual
// operations below, so a class that overrides one (a typed scalar, a Python
// subclass through its trampoline) changes every special method bound to it.
// The order of the virtual operations is fixed; subclasses append theirs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "Constant.h"
#include "SmartPointer.h"

namespace vudore_vadezizi {

namespace py = pybind11;
using qrn::ConstantSP;

// A Python object a wrapper keeps for reuse (one reference). A copy of the wrapper starts without
// it: copying would touch Python references.
struct KeptObject {
    PyObject* object = nullptr;
    KeptObject() = default;
    KeptObject(const KeptObject&) {}
    KeptObject(KeptObject&& other) noexcept : object(other.object) { other.object = nullptr; }
    KeptObject& operator=(const KeptObject&) { return *this; }
    KeptObject& operator=(KeptObject&& other) noexcept {
        std::swap(object, other.object);
        return *this;
    }
    ~KeptObject();
    // Keeps `made` (a new reference) in place of what was kept.
    void keep(PyObject* made) {
        PyObject* old = object;
        object = made;
        Py_XDECREF(old);
    }
};

// A dictionary entry's key and value wrappers, kept with the values they hold: a new reference is
// taken to each object that is not already the one kept.
inline void keepKnownPair(KeptObject (&known)[2], const qrn::Constant* (&values)[2], PyObject* first,
                          const qrn::Constant* firstValue, PyObject* second, const qrn::Constant* secondValue) {
    PyObject* objects[2] = {first, second};
    for (int k = 0; k < 2; ++k) {
        if (known[k].object == objects[k]) continue;
        Py_XINCREF(objects[k]);
        known[k].keep(objects[k]);
    }
    values[0] = firstValue;
    values[1] = secondValue;
}

class PellanAnyVector;

class PellanConstant {
public:
    // Empty: the object holds no engine value (argument-less constructors).
    PellanConstant() = default;
    // Takes one reference and clears the value's temporary mark.
    explicit PellanConstant(const ConstantSP& value);
    // A copy holds the value as written (see unwritten_).
    PellanConstant(const PellanConstant& other) : value_(other.heldValue()) {}
    PellanConstant& operator=(const PellanConstant& other) {
        value_ = other.heldValue();
        unwritten_ = false;
        return *this;
    }
    virtual ~PellanConstant();

    virtual bool isNull() const;
    virtual py::object getDataForm() const = 0;
    virtual py::object getDataType() const = 0;
    // Refuse: only a Bool scalar has a truth value, only the integral
    // scalars and the enums a Python int.
    virtual py::object OperatorBool() const;
    virtual py::object OperatorInt() const;
    virtual std::string OperatorStr() const = 0;
    virtual std::string OperatorRepr() const = 0;
    virtual py::object OperatorGetItem(const py::object& index) const;
    virtual void OperatorSetItem(const py::object& index, const py::object& value) const;
    virtual py::object OperatorContains(const py::object& item) const;
    virtual py::object OperatorNeg() const;
    virtual py::object OperatorAbs() const;
    virtual py::object OperatorAdd(const py::object& other) const;
    virtual py::object OperatorAddR(const py::object& other) const;
    virtual py::object OperatorSub(const py::object& other) const;
    virtual py::object OperatorSubR(const py::object& other) const;
    virtual py::object OperatorMul(const py::object& other) const;
    virtual py::object OperatorMulR(const py::object& other) const;
    virtual py::object OperatorTrueDiv(const py::object& other) const;
    virtual py::object OperatorTrueDivR(const py::object& other) const;
    virtual py::object OperatorFloorDiv(const py::object& other) const;
    virtual py::object OperatorFloorDivR(const py::object& other) const;
    virtual py::object OperatorMod(const py::object& other) const;
    virtual py::object OperatorModR(const py::object& other) const;
    virtual py::object OperatorPow(const py::object& other) const;
    virtual py::object OperatorPowR(const py::object& other) const;
    virtual py::object OperatorLT(const py::object& other) const;
    virtual py::object OperatorLE(const py::object& other) const;
    virtual py::object OperatorEQ(const py::object& other) const;
    virtual py::object OperatorNE(const py::object& other) const;
    virtual py::object OperatorGT(const py::object& other) const;
    virtual py::object OperatorGE(const py::object& other) const;
    virtual py::object OperatorAnd(const py::object& other) const;
    virtual py::object OperatorAndR(const py::object& other) const;
    virtual py::object OperatorOr(const py::object& other) const;
    virtual py::object OperatorOrR(const py::object& other) const;
    virtual py::object OperatorXor(const py::object& other) const;
    virtual py::object OperatorXorR(const py::object& other) const;

    // The held value; throws BindInterfaceException "Invalid Reference of
    // Object." when the object is empty.
    const ConstantSP& getConstant() const;
    // The held value as it is, possibly empty (for the conversions).
    const ConstantSP& heldValue() const noexcept {
        if (unwritten_) writeUnwritten();
        return value_;
    }
    // The held value for a reader: a table another thread may append to as the rows of one moment
    // (qrn::readView), anything else as it is.
    ConstantSP readConstant() const;
    // The held value's text with invalid UTF-8 escaped.
    std::string getEscapedString() const;

    // Root operations of "Constant" that are not virtual.
    long long length() const;
    py::int_ hash() const;
    py::object copy() const;
    py::object deepCopy() const;
    // A wrapper nothing else holds, taken up again for another value, is as a new one: no hash yet.
    void forgetHash() {
        hashed_ = false;
        hashAnchor_ = ConstantSP();
    }

protected:
    ConstantSP value_;
    // Set while value_ is not yet what the wrapper stands for: a dictionary entry's pair (and the
    // iterator unpacking it), whose vector is written only when something reads it. heldValue and
    // getConstant write it first.
    mutable bool unwritten_ = false;

    // Called before the wrapper takes another value (a column taken by name takes the table's column
    // after a write): once hashed, the value the hash was taken from stays held, so that no other
    // value takes its address (the hash of a vector) while this wrapper lives.
    void keepHashAnchor(const ConstantSP& leaving) {
        if (hashed_ && hashAnchor_.isNull()) hashAnchor_ = leaving;
    }

private:
    void writeUnwritten() const noexcept;
    // The hash first answered: a write through the wrapper may change the value it holds, never its
    // hash, so a set or dictionary keeps finding it (read with the interpreter lock held).
    mutable uint64_t hash_ = 0;
    mutable bool hashed_ = false;
    ConstantSP hashAnchor_;
};

// Abstract scalar: every scalar reports the form SCALAR.
class PellanScalar : public PellanConstant {
public:
    using PellanConstant::PellanConstant;
    py::object getDataForm() const override;
    virtual py::object toPython() const = 0;
};

// Iterator over an engine container; elements come back wrapped.
class PellanIterator : public PellanConstant {
public:
    using PellanConstant::PellanConstant;
    // A copy follows no pair (only the pair's own kept iterator does): it walks the vector as written.
    PellanIterator(const PellanIterator& other)
        : PellanConstant(other), yielded_(other.yielded_), keys_(other.keys_) {}
    PellanIterator& operator=(const PellanIterator&) = delete;
    py::object getDataForm() const override;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    // An iterator has no arithmetic or order, as Python's own have none: a binary operator answers
    // NotImplemented (Python then raises TypeError, or compares equality by identity), a unary one
    // raises TypeError.
    py::object OperatorNeg() const override;
    py::object OperatorAbs() const override;
#define PELLAN_ITERATOR_NO_OPERATOR(name) \
    py::object name(const py::object&) const override { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }
    PELLAN_ITERATOR_NO_OPERATOR(OperatorAdd)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorAddR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorSub)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorSubR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorMul)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorMulR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorTrueDiv)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorTrueDivR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorFloorDiv)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorFloorDivR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorMod)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorModR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorPow)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorPowR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorLT)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorLE)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorEQ)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorNE)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorGT)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorGE)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorAnd)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorAndR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorOr)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorOrR)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorXor)
    PELLAN_ITERATOR_NO_OPERATOR(OperatorXorR)
#undef PELLAN_ITERATOR_NO_OPERATOR
    // The next element wrapped; StopIteration at the end.
    py::object next() const;
    // The next element wrapped, or an empty object at the end.
    py::object tryNext() const;
    // Over a dictionary's keys: each key's wrapper is the one made for the same key at the same
    // place before, while it holds an equal key (a step's dictionary lists the same symbols).
    void overKeys() { keys_ = true; }
    // The first two elements come back as these objects (a dictionary entry's key and value) while
    // the container holds there the values they hold (given beside them); others are wrapped anew.
    void knowFirst(PyObject* first, const qrn::Constant* firstValue, PyObject* second, const qrn::Constant* secondValue);
    // Starts again over `container`, as a new iterator over it would.
    void restart(const ConstantSP& container);
    // Walks the vector of `pair` (an ANY vector) from its start, the pair's known objects standing for
    // its first two elements: the same engine iterator when nothing else holds it, else a new one.
    // While the pair's vector is unwritten, the known objects are yielded without reading it.
    void followPair(const PellanAnyVector& pair);
    // Walks no pair from now on, knowing the pair's objects as its own (the pair is going, or keeps
    // another iterator). The pair is written first.
    void leavePair();
    // Writes the vector of the pair walked, if unwritten (see PellanConstant::unwritten_).
    void writePair() const noexcept;
    // The engine iterator as it stands (reading it through heldValue would write the pair walked).
    const ConstantSP& walker() const noexcept { return value_; }
    // The pair followed, or null; the elements yielded since the start.
    const PellanAnyVector* followedPair() const noexcept { return pair_; }
    size_t yielded() const noexcept { return yielded_; }
    // Counts the element at `at` as yielded another way (a pair's known object): the engine iterator,
    // an ElementIterator while a pair is followed, moves past it.
    void passKnown(size_t at) const noexcept;

private:
    mutable size_t yielded_ = 0;
    bool keys_ = false;
    KeptObject known_[2];
    // The values known_ hold: held by them for good, as a wrapper another holds is never rebound.
    const qrn::Constant* knownValues_[2] = {nullptr, nullptr};
    // The ANY vector walked when known_ are set: its items are read in place.
    const qrn::Constant* knownSource_ = nullptr;
    // The pair wrapper whose vector knownSource_ is, while it keeps this iterator (it lets go first).
    const PellanAnyVector* pair_ = nullptr;
};

// Any value without a class of its own.
class PellanUnknown : public PellanConstant {
public:
    using PellanConstant::PellanConstant;
    py::object getDataForm() const override;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
};

// Host resources and handles: printable, not convertible.
class PellanResource : public PellanScalar {
public:
    using PellanScalar::PellanScalar;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    py::object toPython() const override;
};

class PellanHandle : public PellanScalar {
public:
    using PellanScalar::PellanScalar;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    py::object toPython() const override;
};

// Shared text forms: "<prefix>null)" when null, else prefix + text + ")".
std::string reprWithPrefix(const PellanConstant& self, const char* prefix);

}  // namespace vudore_vadezizi
