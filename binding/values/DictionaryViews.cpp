#include "values/DictionaryViews.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <utility>
#include <vector>

#include "AnyVector.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Void.h"
#include "convert/ValueAccess.h"
#include "module/Runtime.h"
#include "values/Containers.h"
#include "values/EngineIterator.h"
#include "values/IterNextSlot.h"
#include "values/PlainMethods.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

// Key wrappers by place, each holding its key. Never destroyed: at exit the wrappers may outlive
// the interpreter.
struct KeyWrappers {
    // Longer listings (a whole column's worth) are no step's: they would only churn the kept ones.
    static constexpr size_t kKept = 8192;
    std::vector<PyObject*> byPosition;
    // The C++ wrapper of each, found once (byPosition holds the objects, so they stay).
    std::vector<const PellanConstant*> wrappers;
    // The text key each holds, when it is the engine's own text scalar, else null.
    std::vector<const qrn::String*> texts;
};

KeyWrappers& keyWrappers() {
    static auto* kept = new KeyWrappers();
    return *kept;
}

bool sameText(const qrn::QuorinString& a, const qrn::QuorinString& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Two scalar keys that no reader can tell apart.
bool sameKey(const qrn::Constant& kept, const qrn::Constant& key) {
    if (typeid(kept) != typeid(key) || !kept.isScalar() || kept.getType() != key.getType() ||
        kept.getExtraParam() != key.getExtraParam())
        return false;
    if (typeid(key) == typeid(qrn::String))
        return sameText(static_cast<const qrn::String&>(kept).getText(), static_cast<const qrn::String&>(key).getText());
    if (kept.isNull() || key.isNull()) return kept.isNull() && key.isNull();
    switch (key.getCategory()) {
        case qrn::LOGICAL:
        case qrn::INTEGRAL:
        case qrn::TEMPORAL: return kept.getLong() == key.getLong();
        case qrn::FLOATING: {
            const double a = kept.getDouble(), b = key.getDouble();
            return std::memcmp(&a, &b, sizeof a) == 0;
        }
        // Exact texts: the scale is the same, and these types print every digit.
        case qrn::DENARY:
        case qrn::BINARY:
        case qrn::LITERAL: return kept.getString() == key.getString();
        default: return false;
    }
}

const ConstantSP& heldBy(PyObject* wrapper) {
    static const ConstantSP none;
    const PellanConstant* held = converter::engineWrapper(wrapper);
    return held != nullptr ? held->heldValue() : none;
}

// The kept wrapper at `position` when it holds `text`, a key of a text key vector of type `keyType`:
// no key scalar is made for the comparison.
PyObject* keptTextKey(size_t position, int keyType, const qrn::QuorinString* text, const ConstantSP*& heldKey) {
    const KeyWrappers& all = keyWrappers();
    if (text == nullptr || position >= all.texts.size()) return nullptr;
    const qrn::String* held = all.texts[position];
    if (held == nullptr || held->getType() != keyType || !sameText(held->getText(), *text)) return nullptr;
    heldKey = &all.wrappers[position]->heldValue();
    return all.byPosition[position];
}

}  // namespace

py::object keyWrapperAt(size_t position, const ConstantSP& key) {
    auto& kept = keyWrappers().byPosition;
    if (position < kept.size() && kept[position] != nullptr) {
        const ConstantSP& held = heldBy(kept[position]);
        if (held && sameKey(*held, *key)) return py::reinterpret_borrow<py::object>(kept[position]);
    }
    py::object made = wrapConstant(key);
    if (position < KeyWrappers::kKept && key->isScalar()) {
        auto& wrappers = keyWrappers().wrappers;
        if (position >= kept.size()) {
            kept.resize(position + 1, nullptr);
            wrappers.resize(position + 1, nullptr);
        }
        auto& texts = keyWrappers().texts;
        if (position >= texts.size()) texts.resize(position + 1, nullptr);
        const PellanConstant* wrapper = converter::engineWrapper(made);
        wrappers[position] = wrapper;
        const qrn::Constant* held = wrapper != nullptr ? wrapper->heldValue().get() : nullptr;
        texts[position] = held != nullptr && typeid(*held) == typeid(qrn::String) ? static_cast<const qrn::String*>(held) : nullptr;
        PyObject* old = std::exchange(kept[position], made.inc_ref().ptr());
        Py_XDECREF(old);
    }
    return made;
}

