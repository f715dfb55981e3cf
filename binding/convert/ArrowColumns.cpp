// Arrow buffers read in place: one Python call per array for its buffer
// addresses, then tight loops over the values.
#include "convert/ArrowColumns.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <memory>
#include <vector>

#include "TypeTraits.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "WorkerPool.h"
#include "convert/BorrowedBuffers.h"
#include "convert/Converter.h"
#include "convert/Decimals.h"
#include "convert/NumpyColumns.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

namespace {

// One Arrow array's validity bitmap (null when every value is valid) and
// values buffer, indexed from offset.
struct ArrowView {
    INDEX length = 0;
    INDEX offset = 0;
    const uint8_t* validity = nullptr;
    const uint8_t* values = nullptr;

    // Bits are read least significant first within a byte. With offset 3 and i = 6, j is 9, which
    // tests bit 1 of byte 1.
    bool valid(INDEX i) const {
        const INDEX j = offset + i;
        return validity == nullptr || (validity[j >> 3] >> (j & 7)) & 1;
    }
};

// Reads the Arrow buffer's address attribute as an integer. A None buffer gives nullptr.
const uint8_t* addressOf(py::handle buffer) {
    if (buffer.is_none()) return nullptr;
    return reinterpret_cast<const uint8_t*>(buffer.attr("address").cast<uintptr_t>());
}

// The bitmap is read only when null_count is positive, so an array that has a bitmap but no nulls
// is treated as all valid. Values come from buffers[1] when the array has one.
ArrowView viewOf(py::handle array) {
    ArrowView v;
    py::list buffers = array.attr("buffers")();
    v.length = static_cast<INDEX>(py::len(array));
    v.offset = array.attr("offset").cast<INDEX>();
    if (array.attr("null_count").cast<INDEX>() > 0) v.validity = addressOf(buffers[0]);
    v.values = buffers.size() > 1 ? addressOf(buffers[1]) : nullptr;
    return v;
}

// Writes every chunk's rows one after another into a single buffer of total cells. The unique_ptr
// frees that buffer with std::free if anything throws before the vector adopts it.
template <class T>
VectorSP decimalsInto(const py::list& chunks, TypeSpec target, INDEX total, const VectorInfo& info) {
    const int type = target.type;
    // Filled unzeroed and adopted by the vector: one pass over fresh memory.
    std::unique_ptr<T, void (*)(void*)> buffer(static_cast<T*>(qrn::allocColumn(sizeof(T) * static_cast<size_t>(total))),
                                               &std::free);
    T* out = buffer.get();
    bool hasNull = false;
    INDEX row = 0;
    for (py::handle chunk : chunks) {
        const ArrowView v = viewOf(chunk);
        // Positive when the target keeps more fractional digits than this chunk, zero when the
        // scales are equal.
        const int shift = target.scale - chunk.attr("type").attr("scale").cast<int>();
        // Reports the row as counted across all chunks, together with the Python value's text.
        auto refuse = [&](INDEX i) {
            py::object value = chunk.attr("__getitem__")(i).attr("as_py")();
            throwValueTypeError(row + i, pyText(value), getHelperTypeString(target), info);
        };
        T* dst = out + row;
        for (INDEX i = 0; i < v.length; ++i) {
            if (!v.valid(i)) {
                dst[i] = qrn::nullOf<T>();
                hasNull = true;
                continue;
            }
            __int128 x;
            // memcpy reads the 16-byte value at any alignment. Indexing adds the array offset.
            std::memcpy(&x, v.values + 16 * (v.offset + i), 16);
            if constexpr (sizeof(T) == 16) {
                // Same scale: only the null's own bit pattern is out of range.
                if (shift == 0) {
                    if (x == qrn::nullOf<__int128>()) refuse(i);
                    dst[i] = x;
                    continue;
                }
            }
            __int128 moved;
            // rescaleRaw reports failure through its return value, and such a value goes to
            // refuse.
            if (!rescaleRaw(x, shift, type, moved)) refuse(i);
            dst[i] = static_cast<T>(moved);
        }
        row += v.length;
    }
    // release comes only after adoption succeeds, so a failed create still frees the buffer on the
    // way out.
    VectorSP vector = qrn::Util::adoptVector(static_cast<qrn::DATA_TYPE>(type), total, target.scale, out, hasNull);
    if (!vector) throw vudore_vadezizi::BindDataException("Cannot create a Vector with data type " + getHelperTypeString(target) + ".");
    buffer.release();
    return vector;
}

}  // namespace

