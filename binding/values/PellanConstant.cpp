/*
 * Implements the root wrapper's shared operations and the small leaf classes: iterator, unknown,
 * resource and handle. Every read goes through getConstant, which first writes a pending pair
 * vector and refuses an empty wrapper. Reads that may meet a table another thread appends to go
 * through readingValue, readViewHeld or TableHold. tryNext picks one of four paths in order: a
 * followed pair, a known ANY vector source, dictionary keys, then the engine's own next(). The
 * first two paths and the last hand back the kept key and value objects for elements 0 and 1 while
 * the container still holds the same values there. followPair, leavePair, knowFirst and restart
 * switch between these paths.
 */
#include "values/PellanConstant.h"

#include "AnyVector.h"
#include "BasicTable.h"
#include "Expression.h"
#include "OperatorImp.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "convert/Converter.h"
#include "convert/ValueAccess.h"
#include "values/Containers.h"
#include "values/DictionaryViews.h"
#include "values/EngineIterator.h"
#include "values/EnumValues.h"

#include <typeinfo>
#include "values/Utf8Escape.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

PellanConstant::PellanConstant(const ConstantSP& value) : value_(value) {
    // Written only when set: another thread may be reading the flags of a value it shares.
    if (value_ && value_->isTemporary()) value_->setTemporary(false);
}

PellanConstant::~PellanConstant() = default;

const ConstantSP& PellanConstant::getConstant() const {
    // The pending pair vector is written before the emptiness check, so every caller sees the
    // vector the wrapper stands for.
    if (unwritten_) writeUnwritten();
    if (!value_) throw BindInterfaceException("Invalid Reference of Object.");
    return value_;
}

// Only the two pair-holding classes have anything to write; for any other class this just clears
// the flag.
void PellanConstant::writeUnwritten() const noexcept {
    // Only a pair and the iterator walking it are ever left unwritten.
    if (const auto* pair = dynamic_cast<const PellanAnyVector*>(this)) {
        pair->writePair();
    } else if (const auto* iterator = dynamic_cast<const PellanIterator*>(this)) {
        iterator->writePair();
    }
    // Cleared after writing, so later reads skip the dynamic_casts.
    unwritten_ = false;
}

ConstantSP PellanConstant::readConstant() const { return readViewHeld(getConstant()); }

std::string PellanConstant::getEscapedString() const {
    // Read under readingValue so a table being appended to is printed at one moment; bytes that
    // are not valid UTF-8 are escaped afterwards.
    std::string text = readingValue(getConstant(), [](const ConstantSP& value) { return value->getString(); });
    return escapeInvalidUtf8(text);
}

bool PellanConstant::isNull() const { return getConstant()->isNull(); }

// Refused at the root; only subclasses that override it have a truth value.
py::object PellanConstant::OperatorBool() const {
    throw BindNotSupportedException("The truth value of a Constant is ambigous.");
}

py::object PellanConstant::OperatorInt() const {
    throw BindNotSupportedException("Conversion to python int is not supported.");
}

long long PellanConstant::length() const {
    // The hold lives until return, so size is read at one moment even while another thread appends
    // rows.
    TableHold hold(getConstant());
    return getConstant()->size();
}

py::int_ PellanConstant::hash() const {
    // Computed once: later writes through the wrapper can change the value but never this number,
    // so sets and dictionaries keep finding the object. forgetHash resets it.
    if (!hashed_) {
        hash_ = getConstant()->hash();
        hashed_ = true;
    }
    // Read as unsigned, so a 64-bit hash with the top bit set becomes a large positive Python int,
    // not a negative one.
    return py::reinterpret_steal<py::int_>(PyLong_FromUnsignedLongLong(hash_));
}

py::object PellanConstant::OperatorContains(const py::object& item) const {
    ConstantSP element = converter::Converter::toConstant(item);
    qrn::Heap* heap = getCurrentHeap();
    ConstantSP found = readingValue(getConstant(), [&](const ConstantSP& container) {
        // The engine's in operator takes the element first and the container second; the result is
        // wrapped as an engine value, not a Python bool.
        return qrn::OperatorImp::in(heap, element, container);
    });
    return wrapConstant(found);
}

py::object PellanConstant::copy() const {
    ConstantSP none = converter::getVoidConstant();
    // Shallow copy needs no heap; the void constant fills the engine operator's second argument.
    ConstantSP made = readingValue(getConstant(), [&](const ConstantSP& value) { return qrn::OperatorImp::copy(value, none); });
    return wrapConstant(made);
}

