// Conversions between Python objects and engine values.
//
// Python to engine: toConstant is the one entry for any object; a value-class
// instance (or an object with "__pl_constant__") yields its own engine value,
// lists, tuples, sets, dicts, NumPy arrays and pandas objects become
// containers, everything else a scalar. Engine to Python: scalars become
// plain Python objects, containers lists, sets and dicts, vectors NumPy
// arrays (views on the engine's storage where the layout matches).
// Refusals raise BindDataException (Python DataError). Every call holds the
// interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"
#include "Types.h"
#include "convert/TypeSpec.h"
#include "module/BindExceptions.h"

namespace converter {

namespace py = pybind11;
using qrn::ConstantSP;
using qrn::INDEX;
using qrn::VectorSP;

// Options of the engine-to-Python conversions (none are read yet).
struct ToPythonOption {};

// Requested column types, column name -> spec, in the order of the Python
// dict they came from.
class TableChecker {
public:
    TableChecker() = default;
    explicit TableChecker(const py::dict& types);
    const std::vector<std::pair<std::string, TypeSpec>>& columns() const noexcept { return columns_; }
    bool contains(const std::string& name) const;
    // The type spec of a listed column, kInferType for an unlisted one.
    TypeSpec find(const std::string& name) const;
    bool empty() const noexcept { return columns_.empty(); }

private:
    std::vector<std::pair<std::string, TypeSpec>> columns_;
};

// Null bookkeeping shared by the element inference of one conversion.
struct NullRecord {
    int priority = 0;
    TypeSpec type = kInferType;
};

class Converter {
public:
    // ---- type arguments ----
    static TypeSpec parseType(py::handle typeArg);
    static TypeSpec parseTypeString(const std::string& text);

    // ---- Python to engine: entries ----
    static ConstantSP toConstant(py::handle obj, TypeSpec spec = kInferType);
    // True, with the value, for a value-class instance or an object carrying
    // "__pl_constant__"; refuses a value-class instance without a value.
    static bool getConstant(py::handle obj, ConstantSP& out);
    static bool isArrayLike(py::handle obj);
    static ConstantSP toVector(py::handle obj, TypeSpec spec, VectorKind kind, const VectorInfo& info = {},
                               bool admitConstant = true);

    // ---- scalars ----
    static ConstantSP toScalar(py::handle obj, TypeSpec spec, bool admitConstant = true);
    // The same with a packed spec (packTypeSpec).
    static ConstantSP toScalar(py::handle obj, long long packedSpec, bool admitConstant) {
        return toScalar(obj, unpackTypeSpec(packedSpec), admitConstant);
    }
    static ConstantSP toScalar_Float(long long packedSpec, const std::string& source, double value) {
        return toScalar_Float(unpackTypeSpec(packedSpec), source, value);
    }
    static ConstantSP toScalar_Int(TypeSpec spec, const std::string& source, long long value, bool unscaled);
    static ConstantSP toScalar_Int32(TypeSpec spec, const std::string& source, int value, bool unscaled);
    static ConstantSP toScalar_Float(TypeSpec spec, const std::string& source, double value);
    static ConstantSP toScalar_Bool(TypeSpec spec, bool value);
    static ConstantSP toScalar_String(TypeSpec spec, const std::string& source, std::string_view text);

    // ---- decimals ----
    // The scale a decimal.Decimal carries itself; kNoScale for NaN/infinity.
    static int getDecimalScale(py::handle obj);
    // Raw value at scale (kNoScale: the decimal's own); nullOut set for
    // NaN/infinity (the result is then the width's null).
    static int toDecimal32(py::handle obj, bool& nullOut, int scale);
    static long long toDecimal64(py::handle obj, bool& nullOut, int scale);
    static __int128 toDecimal128(py::handle obj, bool& nullOut, int scale);

    // ---- element inference ----
    // Classifies obj and folds it into running; true to stop the walk.
    static bool inferElementType(py::handle obj, TypeSpec& running, VectorKind kind, bool& hasArrayLike,
                                 bool& isNull, NullRecord& nulls);
    static TypeSpec inferSequenceType(py::handle iterable, VectorKind kind, bool& hasArrayLike, bool& allNull,
                                      NullRecord& nulls);

