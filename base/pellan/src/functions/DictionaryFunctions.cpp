// Ordered dictionaries and in-place dictionary updates.
#include "Dictionary.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

ConstantSP isOrderedDictFn(Heap*, Args& a) {
    if (!a[0]->isDictionary()) return boolScalar(false);
    return boolScalar(static_cast<Dictionary*>(a[0].get())->isOrdered());
}

// dictUpdate!(dict, f, keys, values): dict[k] = f(dict[k], v) for keys
// present, dict[k] = v for the others.
ConstantSP dictUpdateFn(Heap* heap, Args& a) {
    if (!a[0]->isDictionary()) fail("dictUpdate!", "Expect a dictionary");
    if (a[1]->getType() != DT_FUNCTIONDEF) fail("dictUpdate!", "Expect a function");
    auto* d = static_cast<Dictionary*>(a[0].get());
    auto* f = static_cast<FunctionDef*>(a[1].get());
    const ConstantSP& keys = a[2];
    const ConstantSP& values = a[3];
    INDEX n = keys->isScalar() ? 1 : keys->size();
    if (!values->isScalar() && values->size() != n) fail("dictUpdate!", "The keys and values must have the same length");
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP k = keys->isScalar() ? keys : keys->get(i);
        ConstantSP v = values->isScalar() ? values : values->get(i);
        if (d->contain(k)) {
            Args call{d->getMember(k), v};
            v = f->call(heap, call);
        }
        d->set(k, v);
    }
    return a[0];
}

}  // namespace

const Family dictionaryFunctions{{
    {"isOrderedDict", &isOrderedDictFn, 1, 1, Kind::System},
    {"dictUpdate!", &dictUpdateFn, 4, 4, Kind::System},
}};

}  // namespace qrn::builtin
