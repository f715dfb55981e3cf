// The process-wide cache of the Python modules, types and dtypes the
// conversions test against, with the package-version flags. Built once by
// pyobjs_init (or on the first conversion that needs it) and released by
// pn_uninit; read-only in between, always under the interpreter lock.
// Flags that take Python calls to find out belong here, not in function
// statics: a static's first call that runs Python lets go of the lock, and a
// second thread entering it then waits on the static's guard holding the lock.
#pragma once

#include <pybind11/pybind11.h>

namespace converter {

namespace py = pybind11;

// Hidden like the pybind11 types it holds.
struct __attribute__((visibility("hidden"))) PyObjs {
    bool numpyAtLeast_1_20 = false;
    bool pandasAtLeast_2_0 = false;
    bool pandasAtLeast_1_2 = false;
    bool pandasAtLeast_3_0 = false;
    bool dataFrameHasColumnArray = false;  // DataFrame._get_column_array exists
    bool pyarrowImported = false;
    bool pyarrowFound = false;

    py::object numpy, pandas, pyarrow, socket, decimal, datetime;
    py::object noneType, boolType, intType, floatType, strType, bytesType, setType, tupleType, listType, dictType,
        sliceType;
    py::object decimalType, decimalTuple, datetimeType, dateType, timeType, timedeltaType;
    py::object ndarrayType, matrixType;
    py::object dtObject, dtBool, dtInt8, dtInt16, dtInt32, dtInt64, dtFloat32, dtFloat64;
    py::object strScalar, bytesScalar, datetime64Scalar, float32Scalar;
    py::object dtDatetime64, dtM, dtD, dtMinute, dtS, dtH, dtMs, dtUs, dtNs;
    py::object natType, naType, dataFrameType, seriesType, indexType, timestampType, extensionDtypeType;
    py::object booleanDtype, float32Dtype, float64Dtype, int8Dtype, int16Dtype, int32Dtype, int64Dtype,
        stringDtypeType;
    py::object paBool, paInt8, paInt16, paInt32, paInt64, paFloat32, paFloat64, paDate32, paTime32S, paTime32Ms,
        paTime64Ns, paTimestampS, paTimestampMs, paTimestampNs, paUtf8, paLargeUtf8, paDictionaryType, paBinary16,
        paLargeBinary, paDecimal128Type, paListType, paChunkedArray, paTable;
    py::object arrowDtypeType;

    PyObjs();
    py::object numpyDtype(const char* name) const;
};

// True when module.__version__ >= minimum (packaging's ordering).
bool checkPackageVersion(py::handle module, const char* minimum);

// The cache, built on first use when pyobjs_init has not run yet.
const PyObjs& pyObjs();
// pyobjs_init: builds the cache when none exists (a failed build leaves none).
void initPyObjs();
// pn_uninit: drops the cache so that a later init builds a new one.
void releasePyObjs();
bool pyObjsBuilt();

}  // namespace converter
