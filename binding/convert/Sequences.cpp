// Python lists, tuples and other iterables to vectors, any-vectors and
// array vectors; dicts, sets and matrices built from them.
#include "AnyVector.h"
#include "OperatorImp.h"
#include "ScalarUtil.h"
#include "Set.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "convert/Decimals.h"
#include "convert/Fill.h"
#include "convert/NumpyColumns.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Decimal types need a scale before filling, so this test picks the code paths that discover or
// check one.
bool isDecimalCategory(int type) { return qrn::Util::getCategory(type) == qrn::DENARY; }

// The items of any iterable as a list or tuple (lists and tuples as they are).
py::object asSequence(py::handle obj) {
    // Lists and tuples are borrowed without copying, so the PySequence_Fast macros in itemsOf and
    // sizeOf apply directly. Any other iterable is materialized into a new list, and a failure
    // while iterating propagates as a Python error.
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    PyObject* list = PySequence_List(obj.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(list);
}

// Valid only for a list or tuple such as asSequence returns; the pointer array lives as long as
// seq is held.
PyObject* const* itemsOf(const py::object& seq) { return PySequence_Fast_ITEMS(seq.ptr()); }
INDEX sizeOf(const py::object& seq) { return static_cast<INDEX>(PySequence_Fast_GET_SIZE(seq.ptr())); }

// Scale of a decimal column without one: the first non-null decimal's; false
// when every item is null. index: the item that gave it.
bool discoverScale(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info, int& scale,
                   INDEX& index) {
    const PyObjs& o = pyObjs();
    for (INDEX i = 0; i < n; ++i) {
        py::handle x = items[i];
        try {
            ConstantSP held;
            // An item holding an engine constant must be a decimal scalar. A null one is skipped
            // so that a later item can decide the scale.
            if (Converter::getConstant(x, held)) {
                if (held->getForm() != qrn::DF_SCALAR || qrn::Util::getCategory(held->getType()) != qrn::DENARY)
                    throw BindDataException("not a decimal");
                if (held->isNull()) continue;
                scale = held->getExtraParam();
                index = i;
                return true;
            }
            // Python nulls are skipped, and so is a decimal.Decimal whose scale comes back as
            // kNoScale.
            if (isNullLike(x)) continue;
            if (PyObject_IsInstance(x.ptr(), o.decimalType.ptr()) == 1) {
                int s = Converter::getDecimalScale(x);
                if (s == kNoScale) continue;
                scale = s;
                index = i;
                return true;
            }
            throw BindDataException("not a decimal");
        } catch (...) {
            throwValueTypeError(i, pyText(x), getHelperTypeString(spec.type), info);
        }
    }
    return false;
}

}  // namespace

// For a decimal type with no scale, the scale comes from the first non-null decimal item, capped
// at the type's maximum. For example, if item 1 of [None, d] reports scale 3, the column gets
// scale 3, or the maximum if that is smaller. With no such item the result is an all-null vector
// of length n.
ConstantSP typedFill(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info, bool locate) {
    if (isDecimalCategory(spec.type)) {
        if (spec.scale == kNoScale) {
            int scale = 0;
            INDEX index = 0;
            if (!discoverScale(items, n, spec, info, scale, index)) return createNullVector(spec, n, n);
            spec.scale = std::min(scale, maxDecimalScale(spec.type));
        }
        // Runs on a caller-given scale as well as on a discovered one.
        checkDecimalScale(spec);
    }
    return fillTyped(items, n, spec, info, locate);
}

