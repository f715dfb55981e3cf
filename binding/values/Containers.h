// Python classes of the engine's non-scalar values. Each wraps one engine
// value and adds its conversions to Python, NumPy and pandas and its text forms.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "values/DictionaryViews.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

class PellanVector : public PellanConstant {
public:
    using PellanConstant::PellanConstant;
    py::object getDataForm() const override;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;  // "Vector(" text ", type=" name ")"
    // A view on the storage (read-only) or a copy; the view of the last call again, pointed at
    // the storage, while nothing else holds it (a step's column read step after step).
    virtual py::object toNumpy() const;
    virtual py::object toList() const;
    // A new Iterator over the elements.
    virtual py::object iter() const;
    // Holds another vector, as a new wrapper of it would (see PellanTable::column).
    void rebind(const ConstantSP& value);
    // Marks the vector as column `name` of `table` (taken by name: T["v"], T.v): it holds a share of
    // the rows of one moment, and a write into it goes to the table's column under the table's lock
    // (or is refused as the table refuses it), after which it holds the table's rows of now.
    void takenFrom(const ConstantSP& table, const std::string& name);
    void OperatorSetItem(const py::object& index, const py::object& value) const override;
    // The name of the column it was taken as, or null.
    const std::string* takenColumn() const noexcept { return origin_ ? &origin_->name : nullptr; }

private:
    struct Origin {
        ConstantSP table;
        std::string name;
    };
    mutable KeptObject view_;
    std::shared_ptr<const Origin> origin_;
};

// Wraps column `name` of `table`, read as `column` (see PellanVector::takenFrom).
py::object wrapColumn(const ConstantSP& table, const std::string& name, const ConstantSP& column);

class PellanAnyVector : public PellanVector {
public:
    using PellanVector::PellanVector;
    PellanAnyVector(const PellanAnyVector& other) : PellanVector(other) {}
    PellanAnyVector& operator=(const PellanAnyVector&) = delete;
    ~PellanAnyVector() override;
    std::string OperatorRepr() const override;  // no type part
    // The Iterator handed out last is handed out again, restarted, when nothing else holds it
    // (unpacking a dictionary entry makes no iterator).
    py::object iter() const override;
    // Stands for the pair (first, second): a dictionary walk's key and value objects, with the values
    // they hold. Unpacking yields the objects themselves. When `objectsHold` (each object holds its
    // value), the vector is written only when something reads it (heldValue); else now. For a pair
    // nothing else holds.
    void holdPair(PyObject* first, const ConstantSP& firstValue, PyObject* second, const ConstantSP& secondValue,
                  bool objectsHold) {
        PyObject* kept = iterator_.object;
        if (objectsHold && unwritten_ && (kept == nullptr || (Py_REFCNT(kept) == 1 && !weaklyReferenced(kept)))) {
            // Entry after entry of a walk: the vector stays blank.
            keepKnownPair(known_, knownValues_, first, firstValue.get(), second, secondValue.get());
            return;
        }
        holdPairWriting(first, firstValue, second, secondValue, objectsHold);
    }
    bool unwritten() const noexcept { return unwritten_; }
    // Writes the pair held into the vector, if it is not yet.
    void writePair() const noexcept;
    // The vector as it stands, written or not (for the iterator following it).
    const ConstantSP& vector() const noexcept { return value_; }
    PyObject* knownObject(size_t at) const noexcept { return known_[at].object; }
    const qrn::Constant* knownValue(size_t at) const noexcept { return knownValues_[at]; }

private:
    // True when nothing but this wrapper, and the Iterator it keeps for reuse, holds its vector:
    // the vector may then be refilled in place.
    bool solelyHeld() const;
    // Lets go of the kept Iterator when another holds it: that one keeps walking the entry held so far.
    void releaseSharedIterator();
    // holdPair for a vector written, or about to be blanked or written.
    void holdPairWriting(PyObject* first, const ConstantSP& firstValue, PyObject* second,
                         const ConstantSP& secondValue, bool objectsHold);

    KeptObject known_[2];
    const qrn::Constant* knownValues_[2] = {nullptr, nullptr};
    mutable KeptObject iterator_;
    mutable PellanIterator* iteratorWrapper_ = nullptr;  // iterator_'s C++ object, found once
};

// The Iterator class's next slot: a pair's known objects straight from the pair while its vector is
// unwritten (unpacking a dictionary entry), the general step otherwise.
PyObject* iteratorNextSlot(PyObject* self) noexcept;

class PellanArrayVector : public PellanVector {
public:
    using PellanVector::PellanVector;
    std::string OperatorRepr() const override;
};

class PellanMatrix : public PellanVector {
public:
    using PellanVector::PellanVector;
    py::object getDataForm() const override;
    std::string OperatorRepr() const override;
    // Two-dimensional (rows, columns), read through the flat cells: the shared
    // matrix's form is never changed.
    py::object toNumpy() const override;
    py::object toList() const override;  // row lists
};

class PellanPair : public PellanConstant {
public:
    using PellanConstant::PellanConstant;
    py::object getDataForm() const override;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    py::object toList() const;
    py::object iter() const;
};

