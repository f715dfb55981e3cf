// Built-ins near the session and containers: print as a function (scripts
// use the statement of that name), element-wise sums of tuples, ordered
// dictionaries and in-place dictionary updates.
#include "AnyVector.h"
#include "Dictionary.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Output.h"
#include "Scalar.h"
#include "Session.h"

namespace qrn::builtin {

namespace {

// print(x, ...): each value's text on a line of the session's output.
ConstantSP printFn(Heap* heap, Args& a) {
    Session* s = heap ? heap->currentSession() : nullptr;
    if (!s || heap->isMute()) return Expression::void_;
    for (const ConstantSP& v : a) s->getOutput()->message(v->getString());
    return Expression::void_;
}

// tupleSum(tuple): the element-wise sum of the tuple's items.
ConstantSP tupleSumFn(Heap* heap, Args& a) {
    const ConstantSP& t = a[0];
    if (!t->isVector() || t->getType() != DT_ANY || t->size() == 0) fail("tupleSum", "Expect a non-empty tuple");
    ConstantSP acc = t->get(0);
    for (INDEX i = 1; i < t->size(); ++i) acc = OperatorImp::add(heap, acc, t->get(i));
    return acc;
}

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

const Family sessionExtraFunctions{{
    {"print", &printFn, 1, 64, Kind::System},
    {"tupleSum", &tupleSumFn, 1, 1, Kind::System},
    {"isOrderedDict", &isOrderedDictFn, 1, 1, Kind::System},
    {"dictUpdate!", &dictUpdateFn, 4, 4, Kind::System},
}};

}  // namespace qrn::builtin