py::object keyWrapperOf(const ConstantSP& keys, qrn::INDEX index, const ConstantSP*& held) {
    const int keyType = keys->getType();
    if (keyType == qrn::DT_STRING || keyType == qrn::DT_SYMBOL) {
        qrn::QuorinString* buffer = nullptr;
        qrn::QuorinString** text = keys->getStringConst(index, 1, &buffer);
        return keyWrapperOf(keys, index, text != nullptr ? text[0] : nullptr, held);
    }
    return keyWrapperOf(keys, index, nullptr, held);
}

py::object keyWrapperOf(const ConstantSP& keys, qrn::INDEX index, const qrn::QuorinString* text,
                        const ConstantSP*& held) {
    const size_t position = static_cast<size_t>(index);
    if (PyObject* known = keptTextKey(position, keys->getType(), text, held))
        return py::reinterpret_borrow<py::object>(known);
    py::object key = keyWrapperAt(position, keys->get(index));
    held = &heldBy(key.ptr());
    return key;
}

void releaseKeyWrappers() {
    std::vector<PyObject*> kept;
    kept.swap(keyWrappers().byPosition);
    keyWrappers().wrappers.clear();
    keyWrappers().texts.clear();
    for (PyObject* wrapper : kept) Py_XDECREF(wrapper);
}

// ---- The walk over a dictionary's entries ----

DictionaryWalk::DictionaryWalk(const ConstantSP& dict)
    : dict_(dict),
      dictionary_(dynamic_cast<const qrn::Dictionary*>(dict.get())),
      version_(dictionary_ != nullptr ? dictionary_->version() : 0),
      keys_(dict->keys()),
      anyValues_(dict->getType() == qrn::DT_ANY),
      textKeys_(keys_->getType() == qrn::DT_STRING || keys_->getType() == qrn::DT_SYMBOL) {}

const qrn::QuorinString* DictionaryWalk::keyText(qrn::INDEX i) {
    if (i < textsFrom_ || i >= textsFrom_ + static_cast<qrn::INDEX>(texts_.size())) {
        // The texts of a run of keys in one read: the key vector holds them while the walk holds it.
        constexpr qrn::INDEX kRun = 64;
        const int n = static_cast<int>(std::min(kRun, keys_->size() - i));
        texts_.resize(static_cast<size_t>(n));
        qrn::QuorinString** got = keys_->getStringConst(i, n, texts_.data());
        if (got == nullptr) {
            texts_.clear();
            textsFrom_ = 0;
            return nullptr;
        }
        if (got != texts_.data()) std::copy(got, got + n, texts_.begin());
        textsFrom_ = i;
    }
    return texts_[static_cast<size_t>(i - textsFrom_)];
}

void DictionaryWalk::release() {
    dict_ = ConstantSP();
    dictionary_ = nullptr;
    keys_ = ConstantSP();
    position_ = 0;
    texts_.clear();
    textsFrom_ = 0;
}

bool DictionaryWalk::next(py::object& key, const ConstantSP*& heldKey, ConstantSP& value) {
    if (!keys_) return false;
    if (position_ >= keys_->size()) {
        // An iterator kept for reuse holds no dictionary past its walk (a step's dictionary kept
        // alive would make its maker copy the step's rows).
        release();
        return false;
    }
    const qrn::INDEX i = position_++;
    key = textKeys_ ? keyWrapperOf(keys_, i, keyText(i), heldKey) : keyWrapperOf(keys_, i, nullptr, heldKey);
    const ConstantSP& held = *heldKey;
    // Unchanged since the keys were taken, the dictionary finds the value by its place.
    value = dictionary_ != nullptr ? dictionary_->memberAt(i, version_) : ConstantSP();
    if (!value) value = dict_->getMember(held);
    if (!value) value = new qrn::Void(true);
    return true;
}

py::object DictionaryWalk::wrapValue(const ConstantSP& value) const {
    if (anyValues_) return converter::wrapEngineMemberAt(static_cast<size_t>(position_ - 1), value);
    return wrapConstant(value);
}

