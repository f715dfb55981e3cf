// Ordered and synchronized dictionaries and in-place dictionary updates.
#include <algorithm>
#include <mutex>
#include <string>

#include "Concurrent.h"
#include "../containers/ContainerOps.h"
#include "../containers/SyncDictionary.h"
#include "ContainerUtil.h"
#include "Util.h"
#include "VectorUtil.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Set.h"

namespace qrn::builtin {

namespace {

ConstantSP isOrderedDictFn(Call& c) {
    if (!c[0]->isDictionary()) return boolScalar(false);
    return boolScalar(static_cast<Dictionary*>(c[0].get())->isOrdered());
}

// dictUpdate! of a vector of distinct keys of the dictionary's own key type: the present keys' values
// are read in one pass, the new values made into one vector of the dictionary's value type, and one set
// of all the keys then changes the dictionary whole or not at all. False, with nothing called, for the
// other shapes.
bool updateDistinctKeys(Call& c, Dictionary* d, FunctionDef* f, const ConstantSP& keys, const ConstantSP& values) {
    const DATA_TYPE type = d->getType();
    const bool any = type == DT_ANY;
    if (!keys->isVector() || keys->getForm() != DF_VECTOR || keys->getType() == DT_ANY ||
        keys->getType() != d->getKeyType() || keys->getExtraParam() != d->getKeyExtraParam())
        return false;
    if (!values->isScalar() && (values->getForm() != DF_VECTOR ||
                                (!any && (values->getType() != type || values->getExtraParam() != d->getExtraParam()))))
        return false;
    const INDEX n = keys->size();
    // A key given twice builds on its first result: the general road.
    ObjectPtr<Set> seen = Util::createSet(keys->getType(), SymbolBaseSP(), n, keys->getExtraParam());
    if (seen.isNull() || !seen->append(keys) || seen->size() != n) return false;
    seen = nullptr;
    VectorSP present = Util::createVector(DT_BOOL, n);
    d->contain(keys, present);
    std::vector<char> found(n);
    if (n > 0) present->getBool(0, n, found.data());
    // The new values, first as given (converted by the vector as the dictionary's set converts them).
    ConstantSP next;
    if (!any && !values->isScalar()) {
        next = values->getValue();
    } else {
        VectorSP made = Util::createVector(type, n, n, true, d->getExtraParam());
        if (values->isScalar()) made->fill(0, n, values);
        else
            for (INDEX i = 0; i < n; ++i) made->set(i, values->get(i));
        next = made;
    }
    std::vector<INDEX> refused;  // keys whose new value the dictionary refuses: skipped, as its set skips them
    if (std::find(found.begin(), found.end(), 1) != found.end()) {
        ConstantSP old = d->getMember(keys);
        for (INDEX i = 0; i < n; ++i) {
            if (!found[i]) continue;
            Args call{old->get(i), values->isScalar() ? values : values->get(i)};
            ConstantSP v = f->call(c.heap, call);
            if (!any && (!v->isScalar() || !containers::typeFits(type, d->getCategory(), *v))) refused.push_back(i);
            else next->set(i, v);
        }
    }
    ConstantSP setKeys = keys;
    ConstantSP setValues = next;
    if (!refused.empty()) {
        std::vector<INDEX> rows;
        rows.reserve(n - refused.size());
        for (INDEX i = 0, r = 0; i < n; ++i) {
            if (r < static_cast<INDEX>(refused.size()) && refused[r] == i) ++r;
            else rows.push_back(i);
        }
        setKeys = containers::gather(keys, rows);
        setValues = containers::gather(next, rows);
    }
    if (setKeys->size() > 0 && !d->set(setKeys, setValues)) c.fail("The dictionary refused the new values");
    return true;
}

// dictUpdate!(dict, f, keys, values): dict[k] = f(dict[k], v) for keys
// present, dict[k] = v for the others.
ConstantSP dictUpdateFn(Call& c) {
    if (!c[0]->isDictionary()) c.fail("Expect a dictionary");
    if (c[1]->getType() != DT_FUNCTIONDEF) c.fail("Expect a function");
    auto* d = static_cast<Dictionary*>(c[0].get());
    auto* f = static_cast<FunctionDef*>(c[1].get());
    const ConstantSP& keys = c[2];
    const ConstantSP& values = c[3];
    INDEX n = keys->isScalar() ? 1 : keys->size();
    if (!values->isScalar() && values->size() != n) c.fail("The keys and values must have the same length");
    // on a synchronized dictionary each update reads and writes under one hold of its lock
    std::unique_lock<qrn::Mutex> hold;
    if (qrn::Mutex* lock = containers::synchronizedLock(d)) hold = std::unique_lock<qrn::Mutex>(*lock);
    if (updateDistinctKeys(c, d, f, keys, values)) return c[0];
    // Every new value computed aside first, in a dictionary of the same kinds (a key given twice builds
    // on its first result; a value the dictionary refuses is skipped, as its set skips it), then the
    // dictionary takes them all in one set, which changes it whole or not at all.
    DictionarySP pending = Util::createDictionary(d->getKeyType(), SymbolBaseSP(), d->getType(), SymbolBaseSP(), true,
                                                  d->getKeyExtraParam(), d->getExtraParam());
    if (pending.isNull()) {
        // Kinds no new dictionary takes: key by key, as before.
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP k = keys->isScalar() ? keys : keys->get(i);
            ConstantSP v = values->isScalar() ? values : values->get(i);
            if (d->contain(k)) {
                Args call{d->getMember(k), v};
                v = f->call(c.heap, call);
            }
            d->set(k, v);
        }
        return c[0];
    }
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP k = keys->isScalar() ? keys : keys->get(i);
        ConstantSP v = values->isScalar() ? values : values->get(i);
        if (pending->contain(k)) {
            Args call{pending->getMember(k), v};
            v = f->call(c.heap, call);
        } else if (d->contain(k)) {
            Args call{d->getMember(k), v};
            v = f->call(c.heap, call);
        }
        pending->set(k, v);
    }
    if (pending->size() == 0) return c[0];
    // The values by their keys, held as they are: values() copies each one, and the dictionary keeps
    // the tables and dictionaries it was given.
    ConstantSP pendingKeys = pending->keys();
    if (!d->set(pendingKeys, pending->getMember(pendingKeys))) c.fail("The dictionary refused the new values");
    return c[0];
}