py::object PellanConstant::deepCopy() const {
    ConstantSP none = converter::getVoidConstant();
    qrn::Heap* heap = getCurrentHeap();
    // Unlike copy, deepCopy runs on the current heap.
    ConstantSP made = readingValue(getConstant(), [&](const ConstantSP& value) {
        return qrn::OperatorImp::deepCopy(heap, value, none);
    });
    return wrapConstant(made);
}

// Every scalar reports DF_SCALAR without reading its value.
py::object PellanScalar::getDataForm() const { return makeDataFormObject(qrn::DF_SCALAR); }

// ---- Iterator ----

py::object PellanIterator::getDataForm() const { return makeDataFormObject(getConstant()->getForm()); }

py::object PellanIterator::getDataType() const { return dataTypeOfValue(getConstant()); }

std::string PellanIterator::OperatorStr() const { return getEscapedString(); }

// Unary operators raise TypeError in Python's own wording, while the binary ones answer
// NotImplemented.
py::object PellanIterator::OperatorNeg() const { throw py::type_error("bad operand type for unary -: 'Iterator'"); }

py::object PellanIterator::OperatorAbs() const { throw py::type_error("bad operand type for abs(): 'Iterator'"); }

std::string PellanIterator::OperatorRepr() const { return getEscapedString(); }

py::object PellanIterator::tryNext() const {
    // The followed-pair path must come first: while the pair is unwritten, value_ walks a vector
    // that does not yet hold the elements.
    if (pair_ != nullptr) {
        // followPair made an ElementIterator over the pair's ANY vector.
        auto& walk = static_cast<ElementIterator&>(*value_);
        if (pair_->unwritten()) {
            // The vector stands for the known objects, its two elements: they are yielded without it.
            const size_t at = yielded_;
            if (at >= 2) return py::object();
            // passKnown also moves the ElementIterator. If the pair is written after element 0 was
            // yielded, the written path then reads item 1 with yielded_ at 1.
            passKnown(at);
            return py::reinterpret_borrow<py::object>(pair_->knownObject(at));
        }
        const auto& items = static_cast<const qrn::AnyVector&>(*walk.source()).items();
        const ConstantSP* item = walk.nextItem(items);
        if (item == nullptr) return py::object();
        const size_t at = yielded_++;
        // A kept object is reused only while the item at that place is the same engine value
        // (pointer compare); a replaced element is wrapped anew.
        if (at < 2 && pair_->knownObject(at) != nullptr && item->get() == pair_->knownValue(at))
            return py::reinterpret_borrow<py::object>(pair_->knownObject(at));
        return wrapConstant(*item);
    }
    if (knownSource_ != nullptr) {
        // knowFirst found an ElementIterator over an ANY vector (a dictionary entry's pair).
        const auto& items = static_cast<const qrn::AnyVector&>(*knownSource_).items();
        const ConstantSP* item = static_cast<ElementIterator&>(*value_).nextItem(items);
        if (item == nullptr) return py::object();
        const size_t at = yielded_++;
        // Same rule as the pair path, against the values knowFirst recorded.
        if (at < 2 && known_[at].object != nullptr && item->get() == knownValues_[at])
            return py::reinterpret_borrow<py::object>(known_[at].object);
        return wrapConstant(*item);
    }
    if (keys_) {
        // dictionaryKeysIterator made an ElementIterator over the key vector.
        auto& it = static_cast<ElementIterator&>(*getConstant());
        qrn::INDEX at = 0;
        // step gives the key's index; a false step ends the walk.
        if (!it.step(at)) return py::object();
        ++yielded_;
        const ConstantSP* held = nullptr;
        return keyWrapperOf(it.sourceValue(), at, held);
    }
    // Engine next() answers an empty pointer at the end, which becomes the empty object tryNext
    // uses for the end.
    ConstantSP element = getConstant()->next();
    if (!element) return py::object();
    const size_t at = yielded_++;
    if (at < 2 && known_[at].object != nullptr && knownValues_[at] == element.get())
        return py::reinterpret_borrow<py::object>(known_[at].object);
    return wrapConstant(element);
}

