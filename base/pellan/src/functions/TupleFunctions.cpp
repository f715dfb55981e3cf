// Tuples and members: a member of each of several objects (member), in-place
// edits of a tuple's elements (memberModify!, appendTuple!), the same range of
// every vector of a tuple (subtuple), and a value passed on as it is (asis).
#include "AnyVector.h"
#include "ArrayVector.h"
#include "Dictionary.h"
#include "Executors.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "SystemUtil.h"
#include "Void.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

bool isTuple(const ConstantSP& x) { return x->isVector() && x->getType() == DT_ANY && !x->isMatrix(); }

ConstantSP memberOf(Call& c, const ConstantSP& obj, const ConstantSP& key) {
    Util::checkValueNesting();  // a tuple's members are taken level by level
    if (obj->isDictionary()) return obj->get(key);
    if (obj->isTable()) {
        auto* t = static_cast<Table*>(obj.get());
        auto column = [&](const std::string& name) {
            if (!t->contain(name)) c.fail("keys: the column \"" + name + "\" does not exist");
            return t->getColumn(name);
        };
        if (!isText(key)) c.fail("keys must be column names for a table");
        if (key->isScalar()) return column(key->getString());
        std::vector<ConstantSP> cols;
        // The tuple is the caller's: it holds copies, not the table's columns.
        for (INDEX i = 0; i < key->size(); ++i) cols.push_back(ownedCopy(column(key->getString(i))));
        return new AnyVector(std::move(cols), true);
    }
    if (isTuple(obj)) {
        std::vector<ConstantSP> items;
        for (INDEX i = 0; i < obj->size(); ++i) items.push_back(memberOf(c, obj->get(i), key));
        return assembleScalars(items, DT_DOUBLE);
    }
    c.fail("obj must be a dictionary, a table or a tuple of them");
}

// member(obj, keys): the value of a dictionary at keys, a table's named
// column(s), or for a tuple, the member of each element.
ConstantSP memberFn(Call& c) { return memberOf(c, c[0], c[1]); }

