// Engine scalars to plain Python objects.
#include "DecimalScalar.h"
#include "ScalarUtil.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Converts single engine scalars into plain Python objects: int, float, bool, str, bytes,
// decimal.Decimal, and datetime date, time and datetime values. The datetime and decimal classes
// are imported on first use and kept in a function-local static that is never freed.
// toPython_Scalar picks the conversion from the type and hands temporal types to
// toPython_Temporal. Nulls of the handled kinds become None, and values that Python's date types
// cannot hold come back as raw integer counts.
struct TemporalKinds {
    py::object date, time, datetime, timedelta, decimal;
};

const TemporalKinds& kinds() {
    static const TemporalKinds* k = [] {
        py::module_ dt = py::module_::import("datetime");
        return new TemporalKinds{dt.attr("date"), dt.attr("time"), dt.attr("datetime"), dt.attr("timedelta"),
                                 py::module_::import("decimal").attr("Decimal")};
    }();
    return *k;
}

py::object epoch() { return kinds().datetime(1970, 1, 1); }

py::object timeOfDay(long long hour, long long minute, long long second, long long micro) {
    return kinds().time(hour, minute, second, micro);
}

// decimal.Decimal((sign, digits, -scale)) of an unscaled integer.
py::object decimalObject(qrn::int128 raw, int scale) {
    // The magnitude is computed as -(raw+1)+1 in unsigned arithmetic, so the minimum int128 does
    // not overflow. Digits are built most significant first, and zero yields the single digit 0.
    // For example, raw -12345 with scale 2 gives (1, (1,2,3,4,5), -2), which is
    // Decimal('-123.45').
    bool negative = raw < 0;
    qrn::uint128 mag = negative ? static_cast<qrn::uint128>(-(raw + 1)) + 1 : static_cast<qrn::uint128>(raw);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
        mag /= 10;
    } while (mag != 0);
    py::tuple digitTuple(digits.size());
    for (size_t i = 0; i < digits.size(); ++i) digitTuple[i] = py::int_(digits[i] - '0');
    return kinds().decimal(py::make_tuple(negative ? 1 : 0, digitTuple, -scale));
}

// Any type other than DECIMAL32 or DECIMAL64 is read as Decimal128. Only the decimal cases of
// toPython_Scalar call this.
qrn::int128 unscaledOf(const ConstantSP& value) {
    switch (value->getType()) {
        case qrn::DT_DECIMAL32: return static_cast<const qrn::Decimal32&>(*value).getRawData();
        case qrn::DT_DECIMAL64: return static_cast<const qrn::Decimal64&>(*value).getRawData();
        default: return static_cast<const qrn::Decimal128&>(*value).getRawData();
    }
}

}  // namespace

py::object Converter::toPython_Temporal(const ConstantSP& value) {
    // Nulls return None before any count is read.
    if (value->isNull()) return py::none();
    const TemporalKinds& k = kinds();
    switch (value->getType()) {
        case qrn::DT_DATE: {
            long long n = value->getInt();
            // Counts below this bound are returned as the raw day count instead of a date.
            if (n < -719162) return py::int_(n);
            return k.date(1970, 1, 1) + k.timedelta(py::arg("days") = n);
        }
        case qrn::DT_MONTH: {
            long long n = value->getInt();
            // Months count from year 0, which datetime.date cannot hold, so counts 0 to 11 and
            // below stay integers. For example, 24241 becomes 2020-02-01: 24241/12 = 2020, and
            // 24241%12+1 = 2.
            if (n <= 11) return py::int_(n);
            return k.date(n / 12, n % 12 + 1, 1);
        }
        case qrn::DT_TIME: {
            long long n = value->getInt();
            // Milliseconds of the day are split into time parts. For example, 3723004 becomes
            // 01:02:03.004000.
            return timeOfDay(n / 3600000, n / 60000 % 60, n / 1000 % 60, n % 1000 * 1000);
        }
        case qrn::DT_MINUTE: {
            long long n = value->getInt();
            return timeOfDay(n / 60, n % 60, 0, 0);
        }
        case qrn::DT_SECOND: {
            long long n = value->getInt();
            return timeOfDay(n / 3600, n / 60 % 60, n % 60, 0);
        }
        case qrn::DT_DATETIME: {
            long long n = value->getInt();
            // Seconds since the epoch are split into whole days and leftover seconds for
            // timedelta.
            return epoch() + k.timedelta(py::arg("days") = n / 86400, py::arg("seconds") = n % 86400);
        }
        case qrn::DT_TIMESTAMP:
            // Milliseconds are scaled to microseconds, the finest unit timedelta takes.
            return epoch() + k.timedelta(py::arg("microseconds") = value->getLong() * 1000);
        case qrn::DT_NANOTIME:
        // Nanosecond counts are returned as plain ints, because datetime resolves only to
        // microseconds.
        case qrn::DT_NANOTIMESTAMP: return py::int_(value->getLong());
        case qrn::DT_DATEHOUR: {
            long long n = value->getInt();
            // Hour counts at or below this bound come back as raw integers rather than datetimes.
            if (n <= -17259888) return py::int_(n);
            return epoch() + k.timedelta(py::arg("hours") = n);
        }
        default:
            throw BindDataException("Unsupported conversion from " + qrn::Util::getDataTypeString(value->getType()) +
                                    " to python datetime.datetime/time/date.");
    }
}

py::object Converter::toPython_Scalar(const ConstantSP& value) {
    const qrn::DATA_TYPE type = value->getType();
    switch (type) {
        case qrn::DT_VOID: return py::none();
        case qrn::DT_BOOL:
            if (value->isNull()) return py::none();
            return py::bool_(value->getBool() != 0);
        case qrn::DT_CHAR:
        case qrn::DT_SHORT:
        case qrn::DT_INT:
        case qrn::DT_LONG:
            if (value->isNull()) return py::none();
            return py::int_(value->getLong());
        case qrn::DT_FLOAT:
        case qrn::DT_DOUBLE:
            if (value->isNull()) return py::none();
            return py::float_(value->getDouble());
        case qrn::DT_STRING:
        // The bytes are decoded as UTF-8, so invalid bytes raise Python's UnicodeDecodeError.
        case qrn::DT_SYMBOL: return py::bytes(value->getString()).attr("decode")("utf-8");
        case qrn::DT_BLOB: return py::bytes(value->getString());
        case qrn::DT_UUID:
        case qrn::DT_IPADDR:
        case qrn::DT_INT128: return py::str(value->getString());
        case qrn::DT_DATE:
        case qrn::DT_MONTH:
        case qrn::DT_TIME:
        case qrn::DT_MINUTE:
        case qrn::DT_SECOND:
        case qrn::DT_DATETIME:
        case qrn::DT_TIMESTAMP:
        case qrn::DT_NANOTIME:
        case qrn::DT_NANOTIMESTAMP:
        case qrn::DT_DATEHOUR: return toPython_Temporal(value);
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64:
        case qrn::DT_DECIMAL128:
            if (value->isNull()) return py::none();
            return decimalObject(unscaledOf(value), value->getExtraParam());
        default:
            throw BindDataException("Cannot convert " + qrn::Util::getDataTypeString(type) +
                                    " Scalar to a python object.");
    }
}

}  // namespace converter
