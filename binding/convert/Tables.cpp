// Tables from engine tables, pandas DataFrames and dicts of columns.
#include <pybind11/numpy.h>

#include <set>

#include "BasicTable.h"
#include "Table.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"
#include "values/WrapConstant.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Accepts str keys, read as UTF-8, and bytes keys, read raw. A str that cannot be encoded clears
// its Python error and returns false, as any other key type does.
bool nameOf(py::handle key, std::string& name) {
    PyObject* p = key.ptr();
    if (PyUnicode_Check(p)) {
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(p, &n);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return false;
        }
        name.assign(utf8, n);
        return true;
    }
    if (PyBytes_Check(p)) {
        name.assign(PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p));
        return true;
    }
    return false;
}

// Whether pandas can hand over a column's values by position, without
// building a Series (a private accessor, looked up once; absent, every column
// is read as a Series).
bool canReadColumnValues(const PyObjs& o) {
    // A cached flag, so the check costs nothing per column.
    return o.dataFrameHasColumnArray;
}

// Column i's values without a Series: the ndarray of a NumPy-backed column
// (datetime columns through the array their wrapper holds), the array of a
// string or Arrow-backed column; none for other extension columns, read as
// a Series.
py::object columnValues(py::handle frame, Py_ssize_t i, bool& numpyBacked) {
    const PyObjs& o = pyObjs();
    // Reads column i by position through pandas' private accessor. numpyBacked is cleared only for
    // extension arrays without a NumPy dtype.
    py::object values = frame.attr("_get_column_array")(i);
    numpyBacked = true;
    if (py::isinstance<py::array>(values)) return values;
    py::object dtype = values.attr("dtype");
    // A non-NumPy dtype marks an extension column. String-dtype columns, and Arrow-dtype ones when
    // the pyarrow and pandas flags allow, are returned as their array. Others return an empty
    // object, so the caller reads a Series.
    if (!py::isinstance<py::dtype>(dtype)) {
        numpyBacked = false;
        int r = o.stringDtypeType ? PyObject_IsInstance(dtype.ptr(), o.stringDtypeType.ptr()) : 0;
        // Arrow-backed columns are read from their Arrow data: the array serves as the Series would.
        if (r == 0 && o.arrowDtypeType && o.pyarrowImported && o.pandasAtLeast_2_0)
            r = PyObject_IsInstance(dtype.ptr(), o.arrowDtypeType.ptr());
        // An error from either isinstance check propagates as a Python error.
        if (r < 0) throw py::error_already_set();
        return r == 1 ? values : py::object();
    }
    // A wrapper with a NumPy dtype yields its held _ndarray when the dtypes match; otherwise
    // numpy.asarray converts it.
    py::object held = lookupAttr(values, "_ndarray");
    if (held && py::isinstance<py::array>(held) && dtype.equal(held.attr("dtype"))) return held;
    return o.numpy.attr("asarray")(values);
}

// The requested types as text, for the refusal of a table that cannot be rebuilt.
std::string describe(const TableChecker& checker) {
    // For example, columns a with no scale and b with scale 2 give "{'a': <type>, 'b':
    // <type>(2)}".
    std::string text = "{";
    for (const auto& [name, spec] : checker.columns()) {
        if (text.size() > 1) text += ", ";
        text += "'" + name + "': " + getHelperTypeString(spec);
        if (spec.hasScale()) text += "(" + std::to_string(spec.scale) + ")";
    }
    return text + "}";
}

ConstantSP fromEngineTable(const ConstantSP& table, const TableChecker& checker) {
    // Names, types and columns of one moment: another thread may change the table meanwhile.
    ConstantSP view = vudore_vadezizi::readViewHeld(table);
    auto* t = static_cast<qrn::Table*>(view.get());
    // Every requested column must exist in the view.
    for (const auto& entry : checker.columns())
        if (t->getColumnIndex(entry.first) < 0)
            throw BindDataException("Cannot convert Table with unknown keys: " + entry.first);
    // Stops at the first requested, typed column whose type or extra param differs. A requested
    // column with an unknown type accepts whatever it holds.
    bool differs = false;
    for (INDEX i = 0; i < t->columns() && !differs; ++i) {
        const std::string& name = t->getColumnName(i);
        if (!checker.contains(name)) continue;
        TypeSpec spec = checker.find(name);
        if (spec.unknown()) continue;
        differs = spec.type != t->getColumnType(i) || spec.scale != t->getColumn(i)->getExtraParam();
    }
    // Nothing to change: the original table, not the view, is returned.
    if (!differs) return table;
    // Only basic tables are rebuilt with cast columns; any other table type is refused with the
    // requested types.
    if (static_cast<qrn::Table*>(table.get())->getTableType() != qrn::BASICTBL)
        throw BindDataException("Cannot convert Table with types: " + describe(checker));
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (INDEX i = 0; i < t->columns(); ++i) {
        names.push_back(t->getColumnName(i));
        // Every column goes through castTo with whatever checker.find gives for its name, taken
        // from the view.
        columns.push_back(castTo(t->getColumn(i), checker.find(names.back())));
    }
    return createTable(names, columns);
}

}  // namespace

