// Dictionaries, matrices and tables from Python.
#include "Dictionary.h"
#include "Table.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

// A value the engine already holds must be a dictionary; its keys and values are cast only where a
// spec is given. When neither cast reports a change, the held dictionary itself comes back.
// Otherwise a new one is built that keeps the held one's ordering, not the ordered argument. Any
// other object must be a Python dict.
ConstantSP Converter::toDictionary(py::handle obj, TypeSpec keySpec, TypeSpec valueSpec, bool ordered) {
    ConstantSP held;
    if (getConstant(obj, held)) {
        checkDataForm(held, qrn::DF_DICTIONARY);
        bool changed = false;
        ConstantSP keys = held->keys();
        ConstantSP values = held->values();
        if (!keySpec.unknown()) keys = castTo(keys, keySpec, changed);
        if (!valueSpec.unknown()) values = castTo(values, valueSpec, changed);
        if (!changed) return held;
        return createDictionaryLike(keys, values, static_cast<qrn::Dictionary*>(held.get())->isOrdered());
    }
    if (!PyDict_Check(obj.ptr()))
        throw BindDataException("Cannot convert " + pyTypeText(obj) + " to Dictionary as it is an unsupported python type.");
    return toDictionary_PyDict(obj, keySpec, valueSpec, ordered);
}

// Keys and values come as two lists in the dict's own iteration order, so position i of each
// belongs to the same entry. An empty dict with no key spec is refused, because no element could
// give the key type.
ConstantSP Converter::toDictionary_PyDict(py::handle obj, TypeSpec keySpec, TypeSpec valueSpec, bool ordered) {
    py::list keys(obj.attr("keys")());
    py::list values(obj.attr("values")());
    if (keys.size() == 0 && keySpec.unknown())
        throw BindDataException("Empty Dictionary creation requires a specific type.");
    ConstantSP keyVector = toVector(keys, keySpec, VK_DICTIONARY_KEY, VectorInfo{});
    ConstantSP valueVector = toVector(values, valueSpec, VK_ANY_VECTOR, VectorInfo{});
    return createDictionaryLike(keyVector, valueVector, ordered);
}

namespace {

// Collected columns to one column-major matrix.
ConstantSP matrixOfColumns(const std::vector<ConstantSP>& columns, TypeSpec spec, INDEX rows) {
    // The data vector starts empty with room for cols * rows elements. Appending each column in
    // turn lays the columns end to end, which is the column-major layout createMatrixLike wraps.
    // For example, 3 columns of 4 rows give 12 elements, with column 1 at positions 4 to 7.
    int cols = static_cast<int>(columns.size());
    VectorSP data = createVector(spec, 0, static_cast<INDEX>(cols) * rows);
    for (const ConstantSP& column : columns)
        if (!data->append(column))
            throw BindDataException("Cannot create a Matrix with data type " + getHelperTypeString(spec) + ".");
    return createMatrixLike(data, cols, static_cast<int>(rows));
}

}  // namespace

// PySequence_Fast turns the argument into a list or tuple whose items are read by index without
// bounds checks, so cols must not exceed its length. Each column is converted with mode 2 info
// carrying its column index, so an element error names the column and row.
ConstantSP Converter::toMatrix_Typed(py::handle columnsArg, TypeSpec spec, INDEX rows, INDEX cols) {
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(columnsArg.ptr(), "columns"));
    if (!seq) throw py::error_already_set();
    std::vector<ConstantSP> columns;
    VectorInfo info{2, "", 0, true};
    for (INDEX i = 0; i < cols; ++i) {
        info.columnIndex = static_cast<uint64_t>(i);
        ConstantSP column = toVector(PySequence_Fast_GET_ITEM(seq.ptr(), i), spec, VK_VECTOR, info);
        // Every column must match rows, so the flat data ends up exactly cols * rows long.
        if (column->size() != rows) throw BindDataException("Each column of the Matrix must have the same length.");
        columns.push_back(column);
    }
    // This check comes after the loop, so an element error inside a column is reported before it.
    if (spec.unknown()) throw BindDataException("Matrix creation requires a specific type.");
    // Columns converted on their own may differ in width; the matrix has one type.
    if (!columns.empty()) {
        // The first column's type and scale become the matrix type, and every column, the first
        // included, is cast to it.
        TypeSpec first{columns[0]->getType(), columns[0]->getExtraParam()};
        for (ConstantSP& column : columns) column = castTo(column, first);
        spec = first;
    }
    return matrixOfColumns(columns, spec, rows);
}

// One element type is inferred across all columns before toMatrix_Typed converts them. Engine
// vectors and pairs add their own type, array-likes their inferred one, and anything else is
// refused. A column whose elements are all null adds nothing; the null record shared by all
// columns supplies the type when no column had one.
ConstantSP Converter::toMatrix(py::handle columnsArg, INDEX rows, INDEX cols) {
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(columnsArg.ptr(), "columns"));
    if (!seq) throw py::error_already_set();
    TypeSpec accumulated = kInferType;
    NullRecord nulls;
    for (INDEX i = 0; i < cols; ++i) {
        py::handle column = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        TypeSpec spec;
        ConstantSP held;
        if (getConstant(column, held)) {
            if (held->getForm() != qrn::DF_VECTOR && held->getForm() != qrn::DF_PAIR)
                throw BindDataException("Cannot create a Matrix with mixing incompatible types.");
            spec = TypeSpec{held->getType(), held->getExtraParam()};
        } else if (isArrayLike(column)) {
            bool hasArrayLike = false, allNull = true;
            spec = inferSequenceType(column, VK_VECTOR, hasArrayLike, allNull, nulls);
            if (allNull) continue;
        } else {
            throw BindDataException("Cannot create a Matrix with mixing incompatible types.");
        }
        // The first typed column seeds the running type, so its merge is the type with itself.
        if (accumulated.unknown()) accumulated = spec;
        if (!mergeElementType(accumulated, spec, accumulated))
            throw BindDataException("Cannot create a Matrix with mixing incompatible types.");
    }
    if (accumulated.unknown()) accumulated = nulls.type;
    // A null record that never saw a typed null leaves VOID here, or no column had a usable type.
    if (accumulated.type == qrn::DT_VOID) throw BindDataException("Cannot create a Matrix with VOID type.");
    return toMatrix_Typed(seq, accumulated, rows, cols);
}

}  // namespace converter