    // ---- sequences and containers ----
    // A list, tuple, or (iterable form) any iterable such as a set or an
    // object array.
    static ConstantSP toVector_Sequence(py::handle seq, TypeSpec spec, INDEX count, VectorKind kind,
                                        const VectorInfo& info);
    static ConstantSP toArrayVector(py::handle seq, TypeSpec spec, INDEX count, const VectorInfo& info);
    static ConstantSP toAnyVector(py::handle iterable, INDEX count);
    static ConstantSP toSet(py::handle obj, TypeSpec spec);
    static ConstantSP toDictionary(py::handle obj, TypeSpec keySpec, TypeSpec valueSpec, bool ordered);
    static ConstantSP toDictionary_PyDict(py::handle obj, TypeSpec keySpec, TypeSpec valueSpec, bool ordered);
    static ConstantSP toMatrix(py::handle columns, INDEX rows, INDEX cols);
    static ConstantSP toMatrix_Typed(py::handle columns, TypeSpec spec, INDEX rows, INDEX cols);
    static ConstantSP toTable(py::handle obj, const TableChecker& checker);
    static ConstantSP toTable_Columns(py::handle frame, const TableChecker& checker);

    // ---- NumPy and pandas ----
    // form: 0 any (1-d vector, 2-d matrix), 1 vector only, 2 matrix (a typed
    // flat array of scalars one row), 3 matrix as 2 but such an array one column.
    static ConstantSP toConstant_Numpy(py::handle array, TypeSpec spec, VectorKind kind, int form);
    static ConstantSP toVector_Numpy(py::handle array, TypeSpec spec, VectorKind kind);
    static ConstantSP toVector_Pandas(py::handle column, TypeSpec spec, VectorKind kind, const VectorInfo& info);
    // A NumPy-backed DataFrame column given by its ndarray of values, as
    // toVector_Pandas converts the Series of it.
    static ConstantSP toVector_NumpyColumn(py::handle values, TypeSpec spec, const VectorInfo& info);
    // Default engine type of a NumPy, pandas extension or Arrow dtype.
    static TypeSpec dtypeToHelperType(py::handle dtype, bool& isArrow, bool& isExtension, bool arrowTest);
    static TypeSpec arrowTypeToHelperType(py::handle arrowType);