namespace {

// Row spec of one array-vector row; false for an all-null or empty row.
bool rowSpec(py::handle row, INDEX i, TypeSpec accumulated, const VectorInfo& info, NullRecord& nulls,
             TypeSpec& spec) {
    ConstantSP held;
    // Engine-constant rows must be vectors or pairs. Their type and extra param become the row
    // spec as they are, so such a row never counts as all-null here.
    if (Converter::getConstant(row, held)) {
        if (held->getForm() != qrn::DF_VECTOR && held->getForm() != qrn::DF_PAIR)
            throwValueTypeError(i, pyText(row), getHelperTypeString(accumulated), info);
        spec = TypeSpec{held->getType(), held->getExtraParam()};
        return true;
    }
    // Other rows must be array-like, and their element type is inferred. Null items feed the
    // shared NullRecord, so a column of only null rows can still take a type from its nulls.
    // accumulated only feeds the error text.
    if (!Converter::isArrayLike(row)) throwValueTypeError(i, pyText(row), getHelperTypeString(accumulated), info);
    bool hasArrayLike = false, allNull = true;
    spec = Converter::inferSequenceType(row, VK_VECTOR, hasArrayLike, allNull, nulls);
    return !allNull;
}

// Merges the specs of all non-null rows into one element type. The first such row seeds
// accumulated, and mergeElementType then combines each row into it or refuses.
ConstantSP inferArrayVector(const py::object& seq, const VectorInfo& info) {
    PyObject* const* items = itemsOf(seq);
    INDEX n = sizeOf(seq);
    TypeSpec accumulated = kInferType;
    NullRecord nulls;
    for (INDEX i = 0; i < n; ++i) {
        TypeSpec spec;
        if (!rowSpec(items[i], i, accumulated, info, nulls, spec)) continue;
        if (accumulated.unknown()) accumulated = spec;
        if (!mergeElementType(accumulated, spec, accumulated))
            throw BindDataException("Cannot create an ArrayVector with mixing incompatible types.");
    }
    // With only null or empty rows, the type comes from the recorded nulls.
    if (accumulated.unknown()) accumulated = nulls.type;
    if (accumulated.type == qrn::DT_VOID) throw BindDataException("Cannot create an ArrayVector with VOID type.");
    // Every row empty: nothing tells the element type.
    if (accumulated.unknown()) throw BindDataException("ArrayVector creation requires a specific type.");
    // An array-vector type code is the element type plus 64; toArrayVector subtracts the 64 again.
    return Converter::toArrayVector(seq, TypeSpec{accumulated.type + 64, accumulated.scale}, n, info);
}

// Rows that are plain lists or tuples of decimal.Decimal and None, read
// into one value column and their ends; empty when any row or item needs
// the row-by-row conversion (which then reports it).
template <class T>
ConstantSP decimalRowsDirect(PyObject* const* rows, INDEX n, TypeSpec element) {
    // Builds the flattened values and cumulative end offsets: rows [[a,b],[None],[]] give raw
    // [a,b,null] and ends [2,3,3].
    std::vector<T> raw;
    std::vector<int> ends(n);
    for (INDEX i = 0; i < n; ++i) {
        PyObject* row = rows[i];
        // Only exact lists and tuples are read directly. Subclasses and other row forms return
        // empty so that the caller falls back.
        if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return ConstantSP();
        const INDEX len = static_cast<INDEX>(PySequence_Fast_GET_SIZE(row));
        PyObject* const* items = PySequence_Fast_ITEMS(row);
        for (INDEX k = 0; k < len; ++k) {
            PyObject* x = items[k];
            if (x == Py_None) {
                raw.push_back(qrn::nullOf<T>());
                continue;
            }
            __int128 v;
            // Any item that readDecimalRaw cannot turn into a raw integer at this type and scale
            // abandons the whole direct path. The row-by-row conversion then reports it.
            if (readDecimalRaw(x, element.scale, element.type, v) != DR_DONE) return ConstantSP();
            raw.push_back(static_cast<T>(v));
        }
        // Ends are stored as int, so more than INT_MAX values in total abandons the direct path.
        if (raw.size() > static_cast<size_t>(INT_MAX)) return ConstantSP();
        ends[i] = static_cast<int>(raw.size());
    }
    VectorSP values = createVector(element, 0, static_cast<INDEX>(raw.size()));
    // Skipped when every row is empty, leaving an empty values vector.
    if (!raw.empty()) appendRawDecimals(values, raw.data(), static_cast<int>(raw.size()), element.scale);
    VectorSP index = createVector(TypeSpec{qrn::DT_INT, kNoScale}, 0, n);
    index->appendInt(ends.data(), static_cast<int>(n));
    // The ends vector serves as the index of the array vector over the flattened values.
    return qrn::OperatorImp::arrayVector(index, values);
}

// The rows of a typed array vector in one pass where they allow it: lists of
// plain Decimals, or NumPy arrays sharing one numeric dtype.
ConstantSP arrayVectorInBulk(PyObject* const* rows, INDEX n, TypeSpec element) {
    // Empty input, and decimal elements without a scale, return empty so that the caller's general
    // path handles them.
    if (n == 0) return ConstantSP();
    if (isDecimalCategory(element.type)) {
        if (!element.hasScale()) return ConstantSP();
        // The decimal width picks the raw integer type; any decimal type other than these two uses
        // 128 bits.
        switch (element.type) {
            case qrn::DT_DECIMAL32: return decimalRowsDirect<int>(rows, n, element);
            case qrn::DT_DECIMAL64: return decimalRowsDirect<long long>(rows, n, element);
            default: return decimalRowsDirect<__int128>(rows, n, element);
        }
    }
    // Non-decimal elements go to the NumPy-rows path, which may also return empty.
    return arrayVectorFromNumpyRows(rows, n, element);
}

}  // namespace

