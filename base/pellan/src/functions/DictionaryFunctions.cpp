// Ordered and synchronized dictionaries and in-place dictionary updates.
#include <mutex>
#include <string>

#include "../containers/SyncDictionary.h"
#include "ContainerUtil.h"
#include "Util.h"
#include "VectorUtil.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "ScalarUtil.h"

namespace qrn::builtin {

namespace {

ConstantSP isOrderedDictFn(Call& c) {
    if (!c[0]->isDictionary()) return boolScalar(false);
    return boolScalar(static_cast<Dictionary*>(c[0].get())->isOrdered());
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
    std::unique_lock<std::recursive_mutex> hold;
    if (std::recursive_mutex* lock = containers::synchronizedLock(d)) hold = std::unique_lock<std::recursive_mutex>(*lock);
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
    if (pending->size() > 0 && !d->set(pending->keys(), pending->values()))
        c.fail("The dictionary refused the new values");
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
