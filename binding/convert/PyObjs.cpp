/*
 * Builds one process-wide PyObjs cache of imported modules (numpy, pandas, optional pyarrow,
 * socket, decimal, datetime), the Python types and dtypes taken from them, and the package-version
 * flags. initPyObjs builds it once, and the cache pointer and the building flag coordinate threads
 * that arrive during a build. pyObjs builds the cache on first read, and releasePyObjs deletes it
 * so that a later call rebuilds it. isNanOrInf and isNullLike test values against the cached
 * types.
 */
#include "convert/PyObjs.h"

#include <cfloat>
#include <cmath>
#include <chrono>
#include <memory>
#include <thread>

#include "convert/Converter.h"
#include "module/InterpreterExit.h"

namespace converter {

namespace {

// Owned raw pointer. It is null before the first build, after a failed build and after
// releasePyObjs; pyObjsBuilt reports whether it is set.
PyObjs* cache = nullptr;
// Set, with the interpreter lock held, while one thread builds the cache.
bool building = false;

// Returns the exact type of obj as an owning reference: the borrow adds a reference, so the type
// outlives the sample value it was read from.
py::object typeOf(py::handle obj) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))); }

}  // namespace

// Compares parsed versions rather than strings, so "1.26.4" counts as at least "1.20" even though
// the string "1.26.4" orders before "1.3". A missing packaging module or __version__ attribute
// raises out of the call.
bool checkPackageVersion(py::handle module, const char* minimum) {
    py::object version = py::module_::import("packaging.version").attr("Version");
    py::object installed = version(module.attr("__version__"));
    return installed.attr("__ge__")(version(minimum)).cast<bool>();
}

// Builds numpy.dtype(name), for example "datetime64[ms]" for millisecond datetimes.
py::object PyObjs::numpyDtype(const char* name) const { return numpy.attr("dtype")(name); }

// Any failed import or attribute lookup throws out of this constructor. Each version flag is set
// before it gates a later lookup: pandasAtLeast_1_2 gates the float dtypes and pandasAtLeast_2_0
// gates ArrowDtype.
PyObjs::PyObjs() {
    numpy = py::module_::import("numpy");
    numpyAtLeast_1_20 = checkPackageVersion(numpy, "1.20");
    pandas = py::module_::import("pandas");
    pandasAtLeast_2_0 = checkPackageVersion(pandas, "2.0");
    pandasAtLeast_1_2 = checkPackageVersion(pandas, "1.2");
    pandasAtLeast_3_0 = checkPackageVersion(pandas, "3.0");
    // find_spec only locates pyarrow without importing it; the import happens below, and only when
    // the module was found.
    pyarrowFound = !py::module_::import("importlib.util").attr("find_spec")("pyarrow").is_none();
    socket = py::module_::import("socket");
    decimal = py::module_::import("decimal");
    datetime = py::module_::import("datetime");

    // Built-in types are read from sample instances; Py_False yields bool rather than int.
    noneType = typeOf(Py_None);
    boolType = typeOf(Py_False);
    intType = typeOf(py::int_(0));
    floatType = typeOf(py::float_(0.0));
    strType = typeOf(py::str(""));
    bytesType = typeOf(py::bytes(""));
    setType = typeOf(py::set());
    tupleType = typeOf(py::tuple());
    listType = typeOf(py::list());
    dictType = typeOf(py::dict());
    sliceType = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySlice_Type));

    decimalType = decimal.attr("Decimal");
    decimalTuple = decimal.attr("DecimalTuple");
    datetimeType = datetime.attr("datetime");
    dateType = datetime.attr("date");
    timeType = datetime.attr("time");
    timedeltaType = datetime.attr("timedelta");
    ndarrayType = numpy.attr("ndarray");
    matrixType = numpy.attr("matrix");

    dtObject = numpyDtype("object");
    dtBool = numpyDtype("bool");
    dtInt8 = numpyDtype("int8");
    dtInt16 = numpyDtype("int16");
    dtInt32 = numpyDtype("int32");
    dtInt64 = numpyDtype("int64");
    dtFloat32 = numpyDtype("float32");
    dtFloat64 = numpyDtype("float64");
    strScalar = numpy.attr("str_");
    bytesScalar = numpy.attr("bytes_");
    datetime64Scalar = numpy.attr("datetime64");
    float32Scalar = numpy.attr("float32");
    dtDatetime64 = numpyDtype("datetime64");
    dtM = numpyDtype("datetime64[M]");
    dtD = numpyDtype("datetime64[D]");
    dtMinute = numpyDtype("datetime64[m]");
    dtS = numpyDtype("datetime64[s]");
    dtH = numpyDtype("datetime64[h]");
    dtMs = numpyDtype("datetime64[ms]");
    dtUs = numpyDtype("datetime64[us]");
    dtNs = numpyDtype("datetime64[ns]");

    // pd.NA and pd.NaT are instances, so their types are stored, which lets isNullLike compare
    // types by identity.
    naType = typeOf(pandas.attr("NA"));
    natType = typeOf(pandas.attr("NaT"));
    dataFrameType = pandas.attr("DataFrame");
    dataFrameHasColumnArray = py::hasattr(dataFrameType, "_get_column_array");
    seriesType = pandas.attr("Series");
    indexType = pandas.attr("Index");
    timestampType = pandas.attr("Timestamp");
    extensionDtypeType = pandas.attr("api").attr("extensions").attr("ExtensionDtype");
    // These are dtype instances, built by calling the classes, while stringDtypeType keeps the
    // class itself.
    booleanDtype = pandas.attr("BooleanDtype")();
    // With pandas older than 1.2 the two float dtype fields stay null handles.
    if (pandasAtLeast_1_2) {
        float32Dtype = pandas.attr("Float32Dtype")();
        float64Dtype = pandas.attr("Float64Dtype")();
    }
    int8Dtype = pandas.attr("Int8Dtype")();
    int16Dtype = pandas.attr("Int16Dtype")();
    int32Dtype = pandas.attr("Int32Dtype")();
    int64Dtype = pandas.attr("Int64Dtype")();
    stringDtypeType = pandas.attr("StringDtype");

    // When pyarrow is absent, every pa* field and arrowDtypeType stay null and pyarrowImported
    // stays false.
    if (pyarrowFound) {
        pyarrow = py::module_::import("pyarrow");
        pyarrowImported = true;
        paBool = pyarrow.attr("bool_")();
        paInt8 = pyarrow.attr("int8")();
        paInt16 = pyarrow.attr("int16")();
        paInt32 = pyarrow.attr("int32")();
        paInt64 = pyarrow.attr("int64")();
        paFloat32 = pyarrow.attr("float32")();
        paFloat64 = pyarrow.attr("float64")();
        paDate32 = pyarrow.attr("date32")();
        paTime32S = pyarrow.attr("time32")("s");
        paTime32Ms = pyarrow.attr("time32")("ms");
        paTime64Ns = pyarrow.attr("time64")("ns");
        paTimestampS = pyarrow.attr("timestamp")("s");
        paTimestampMs = pyarrow.attr("timestamp")("ms");
        paTimestampNs = pyarrow.attr("timestamp")("ns");
        paUtf8 = pyarrow.attr("utf8")();
        paLargeUtf8 = pyarrow.attr("large_utf8")();
        paDictionaryType = pyarrow.attr("DictionaryType");
        paBinary16 = pyarrow.attr("binary")(16);
        paLargeBinary = pyarrow.attr("large_binary")();
        paDecimal128Type = pyarrow.attr("Decimal128Type");
        paListType = pyarrow.attr("ListType");
        paChunkedArray = pyarrow.attr("ChunkedArray");
        paTable = pyarrow.attr("Table");
        if (pandasAtLeast_2_0) arrowDtypeType = pandas.attr("ArrowDtype");
    }
}