// ---- items() ----

namespace {

// The iterator object of a kind made last, each holding its C++ object: handed out again, started
// over another dictionary, when nothing else holds it (a loop over a step's dictionary makes none).
// Never destroyed: at exit the objects may outlive the interpreter.
template <class It>
struct SpareIterator {
    PyObject* object = nullptr;
    It* value = nullptr;
};

template <class It>
SpareIterator<It>& spareOf() {
    static auto* spare = new SpareIterator<It>();
    return *spare;
}

template <class It>
void releaseSpare() {
    SpareIterator<It>& spare = spareOf<It>();
    spare.value = nullptr;
    Py_CLEAR(spare.object);
}

template <class It>
py::object iteratorOver(const ConstantSP& dict) {
    SpareIterator<It>& spare = spareOf<It>();
    if (spare.object != nullptr && Py_REFCNT(spare.object) == 1 && !weaklyReferenced(spare.object)) {
        spare.value->restart(dict);
        return py::reinterpret_borrow<py::object>(spare.object);
    }
    py::object made = py::cast(It(dict));
    PyObject* old = spare.object;
    spare.value = &made.cast<It&>();
    spare.object = made.inc_ref().ptr();
    Py_XDECREF(old);
    return made;
}

// The class of `object` is exactly W's registered class: its C++ object is read in place.
template <class W>
W& valueOf(PyObject* object) {
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    if (instance->simple_layout) return *static_cast<W*>(instance->simple_value_holder[0]);
    return py::handle(object).cast<W&>();
}

PyTypeObject* anyVectorClass() {
    static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<PellanAnyVector>().ptr());
    return type;
}

}  // namespace

py::object PellanDictionaryItemsIterator::next() const {
    py::object pair = tryNext();
    if (!pair) throw py::stop_iteration("");
    return pair;
}

py::object PellanDictionaryItemsIterator::tryNext() const {
    py::object key;
    const ConstantSP* heldKey = nullptr;
    ConstantSP member;
    if (!walk_.next(key, heldKey, member)) return py::object();
    py::object value = walk_.wrapValue(member);
    // The vector holds the key the key's wrapper holds, and the member (which its wrapper holds
    // but for a null VOID: unpacking then wraps that null anew).
    const ConstantSP& first = *heldKey;
    const ConstantSP& second = member;
    // A member dictionary's wrapper holds the member itself; another value's is checked (a null
    // VOID comes back as None).
    bool objectsHold = member->getForm() == qrn::DF_DICTIONARY;
    if (!objectsHold) {
        const PellanConstant* wrapper = converter::engineWrapper(value);
        objectsHold = wrapper != nullptr && wrapper->heldValue().get() == second.get();
    }
    PyObject* kept = pair_.object;
    if (kept != nullptr && Py_REFCNT(kept) == 1 && Py_TYPE(kept) == anyVectorClass() && !weaklyReferenced(kept)) {
        // Nothing else sees the last pair: refilling it is the same as a new one.
        valueOf<PellanAnyVector>(kept).holdPair(key.ptr(), first, value.ptr(), second, objectsHold);
        return py::reinterpret_borrow<py::object>(kept);
    }
    py::object made = wrapConstant(new qrn::AnyVector(std::vector<ConstantSP>{first, second}, false));
    if (Py_TYPE(made.ptr()) != anyVectorClass()) return made;
    valueOf<PellanAnyVector>(made.ptr()).holdPair(key.ptr(), first, value.ptr(), second, objectsHold);
    pair_.keep(made.inc_ref().ptr());
    return made;
}

void PellanDictionaryItemsIterator::settle() {
    walk_.release();
    PyObject* kept = pair_.object;
    if (kept != nullptr && Py_REFCNT(kept) == 1 && !weaklyReferenced(kept)) pair_.keep(nullptr);
}

py::object PellanDictionaryItems::iter() const { return iteratorOver<PellanDictionaryItemsIterator>(dict_); }

// ---- keys() and values() ----

