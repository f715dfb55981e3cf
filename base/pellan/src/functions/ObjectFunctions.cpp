// Whole-object helpers: eqObj, deepCopy, exists, getMemoryStat, mem.
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"
#include "../storage/FileAccess.h"

namespace qrn::builtin {

namespace {

bool sameElement(const ConstantSP& a, INDEX i, const ConstantSP& b, INDEX j, double tolerance);

// Two values are equal only if both are null or neither is, and only if they share a form. Their
// types may differ only when both are non-temporal numbers or both are text, so an INT vector [1,
// 2] equals a DOUBLE vector [1.0, 2.0]. Tables compare column count, row count, column names in
// order and each column in turn. Dictionaries compare size, then look up each key of a in b, so
// key order is ignored. Vectors and matrices also need equal row counts, so a 2x3 matrix never
// equals a 3x2 one.
bool sameObject(const ConstantSP& a, const ConstantSP& b, double tolerance) {
    if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
    Util::checkValueNesting();  // nested values are compared level by level
    if (a->getForm() != b->getForm()) return false;
    bool numA = isNumeric(a) && a->getCategory() != TEMPORAL, numB = isNumeric(b) && b->getCategory() != TEMPORAL;
    if (a->getType() != b->getType() && !(numA && numB) &&
        !(isText(a) && isText(b)))
        return false;
    if (a->isTable()) {
        auto* ta = static_cast<Table*>(a.get());
        auto* tb = static_cast<Table*>(b.get());
        if (ta->columns() != tb->columns() || ta->rows() != tb->rows()) return false;
        for (int c = 0; c < ta->columns(); ++c)
            if (ta->getColumnName(c) != tb->getColumnName(c) ||
                !sameObject(ta->getColumn(c), tb->getColumn(c), tolerance))
                return false;
        return true;
    }
    if (a->isDictionary()) {
        if (a->size() != b->size()) return false;
        ConstantSP keys = a->keys(), values = a->values();
        for (INDEX i = 0; i < keys->size(); ++i) {
            ConstantSP k = keys->get(i);
            if (!static_cast<Dictionary*>(b.get())->contain(k)) return false;
            if (!sameObject(values->get(i), b->getMember(k), tolerance)) return false;
        }
        return true;
    }
    if (a->isScalar()) return sameElement(a, 0, b, 0, tolerance);
    if (a->size() != b->size() || a->rows() != b->rows()) return false;
    for (INDEX i = 0; i < a->size(); ++i)
        if (!sameElement(a, i, b, i, tolerance)) return false;
    return true;
}

// An ANY element is compared as a whole object by recursing into sameObject. Otherwise a null
// matches only a null. If either side is floating or denary, equal values pass and NaN matches
// only NaN; any other pair passes only when tolerance > 0 and |x - y| <= tolerance * max(|x|,
// |y|). For example, with tolerance 1e-3, 1000 and 1000.9 differ by 0.9 <= 1.0009 and are equal.
// Integral, logical and temporal values compare as long integers; anything else compares as
// strings.
bool sameElement(const ConstantSP& a, INDEX i, const ConstantSP& b, INDEX j, double tolerance) {
    if (a->getType() == DT_ANY || b->getType() == DT_ANY) {
        ConstantSP x = a->isScalar() ? a : a->get(i), y = b->isScalar() ? b : b->get(j);
        return sameObject(x, y, tolerance);
    }
    bool na = a->isScalar() ? a->isNull() : a->isNull(i), nb = b->isScalar() ? b->isNull() : b->isNull(j);
    if (na || nb) return na == nb;
    DATA_CATEGORY ca = a->getCategory(), cb = b->getCategory();
    if ((ca == FLOATING || ca == DENARY || cb == FLOATING || cb == DENARY) && isNumeric(a) && isNumeric(b)) {
        double x = a->isScalar() ? a->getDouble() : a->getDouble(i), y = b->isScalar() ? b->getDouble() : b->getDouble(j);
        if (x == y) return true;
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        return tolerance > 0 && std::fabs(x - y) <= tolerance * std::max(std::fabs(x), std::fabs(y));
    }
    if (ca == INTEGRAL || ca == LOGICAL || ca == TEMPORAL)
        return (a->isScalar() ? a->getLong() : a->getLong(i)) == (b->isScalar() ? b->getLong() : b->getLong(j));
    return (a->isScalar() ? a->getString() : a->getString(i)) == (b->isScalar() ? b->getString() : b->getString(j));
}

// eqObj(obj1, obj2, [precision]): whether the two have the same form, kind,
// shape and elements (nulls equal nulls; numbers compare by value, floating
// ones within a relative 10^-precision when it is given).
ConstantSP eqObjFn(Call& c) {
    // A missing or null precision leaves the tolerance at 0, so floating values must match
    // exactly; precision 3 gives a relative tolerance of 1e-3.
    double tolerance = 0;
    if (c.size() > 2 && !c[2]->isNull()) {
        long long p = requireInteger(c[2], c.name, "precision");
        if (p < 0 || p > 20) c.fail("precision must be between 0 and 20");
        tolerance = std::pow(10.0, -static_cast<double>(p));
    }
    return boolScalar(sameObject(c[0], c[1], tolerance));
}

// ANY vectors are rebuilt element by element, and dictionaries of ANY values have each value
// replaced by its own recursive copy. Every other value, including the dictionary shell, comes
// from getValue(). A null pointer is answered as it is.
ConstantSP copyOf(Heap* heap, const ConstantSP& x) {
    if (x.isNull()) return x;
    Util::checkValueNesting();  // nested values are copied level by level
    if (x->getType() == DT_ANY && x->isVector()) {
        INDEX n = x->size();
        VectorSP out = Util::createVector(DT_ANY, n);
        for (INDEX i = 0; i < n; ++i) out->set(i, copyOf(heap, x->get(i)));
        return out;
    }
    if (x->isDictionary() && x->values()->getType() == DT_ANY) {
        ConstantSP out = x->getValue();
        ConstantSP keys = x->keys(), values = x->values();
        for (INDEX i = 0; i < keys->size(); ++i) out->set(keys->get(i), copyOf(heap, values->get(i)));
        return out;
    }
    return x->getValue();
}

// deepCopy(obj): a copy sharing nothing with obj, nested values included.
ConstantSP deepCopyFn(Call& c) { return copyOf(c.heap, c[0]); }

// exists(path): whether a file or directory is at the path (or at each path of a vector).
ConstantSP existsFn(Call& c) {
    // Each path goes through checkFileAccess before stat is called, and an empty path answers
    // false without a stat. A vector of paths answers a BOOL vector of the same length, one entry
    // per path.
    if (!isText(c[0])) c.fail("path must be a string or a string vector");
    auto at = [&c](const std::string& p) {
        dfs::checkFileAccess(c.heap, p, c.name);
        struct stat st {};
        return !p.empty() && ::stat(p.c_str(), &st) == 0;
    };
    if (c[0]->isScalar()) return boolScalar(at(c[0]->getString()));
    INDEX n = c[0]->size();
    VectorSP out = Util::createVector(DT_BOOL, n);
    for (INDEX i = 0; i < n; ++i) out->setBool(i, at(c[0]->getString(i)));
    return out;
}

// getMemoryStat(): a dictionary of the process heap: "allocatedBytes" in use
// and "freeBytes" held by the allocator but free.
ConstantSP getMemoryStatFn(Call&) {
    // In glibc's mallinfo2, uordblks counts bytes in use in ordinary blocks and hblkhd counts
    // bytes in mmapped blocks, so together they give allocatedBytes. fordblks counts free bytes
    // the allocator still holds.
    struct mallinfo2 info = mallinfo2();
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_LONG, nullptr);
    d->set(new String("allocatedBytes"), new Long(static_cast<long long>(info.uordblks + info.hblkhd)));
    d->set(new String("freeBytes"), new Long(static_cast<long long>(info.fordblks)));
    return d;
}

// mem([freeUnusedBlocks=false]): getMemoryStat(), after handing the
// allocator's free memory back to the system when asked.
ConstantSP memFn(Call& c) {
    // A null argument counts as not given. malloc_trim(0) returns free heap memory to the system
    // before the statistics are read, so the freeBytes reported afterwards reflect the trim.
    if (c.size() > 0 && !c[0]->isNull()) {
        if (!c[0]->isScalar() || c[0]->getType() != DT_BOOL) c.fail("freeUnusedBlocks must be a boolean");
        if (c[0]->getBool()) malloc_trim(0);
    }
    return getMemoryStatFn(c);
}

}  // namespace

// The two numbers in each entry are the required and total argument counts of its usage string;
// for example, eqObj takes obj1 and obj2 plus an optional precision.
const Family objectFunctions{{
    fn<"eqObj", &eqObjFn>(2, 3, Kind::Scalar, "eqObj(obj1, obj2, [precision])"),
    fn<"deepCopy", &deepCopyFn>(1, 1, Kind::Table, "deepCopy(obj)"),
    fn<"exists", &existsFn>(1, 1, Kind::System, "exists(path)"),
    fn<"getMemoryStat", &getMemoryStatFn>(0, 0, Kind::System, "getMemoryStat()"),
    fn<"mem", &memFn>(0, 1, Kind::System, "mem([freeUnusedBlocks])"),
}};

}  // namespace qrn::builtin
