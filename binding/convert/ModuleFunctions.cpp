/*
 * Registers the module's Python functions that turn Python data into engine values and that build
 * empty or filled engine containers. Each function parses its type arguments with
 * Converter::parseType, converts through Converter (toScalar, toVector, toSet, toDictionary,
 * toTable, or the NumPy route for matrices), and returns the result through wrapEngineValue,
 * wrapEngineVector or wrapEngineScalar. Registration first installs the PyObjs cache builders. The
 * creation functions reset each new container's null flag from its actual content once it is
 * filled, so the flag matches what the container holds.
 */
#include "convert/ModuleFunctions.h"

#include <pybind11/numpy.h>

#include "ContainerUtil.h"
#include "Exceptions.h"
#include "Expression.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Table.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "convert/ValueAccess.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "module/Runtime.h"

namespace converter {

using vudore_vadezizi::BindDataException;
namespace py = pybind11;

namespace {

// Null refresh of a new container: its flag follows its content.
void refreshNullFlag(const ConstantSP& value) { value->setNullFlag(value->hasNull()); }

// Borrows the engine value behind a wrapped Python object. Anything else raises
// std::runtime_error, which pybind11 reports to Python as a RuntimeError in the wording of its own
// cast failure.
ConstantSP heldOf(py::handle obj) {
    ConstantSP held;
    if (!Converter::getConstant(obj, held))
        throw std::runtime_error("Unable to cast Python instance of type " + pyTypeText(obj) + " to C++ type 'Constant'");
    return held;
}

// Accepts an engine matrix (checked and cast), a list or tuple, or an ndarray. Any result that is
// not yet a matrix goes through the engine's matrix operator. A typed request ends with a cast
// whenever the type or the scale still differs from what was asked.
py::object convertMatrix(py::handle data, py::handle typeArg) {
    TypeSpec spec = Converter::parseType(typeArg);
    ConstantSP result;
    ConstantSP held;
    PyObject* p = data.ptr();
    if (Converter::getConstant(data, held)) {
        checkDataForm(held, qrn::DF_MATRIX);
        result = castTo(held, spec);
    } else if (PyList_Check(p) || PyTuple_Check(p)) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(data);
        INDEX length = static_cast<INDEX>(py::len(seq));
        // An empty list or tuple has no first element to decide the shape from, so it is refused
        // before anything is read.
        if (length == 0) throw BindDataException("Cannot create a Matrix with 0 rows or 0 columns.");
        py::object first = seq[0];
        if (!spec.unknown()) {
            // Type codes above 63, which this module treats as array types, and ANY cannot be
            // matrix element types.
            if (spec.type > 63 || spec.type == qrn::DT_ANY)
                throw BindDataException("Cannot create a Matrix with " + getHelperTypeString(spec) + " type.");
            if (Converter::isArrayLike(first)) {
                // Nested rows: the first row's length gives the second dimension, and
                // toMatrix_Typed converts the rows with the requested type.
                result = Converter::toMatrix_Typed(data, spec, static_cast<INDEX>(py::len(first)), length);
            } else {
                // A typed flat list is one row of n columns (untyped, one column).
                ConstantSP vector = Converter::toVector(data, spec, VK_VECTOR);
                result = createMatrixLike(vector, static_cast<int>(length), 1);
            }
        } else if (Converter::isArrayLike(first)) {
            result = Converter::toMatrix(data, static_cast<INDEX>(py::len(first)), length);
        } else {
            // Untyped flat input keeps only the scale. For example, [1, 2, 3] becomes a
            // three-element vector and then one column of three rows.
            ConstantSP vector = Converter::toVector(data, TypeSpec{HT_UNKNOWN, spec.scale}, VK_VECTOR);
            result = createMatrixLike(vector, 1, static_cast<int>(length));
        }
    } else if (PyObject_IsInstance(p, pyObjs().ndarrayType.ptr()) == 1) {
        // A flat array of scalars stays one column here, typed or not.
        result = Converter::toConstant_Numpy(data, spec, VK_VECTOR, 3);
    } else {
        throw BindDataException("Cannot convert " + pyTypeText(data) + " to Matrix as it is an unsupported python type.");
    }
    // The plain-vector routes can return a non-matrix form, which the engine's matrix operator
    // then reshapes.
    if (result->getForm() != qrn::DF_MATRIX) {
        std::vector<ConstantSP> args{result};
        result = qrn::OperatorImp::matrix(vudore_vadezizi::getCurrentHeap(), args);
    }
    // The scale counts as well: a decimal request whose scale differs from the result's is cast
    // even when the type already matches.
    if (!spec.unknown() && (result->getType() != spec.type || result->getExtraParam() != spec.scale))
        result = castTo(result, spec);
    return wrapEngineValue(result);
}

}  // namespace