// Each item is converted with an inferred type into its own element, so nested lists stay nested
// elements. count only sizes the reservation; the result holds n elements.
ConstantSP Converter::toAnyVector(py::handle iterable, INDEX count) {
    py::object seq = asSequence(iterable);
    INDEX n = sizeOf(seq);
    PyObject* const* items = itemsOf(seq);
    // Each item is one element, also an empty vector or one of ANY (which append would splice).
    std::vector<ConstantSP> elements;
    elements.reserve(static_cast<size_t>(std::max(count, n)));
    for (INDEX i = 0; i < n; ++i) elements.push_back(toConstant(items[i], kInferType));
    return new qrn::AnyVector(std::move(elements), false);
}

// spec is an array-vector type, and subtracting 64 gives the element type. With a non-decimal
// element or a known scale, the rows are tried in bulk first, then converted one by one and
// appended.
ConstantSP Converter::toArrayVector(py::handle seqArg, TypeSpec spec, INDEX count, const VectorInfo& info) {
    py::object seq = asSequence(seqArg);
    PyObject* const* items = itemsOf(seq);
    INDEX n = sizeOf(seq);
    TypeSpec element{spec.type - 64, spec.scale};
    if (isDecimalCategory(element.type)) checkDecimalScale(element);
    if (!isDecimalCategory(element.type) || element.hasScale()) {
        if (ConstantSP bulk = arrayVectorInBulk(items, n, element)) return bulk;
        VectorSP av = createArrayVector(spec, std::max(count, n), std::max(count, n));
        for (INDEX i = 0; i < n; ++i) {
            try {
                ConstantSP row = toVector(items[i], element, VK_VECTOR, info);
                // A row that converts to something other than a vector or pair, or that the append
                // refuses, is reported like a failed conversion, with the row index and the
                // array-vector type.
                if ((!row->isVector() && !row->isPair()) || !appendArrayVectorRow(av, row))
                    throw BindDataException("row");
            } catch (...) {
                throwValueTypeError(i, pyText(items[i]), getHelperTypeString(spec), info);
            }
        }
        return av;
    }
    // Decimal elements without a scale: the first row that is not all-null
    // decides it; all-null rows before it wait as lengths.
    std::vector<INDEX> pendingNullRows;
    VectorSP av;
    int scale = kNoScale;
    NullRecord nulls;
    // Pending null rows are written only once the scale is known, as null vectors of their
    // recorded lengths, so the row order is kept.
    auto flushNullRows = [&]() {
        for (INDEX len : pendingNullRows)
            appendArrayVectorRow(av, createNullVector(TypeSpec{element.type, scale}, len, len));
        pendingNullRows.clear();
    };
    for (INDEX i = 0; i < n; ++i) {
        py::handle rowObj = items[i];
        // The length is read before inference so that an all-null row can be stored by its length.
        // An object without a length raises its Python error.
        Py_ssize_t length = PyObject_Length(rowObj.ptr());
        if (length < 0) throw py::error_already_set();
        TypeSpec rs;
        if (!rowSpec(rowObj, i, TypeSpec{spec.type, scale}, info, nulls, rs)) {
            pendingNullRows.push_back(length);
            continue;
        }
        // A non-null row whose inferred type is not decimal ends the conversion.
        if (!isDecimalCategory(rs.type)) throw BindDataException("Cannot convert object with ANY type to an ArrayVector.");
        // The first non-null row fixes the scale (0 when it has none). Every later row is
        // converted to that scale.
        if (scale == kNoScale) scale = rs.scaleOrZero();
        if (!av) av = createArrayVector(TypeSpec{spec.type, scale}, std::max(count, n), std::max(count, n));
        flushNullRows();
        try {
            ConstantSP row = toVector(rowObj, TypeSpec{element.type, scale}, VK_VECTOR, info);
            if (!appendArrayVectorRow(av, row)) throw BindDataException("row");
        } catch (...) {
            throwValueTypeError(i, pyText(rowObj), getHelperTypeString(TypeSpec{spec.type, scale}), info);
        }
    }
    // When there were no rows, or every row was all-null, scale 0 is used. For example,
    // [[None],[None,None]] gives null rows of lengths 1 and 2 at scale 0.
    if (!av) {
        if (scale == kNoScale) scale = 0;
        av = createArrayVector(TypeSpec{spec.type, scale}, std::max(count, n), std::max(count, n));
    }
    flushNullRows();
    return av;
}

