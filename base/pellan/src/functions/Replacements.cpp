// Filling and replacing elements: linear fill, in-place fill and clip,
// replace, and masking with a condition.
#include "Executors.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Vector.h"

namespace qrn::builtin {

namespace {

// The target's elements become those of r, in place.
ConstantSP overwrite(const ConstantSP& target, const ConstantSP& r) {
    // fill writes r's elements into the target from position 0 over its whole length; an empty
    // target is returned untouched.
    if (target->size()) static_cast<Vector*>(target.get())->fill(0, static_cast<int>(target->size()), r);
    return target;
}

// Interior nulls filled on the straight line between their neighbours.
ConstantSP linearFill(const ConstantSP& x, const char* fn) {
    requireNumeric(requireSeries(x, fn), fn);
    Doubles in(x, fn);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    // last is the position of the previous non-null value, -1 until the first one is seen.
    INDEX last = -1;
    for (INDEX i = 0; i < n; ++i) {
        out[i] = in[i];
        if (isNullDouble(in[i])) continue;
        // Only gaps with a value on both sides are filled, so leading and trailing nulls stay; [1,
        // null, null, 4] gives k = 1 → 1 + 3·1/3 = 2 and k = 2 → 3.
        if (last >= 0 && i - last > 1)
            for (INDEX k = last + 1; k < i; ++k) out[k] = in[last] + (in[i] - in[last]) * (k - last) / (i - last);
        last = i;
    }
    markDoubleNulls(r, out, n);
    return r;
}
ConstantSP lfillFn(Call& c) {
    ConstantSP r = linearFill(c[0], c.name);
    // Interpolation runs in doubles, so input that is not DOUBLE is cast back to its own type.
    return c[0]->getType() == DT_DOUBLE ? r : OperatorImp::cast(r, new Int(c[0]->getType()));
}
// lfill! computes the same result as lfill and then writes it over X.
ConstantSP lfillInPlaceFn(Call& c) { return overwrite(c[0], linearFill(c[0], c.name)); }

ConstantSP fillInPlaceFn(Call& c) {
    Args args{c[0], c[1], c[2]};
    return OperatorImp::fillInPlace(c.heap, args);
}

ConstantSP clipInPlaceFn(Call& c) {
    requireSeries(c[0], c.name);
    // The clip builtin computes the result, which is then written over X element by element.
    return overwrite(c[0], callBuiltin(c.heap, "clip", {c[0], c[1], c[2]}));
}

// replace(x, old, new) / replace!: elements equal to old become new.
ConstantSP replaceInto(Heap* heap, const ConstantSP& target, const ConstantSP& x, const ConstantSP& from,
                       const ConstantSP& to) {
    // eq holds X == oldValue per element; each true position of the target is set to newValue.
    ConstantSP eq = OperatorImp::equal(heap, x, from);
    for (INDEX i = 0; i < x->size(); ++i)
        if (eq->getBool(i)) target->set(i, to);
    return target;
}
ConstantSP replaceFn(Call& c) {
    requireSeries(c[0], c.name);
    // replace writes into X's getValue() while comparing against X; replace! below writes into X
    // itself and compares against its getValue().
    return replaceInto(c.heap, c[0]->getValue(), c[0], c[1], c[2]);
}
ConstantSP replaceInPlaceFn(Call& c) {
    requireSeries(c[0], c.name);
    return replaceInto(c.heap, c[0], c[0]->getValue(), c[1], c[2]);
}

// mask(x, cond): null where cond is true.
ConstantSP maskFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    const ConstantSP& cond = c[1];
    // A scalar condition applies to every element; a vector condition must match X element for
    // element.
    if (!cond->isScalar() && cond->size() != x->size()) c.fail("The condition must have the vector's length");
    ConstantSP r = x->getValue();
    for (INDEX i = 0; i < x->size(); ++i)
        if (cond->isScalar() ? cond->getBool() == 1 : cond->getBool(i) == 1) r->setNull(i);
    // The null flag is set whether or not any element was masked.
    r->setNullFlag(true);
    return r;
}

}  // namespace

// Each entry gives the name, the handler, the range of argument counts, the kind, the usage and a
// description.
const Family replacements{{
    fn<"lfill", &lfillFn>(1, 1, Kind::Series, "lfill(X)",
        "X with nulls between two values filled by linear interpolation."),
    fn<"lfill!", &lfillInPlaceFn>(1, 1, Kind::Series, "lfill!(X)",
        "Fills the nulls of X between two values by linear interpolation, in place."),
    fn<"fill!", &fillInPlaceFn>(3, 3, Kind::Series, "fill!(X, index, value)",
        "Sets the elements of X at `index` to `value`, in place."),
    fn<"clip!", &clipInPlaceFn>(3, 3, Kind::Series, "clip!(X, low, high)",
        "Clips X to [low, high] in place."),
    fn<"replace", &replaceFn>(3, 3, Kind::Series, "replace(X, oldValue, newValue)",
        "X with the elements equal to oldValue replaced by newValue."),
    fn<"replace!", &replaceInPlaceFn>(3, 3, Kind::Series, "replace!(X, oldValue, newValue)",
        "Replaces the elements of X equal to oldValue by newValue, in place."),
    fn<"mask", &maskFn>(2, 2, Kind::Series, "mask(X, Y)",
        "X with null where Y is true."),
}};

}  // namespace qrn::builtin