void registerConversionFunctions(py::module_& m) {
    // pyobjs_init builds the cache, pn_uninit drops it; conversions before
    // pyobjs_init build it themselves.
    vudore_vadezizi::setPyObjsCache(&initPyObjs, &releasePyObjs);
    m.def(
        "convert_scalar",
        [](py::handle data, py::handle type) {
            return wrapEngineScalar(Converter::toScalar(data, Converter::parseType(type), true));
        },
        py::arg("data"), py::arg("type") = py::none());
    m.def(
        "convert_vector",
        [](py::handle data, int option, py::handle type) {
            TypeSpec spec = Converter::parseType(type);
            // An ANY type always builds an any-vector, whatever the option says.
            if (spec.type == qrn::DT_ANY)
                return wrapEngineVector(Converter::toVector(data, spec, VK_ANY_VECTOR, VectorInfo{}));
            // For an array-vector request with a known plain element type, the code is raised by
            // 64 into the range that the checks above 63 treat as arrays. An unknown type stays
            // unknown, so the element type is inferred.
            if (option == VK_ARRAY_VECTOR && spec.type < 64 && !spec.unknown()) spec.type += 64;
            return wrapEngineVector(Converter::toVector(data, spec, static_cast<VectorKind>(option), VectorInfo{}));
        },
        py::arg("data"), py::arg("option"), py::arg("type") = py::none());
    m.def("convert_matrix", &convertMatrix, py::arg("data"), py::arg("type"), py::pos_only());
    // The checks run in order: an ANY key type, then the input's class (PySet_Check accepts set
    // and its subclasses, not frozenset), then an empty set with no type.
    m.def("convert_set", [](py::handle data, py::handle type) {
        TypeSpec spec = Converter::parseType(type);
        if (spec.type == qrn::DT_ANY) throw BindDataException("Set keyType can't be ANY.");
        if (!PySet_Check(data.ptr())) throw BindDataException("only support create Set from set.");
        // An empty set gives no element to infer a key type from, so without a type it fails with
        // the same message as ANY.
        if (PySet_GET_SIZE(data.ptr()) == 0 && spec.unknown()) throw BindDataException("Set keyType can't be ANY.");
        ConstantSP held;
        if (Converter::getConstant(data, held)) {
            checkDataForm(held, qrn::DF_SET);
            return wrapEngineValue(castTo(held, spec));
        }
        return wrapEngineValue(Converter::toSet(data, spec));
    }, py::arg("data"), py::arg("type"), py::pos_only());
    m.def("convert_dictionary", [](py::handle data, py::handle keyType, py::handle valueType, bool ordered) {
        TypeSpec keySpec = Converter::parseType(keyType);
        TypeSpec valueSpec = Converter::parseType(valueType);
        return wrapEngineValue(Converter::toDictionary(data, keySpec, valueSpec, ordered));
    }, py::arg("data"), py::arg("key_type"), py::arg("value_type"), py::arg("ordered"), py::pos_only());
    m.def("convert_table", [](py::handle data, py::dict types) {
        TableChecker checker(types);
        return wrapEngineValue(Converter::toTable(data, checker));
    }, py::arg("data"), py::arg("types"), py::pos_only());
    m.def("create_vector", [](py::handle type, int size, int capacity, py::handle fill) {
        TypeSpec spec = Converter::parseType(type);
        VectorSP vector = createNullVector(spec, size, capacity);
        // The fill is converted once to the vector's type and copied into every slot. With size 0
        // it is never converted, so an unconvertible fill raises only when there is something to
        // fill.
        if (!fill.is_none() && size > 0) vector->fill(0, size, Converter::toConstant(fill, spec));
        refreshNullFlag(vector);
        return wrapEngineVector(vector);
    }, py::arg("type"), py::arg("size"), py::arg("capacity"), py::arg("fill"), py::pos_only());
    m.def("create_any_vector", [](int size, int capacity, py::handle fill) {
        TypeSpec any{qrn::DT_ANY, kNoScale};
        // Without a fill the vector comes from createVector exactly as created, with size slots.
        if (fill.is_none()) return wrapEngineVector(createVector(any, size, capacity));
        // With a fill, the value's type is inferred, and the same converted value is appended size
        // times. Capacity only reserves room.
        ConstantSP value = Converter::toConstant(fill, kInferType);
        VectorSP vector = createVector(any, 0, capacity);
        for (int i = 0; i < size; ++i) vector->append(value);
        return wrapEngineVector(vector);
    }, py::arg("size"), py::arg("capacity"), py::arg("fill"), py::pos_only());
    m.def("create_array_vector", [](py::handle index, py::handle values, py::handle type) {
        ConstantSP indexVector, valueVector;
        // An engine index is cast to INT. A Python index is converted as an INT vector, so it must
        // be convertible to INT either way.
        if (Converter::getConstant(index, indexVector))
            indexVector = qrn::OperatorImp::cast(indexVector, ConstantSP(new qrn::Int(qrn::DT_INT)));
        else
            indexVector = Converter::toVector(index, TypeSpec{qrn::DT_INT, kNoScale}, VK_VECTOR);
        // Engine values are used as they are, and type is ignored for them; only Python values are
        // converted with the given type.
        if (!Converter::getConstant(values, valueVector))
            valueVector = Converter::toVector(values, Converter::parseType(type), VK_VECTOR);
        return wrapEngineVector(qrn::OperatorImp::arrayVector(indexVector, valueVector));
    }, py::arg("index"), py::arg("values"), py::arg("type"), py::pos_only());
    m.def("create_pair", [](py::handle first, py::handle second) {
        // Both halves must already be engine values; plain Python objects raise through heldOf.
        return wrapEngineValue(qrn::OperatorImp::pair(heldOf(first), heldOf(second)));
    }, py::arg("first"), py::arg("second"), py::pos_only());
    m.def("create_matrix", [](py::handle type, int rows, int columns, int colCapacity, py::handle fill) {
        TypeSpec spec = Converter::parseType(type);
        // createMatrix takes columns before rows, as createMatrixLike does elsewhere in this code.
        ConstantSP matrix = createMatrix(spec, columns, rows, colCapacity);
        // The cell count is computed in INDEX, with rows widened before the multiplication.
        INDEX cells = static_cast<INDEX>(rows) * columns;
        auto* vector = static_cast<qrn::Vector*>(matrix.get());
        // Every cell becomes null first, so a None fill still yields a matrix of nulls. A given
        // fill then overwrites every cell.
        if (cells > 0) vector->fill(0, cells, qrn::Expression::null_);
        if (!fill.is_none() && cells > 0) vector->fill(0, cells, Converter::toConstant(fill, spec));
        refreshNullFlag(matrix);
        return wrapEngineValue(matrix);
    }, py::arg("type"), py::arg("rows"), py::arg("columns"), py::arg("col_capacity"), py::arg("fill"), py::pos_only());
    m.def("create_set", [](py::handle type, int capacity) {
        return wrapEngineValue(createSet(Converter::parseType(type), capacity));
    }, py::arg("type"), py::arg("capacity"), py::pos_only());
    m.def("create_dictionary_with_key_and_val",
          [](py::handle keys, py::handle values, py::handle keyType, py::handle valueType, bool ordered) {
              TypeSpec keySpec = Converter::parseType(keyType);
              TypeSpec valueSpec = Converter::parseType(valueType);
              ConstantSP keyVector = Converter::toVector(keys, keySpec, VK_ANY_VECTOR);
              ConstantSP valueVector = Converter::toVector(values, valueSpec, VK_ANY_VECTOR);
              return wrapEngineValue(createDictionaryLike(keyVector, valueVector, ordered));
          }, py::arg("keys"), py::arg("values"), py::arg("key_type"), py::arg("value_type"),
          py::arg("ordered"), py::pos_only());
    m.def("create_dictionary", [](py::handle keyType, py::handle valueType, bool ordered) {
        TypeSpec keySpec = Converter::parseType(keyType);
        TypeSpec valueSpec = Converter::parseType(valueType);
        return wrapEngineValue(createDictionary(keySpec, valueSpec, ordered));
    }, py::arg("key_type"), py::arg("value_type"), py::arg("ordered"), py::pos_only());
    m.def("create_table", [](py::dict types, int size, int capacity) {
        TableChecker checker(types);
        std::vector<std::string> names;
        std::vector<ConstantSP> columns;
        // The capacity is raised to at least size. For example, size 3 with capacity 1 reserves 3.
        int c = std::max(capacity, size);
        for (const auto& [name, spec] : checker.columns()) {
            ConstantSP column;
            // A column with an array type starts empty, and c is passed as both of
            // createArrayVector's sizes.
            if (spec.type > 63 && spec.type != HT_UNKNOWN) {
                if (size != 0)
                    throw BindDataException("When a table contains an ArrayVector column, the initial size must be 0.");
                column = createArrayVector(spec, c, c);
            } else {
                column = createVector(spec, size, c);
            }
            refreshNullFlag(column);
            names.push_back(name);
            columns.push_back(column);
        }
        ConstantSP table = createTable(names, columns);
        auto* t = static_cast<qrn::Table*>(table.get());
        // Only after the table is built does each of its columns get nulls in all size rows. The
        // flag is refreshed again so it reflects those nulls.
        for (INDEX i = 0; i < t->columns(); ++i) {
            ConstantSP column = t->getColumn(i);
            if (size > 0) {
                static_cast<qrn::Vector*>(column.get())->fill(0, size, qrn::Expression::null_);
                refreshNullFlag(column);
            }
        }
        return wrapEngineValue(table);
    }, py::arg("types"), py::arg("size"), py::arg("capacity"), py::pos_only());
}

}  // namespace converter