// Picks a road by spec. Array-vector types, ANY, and any other known type except OBJECT convert
// directly, while HT_UNKNOWN and OBJECT first infer the type from the items.
ConstantSP vectorFromItems(PyObject* const* items, INDEX n, py::handle owner, TypeSpec spec, VectorKind kind,
                           const VectorInfo& info, bool locate) {
    // owner: the list or tuple of the items, made on demand for the roads
    // that walk the sequence again.
    auto sequence = [&]() -> py::object {
        if (owner) return py::reinterpret_borrow<py::object>(owner);
        py::list list(n);
        for (INDEX i = 0; i < n; ++i) {
            Py_INCREF(items[i]);
            PyList_SET_ITEM(list.ptr(), i, items[i]);
        }
        return std::move(list);
    };
    // HT_UNKNOWN is excluded explicitly from the array-vector test on codes above 63.
    if (spec.type > 63 && spec.type != HT_UNKNOWN) return Converter::toArrayVector(sequence(), spec, n, info);
    if (spec.type == qrn::DT_ANY) return Converter::toAnyVector(sequence(), n);
    if (spec.type != HT_UNKNOWN && spec.type != qrn::DT_OBJECT) return typedFill(items, n, spec, info, locate);

    TypeSpec running = kInferType;
    bool hasArrayLike = false, allNull = true;
    NullRecord nulls;
    for (INDEX i = 0; i < n; ++i) {
        PyObject* p = items[i];
        // Runs of one plain Python type need no classification.
        if ((running.type == qrn::DT_STRING && PyUnicode_CheckExact(p)) ||
            (running.type == qrn::DT_LONG && PyLong_CheckExact(p))) {
            allNull = false;
            continue;
        }
        bool isNull = false;
        // inferElementType updates running and may stop the scan early; items after a stop are not
        // inspected.
        bool stop = Converter::inferElementType(p, running, kind, hasArrayLike, isNull, nulls);
        if (!isNull) allNull = false;
        if (stop) break;
    }
    // When every item is null, a recorded null type replaces running. Sets and dictionary keys
    // then refuse a missing or VOID type, and refuse ANY.
    if (allNull) {
        if (nulls.priority > 0) running = nulls.type;
        if (kind == VK_SET || kind == VK_DICTIONARY_KEY) {
            if (running.unknown() || running.type == qrn::DT_VOID) throwCreateError(kind, "containing only null elements.");
            if (running.type == qrn::DT_ANY) throwCreateError(kind, "with mixing incompatible types.");
        }
    }
    // Skipped for all-null sets and dictionary keys, which were settled above.
    if (!allNull || (kind != VK_SET && kind != VK_DICTIONARY_KEY)) {
        // Mixed types are accepted only for an any-vector, which then keeps each item as its own
        // element.
        if (kind == VK_ANY_VECTOR && running.type == qrn::DT_ANY) return Converter::toAnyVector(sequence(), n);
        if (kind != VK_ANY_VECTOR && running.type == qrn::DT_ANY) throwCreateError(kind, "with mixing incompatible types.");
        if (kind == VK_VECTOR && hasArrayLike)
            throw BindDataException("Cannot convert the specified object to a 1D Vector as it contains array-like elements.");
        // Array-like items under the array-vector kind restart inference row by row over the whole
        // sequence.
        if (kind == VK_ARRAY_VECTOR && hasArrayLike) return inferArrayVector(sequence(), info);
    }
    if (allNull) {
        // All-null input without a usable type gives a VOID null vector of length n.
        if (running.unknown() || running.type == qrn::DT_OBJECT) running = TypeSpec{qrn::DT_VOID, kNoScale};
        if (isDecimalCategory(running.type)) checkDecimalScale(running);
        return createNullVector(running, n, n);
    }
    return typedFill(items, n, running, info, locate);
}

ConstantSP Converter::toVector_Sequence(py::handle seqArg, TypeSpec spec, INDEX count, VectorKind kind,
                                        const VectorInfo& info) {
    py::object seq = asSequence(seqArg);
    // seq is passed as owner, so the roads that walk the sequence again reuse it instead of
    // building a list.
    return vectorFromItems(itemsOf(seq), sizeOf(seq), seq, spec, kind, info, false);
}

ConstantSP Converter::toSet(py::handle obj, TypeSpec spec) {
    // Building the items with VK_SET applies the set rules in vectorFromItems: no all-null input
    // and no mixed types.
    ConstantSP items = toVector_Sequence(obj, spec, PyObject_Length(obj.ptr()), VK_SET, VectorInfo{});
    ConstantSP set = createSet(TypeSpec{items->getType(), items->getExtraParam()}, items->size());
    // Empty input gives an empty set without calling append.
    if (items->size() > 0 && !static_cast<qrn::Set*>(set.get())->append(items))
        throw BindDataException("Cannot create a Set with data type " + getHelperTypeString(items->getType()) + ".");
    return set;
}

}  // namespace converter
