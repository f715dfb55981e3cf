// Conversions between Python objects and engine values.
//
// Python to engine: a value-class instance yields its own engine value
// (shared, not copied); lists, tuples, sets, dicts, NumPy arrays and pandas
// frames become containers; everything else a scalar. Engine to Python:
// scalars become plain Python objects, vectors lists or NumPy arrays.
// Refusals raise BindDataException (Python DataError).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "SmartPointer.h"
#include "Types.h"
#include "convert/TypeSpec.h"

namespace converter {

namespace py = pybind11;
using qrn::ConstantSP;

// What a vector conversion builds, for the construction and error prefixes.
struct VectorInfo {
    enum Kind { VECTOR = 0, ANY_VECTOR = 1, ARRAY_VECTOR = 2, SET = 3, DICTIONARY_KEY = 4 };
    Kind kind = VECTOR;
    std::string columnName;
    int columnIndex = 0;
};

// Options of the engine-to-Python conversions (none yet).
struct ToPythonOption {};

// Column name -> type spec, in insertion order.
class TableChecker {
public:
    TableChecker() = default;
    explicit TableChecker(const py::dict& types);
    const std::vector<std::pair<std::string, TypeSpec>>& columns() const noexcept { return columns_; }
    // The spec of a column, kInferType when it is not listed.
    TypeSpec find(const std::string& name) const;

private:
    std::vector<std::pair<std::string, TypeSpec>> columns_;
};

class Converter {
public:
    // ---- Python to engine ----
    static ConstantSP toConstant(py::handle obj, TypeSpec spec = kInferType);
    // True, with the value, for a value-class instance or an object carrying
    // "__pl_constant__"; refuses an instance without a value.
    static bool getConstant(py::handle obj, ConstantSP& out);
    static bool isArrayLike(py::handle obj);
    static TypeSpec parseType(py::handle typeArg);
    static ConstantSP toScalar(py::handle obj, long long packedSpec, bool admitConstant);
    static ConstantSP toScalar_Float(long long packedSpec, const std::string& kind, double value);
    static ConstantSP toVector(py::handle obj, TypeSpec spec, const VectorInfo& info);
    // shape: 1 a vector, 2 a matrix for a two-dimensional array.
    static ConstantSP toConstant_Numpy(py::handle array, TypeSpec spec, int kind, int shape);
    static ConstantSP toSet(py::handle obj, TypeSpec spec);
    static ConstantSP toDictionary_PyDict(py::handle obj, TypeSpec keySpec, TypeSpec valueSpec, bool ordered);
    static ConstantSP toTable_Columns(py::handle obj, const TableChecker& checker);

    // ---- engine to Python ----
    static py::object toPython_Scalar(const ConstantSP& value);
    static py::object toPython_Temporal(const ConstantSP& value);
    // One-dimensional array; a matrix gives its cells column after column.
    static py::object toNumpy_Vector(const ConstantSP& value, const ToPythonOption& option, bool flag);
    static py::object toPython_Vector(const ConstantSP& value, const ToPythonOption& option);
    static py::object toPython_Matrix(const ConstantSP& value, const ToPythonOption& option);
    static py::object toPython_Set(const ConstantSP& value, const ToPythonOption& option);
    static py::object toPython_Dictionary(const ConstantSP& value, const ToPythonOption& option);
    // Element i of a vector (or the value itself for a scalar) as Python.
    static py::object toPython_Element(const ConstantSP& value, qrn::INDEX i);
};

// ---- engine value helpers ----
ConstantSP getVoidConstant();
void checkDataForm(const ConstantSP& value, qrn::DATA_FORM form);
ConstantSP castTo(const ConstantSP& value, TypeSpec spec);
ConstantSP createVector(TypeSpec spec, qrn::INDEX size, qrn::INDEX capacity);
ConstantSP createNullConstant(TypeSpec spec);
// A DECIMAL128 from text, its scale the digits after "." when none is given;
// empty when the text is not a decimal.
ConstantSP parseDecimal128(int scale, const char* text);

// Python modules used by the conversions, imported once.
py::handle numpyModule();
py::handle pandasModule();

}  // namespace converter