// memberModify!(obj, func, index, [parameters]): replaces each element obj[i]
// (i in index) of a tuple or dictionary by func(obj[i], parameters...); answers obj.
ConstantSP memberModifyFn(Call& c) {
    ConstantSP obj = c[0];
    if (!isTuple(obj) && !obj->isDictionary()) c.fail("obj must be a tuple or a dictionary");
    if (c[1].isNull() || c[1]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
    std::vector<ConstantSP> params;
    if (c.size() > 3 && !c[3]->isNothing()) {
        if (isTuple(c[3]))
            for (INDEX i = 0; i < c[3]->size(); ++i) params.push_back(c[3]->get(i));
        else
            params.push_back(c[3]);
    }
    const ConstantSP& index = c[2];
    if (index->isMatrix() || index->isPair() || (!index->isScalar() && !index->isVector()))
        c.fail("index must be a scalar or a vector");
    INDEX count = index->isScalar() ? 1 : index->size();
    for (INDEX k = 0; k < count; ++k) {
        ConstantSP key = index->isScalar() ? ConstantSP(index) : index->get(k);
        ConstantSP current;
        if (obj->isDictionary()) {
            if (!static_cast<Dictionary*>(obj.get())->contain(key))
                c.fail("index: the key " + key->getString() + " does not exist");
            current = obj->get(key);
        } else {
            if (key->getCategory() != INTEGRAL || key->isNull()) c.fail("index must be integer positions of the tuple");
            long long i = key->getLong();
            if (i < 0 || i >= obj->size()) c.fail("index must be positions within the tuple");
            current = obj->get(static_cast<INDEX>(i));
        }
        Args call{current};
        call.insert(call.end(), params.begin(), params.end());
        ConstantSP y = callFunction(c.heap, c[1], call);
        if (obj->isDictionary()) {
            if (!obj->set(key, y)) c.fail("The result of func does not fit the dictionary's values");
        } else {
            static_cast<AnyVector*>(obj.get())->set(static_cast<INDEX>(key->getLong()), y);
        }
    }
    return obj;
}

// appendTuple!(X, Y, [wholistic=false]): appends the elements of tuple Y to
// tuple X, or Y itself as one element when wholistic; answers X.
ConstantSP appendTupleFn(Call& c) {
    ConstantSP x = c[0];
    if (!isTuple(x) || !dynamic_cast<AnyVector*>(x.get())) c.fail("X must be a tuple");
    bool wholistic = false;
    if (c.size() > 2 && !c[2]->isNothing()) {
        if (!c[2]->isScalar() || c[2]->getCategory() != LOGICAL || c[2]->isNull())
            c.fail("wholistic must be a boolean");
        wholistic = c[2]->getBool();
    }
    auto* any = static_cast<AnyVector*>(x.get());
    const ConstantSP& y = c[1];
    // What Y holds when the call begins, taken before X grows: Y may be X itself.
    std::vector<ConstantSP> items;
    if (wholistic) {
        // X as an element of itself would hold itself: it gets a copy of what it held.
        items.push_back(y.get() == x.get() ? y->getValue() : y);
    } else {
        if (!isTuple(y)) c.fail("Y must be a tuple, or wholistic true");
        items.reserve(y->size());
        for (INDEX i = 0; i < y->size(); ++i) items.push_back(y->get(i));
    }
    INDEX n = any->size();
    any->resize(n + static_cast<INDEX>(items.size()));
    for (size_t k = 0; k < items.size(); ++k) any->set(n + static_cast<INDEX>(k), items[k]);
    return x;
}

// subtuple(X, range): the elements [a, b) of each vector of tuple X (or each
// row of an array vector) for range a:b, cut to each one's length.
ConstantSP subtupleFn(Call& c) {
    const ConstantSP& x = c[0];
    const ConstantSP& range = c[1];
    if (!range->isPair() || range->getCategory() != INTEGRAL || range->isNull(0) || range->isNull(1))
        c.fail("range must be a pair of integers");
    long long a = range->getLong(0), b = range->getLong(1);
    if (a < 0 || b < a) c.fail("range must be a:b with 0 <= a <= b");
    auto cut = [&](INDEX len, INDEX& from, INDEX& to) {
        from = static_cast<INDEX>(std::min<long long>(a, len));
        to = static_cast<INDEX>(std::min<long long>(b, len));
    };
    if (auto* av = dynamic_cast<FastArrayVector*>(x.get())) {
        std::vector<INDEX> flat;
        VectorSP index = Util::createVector(DT_INT, av->size());
        for (INDEX i = 0; i < av->size(); ++i) {
            INDEX from, to;
            cut(av->getRowLength(i), from, to);
            for (INDEX k = from; k < to; ++k) flat.push_back(av->getRowStart(i) + k);
            index->setInt(i, static_cast<int>(flat.size()));
        }
        ConstantSP values = flat.empty() ? ConstantSP(Util::createVector(av->getElementType(), 0, 0, true,
                                                                            av->getExtraParam()))
                                         : gatherPositions(av->getValueVector(), flat);
        return Util::createArrayVector(index, VectorSP(static_cast<Vector*>(values.get())));
    }
    if (!isTuple(x)) c.fail("X must be a tuple of vectors or an array vector");
    std::vector<ConstantSP> items;
    for (INDEX i = 0; i < x->size(); ++i) {
        ConstantSP v = x->get(i);
        if (!v->isVector() || v->isMatrix()) c.fail("X must be a tuple of vectors");
        INDEX from, to;
        cut(v->size(), from, to);
        items.push_back(static_cast<Vector*>(v.get())->getSubVector(from, static_cast<int>(to - from)));
    }
    return new AnyVector(std::move(items), true);
}

// asis(obj): obj itself, not a copy.
ConstantSP asisFn(Call& c) { return c[0]; }

}  // namespace

const Family tuples{{
    fn<"member", &memberFn>(2, 2, Kind::Table, "member(obj, keys)"),
    fn<"memberModify!", &memberModifyFn>(3, 4, Kind::Table, "memberModify!(obj, func, index, [parameters])"),
    fn<"appendTuple!", &appendTupleFn>(2, 3, Kind::Table, "appendTuple!(X, Y, [wholistic=false])"),
    fn<"subtuple", &subtupleFn>(2, 2, Kind::Table, "subtuple(X, range)"),
    fn<"asis", &asisFn>(1, 1, Kind::Scalar, "asis(obj)"),
}};

}  // namespace qrn::builtin