void PellanIterator::knowFirst(PyObject* first, const qrn::Constant* firstValue, PyObject* second,
                               const qrn::Constant* secondValue) {
    keepKnownPair(known_, knownValues_, first, firstValue, second, secondValue);
    knownSource_ = nullptr;
    // typeid match, not dynamic_cast: only an exact ElementIterator over an exact AnyVector takes
    // the in-place path; anything else uses the engine's next(), which still checks known_.
    if (value_ && typeid(*value_) == typeid(ElementIterator)) {
        const qrn::Constant* source = static_cast<const ElementIterator&>(*value_).source();
        if (source != nullptr && typeid(*source) == typeid(qrn::AnyVector)) knownSource_ = source;
    }
}

void PellanIterator::passKnown(size_t at) const noexcept {
    yielded_ = at + 1;
    static_cast<ElementIterator&>(*value_).passed(static_cast<qrn::INDEX>(at));
}

void PellanIterator::followPair(const PellanAnyVector& pair) {
    const ConstantSP& vector = pair.vector();
    // Following a pair, the engine iterator is an ElementIterator over the pair's vector as it was then.
    if (pair_ == &pair && value_->getRefCount() == 1 &&
        static_cast<const ElementIterator&>(*value_).source() == vector.get()) {
        // The same vector (a dictionary entry's pair unpacked entry after entry): back to the start.
        static_cast<ElementIterator&>(*value_).rewind();
    } else {
        restartIterator(value_, vector);
    }
    yielded_ = 0;
    knownSource_ = nullptr;
    pair_ = &pair;
    // Mirrors the pair's state, so getConstant writes the pair before anyone reads this iterator's
    // value.
    unwritten_ = pair.unwritten();
}

void PellanIterator::leavePair() {
    if (pair_ == nullptr) return;
    pair_->writePair();
    const PellanAnyVector& pair = *pair_;
    // pair_ is cleared before knowFirst, and yielded_ is not reset, so the walk continues at the
    // same place on the known-source path.
    pair_ = nullptr;
    unwritten_ = false;
    knowFirst(pair.knownObject(0), pair.knownValue(0), pair.knownObject(1), pair.knownValue(1));
}

void PellanIterator::writePair() const noexcept {
    if (pair_ != nullptr) pair_->writePair();
}

// known_ and keys_ survive a restart; only the walk and count start over.
void PellanIterator::restart(const ConstantSP& container) {
    restartIterator(value_, container);
    yielded_ = 0;
    knownSource_ = nullptr;
    pair_ = nullptr;
    unwritten_ = false;
}

py::object PellanIterator::next() const {
    py::object element = tryNext();
    // tryNext's empty end result becomes StopIteration here.
    if (!element) throw py::stop_iteration("");
    return element;
}

// ---- Unknown ----

py::object PellanUnknown::getDataForm() const { return makeDataFormObject(getConstant()->getForm()); }

py::object PellanUnknown::getDataType() const { return dataTypeOfValue(getConstant()); }

std::string PellanUnknown::OperatorStr() const { return getEscapedString(); }

// str gives the bare text, while repr wraps it as "Unknown(...)".
std::string PellanUnknown::OperatorRepr() const { return "Unknown(" + getEscapedString() + ")"; }

// ---- Resource and Handle ----

std::string reprWithPrefix(const PellanConstant& self, const char* prefix) {
    // For example, a null resource prints as "Resource(null)".
    if (self.getConstant()->isNull()) return std::string(prefix) + "null)";
    return prefix + self.getEscapedString() + ")";
}

// Resources and handles report a fixed type without reading the value.
py::object PellanResource::getDataType() const { return makeDataTypeObject(qrn::DT_RESOURCE); }

std::string PellanResource::OperatorStr() const { return getEscapedString(); }

std::string PellanResource::OperatorRepr() const { return reprWithPrefix(*this, "Resource("); }

py::object PellanResource::toPython() const {
    throw BindNotSupportedException("Cannot convert a Resource to python object.");
}

py::object PellanHandle::getDataType() const { return makeDataTypeObject(qrn::DT_HANDLE); }

std::string PellanHandle::OperatorStr() const { return getEscapedString(); }

std::string PellanHandle::OperatorRepr() const { return reprWithPrefix(*this, "Handle("); }

py::object PellanHandle::toPython() const {
    throw BindNotSupportedException("Cannot convert a Handle to python object.");
}

}  // namespace vudore_vadezizi