py::object dictionaryKeysIterator(const ConstantSP& dict) {
    SpareIterator<PellanIterator>& spare = spareOf<PellanIterator>();
    if (spare.object != nullptr && Py_REFCNT(spare.object) == 1 && !weaklyReferenced(spare.object)) {
        spare.value->restart(dict->keys());
        return py::reinterpret_borrow<py::object>(spare.object);
    }
    py::object made = py::cast(PellanIterator(makeIterator(dict->keys())));
    PyObject* old = spare.object;
    spare.value = &made.cast<PellanIterator&>();
    spare.value->overKeys();
    spare.object = made.inc_ref().ptr();
    Py_XDECREF(old);
    return made;
}

py::object PellanDictionaryKeys::iter() const { return dictionaryKeysIterator(dict_); }

py::object PellanDictionaryValues::iter() const { return iteratorOver<PellanDictionaryValuesIterator>(dict_); }

py::object PellanDictionaryValuesIterator::next() const {
    py::object value = tryNext();
    if (!value) throw py::stop_iteration("");
    return value;
}

py::object PellanDictionaryValuesIterator::tryNext() const {
    py::object key;
    const ConstantSP* heldKey = nullptr;
    ConstantSP member;
    if (!walk_.next(key, heldKey, member)) return py::object();
    return walk_.wrapValue(member);
}

namespace {

// C slots of the iterators: the binding's own next slot finds its object through the caster.
template <class T>
PyObject* viewNext(PyObject* self) noexcept {
    try {
        return valueOf<const T>(self).tryNext().release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

template <class T>
void installViewNext(const py::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iternext = &viewNext<T>;
    PyType_Modified(type);
}

}  // namespace

namespace {

template <class View>
PyObject* viewIter(PyObject* self) noexcept {
    try {
        return valueOf<const View>(self).iter().release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

template <class View>
void installViewIter(const py::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iter = &viewIter<View>;
    PyType_Modified(type);
}

template <class It>
void settleSpare() {
    SpareIterator<It>& spare = spareOf<It>();
    if (spare.object != nullptr && Py_REFCNT(spare.object) == 1 && !weaklyReferenced(spare.object))
        spare.value->settle();
}

void releaseViewObjects() {
    releaseKeyWrappers();
    releaseSpare<PellanDictionaryItemsIterator>();
    releaseSpare<PellanDictionaryValuesIterator>();
    releaseSpare<PellanIterator>();
}

}  // namespace

void settleHandedOutWrappers() {
    // The views first: a pair they keep holds a member dictionary's wrapper.
    settleSpare<PellanDictionaryItemsIterator>();
    settleSpare<PellanDictionaryValuesIterator>();
    settleMemberDictionaryWrappers();
}

void registerDictionaryViews(py::module_& m) {
    addRuntimeCleanupCallback(&releaseViewObjects);
    py::class_<PellanDictionaryItems> items(m, "DictionaryItems",
            "The (key, value) pairs of an engine dictionary, for iteration.");
    items.def("__iter__", &PellanDictionaryItems::iter);
    installViewIter<PellanDictionaryItems>(items);
    py::class_<PellanDictionaryItemsIterator> itemsIterator(m, "DictionaryItemsIterator",
            "An iterator over the (key, value) pairs of an engine dictionary.");
    itemsIterator.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PellanDictionaryItemsIterator::next);
    installViewNext<PellanDictionaryItemsIterator>(itemsIterator);

    py::class_<PellanDictionaryKeys> keys(m, "DictionaryKeys", "The keys of an engine dictionary, for iteration.");
    keys.def("__iter__", &PellanDictionaryKeys::iter).def("__len__", &PellanDictionaryKeys::length);
    installViewIter<PellanDictionaryKeys>(keys);
    py::class_<PellanDictionaryValues> values(m, "DictionaryValues",
            "The values of an engine dictionary, for iteration.");
    values.def("__iter__", &PellanDictionaryValues::iter).def("__len__", &PellanDictionaryValues::length);
    installViewIter<PellanDictionaryValues>(values);
    py::class_<PellanDictionaryValuesIterator> valuesIterator(m, "DictionaryValuesIterator",
            "An iterator over the values of an engine dictionary.");
    valuesIterator.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PellanDictionaryValuesIterator::next);
    installViewNext<PellanDictionaryValuesIterator>(valuesIterator);
}

}  // namespace vudore_vadezizi
