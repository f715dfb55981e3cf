// Views of an engine dictionary for Python loops: items(), keys() and values(). A loop over a
// step's dictionary makes no Python object per entry beyond the value's wrapper: key wrappers are
// found again by place, and the (key, value) pair handed out last is refilled when nothing else
// holds it, as Python's own dict items do.
#pragma once

#include <cstddef>
#include <vector>

#include "Dictionary.h"
#include "values/PellanConstant.h"

namespace vudore_vadezizi {

// The wrapper of `key`, listed at `position` of a dictionary's keys: the wrapper made for the key
// at that place before while it holds an equal key (same class, type and value), else a new one
// kept there. The wrapper's own engine value is the key to use from then on. Interpreter lock held.
py::object keyWrapperAt(size_t position, const ConstantSP& key);
// The wrapper of the key at `index` of a dictionary's key vector, as keyWrapperAt finds it; `held`
// is the key the wrapper holds. A text key is compared in place, without a key scalar.
py::object keyWrapperOf(const ConstantSP& keys, qrn::INDEX index, const ConstantSP*& held);
// The same with the key's text read already (null for a key that is no text).
py::object keyWrapperOf(const ConstantSP& keys, qrn::INDEX index, const qrn::QuorinString* text,
                        const ConstantSP*& held);
// Lets go of the kept key wrappers (the runtime is stopping).
void releaseKeyWrappers();

// The keys a view's iterator walks: taken when the iterator is made; each value is read from the
// dictionary at the step that returns it.
class DictionaryWalk {
public:
    explicit DictionaryWalk(const ConstantSP& dict);
    // Lets go of the dictionary and its keys (the walk has ended).
    void release();
    // False at the end; else the next key's wrapper, the key it holds, and the key's value (the
    // dictionary's null when the key has gone since, a null VOID when it has no null).
    bool next(py::object& key, const ConstantSP*& heldKey, ConstantSP& value);
    // The wrapper of a value: an ANY dictionary's dictionary members keep theirs by place.
    py::object wrapValue(const ConstantSP& value) const;

private:
    // The text of the key at `i` of a text key vector, or null.
    const qrn::QuorinString* keyText(qrn::INDEX i);

    ConstantSP dict_;
    const qrn::Dictionary* dictionary_;  // dict_ as a host dictionary, or null
    unsigned long long version_;         // the dictionary's when keys_ was taken
    ConstantSP keys_;
    qrn::INDEX position_ = 0;
    bool anyValues_;
    bool textKeys_;  // keys_ are STRING or SYMBOL
    // Texts of keys_ from textsFrom_ on, read a run at a time.
    std::vector<qrn::QuorinString*> texts_;
    qrn::INDEX textsFrom_ = 0;
};

// Dictionary.items(): a view over the same dictionary.
class PellanDictionaryItems {
public:
    explicit PellanDictionaryItems(const ConstantSP& dict) : dict_(dict) {}
    const ConstantSP& dictionary() const noexcept { return dict_; }
    // A new DictionaryItemsIterator (or the last one made, started again, when nothing else holds it).
    py::object iter() const;

private:
    ConstantSP dict_;
};

// Yields two-element AnyVectors (key, value); holds the dictionary until its end.
class PellanDictionaryItemsIterator {
public:
    explicit PellanDictionaryItemsIterator(const ConstantSP& dict) : walk_(dict) {}
    void restart(const ConstantSP& dict) { walk_ = DictionaryWalk(dict); }
    py::object next() const;
    // The next pair, or an empty object at the end.
    py::object tryNext() const;
    // Idle (only the binding holds it): lets go of the dictionary and of the last pair when nothing
    // else holds that pair, so neither keeps a step's values alive.
    void settle();

private:
    mutable DictionaryWalk walk_;
    // The pair handed out last: refilled for the next entry when nothing else holds it.
    mutable KeptObject pair_;
};

// Dictionary.keys() and values(): views over the same dictionary.
class PellanDictionaryKeys {
public:
    explicit PellanDictionaryKeys(const ConstantSP& dict) : dict_(dict) {}
    const ConstantSP& dictionary() const noexcept { return dict_; }
    long long length() const { return dict_->size(); }
    // An Iterator over the keys, as iterating the dictionary gives.
    py::object iter() const;

private:
    ConstantSP dict_;
};

class PellanDictionaryValues {
public:
    explicit PellanDictionaryValues(const ConstantSP& dict) : dict_(dict) {}
    const ConstantSP& dictionary() const noexcept { return dict_; }
    long long length() const { return dict_->size(); }
    py::object iter() const;

private:
    ConstantSP dict_;
};

// Yields the values, each read at its step; holds the dictionary until its end.
class PellanDictionaryValuesIterator {
public:
    explicit PellanDictionaryValuesIterator(const ConstantSP& dict) : walk_(dict) {}
    void restart(const ConstantSP& dict) { walk_ = DictionaryWalk(dict); }
    py::object next() const;
    py::object tryNext() const;
    void settle() { walk_.release(); }

private:
    mutable DictionaryWalk walk_;
};

// An Iterator over a dictionary's keys (Dictionary.__iter__ and keys()).
py::object dictionaryKeysIterator(const ConstantSP& dict);

// The view classes.
void registerDictionaryViews(py::module_& m);

}  // namespace vudore_vadezizi