// A type given by its code or its name ("INT").
int typeCodeOf(Call& c, const ConstantSP& v, const char* what) {
    if (!v.isNull() && v->isScalar() && isText(v)) {
        DATA_TYPE t = Util::getDataType(v->getString());
        if (t == DT_VOID) c.fail(std::string(what) + ": unknown data type " + v->getString() + ".");
        return t;
    }
    if (v.isNull() || !v->isScalar() || v->getCategory() != INTEGRAL || v->isNull())
        c.fail(std::string(what) + " must be a data type such as INT or STRING.");
    return v->getInt();
}

// syncDict(keys, values, [ordered=false]) or syncDict(keyType, valueType, [ordered=false]): a dictionary
// that takes a lock around every read and write, so that concurrent writers (jobs, subscription handlers
// sharing it) neither lose entries nor corrupt it; dictUpdate! on it is atomic per call.
ConstantSP syncDictFn(Call& c) {
    bool ordered = c.size() > 2 && !c[2]->isNull() && c[2]->getBool();
    DictionarySP d;
    if (c[0]->isScalar() && c[1]->isScalar()) {
        d = containers::createSynchronizedDictionary(static_cast<DATA_TYPE>(typeCodeOf(c, c[0], "keyType")),
                                                     static_cast<DATA_TYPE>(typeCodeOf(c, c[1], "valueType")), ordered);
        if (d.isNull()) c.fail("the key or value type is not supported.");
        return d;
    }
    if (!c[0]->isVector() || !c[1]->isVector() || c[0]->size() != c[1]->size())
        c.fail("keys and values must be vectors of the same length, or both data types.");
    d = containers::createSynchronizedDictionary(c[0]->getType(), c[1]->getType(), ordered, c[0]->getExtraParam(),
                                                 c[1]->getExtraParam());
    if (d.isNull() || !d->set(c[0], c[1])) c.fail("the key or value type is not supported.");
    return d;
}

}  // namespace

const Family dictionaryFunctions{{
    fn<"syncDict", &syncDictFn>(2, 3, Kind::Table, "syncDict(keyObj, valueObj, [ordered=false])"),
    fn<"isOrderedDict", &isOrderedDictFn>(1, 1, Kind::System, "isOrderedDict(X)"),
    fn<"dictUpdate!", &dictUpdateFn>(4, 4, Kind::System, "dictUpdate!(dict, function, keys, values)"),
}};

}  // namespace qrn::builtin