class PellanSet : public PellanConstant {
public:
    using PellanConstant::PellanConstant;
    py::object getDataForm() const override;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    virtual py::object toSet() const;
    // Iterates the members.
    py::object iter() const;
};

class PellanDictionary : public PellanConstant {
public:
    using PellanConstant::PellanConstant;
    py::object getDataForm() const override;
    py::object getDataType() const override;  // always DICTIONARY
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    virtual py::object toDict() const;
    // Iterates the keys.
    py::object iter() const;
    py::object items() const;
    py::object keys() const;
    py::object values() const;
    ~PellanDictionary() override;
    // The wrapper of a scalar member: the one made at an earlier read of the same member object
    // (a strategy reading bar["close"] again), else a new one. `key`, the Python text the member was
    // read by (or null), finds it again through keyedMember while the dictionary stays as it is.
    // The wrapper holds a copy of the member, read again from it when nothing but this cache holds
    // the wrapper: the dictionary's owner may refill the member in place, and a reader that kept the
    // wrapper keeps what it read.
    py::object memberWrapper(const ConstantSP& member, PyObject* key = nullptr) const;
    // A new reference to the member wrapper read lately by this very key object, when the dictionary's
    // members follow its version and that has not changed since; null otherwise.
    PyObject* keyedMember(PyObject* key) const {
        if (!value_ || value_->getForm() != qrn::DF_DICTIONARY ||
            static_cast<const qrn::Dictionary&>(*value_).version() != memberWrappers_.version)
            return nullptr;
        for (MemberWrappers::Item& item : memberWrappers_.items)
            if (item.key.ptr() == key) return current(item, *item.member).inc_ref().ptr();
        return nullptr;
    }
    // Holds another value (or none), as a new wrapper of it would: the member wrappers go.
    void rebind(const ConstantSP& value);

    // Kept by the binding's cache of member dictionaries: the references that cache holds to this
    // wrapper's object, and whether the wrapper marked its value as held by a cache (heldByCache).
    int cacheRefs = 0;
    bool marksValue = false;
    bool handedOut = false;  // listed among the wrappers handed out since the cache last looked
    // Stops marking its value (a reader holds this wrapper).
    void unmarkValue() {
        if (marksValue && value_) value_->setHeldByCache(false);
        marksValue = false;
    }

private:
    // A few members' wrappers by member object; each holds a copy of its member. The dictionary holds
    // the members while its version stays, so an address names one member until then.
    // A copy of the wrapper starts without them: copying would touch Python references.
    struct MemberWrappers {
        struct Item {
            const qrn::Constant* member;
            py::object wrapper;
            py::object key;  // the text it was read by at `version`, or none
            // The copy the wrapper holds (a scalar wrapper is never rebound), or null; and whether the
            // copy and the member are both the engine's own double scalar.
            qrn::Constant* copy = nullptr;
            bool doubles = false;
        };
        std::vector<Item> items;
        size_t next = 0;  // the entry a full cache replaces
        // The dictionary's version when the keys were noted: 0 (no dictionary's) when none are.
        unsigned long long version = 0;
        MemberWrappers() = default;
        MemberWrappers(const MemberWrappers&) {}
        MemberWrappers(MemberWrappers&&) noexcept = default;
        MemberWrappers& operator=(const MemberWrappers&) { return *this; }
        MemberWrappers& operator=(MemberWrappers&&) noexcept = default;
    };
    // The item's wrapper showing `member` as it is now: the same wrapper refreshed when only the
    // cache holds it and its copy, else a new one in its place.
    const py::object& current(MemberWrappers::Item& item, const qrn::Constant& member) const;
    // Makes `wrapper` the item's, noting the copy it holds.
    static void holdWrapper(MemberWrappers::Item& item, const py::object& wrapper);
    mutable MemberWrappers memberWrappers_;
};

class PellanTable : public PellanConstant {
public:
    PellanTable() = default;
    // Gives an unnamed table a random four-character name the host accepts.
    explicit PellanTable(const ConstantSP& value);
    py::object getDataForm() const override;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;  // the same text
    py::object toPandas() const;
    py::object name() const;   // None for an empty name
    py::dict types() const;    // column name -> DataType, first column of a name wins
    bool isShared() const;
    // Shares the table with every session under the name and marks it shared.
    void share(const std::string& name, bool readonly) const;
    // A column by name, or the column reference in meta-code mode;
    // AttributeError "Attribute '<name>' was not found." otherwise.
    py::object getAttr(const std::string& name) const;
    py::object iter() const;
    // table[name] for a str key naming a column: the wrapper of an earlier read of that name when
    // it holds the same column object, or when nothing else holds it (it then takes the column,
    // as a new wrapper would); else a new one. Empty for any other key. Interpreter lock held.
    py::object column(PyObject* key) const;

private:
    struct ColumnWrapper {
        std::string name;
        KeptObject wrapper;
    };
    mutable std::vector<ColumnWrapper> columns_;
    // The last dynamic classes of the held table found to be, or not to be, a BasicTable.
    mutable const std::type_info* basicClass_ = nullptr;
    mutable const std::type_info* otherClass_ = nullptr;
};

void registerContainerClasses(py::module_& m);

}  // namespace vudore_vadezizi
