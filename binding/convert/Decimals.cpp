// decimal.Decimal values to raw engine decimals, digit by digit in integer
// arithmetic: no floating point, so all 38 digits are exact.
#include "convert/Decimals.h"

#include <limits>
#include <vector>

#include "DecimalScalar.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

int maxDecimalScale(int type) {
    switch (type >= 64 ? type - 64 : type) {
        case qrn::DT_DECIMAL32: return 9;
        case qrn::DT_DECIMAL64: return 18;
        default: return 38;
    }
}

void checkDecimalScale(TypeSpec spec) {
    if (spec.scale == kNoScale) return;
    int max = maxDecimalScale(spec.type);
    if (spec.scale < 0 || spec.scale > max)
        throw BindDataException("Scale out of bounds (valid range: [0, " + std::to_string(max) +
                                "], but get: " + std::to_string(spec.scale) + ")");
}

__int128 powerOfTen128(int n) {
    static const auto table = [] {
        std::vector<__int128> t(39);
        t[0] = 1;
        for (int i = 1; i < 39; ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    return table.at(n);
}

qrn::ConstantSP createDecimalScalar(int type, int scale, __int128 raw) {
    switch (type) {
        case qrn::DT_DECIMAL32: return qrn::ConstantSP(new qrn::Decimal32(scale, static_cast<int>(raw)));
        case qrn::DT_DECIMAL64: return qrn::ConstantSP(new qrn::Decimal64(scale, static_cast<long long>(raw)));
        default: return qrn::ConstantSP(new qrn::Decimal128(scale, raw));
    }
}

namespace {

template <class T>
constexpr T nullRaw() {
    return qrn::nullOf<T>();
}

template <class T>
constexpr T maxRaw() {
    if constexpr (sizeof(T) == 16) return ~nullRaw<T>();
    else return std::numeric_limits<T>::max();
}

template <class T>
T toDecimalRaw(py::handle obj, bool& nullOut, int scale) {
    py::object t = obj.attr("as_tuple")();
    py::object exponent = t.attr("exponent");
    if (PyUnicode_Check(exponent.ptr())) {
        nullOut = true;
        return nullRaw<T>();
    }
    int sign = t.attr("sign").cast<int>();
    py::tuple digits = t.attr("digits");
    long long n = static_cast<long long>(digits.size());
    long long e = exponent.cast<long long>();
    long long positions = scale == kNoScale ? n : n + e + scale;
    using U = std::conditional_t<sizeof(T) == 16, unsigned __int128, unsigned long long>;
    const U limit = static_cast<U>(maxRaw<T>());
    U acc = 0;
    for (long long i = 0; i < positions; ++i) {
        if (acc > limit / 10) throw BindDataException("Decimal math overflow.");
        acc *= 10;
        if (i < n) {
            acc += PyLong_AsLong(PyTuple_GET_ITEM(digits.ptr(), i));
            if (acc > limit) throw BindDataException("Decimal math overflow.");
        }
    }
    if (positions <= 0) return 0;
    T value = static_cast<T>(acc);
    return sign != 0 ? -value : value;
}

template <class T, class Sink>
bool fillDecimalColumn(py::handle array, long long end, long long start, TypeSpec spec, const Sink& sink,
                       const VectorInfo& info) {
    if (start >= end) return false;
    const PyObjs& objs = pyObjs();
    py::object items = py::module_::import("builtins").attr("list")(array);
    const long long batch = std::min<long long>(end, 65535);
    std::vector<T> buffer(batch);
    bool hasNull = false;
    long long row = start;
    while (row < end) {
        int count = static_cast<int>(std::min<long long>(batch, end - row));
        for (int k = 0; k < count; ++k, ++row) {
            py::handle x = PyList_GET_ITEM(items.ptr(), row);
            try {
                if (isNullLike(x)) {
                    buffer[k] = nullRaw<T>();
                    hasNull = true;
                } else if (PyObject_IsInstance(x.ptr(), objs.decimalType.ptr()) == 1) {
                    buffer[k] = toDecimalRaw<T>(x, hasNull, spec.scale);
                } else {
                    ConstantSP v = Converter::toScalar(x, spec, true);
                    if (v->getType() != spec.type) throw BindDataException("wrong type");
                    if (v->isNull()) hasNull = true;
                    if constexpr (sizeof(T) == 4) buffer[k] = v->getDecimal32(spec.scaleOrZero());
                    else if constexpr (sizeof(T) == 8) buffer[k] = v->getDecimal64(spec.scaleOrZero());
                    else buffer[k] = v->getDecimal128(spec.scaleOrZero());
                }
            } catch (py::error_already_set&) {
                throwValueTypeError(row, pyText(x), getHelperTypeString(spec), info);
            } catch (std::exception&) {
                throwValueTypeError(row, pyText(x), getHelperTypeString(spec), info);
            }
        }
        sink(buffer.data(), count);
    }
    return hasNull;
}

template <class T>
void appendRaw(const qrn::VectorSP& vector, const T* values, int count, int scale) {
    INDEX start = vector->size();
    bool flag = vector->getNullFlag();
    vector->resize(start + count);
    bool ok;
    if constexpr (sizeof(T) == 4) ok = vector->setDecimal32(start, count, scale, values);
    else if constexpr (sizeof(T) == 8) ok = vector->setDecimal64(start, count, scale, values);
    else ok = vector->setDecimal128(start, count, scale, values);
    if (!ok) throw BindDataException("Cannot append decimal values to a vector of type " +
                                     getHelperTypeString(vector->getType()) + ".");
    vector->setNullFlag(flag || vector->hasNull(start, count));
}

}  // namespace

int Converter::getDecimalScale(py::handle obj) {
    py::object e = obj.attr("as_tuple")().attr("exponent");
    if (PyUnicode_Check(e.ptr())) return kNoScale;
    // A positive exponent (1E+2) is a whole number: scale 0, not a negative scale.
    return std::max(0, -e.cast<int>());
}

int Converter::toDecimal32(py::handle obj, bool& nullOut, int scale) { return toDecimalRaw<int>(obj, nullOut, scale); }
long long Converter::toDecimal64(py::handle obj, bool& nullOut, int scale) {
    return toDecimalRaw<long long>(obj, nullOut, scale);
}
__int128 Converter::toDecimal128(py::handle obj, bool& nullOut, int scale) {
    return toDecimalRaw<__int128>(obj, nullOut, scale);
}

bool fillDecimal32Column(py::handle array, long long end, long long start, TypeSpec spec,
                         const DecimalSink<int>& sink, const VectorInfo& info) {
    return fillDecimalColumn<int>(array, end, start, spec, sink, info);
}
bool fillDecimal64Column(py::handle array, long long end, long long start, TypeSpec spec,
                         const DecimalSink<long long>& sink, const VectorInfo& info) {
    return fillDecimalColumn<long long>(array, end, start, spec, sink, info);
}
bool fillDecimal128Column(py::handle array, long long end, long long start, TypeSpec spec,
                          const DecimalSink<__int128>& sink, const VectorInfo& info) {
    return fillDecimalColumn<__int128>(array, end, start, spec, sink, info);
}

void appendRawDecimals(const qrn::VectorSP& vector, const int* values, int count, int scale) {
    appendRaw(vector, values, count, scale);
}
void appendRawDecimals(const qrn::VectorSP& vector, const long long* values, int count, int scale) {
    appendRaw(vector, values, count, scale);
}
void appendRawDecimals(const qrn::VectorSP& vector, const __int128* values, int count, int scale) {
    appendRaw(vector, values, count, scale);
}

}  // namespace converter
