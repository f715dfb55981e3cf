#include "values/Containers.h"

#include <optional>

#include "BasicTable.h"
#include "BinaryScalar.h"
#include "Dictionary.h"
#include "Expression.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "ScalarUtil.h"
#include "StreamTable.h"
#include "Table.h"
#include "convert/Converter.h"
#include "convert/ValueAccess.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "values/EngineIterator.h"
#include "values/EnumValues.h"
#include "values/IterNextSlot.h"
#include "values/WrapConstant.h"
#include "Void.h"
#include "AnyVector.h"

namespace vudore_vadezizi {

using converter::Converter;
using converter::ToPythonOption;

namespace {

// Name of the value's DataType ("INT", "DECIMAL32(2)", "INT[]").
std::string typeNameOf(const ConstantSP& value) {
    return PellanDataType(value->getType(), value->getExtraParam()).OperatorStr();
}

py::object iteratorOver(const ConstantSP& container) {
    return py::cast(PellanIterator(makeIterator(container)));
}

}  // namespace

// ---- Vector ----

py::object PellanVector::getDataForm() const { return makeDataFormObject(qrn::DF_VECTOR); }

py::object PellanVector::getDataType() const { return dataTypeOfValue(getConstant()); }

std::string PellanVector::OperatorStr() const { return getEscapedString(); }

std::string PellanVector::OperatorRepr() const {
    return "Vector(" + getEscapedString() + ", type=" + typeNameOf(getConstant()) + ")";
}

KeptObject::~KeptObject() {
    if (object != nullptr && Py_IsInitialized()) Py_DECREF(object);
}

py::object PellanVector::toNumpy() const { return Converter::toNumpy_VectorKept(getConstant(), view_.object); }

void PellanVector::rebind(const ConstantSP& value) {
    // The kept view stays: toNumpy points it at the new storage if nothing else holds it.
    keepHashAnchor(value_);
    value_ = value;
    if (value_ && value_->isTemporary()) value_->setTemporary(false);
}

void PellanVector::takenFrom(const ConstantSP& table, const std::string& name) {
    if (!origin_ || origin_->table.get() != table.get() || origin_->name != name)
        origin_ = std::make_shared<const Origin>(Origin{table, name});
}

py::object wrapColumn(const ConstantSP& table, const std::string& name, const ConstantSP& column) {
    py::object made = wrapConstant(column);
    if (auto* vector = dynamic_cast<const PellanVector*>(converter::engineWrapper(made.ptr())))
        const_cast<PellanVector*>(vector)->takenFrom(table, name);
    return made;
}

py::object PellanVector::toList() const { return Converter::toPython_Vector(getConstant(), ToPythonOption{}); }

py::object PellanVector::iter() const { return iteratorOver(getConstant()); }

std::string PellanAnyVector::OperatorRepr() const { return "AnyVector(" + getEscapedString() + ")"; }

bool PellanAnyVector::solelyHeld() const {
    if (!value_) return false;
    int holders = 1;
    PyObject* kept = iterator_.object;
    if (kept != nullptr && Py_REFCNT(kept) == 1 && !weaklyReferenced(kept))
        holders += soleIteratorHolds(iteratorWrapper_->walker(), value_.get());
    return value_->getRefCount() == holders;
}

py::object PellanAnyVector::iter() const {
    // A pair of known objects (holdPair gave it an ANY vector) is followed as it stands, its vector
    // written or not.
    const ConstantSP& vector = value_;
    if (known_[0].object == nullptr || !vector) return iteratorOver(getConstant());
    PyObject* kept = iterator_.object;
    if (kept != nullptr && Py_REFCNT(kept) == 1 && !weaklyReferenced(kept)) {
        // Nothing else sees it: starting it again is the same as a new iterator.
        iteratorWrapper_->followPair(*this);
        return py::reinterpret_borrow<py::object>(kept);
    }
    // Another holds the kept iterator: it keeps the entry it walks, written.
    if (kept != nullptr) iteratorWrapper_->leavePair();
    py::object made = iteratorOver(vector);
    iteratorWrapper_ = &made.cast<PellanIterator&>();
    iteratorWrapper_->followPair(*this);
    iterator_.keep(made.inc_ref().ptr());
    return made;
}

PyObject* iteratorNextSlot(PyObject* self) noexcept {
    static PyTypeObject* const iteratorClass = reinterpret_cast<PyTypeObject*>(py::type::of<PellanIterator>().ptr());
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (Py_TYPE(self) == iteratorClass && instance->simple_layout) {
        const auto& it = *static_cast<const PellanIterator*>(instance->simple_value_holder[0]);
        const PellanAnyVector* pair = it.followedPair();
        if (pair != nullptr && pair->unwritten()) {
            const size_t at = it.yielded();
            // The pair's two elements, then its end (no error set, as CPython's own iterators end).
            if (at >= 2) return nullptr;
            it.passKnown(at);
            PyObject* known = pair->knownObject(at);
            Py_INCREF(known);
            return known;
        }
    }
    return iterNextSlot<PellanIterator, &PellanIterator::tryNext>(self);
}

namespace {

// What an unwritten pair's vector holds in place of its elements: nothing outside the pair sees it.
const ConstantSP& blankItem() {
    static const auto* blank = new ConstantSP(new qrn::Void(true));
    return *blank;
}

bool isBlankPair(const ConstantSP& vector) {
    if (!vector || typeid(*vector) != typeid(qrn::AnyVector)) return false;
    const auto& items = static_cast<const qrn::AnyVector&>(*vector).items();
    return items.size() == 2 && items[0].get() == blankItem().get() && items[1].get() == blankItem().get();
}

}  // namespace

void PellanAnyVector::releaseSharedIterator() {
    PyObject* kept = iterator_.object;
    if (kept == nullptr || (Py_REFCNT(kept) == 1 && !weaklyReferenced(kept))) return;
    iteratorWrapper_->leavePair();
    iterator_.keep(nullptr);
    iteratorWrapper_ = nullptr;
}

void PellanAnyVector::holdPairWriting(PyObject* first, const ConstantSP& firstValue, PyObject* second,
                                      const ConstantSP& secondValue, bool objectsHold) {
    releaseSharedIterator();
    // Unwritten, the vector is blank and nobody else's already.
    if (!(objectsHold && unwritten_)) {
        const bool inPlace =
            value_ && typeid(*value_) == typeid(qrn::AnyVector) && value_->size() == 2 && solelyHeld();
        if (objectsHold) {
            if (!(inPlace && isBlankPair(value_))) {
                if (inPlace) {
                    value_->set(0, blankItem());
                    value_->set(1, blankItem());
                } else {
                    rebind(new qrn::AnyVector(std::vector<ConstantSP>{blankItem(), blankItem()}, false));
                }
            }
            unwritten_ = true;
        } else {
            unwritten_ = false;
            if (inPlace) {
                value_->set(0, firstValue);
                value_->set(1, secondValue);
            } else {
                rebind(new qrn::AnyVector(std::vector<ConstantSP>{firstValue, secondValue}, false));
            }
        }
    }
    keepKnownPair(known_, knownValues_, first, firstValue.get(), second, secondValue.get());
}

void PellanAnyVector::writePair() const noexcept {
    if (!unwritten_) return;
    unwritten_ = false;
    // Blank and held by this wrapper (and the iterator it keeps) alone: written in place. The known
    // objects hold both values.
    value_->set(0, ConstantSP(const_cast<qrn::Constant*>(knownValues_[0])));
    value_->set(1, ConstantSP(const_cast<qrn::Constant*>(knownValues_[1])));
}

PellanAnyVector::~PellanAnyVector() {
    // An iterator that outlives this wrapper walks the vector as written.
    if (iterator_.object != nullptr && iteratorWrapper_ != nullptr && Py_IsInitialized()) iteratorWrapper_->leavePair();
}

std::string PellanArrayVector::OperatorRepr() const {
    return "ArrayVector(" + getEscapedString() + ", type=" + typeNameOf(getConstant()) + ")";
}

// ---- Matrix ----

py::object PellanMatrix::getDataForm() const { return makeDataFormObject(qrn::DF_MATRIX); }

std::string PellanMatrix::OperatorRepr() const {
    return "Matrix(\n" + getEscapedString() + ", type=" + typeNameOf(getConstant()) + ")";
}

py::object PellanMatrix::toNumpy() const {
    ConstantSP matrix = getConstant();
    if (qrn::Util::getCategory(matrix->getType()) == qrn::MIXED)
        throw BindDataException("Cannot create Matrix with mixing incompatible types.");
    const qrn::INDEX rows = matrix->rows();
    const qrn::INDEX cols = matrix->columns();
    // The cells column after column, as (columns, rows), transposed: no copy.
    py::object flat = Converter::toNumpy_Vector(matrix, ToPythonOption{}, false);
    return flat.attr("reshape")(cols, rows).attr("transpose")();
}

py::object PellanMatrix::toList() const { return Converter::toPython_Matrix(getConstant(), ToPythonOption{}); }

// ---- Pair ----

py::object PellanPair::getDataForm() const { return makeDataFormObject(qrn::DF_PAIR); }

py::object PellanPair::getDataType() const { return dataTypeOfValue(getConstant()); }

std::string PellanPair::OperatorStr() const { return getEscapedString(); }

std::string PellanPair::OperatorRepr() const {
    return "Pair(" + getEscapedString() + ", type=" + typeNameOf(getConstant()) + ")";
}

py::object PellanPair::toList() const { return Converter::toPython_Vector(getConstant(), ToPythonOption{}); }

py::object PellanPair::iter() const { return iteratorOver(getConstant()); }

// ---- Set ----

py::object PellanSet::getDataForm() const { return makeDataFormObject(qrn::DF_SET); }

py::object PellanSet::getDataType() const { return dataTypeOfValue(getConstant()); }

std::string PellanSet::OperatorStr() const { return getEscapedString(); }

std::string PellanSet::OperatorRepr() const {
    return "Set(" + getEscapedString() + ", type=" + typeNameOf(getConstant()) + ")";
}

py::object PellanSet::toSet() const { return Converter::toPython_Set(getConstant(), ToPythonOption{}); }

py::object PellanSet::iter() const { return iteratorOver(getConstant()->keys()); }

// ---- Dictionary ----

py::object PellanDictionary::getDataForm() const { return makeDataFormObject(qrn::DF_DICTIONARY); }

py::object PellanDictionary::getDataType() const { return makeDataTypeObject(qrn::DT_DICTIONARY); }

std::string PellanDictionary::OperatorStr() const { return getEscapedString(); }

std::string PellanDictionary::OperatorRepr() const {
    const ConstantSP& dict = getConstant();
    // The values are copies: of a table's too, read without waiting for its lock with the interpreter lock held.
    ConstantSP values = readingValue(dict, [](const ConstantSP& value) { return value->values(); });
    return "Dictionary(\n" + getEscapedString() + ", key_type=" + typeNameOf(dict->keys()) +
           ", val_type=" + typeNameOf(values) + ")";
}

py::object PellanDictionary::toDict() const { return Converter::toPython_Dictionary(getConstant(), ToPythonOption{}); }

py::object PellanDictionary::iter() const { return dictionaryKeysIterator(getConstant()); }

py::object PellanDictionary::memberWrapper(const ConstantSP& member, PyObject* key) const {
    // A bar or snapshot row has a dozen or so fields; beyond that reads make new wrappers.
    constexpr size_t kKept = 32;
    auto& items = memberWrappers_.items;
    if (key != nullptr) {
        const auto& dict = static_cast<const qrn::Dictionary&>(*value_);
        if (!dict.membersFollowVersion()) {
            key = nullptr;
        } else if (dict.version() != memberWrappers_.version) {
            // Entries were added, replaced or removed: a key may name another member now.
            for (MemberWrappers::Item& item : items) item.key = py::object();
            memberWrappers_.version = dict.version();
        }
    }
    // Found again by its key only while the dictionary holds the member: the item does not hold it.
    if (member.count() < 2) key = nullptr;
    auto note = [key](MemberWrappers::Item& item) {
        if (key != nullptr) item.key = py::reinterpret_borrow<py::object>(key);
    };
    for (MemberWrappers::Item& item : items)
        if (item.member == member.get()) {
            note(item);
            return current(item, *member);
        }
    py::object wrapper = wrapConstant(member->getValue());
    MemberWrappers::Item* item = nullptr;
    if (items.size() < kKept) {
        item = &items.emplace_back();
    } else {
        // A wrapper kept from call to call (a strategy's context) meets members replaced by
        // writes: the oldest entry goes, so reads keep hitting and replaced members are let go.
        item = &items[memberWrappers_.next];
        *item = MemberWrappers::Item{};
        memberWrappers_.next = (memberWrappers_.next + 1) % kKept;
    }
    item->member = member.get();
    holdWrapper(*item, wrapper);
    note(*item);
    return wrapper;
}

void PellanDictionary::holdWrapper(MemberWrappers::Item& item, const py::object& wrapper) {
    item.wrapper = wrapper;
    const PellanConstant* held = converter::engineWrapper(wrapper);
    item.copy = held != nullptr ? held->heldValue().get() : nullptr;
    item.doubles = item.copy != nullptr && typeid(*item.copy) == typeid(qrn::Double) &&
                   typeid(*item.member) == typeid(qrn::Double);
}

namespace {

// Reads `from` into `into`, a scalar of the same type nobody else sees; false when it could not.
bool readAgain(qrn::Constant& into, const qrn::Constant& from) {
    if (into.getType() != from.getType()) return false;
    // The fields of a step's rows: their slots carry the nulls as they are.
    switch (from.getType()) {
        case qrn::DT_DOUBLE: into.setDouble(from.getDouble()); return true;
        case qrn::DT_LONG:
        case qrn::DT_TIMESTAMP: into.setLong(from.getLong()); return true;
        case qrn::DT_INT:
        case qrn::DT_DATE: into.setInt(from.getInt()); return true;
        default:
            return into.getExtraParam() == from.getExtraParam() &&
                   into.assign(ConstantSP(const_cast<qrn::Constant*>(&from)));
    }
}

}  // namespace

const py::object& PellanDictionary::current(MemberWrappers::Item& item, const qrn::Constant& member) const {
    PyObject* wrapper = item.wrapper.ptr();
    qrn::Constant* copy = item.copy;
    // Nobody sees the wrapper or its copy: reading the member again is the same as a new wrapper.
    if (copy != nullptr && Py_REFCNT(wrapper) == 1 && !weaklyReferenced(wrapper) && copy->getRefCount() == 1) {
        if (item.doubles) {
            // The stored double is already the stored form.
            static_cast<qrn::Double&>(*copy).setRawValue(static_cast<const qrn::Double&>(member).getRawValue());
            return item.wrapper;
        }
        if (readAgain(*copy, member)) return item.wrapper;
    }
    holdWrapper(item, wrapConstant(member.getValue()));
    return item.wrapper;
}

PellanDictionary::~PellanDictionary() { unmarkValue(); }

void PellanDictionary::rebind(const ConstantSP& value) {
    unmarkValue();
    memberWrappers_.items.clear();
    memberWrappers_.next = 0;
    memberWrappers_.version = 0;
    value_ = value;
    if (value_ && value_->isTemporary()) value_->setTemporary(false);
}

py::object PellanDictionary::items() const { return py::cast(PellanDictionaryItems(getConstant())); }

py::object PellanDictionary::keys() const { return py::cast(PellanDictionaryKeys(getConstant())); }

py::object PellanDictionary::values() const { return py::cast(PellanDictionaryValues(getConstant())); }

// ---- Table ----

PellanTable::PellanTable(const ConstantSP& value) : PellanConstant(value) {
    auto* table = dynamic_cast<qrn::Table*>(value_.get());
    if (table == nullptr) return;
    // Locked before Python can read it from any thread: a lock put on later would not cover reads
    // already under way.
    lockTable(value_);
    // A marked table's name is the host's placeholder and stands for no name.
    if (!table->isUnnamed() &&
        (!table->getName().empty() || qrn::Util::isVariableCandidate(table->getName())))
        return;
    std::string candidate;
    while (!qrn::Util::isVariableCandidate(candidate)) candidate = qrn::Guid(true).getString().substr(0, 4);
    table->setName(candidate);
}

py::object PellanTable::getDataForm() const { return makeDataFormObject(qrn::DF_TABLE); }

py::object PellanTable::getDataType() const { return dataTypeOfValue(getConstant()); }

std::string PellanTable::OperatorStr() const { return getEscapedString(); }

std::string PellanTable::OperatorRepr() const { return getEscapedString(); }

namespace {

const qrn::Table& asTable(const ConstantSP& value) {
    auto* table = dynamic_cast<const qrn::Table*>(value.get());
    if (table == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    return *table;
}

}  // namespace

namespace {

// The class wrapVector gives a column of this type.
PyTypeObject* vectorClassOf(int type) {
    static PyTypeObject* const plain = reinterpret_cast<PyTypeObject*>(py::type::of<PellanVector>().ptr());
    static PyTypeObject* const any = reinterpret_cast<PyTypeObject*>(py::type::of<PellanAnyVector>().ptr());
    static PyTypeObject* const array = reinterpret_cast<PyTypeObject*>(py::type::of<PellanArrayVector>().ptr());
    if (type & 0xC0) return array;
    return type == qrn::DT_ANY ? any : plain;
}

bool columnSameRows(const ConstantSP& a, const ConstantSP& b) {
    if (a.isNull() || b.isNull() || a->getForm() != qrn::DF_VECTOR || b->getForm() != qrn::DF_VECTOR ||
        a->getType() != b->getType() || a->size() != b->size())
        return false;
    const void* data = static_cast<const qrn::Vector&>(*a).getDataArray();
    return data != nullptr && data == static_cast<const qrn::Vector&>(*b).getDataArray();
}

}  // namespace

py::object PellanTable::column(PyObject* key) const {
    if (!PyUnicode_CheckExact(key)) return py::object();
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &length);
    if (text == nullptr) {
        PyErr_Clear();
        return py::object();
    }
    const ConstantSP& value = getConstant();
    if (value->getForm() != qrn::DF_TABLE) return py::object();
    const auto& table = static_cast<const qrn::Table&>(*value);
    std::string name(text, static_cast<size_t>(length));
    std::optional<TableHold> hold(std::in_place, value);
    if (table.getColumnIndex(name) < 0) return py::object();
    // Another thread may append once Python holds a part of it: the column is read under its lock.
    lockTable(value);
    if (!hold->held()) hold.emplace(value);
    // A table another thread may append to gives its column at the length of one moment, found and
    // read in one step (another thread may rename or drop columns). The class is looked up once: a
    // strategy reads a few columns of the same table every step.
    const qrn::BasicTable* basic = nullptr;
    const std::type_info& cls = typeid(table);
    if (&cls == basicClass_) {
        basic = static_cast<const qrn::BasicTable*>(&table);
    } else if (&cls != otherClass_) {
        basic = dynamic_cast<const qrn::BasicTable*>(&table);
        (basic != nullptr ? basicClass_ : otherClass_) = &cls;
    }
    ConstantSP col;
    if (basic != nullptr) {
        col = basic->readColumn(name);
    } else if (int index = table.getColumnIndex(name); index >= 0) {
        col = table.getColumn(index);
    }
    hold.reset();
    if (col.isNull()) return py::object();
    // A strategy reads a few columns by name per step; beyond that reads make new wrappers.
    constexpr size_t kKept = 32;
    ColumnWrapper* entry = nullptr;
    for (ColumnWrapper& c : columns_)
        if (c.name == name) entry = &c;
    if (entry != nullptr && entry->wrapper.object != nullptr) {
        PyObject* wrapper = entry->wrapper.object;
        const PellanConstant* held = converter::engineWrapper(wrapper);
        // The same column object, or a share of the same rows of the same storage (taken again with
        // nothing appended or written since): the same column.
        if (held != nullptr && (held->heldValue().get() == col.get() || columnSameRows(held->heldValue(), col))) {
            static_cast<PellanVector&>(const_cast<PellanConstant&>(*held)).takenFrom(value, name);
            return py::reinterpret_borrow<py::object>(wrapper);
        }
        // Nothing else sees it: taking the new column is the same as a new wrapper (a window on
        // the next step's rows). A wrapper held elsewhere keeps its column.
        if (held != nullptr && col->getForm() == qrn::DF_VECTOR && Py_REFCNT(wrapper) == 1 &&
            !weaklyReferenced(wrapper) && Py_TYPE(wrapper) == vectorClassOf(col->getType())) {
            auto& vector = static_cast<PellanVector&>(const_cast<PellanConstant&>(*held));
            vector.forgetHash();
            vector.rebind(col);
            vector.takenFrom(value, name);
            return py::reinterpret_borrow<py::object>(wrapper);
        }
    }
    py::object made = basic != nullptr ? wrapColumn(value, name, col) : wrapConstant(col);
    if (col->getForm() != qrn::DF_VECTOR || Py_TYPE(made.ptr()) != vectorClassOf(col->getType())) return made;
    if (entry == nullptr && columns_.size() < kKept) {
        columns_.push_back(ColumnWrapper{name, KeptObject()});
        entry = &columns_.back();
    }
    if (entry != nullptr) {
        Py_XDECREF(entry->wrapper.object);
        entry->wrapper.object = made.inc_ref().ptr();
    }
    return made;
}

py::object PellanTable::toPandas() const {
    // Another thread may append meanwhile: every column is read at the
    // length of one moment, from storage kept alive for the conversion.
    ConstantSP value = readViewHeld(getConstant());
    const qrn::Table& table = asTable(value);
    std::vector<ConstantSP> values;
    values.reserve(table.columns());
    for (int i = 0; i < table.columns(); ++i) values.push_back(table.getColumn(i));
    std::vector<py::object> series = converter::toPandasColumns(values);
    py::dict columns;
    py::handle pandas = converter::pandasModule();
    for (int i = 0; i < table.columns(); ++i) columns[converter::columnNameText(table.getColumnName(i), i)] = series[i];
    // From pandas 3 each Series has copied its data already; a second copy
    // into the frame would buy nothing.
    if (converter::pandasCopiesArrays()) return pandas.attr("DataFrame")(columns, py::arg("copy") = false);
    return pandas.attr("DataFrame")(columns);
}

py::object PellanTable::name() const {
    const std::string& name = asTable(getConstant()).getName();
    if (name.empty()) return py::none();
    return py::str(name);
}

py::dict PellanTable::types() const {
    // Another thread may add, drop or reorder columns meanwhile: names and types of one moment.
    ConstantSP value = readViewHeld(getConstant());
    const qrn::Table& table = asTable(value);
    py::dict out;
    for (int i = 0; i < table.columns(); ++i) {
        py::str key(table.getColumnName(i));
        if (out.contains(key)) continue;
        out[key] = makeDataTypeObject(table.getColumnType(i), table.getColumnExtraParam(i));
    }
    return out;
}

bool PellanTable::isShared() const {
    ConstantSP held = getConstant();
    return asTable(held).isShared();
}

void PellanTable::share(const std::string& name, bool readonly) const {
    const ConstantSP& held = getConstant();
    auto* table = dynamic_cast<qrn::Table*>(held.get());
    if (table == nullptr) throw BindInterfaceException("Invalid Reference of Object.");
    // The host keeps no read-only mark for shared objects: readonly is accepted and has no effect yet.
    (void)readonly;
    qrn::script::SharedObjects::global().share(name, held);
    table->setShared(true);
    table->share();
}

py::object PellanTable::getAttr(const std::string& name) const {
    try {
        const ConstantSP& held = getConstant();
        qrn::Heap* heap = getCurrentHeap();
        if (getCurrentContextKind() == 1) {
            // Meta-code mode: the engine's column reference qualified by the
            // table's name; the column need not exist.
            std::vector<ConstantSP> args{ConstantSP(new qrn::String(name)), converter::getVoidConstant(),
                                         converter::getVoidConstant(),
                                         ConstantSP(new qrn::String(asTable(held).getName()))};
            return wrapConstant(qrn::OperatorImp::sqlCol(heap, args));
        } else if (dynamic_cast<const qrn::BasicTable*>(held.get()) != nullptr) {
            // As table[name]: kept at the length of one moment, another thread may append meanwhile.
            if (py::object found = column(py::str(name).ptr())) return found;
        } else {
            ConstantSP column = asTable(held).findColumn(name);
            if (column) return wrapConstant(column);
        }
    } catch (const std::exception&) {
        // every failure is reported as the missing attribute below
    }
    throw py::attribute_error("Attribute '" + name + "' was not found.");
}

py::object PellanTable::iter() const {
    // The iterator reads the rows of this moment, whatever another thread appends meanwhile.
    lockTable(getConstant());
    return iteratorOver(readViewHeld(getConstant()));
}

}  // namespace vudore_vadezizi