VectorSP decimalsFromArrow(const py::list& chunks, TypeSpec target, const VectorInfo& info) {
    INDEX total = 0;
    // Summing lengths first allows one allocation for all chunks.
    for (py::handle chunk : chunks) total += static_cast<INDEX>(py::len(chunk));
    switch (target.type) {
        case qrn::DT_DECIMAL32: return decimalsInto<int>(chunks, target, total, info);
        case qrn::DT_DECIMAL64: return decimalsInto<long long>(chunks, target, total, info);
        // Every target type other than DECIMAL32 and DECIMAL64 is read as 128-bit.
        default: return decimalsInto<__int128>(chunks, target, total, info);
    }
}

ConstantSP numbersFromArrow(py::handle array, TypeSpec element, const VectorInfo& info) {
    const PyObjs& o = pyObjs();
    struct Row {
        const py::object* arrowType;
        int type;
        const char* dtype;
        int size;
    };
    const Row rows[] = {{&o.paInt8, qrn::DT_CHAR, "int8", 1},        {&o.paInt16, qrn::DT_SHORT, "int16", 2},
                        {&o.paInt32, qrn::DT_INT, "int32", 4},       {&o.paInt64, qrn::DT_LONG, "int64", 8},
                        {&o.paFloat32, qrn::DT_FLOAT, "float32", 4}, {&o.paFloat64, qrn::DT_DOUBLE, "float64", 8}};
    const Row* match = nullptr;
    py::object type = array.attr("type");
    // Only the first row for the element type is compared, and the loop breaks either way. An
    // Arrow type that does not match leaves match null, and the empty result tells the caller to
    // take another path.
    for (const Row& row : rows) {
        // Skips rows whose pyarrow type object is unset.
        if (row.type != element.type || !*row.arrowType) continue;
        int r = PyObject_RichCompareBool(type.ptr(), row.arrowType->ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        if (r == 1) match = &row;
        break;
    }
    if (match == nullptr) return ConstantSP();
    const ArrowView v = viewOf(array);
    py::list buffers = array.attr("buffers")();
    // A NumPy view on the values buffer (kept alive by it): the vectorised
    // copy of NumPy columns reads it, NaN and infinities made nulls there.
    const char* start = v.values == nullptr ? nullptr : reinterpret_cast<const char*>(v.values) + v.offset * match->size;
    // buffers[1] is the NumPy view's base, which keeps the Arrow memory alive while it is read.
    py::array values = v.length == 0 || start == nullptr
                           ? py::array(py::dtype(match->dtype), {static_cast<ssize_t>(0)}, {static_cast<ssize_t>(match->size)})
                           : py::array(py::dtype(match->dtype), {static_cast<ssize_t>(v.length)},
                                       {static_cast<ssize_t>(match->size)}, start, buffers[1]);
    ConstantSP vector = vectorFromTypedArray(values, TypeSpec{match->type, kNoScale}, info);
    // Arrow leaves arbitrary values under cleared validity bits. After the copy, those cells are
    // overwritten with the engine's null.
    if (v.validity != nullptr && v.length > 0) {
        auto* out = static_cast<qrn::Vector*>(vector.get());
        char* data = static_cast<char*>(out->getDataArray());
        // Without a flat data array, an empty result lets the caller take another path.
        if (data == nullptr) return ConstantSP();
        qrn::withPhys(qrn::physOf(static_cast<qrn::DATA_TYPE>(match->type)), [&](auto zero) {
            using T = decltype(zero);
            if constexpr (std::is_arithmetic_v<T>) {
                T* cells = reinterpret_cast<T*>(data);
                for (INDEX i = 0; i < v.length; ++i)
                    if (!v.valid(i)) cells[i] = qrn::nullOf<T>();
            }
        });
        out->setNullFlag(true);
    }
    return vector;
}

namespace {

// Whether any of n values is one the engine cannot take as it stands: its
// null, and for floats NaN and the infinities (nulls to the engine too).
// Blocks of values with a flag each, so the loops vectorise and a misfit
// ends the range early.
constexpr size_t kScanBlock = 4096;

// Scans in 4096-element blocks, ORing a flag without branches inside each block. overRanges splits
// n across ranges.
template <class T>
bool anyUnfit(const T* v, size_t n) {
    return qrn::parallel::overRanges(n, [v](size_t b, size_t e) {
        for (size_t s = b; s < e; s += kScanBlock) {
            const size_t end = std::min(e, s + kScanBlock);
            int bad = 0;
            if constexpr (std::is_floating_point_v<T>) {
                // NaN fails both comparisons; the lowest finite value is the null.
                const T lo = std::numeric_limits<T>::lowest(), hi = std::numeric_limits<T>::max();
                for (size_t i = s; i < end; ++i) bad |= (v[i] > lo && v[i] <= hi) ? 0 : 1;
            } else {
                const T null = qrn::nullOf<T>();
                for (size_t i = s; i < end; ++i) bad |= v[i] == null ? 1 : 0;
            }
            if (bad) return true;
        }
        return false;
    });
}

// The decimal128 null's bit pattern (the lowest value) among n values.
bool anyDecimalNull(const uint64_t* words, size_t n) {
    return qrn::parallel::overRanges(n, [words](size_t b, size_t e) {
        for (size_t s = b; s < e; s += kScanBlock) {
            const size_t end = std::min(e, s + kScanBlock);
            int bad = 0;
            for (size_t i = s; i < end; ++i)
                bad |= (words[2 * i] == 0 && words[2 * i + 1] == (uint64_t{1} << 63)) ? 1 : 0;
            if (bad) return true;
        }
        return false;
    });
}

}  // namespace

// Borrows the Arrow memory without copying only when there are no nulls, at least one value,
// correct alignment and no value the engine reads as null. Otherwise it returns an empty result so
// the caller copies. The array is passed as the owner that keeps the memory alive.
VectorSP borrowArrowValues(py::handle array, TypeSpec element) {
    const PyObjs& o = pyObjs();
    auto isInstance = [](py::handle obj, const py::object& type) {
        if (!type) return false;
        int r = PyObject_IsInstance(obj.ptr(), type.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (array.attr("null_count").cast<INDEX>() != 0) return VectorSP();
    py::object type = array.attr("type");
    const ArrowView v = viewOf(array);
    if (v.length == 0 || v.values == nullptr) return VectorSP();
    if (isInstance(type, o.paDecimal128Type)) {
        // The decimal scale must equal the requested one exactly, because borrowed values are not
        // rescaled.
        if (element.type != qrn::DT_DECIMAL128 || type.attr("scale").cast<int>() != element.scaleOrZero())
            return VectorSP();
        const uint8_t* start = v.values + 16 * static_cast<size_t>(v.offset);
        if (reinterpret_cast<uintptr_t>(start) % alignof(__int128) != 0 ||
            anyDecimalNull(reinterpret_cast<const uint64_t*>(start), static_cast<size_t>(v.length)))
            return VectorSP();
        return borrowFromPython(element.type, v.length, element.scaleOrZero(), start, false, array);
    }
    struct Row {
        const py::object* arrowType;
        int type;
    };
    const Row rows[] = {{&o.paInt8, qrn::DT_CHAR},   {&o.paInt16, qrn::DT_SHORT},     {&o.paInt32, qrn::DT_INT},
                        {&o.paInt64, qrn::DT_LONG},  {&o.paFloat32, qrn::DT_FLOAT},   {&o.paFloat64, qrn::DT_DOUBLE}};
    for (const Row& row : rows) {
        if (row.type != element.type || !*row.arrowType) continue;
        int r = PyObject_RichCompareBool(type.ptr(), row.arrowType->ptr(), Py_EQ);
        if (r < 0) throw py::error_already_set();
        // The first row for the element type decides, and a different Arrow type gives no borrow.
        if (r != 1) return VectorSP();
        return qrn::withPhys(qrn::physOf(static_cast<qrn::DATA_TYPE>(row.type)), [&](auto zero) -> VectorSP {
            using T = decltype(zero);
            if constexpr (std::is_arithmetic_v<T>) {
                const T* start = reinterpret_cast<const T*>(v.values) + v.offset;
                if (reinterpret_cast<uintptr_t>(start) % alignof(T) != 0 || anyUnfit(start, static_cast<size_t>(v.length)))
                    return VectorSP();
                return borrowFromPython(row.type, v.length, 0, start, false, array);
            }
            return VectorSP();
        });
    }
    return VectorSP();
}

VectorSP borrowArrowEnds(const int* ends, INDEX n, py::handle owner) {
    // Refuses an empty count, a null pointer or a misaligned pointer.
    if (n <= 0 || ends == nullptr || reinterpret_cast<uintptr_t>(ends) % alignof(int) != 0) return VectorSP();
    return borrowFromPython(qrn::DT_INT, n, 0, ends, false, owner);
}

const int* arrowListOffsets(py::handle listArray, INDEX& count, py::object& keepAlive) {
    // keepAlive holds the offsets array, so the returned pointer stays valid while the caller
    // keeps it.
    keepAlive = listArray.attr("offsets");
    const ArrowView v = viewOf(keepAlive);
    // count is the offsets array's length, which per the Arrow list layout is one more than the
    // number of lists. The values are read as int, the 32-bit offsets of list arrays.
    count = v.length;
    if (count == 0 || v.values == nullptr) {
        count = 0;
        return nullptr;
    }
    return reinterpret_cast<const int*>(v.values) + v.offset;
}

}  // namespace converter