void initPyObjs() {
    // Importing pandas lets go of the lock: threads doing their first conversion at
    // once would import it side by side (and fail when the exit cuts one short), so
    // one builds while the others wait without the lock.
    while (cache == nullptr && building) {
        vudore_vadezizi::ReleasedInterpreter unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reached either with a cache another thread built, or with none left by a failed build, which
    // is then retried here.
    if (cache != nullptr) return;
    // The exit waits for a build in progress: the imports fail once it tears modules down.
    vudore_vadezizi::PythonSpan span;
    // Set before the constructor runs, because its imports can give up the lock and let other
    // threads into this function.
    building = true;
    try {
        // A failed build throws out of the constructor: the members built so far
        // are released and no cache remains.
        cache = new PyObjs();
    } catch (...) {
        // Clears the flag so that waiting threads stop sleeping and retry, then passes the
        // exception to the caller.
        building = false;
        throw;
    }
    building = false;
}

// Returns only a built cache: if the build throws, the exception leaves this function.
const PyObjs& pyObjs() {
    // Conversions may run before pyobjs_init: build the cache then.
    if (cache == nullptr) initPyObjs();
    return *cache;
}

// Deleting the cache drops every reference its members hold, so the interpreter lock must be held.
// Resetting the pointer lets the next pyObjs or initPyObjs call rebuild the cache.
void releasePyObjs() {
    delete cache;
    cache = nullptr;
}

bool pyObjsBuilt() { return cache != nullptr; }

py::handle numpyModule() { return pyObjs().numpy; }
py::handle pandasModule() { return pyObjs().pandas; }

// Uses !(|v| <= MAX), which is true for ±inf and also for NaN, because every comparison with NaN
// is false. For example, 1.5 gives false and inf gives true.
bool isNanOrInf(py::handle obj) {
    const PyObjs& objs = pyObjs();
    PyObject* p = obj.ptr();
    // numpy.float64 subclasses Python float, so it is handled by this branch.
    if (PyFloat_Check(p)) {
        double v = PyFloat_AS_DOUBLE(p);
        return !(std::fabs(v) <= DBL_MAX);
    }
    if (PyObject_IsInstance(p, objs.float32Scalar.ptr()) == 1) {
        float v = obj.attr("item")().cast<float>();
        return !(std::fabs(v) <= FLT_MAX);
    }
    return false;
}

// None is tested before pyObjs, so a None test never triggers a cache build. NA and NaT match by
// exact type, so subclasses of those types do not match.
bool isNullLike(py::handle obj) {
    PyObject* p = obj.ptr();
    if (p == Py_None) return true;
    const PyObjs& objs = pyObjs();
    PyTypeObject* t = Py_TYPE(p);
    if (t == reinterpret_cast<PyTypeObject*>(objs.naType.ptr()) ||
        t == reinterpret_cast<PyTypeObject*>(objs.natType.ptr()))
        return true;
    // NaN and infinities of Python floats and numpy float32 scalars also count as null.
    return isNanOrInf(obj);
}

}  // namespace converter