    // ---- engine to Python ----
    static py::object toPython(const ConstantSP& value, const ToPythonOption& option = {});
    static py::object toPython_Scalar(const ConstantSP& value);
    static py::object toPython_Temporal(const ConstantSP& value);
    static py::object toPython_Vector(const ConstantSP& value, const ToPythonOption& option = {});
    static py::object toPython_Matrix(const ConstantSP& value, const ToPythonOption& option = {});
    static py::object toPython_Set(const ConstantSP& value, const ToPythonOption& option = {});
    static py::object toPython_Dictionary(const ConstantSP& value, const ToPythonOption& option = {});
    static py::object toPython_Table(const ConstantSP& value, const ToPythonOption& option = {});
    // One-dimensional NumPy array of a vector; nullForm makes integer and
    // boolean vectors take their null-capable dtype.
    static py::object toNumpy_Vector(const ConstantSP& value, const ToPythonOption& option = {},
                                     bool nullForm = false);
    // toNumpy_Vector(value) through `kept`, a view made by an earlier call: while nothing else
    // holds it and its dtype, strides and read-only flag are as made, it is handed out again,
    // pointed at this vector's storage and length (its vector held instead of the last one);
    // else a new array, kept in its place when it is a view. `kept` is a new reference or null;
    // interpreter lock held.
    static py::object toNumpy_VectorKept(const ConstantSP& value, PyObject*& kept);
    // Element i of a vector (the value itself for a scalar) as Python.
    static py::object toPython_Element(const ConstantSP& value, INDEX i);
};

// A table column as a pandas Series: the NumPy array of toNumpy_Vector, or
// for text columns under pandas' Arrow string storage an Arrow-backed str
// column built from the engine's texts.
py::object toPandasColumn(const ConstantSP& value);
// A table's columns as pandas Series, as toPandasColumn makes each; the copies of all columns are
// done in one pass, side by side on the worker pool for long columns.
std::vector<py::object> toPandasColumns(const std::vector<ConstantSP>& columns);

// ---- type specs ----
ConstantSP castTo(const ConstantSP& value, TypeSpec spec);
ConstantSP castTo(const ConstantSP& value, TypeSpec spec, bool& changed);
void checkDataForm(const ConstantSP& value, qrn::DATA_FORM form);
// False, with result {ANY}, when the two element types do not merge.
bool mergeElementType(TypeSpec current, TypeSpec element, TypeSpec& result);

// ---- creation ----
VectorSP createVector(TypeSpec spec, INDEX size, INDEX capacity);
VectorSP createNullVector(TypeSpec spec, INDEX size, INDEX capacity);
VectorSP createArrayVector(TypeSpec spec, INDEX capacity, INDEX valueCapacity);
ConstantSP createMatrix(TypeSpec spec, int cols, int rows, int colCapacity);
ConstantSP createMatrixLike(const ConstantSP& value, int cols, int rows);
ConstantSP createSet(TypeSpec spec, INDEX capacity);
ConstantSP createDictionary(TypeSpec keySpec, TypeSpec valueSpec, bool ordered);
ConstantSP createDictionaryLike(const ConstantSP& keys, const ConstantSP& values, bool ordered);
ConstantSP createTable(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns);
ConstantSP createNullConstant(TypeSpec spec);
ConstantSP getVoidConstant();
bool appendArrayVectorRow(const VectorSP& arrayVector, const ConstantSP& row);
// A DECIMAL128 from text, its scale the digits after "." when none is given;
// empty when the text is not a decimal.
ConstantSP parseDecimal128(int scale, const char* text);

// ---- errors ----
// A value outside the range of the type asked for: "<source> cannot be converted because it
// exceeds the range of <type>."
class RangeRefusal : public vudore_vadezizi::BindDataException {
public:
    RangeRefusal(const std::string& source, const std::string& typeName);
    ~RangeRefusal() override;
    const std::string& source() const noexcept { return source_; }
    const std::string& typeName() const noexcept { return typeName_; }

private:
    std::string source_, typeName_;
};
// The refusal again with where it happened when that is a table's column ("(column "c", row 3)");
// else the refusal as it was.
[[noreturn]] void throwRangeRefusalAt(const RangeRefusal& refusal, long long index, const VectorInfo& info);
[[noreturn]] void throwCreateError(VectorKind kind, const std::string& suffix);
[[noreturn]] void throwValueTypeError(long long index, const std::string& text, const std::string& typeName,
                                      const VectorInfo& info);
// Python str() of an object, for messages; never raises.
std::string pyText(py::handle obj);
std::string pyTypeText(py::handle obj);
// A str Python cannot encode as UTF-8 (it holds a lone surrogate): the cast error (RuntimeError)
// naming the value, escaped, and the rule it breaks.
[[noreturn]] void throwUnencodableText(py::handle text);
// The attribute, or an empty object when the object has none; any other
// error raised while reading it propagates.
py::object lookupAttr(py::handle obj, const char* name);

// ---- Python values ----
// The cached numpy and pandas modules.
py::handle numpyModule();
py::handle pandasModule();
bool isNanOrInf(py::handle obj);
bool isNullLike(py::handle obj);
// A numpy.datetime64 scalar of unit s, ms, us or ns as the engine type the general conversion
// makes of it (DATETIME, TIMESTAMP or NANOTIMESTAMP) and its count of that type, without an engine
// value; false for other units, NaT and counts the type cannot hold (refused by the conversion).
bool datetime64Count(PyObject* p, int& type, long long& count);
// Nanoseconds per count of a moment type the engine keeps as a count of one unit (DATE,
// DATEHOUR, DATETIME, TIMESTAMP, NANOTIMESTAMP); 0 for other types.
long long momentUnitNs(int type);
// True from pandas 3, whose Series copy the NumPy arrays they are given.
bool pandasCopiesArrays();
// Engine text to str: strict UTF-8, else lossy with one error log line (one per DecodeFaults scope).
py::object decodeUtf8(const char* data, INDEX length);

// A table's column name as a key of the frame or dictionary made of it: one that is not UTF-8 raises
// UnicodeDecodeError naming the column (its 0-based position and its bytes escaped).
py::str columnNameText(const std::string& name, int position);

// While alive on a thread, the texts decodeUtf8 cannot decode are logged once, when the outermost
// scope ends, naming the first: one line per conversion, not one per text.
class DecodeFaults {
public:
    DecodeFaults();
    ~DecodeFaults();
    DecodeFaults(const DecodeFaults&) = delete;
    DecodeFaults& operator=(const DecodeFaults&) = delete;
    // Records a text that is not UTF-8; false when no scope is open (the caller logs it).
    static bool record(const char* data, INDEX length);

private:
    DecodeFaults* outer_;
    std::string first_;
    bool any_ = false;
};

}  // namespace converter