ConstantSP Converter::toTable(py::handle obj, const TableChecker& checker) {
    ConstantSP held;
    // An engine object must have table form.
    if (getConstant(obj, held)) {
        checkDataForm(held, qrn::DF_TABLE);
        return fromEngineTable(held, checker);
    }
    const PyObjs& o = pyObjs();
    if (PyObject_IsInstance(obj.ptr(), o.dataFrameType.ptr()) == 1) return toTable_Columns(obj, checker);
    if (!PyDict_Check(obj.ptr()))
        throw BindDataException("Cannot convert " + pyTypeText(obj) + " to Table as it is an unsupported python type.");
    py::dict dict = py::reinterpret_borrow<py::dict>(obj);
    // Requested names are looked up as str keys, so a bytes key with the same text does not
    // satisfy them.
    for (const auto& entry : checker.columns())
        if (!dict.contains(py::str(entry.first)))
            throw BindDataException("Cannot convert Table with unknown key: " + entry.first);
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    names.reserve(dict.size());
    columns.reserve(dict.size());
    for (auto item : dict) {
        std::string name;
        if (!nameOf(item.first, name)) throw BindDataException("The dict keys must be strings indicating columns names.");
        if (name.empty()) throw BindDataException("Cannot convert Table with empty column name.");
        VectorInfo info{1, name, 0, false};
        // Each value converts with the array-vector kind, so a column of rows may become an
        // array-vector column.
        columns.push_back(toVector(item.second, checker.find(name), VK_ARRAY_VECTOR, info));
        names.push_back(std::move(name));
    }
    return createTable(names, columns);
}

ConstantSP Converter::toTable_Columns(py::handle frame, const TableChecker& checker) {
    std::vector<std::string> names;
    bool plainLabels = true;
    try {
        // A non-string label and a Python error while reading labels both end in the same message.
        py::list labels(frame.attr("columns"));
        for (py::handle label : labels) {
            std::string name;
            if (!nameOf(label, name)) throw BindDataException("label");
            // Stays true only while every label is exactly str.
            plainLabels = plainLabels && PyUnicode_CheckExact(label.ptr());
            names.push_back(std::move(name));
        }
    } catch (py::error_already_set&) {
        throw BindDataException("DataFrame column names must be strings.");
    } catch (BindDataException&) {
        throw BindDataException("DataFrame column names must be strings.");
    }
    // Duplicate names collapse here, which the byPosition test relies on.
    std::set<std::string> known;
    for (const std::string& name : names) {
        if (name.empty()) throw BindDataException("Cannot convert Table with empty column name.");
        known.insert(name);
    }
    for (const auto& entry : checker.columns())
        if (known.count(entry.first) == 0) throw BindDataException("Cannot convert Table with unknown key: " + entry.first);
    // Unique str labels on a plain DataFrame: column i is the column of
    // names[i], read by position.
    const PyObjs& o = pyObjs();
    // Reading by position needs exact str labels with no duplicates, an exact DataFrame type
    // rather than a subclass, and the accessor. Otherwise each column is looked up by its label.
    const bool byPosition = plainLabels && known.size() == names.size() &&
                            Py_TYPE(frame.ptr()) == reinterpret_cast<PyTypeObject*>(o.dataFrameType.ptr()) &&
                            canReadColumnValues(o);
    std::vector<ConstantSP> columns;
    columns.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (byPosition) {
            bool numpyBacked = false;
            py::object values = columnValues(frame, static_cast<Py_ssize_t>(i), numpyBacked);
            // An empty result, from an extension column, falls back to the lookup by label below.
            if (values) {
                VectorInfo info{1, name, 0, false};
                columns.push_back(numpyBacked ? toVector_NumpyColumn(values, checker.find(name), info)
                                              : toVector_Pandas(values, checker.find(name), VK_ARRAY_VECTOR, info));
                continue;
            }
        }
        py::object column = frame[py::str(name)];
        // The column found by label must be array-like.
        if (!isArrayLike(column))
            throw BindDataException("Table columns must be vectors (numpy.ndarray, pandas.Series, tuple, or list).");
        VectorInfo info{1, name, 0, false};
        columns.push_back(toVector_Pandas(column, checker.find(name), VK_ARRAY_VECTOR, info));
    }
    return createTable(names, columns);
}

}  // namespace converter
