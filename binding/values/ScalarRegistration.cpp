// Python classes of the scalars, their constructors and class-level values.
#include <climits>

#include "BinaryScalar.h"
#include "DecimalScalar.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "ValueText.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "values/MetaCodeValue.h"
#include "values/ScalarValues.h"

namespace vudore_vadezizi {

namespace {

// Builds the engine value V from args and wraps it in the Python-facing class W through a
// ConstantSP; py::init takes the returned unique_ptr as the new instance's holder.
template <class W, class V, class... Args>
std::unique_ptr<W> hold(Args... args) {
    return std::make_unique<W>(ConstantSP(new V(args...)));
}

// Component sums wrap in 32 bits, as the engine's own int arithmetic does
// (no range check on any component), without signed overflow.
int wrap32(long long v) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// The product and sum are formed in 64 bits, so an int times a small factor cannot overflow before
// wrap32 keeps the low 32 bits. Month(2024, 3) gives 2024 * 12 + 2 = 24290; Time(1000, 0, 0, 0)
// reaches 3600000000, which wraps to 3600000000 - 4294967296 = -694967296.
int mulAdd(int a, int factor, long long b) { return wrap32(static_cast<long long>(a) * factor + b); }

// Wraps a value already built elsewhere, such as by the converter, in W, for cases where the
// engine object is not constructed here.
template <class W>
std::unique_ptr<W> holdValue(const ConstantSP& value) {
    return std::make_unique<W>(value);
}

// Classes whose only constructor takes a count of the class's unit.
template <class W, class V, class Count>
void countConstructor(py::class_<W, PellanScalar>& cls, Count null) {
    // A single constructor taking a count of the unit. Its default `null` is INT_MIN or LLONG_MIN
    // at the call sites, so a call with no argument produces the null count.
    cls.def(py::init([](Count data) { return hold<W, V>(data); }), py::arg("data") = null);
}

// Backs Duration(val, unit). None gives a duration of the unit with the null length INT_MIN, and
// an int gives its length in that unit, so Duration(5) is 5 of the "ns" unit. Any other type
// raises ValueError.
std::unique_ptr<PellanDuration> durationOf(const py::object& val, const std::string& unit) {
    // The None test must come before the int test, or a null request would be refused as not an
    // int.
    if (val.is_none()) return hold<PellanDuration, qrn::Duration>(qrn::Duration::getDuration(unit), INT_MIN);
    // A bool passes this test, since Python's bool subclasses int, so Duration(True) has length 1.
    if (!py::isinstance<py::int_>(val)) throw py::value_error("Value must be an int.");
    // An int outside the 32-bit range makes the cast throw instead of wrapping.
    int length = val.cast<int>();
    return hold<PellanDuration, qrn::Duration>(qrn::Duration::getDuration(unit), length);
}

// Text the host parser refuses is refused here, not kept as an object without a value.
[[noreturn]] void refuseText(const char* typeName) {
    throw BindDataException(std::string("Cannot convert str to ") + typeName + ".");
}

// The converter takes the target type as one number, the type code and scale packed by
// packTypeSpec; an unset scale reaches it as INT_MIN.
long long decimalTag(int code, int scale) {
    return converter::packTypeSpec(converter::TypeSpec{code, scale});
}

// Registers one decimal class with four constructors. pybind11 tries overloads in the order
// defined, so positional int, float and str calls take the first three. Keyword calls, and calls
// with no or other arguments, reach the last one, whose defaults are None and INT_MIN.
template <class W, class T>
void decimalConstructors(py::module_& m, const char* name, int code) {
    py::class_<W, PellanScalar> cls(m, name, "An engine decimal scalar: an exact number of a fixed scale.");
    cls.def_readonly_static("NULL_VALUE", &W::NULL_VALUE);
    // The conversion shared by every overload; code is the engine's decimal type code used in the
    // packed tag.
    auto common = [code](const py::object& data, int scale) -> std::unique_ptr<W> {
        // Only the 16-byte type, Decimal128, has int and str branches here. For Decimal32 and
        // Decimal64 those inputs fall through to the generic converter below.
        if constexpr (sizeof(T) == 16) {
            // Int: the unscaled 128-bit value; str: parsed; the rest converted.
            if (py::isinstance<py::int_>(data)) {
                // Two's complement in 16 bytes; OverflowError beyond them.
                qrn::int128 raw = 0;
                // Writes the Python int as 16 signed little-endian bytes into raw. A value beyond
                // 128 bits returns a negative result with OverflowError set, which
                // error_already_set carries back to Python.
                if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(data.ptr()),
                                        reinterpret_cast<unsigned char*>(&raw), sizeof(raw), 1, 1) < 0)
                    throw py::error_already_set();
                // The int is the unscaled value, not multiplied by ten to the scale:
                // Decimal128(12345, 2) holds 12345 at scale 2, i.e. 123.45. A missing scale
                // (INT_MIN) becomes 0.
                return hold<W, qrn::Decimal<T>>(scale == INT_MIN ? 0 : scale, raw);
            }
            if (py::isinstance<py::str>(data)) {
                // Text is parsed at the given scale, INT_MIN included; an empty ConstantSP means
                // the parser refused it.
                ConstantSP value = converter::parseDecimal128(scale, data.cast<std::string>().c_str());
                if (!value) refuseText("DECIMAL128");
                return holdValue<W>(value);
            }
        }
        // A float goes through the converter's float path with the packed type, for all three
        // widths.
        if (py::isinstance<py::float_>(data))
            return holdValue<W>(converter::Converter::toScalar_Float(decimalTag(code, scale), "float",
                                                                     data.cast<double>()));
        // Everything else goes through the generic converter toward the packed type, including
        // None and objects of other types.
        return holdValue<W>(converter::Converter::toScalar(data, decimalTag(code, scale), true));
    };
    // Takes a positional int with a required scale. For Decimal32 and Decimal64 the int is cast
    // straight to T as the unscaled value, so Decimal64(12345, 2) holds 123.45. An int outside T's
    // range makes the cast throw rather than wrap.
    cls.def(py::init([common](const py::int_& data, int scale) -> std::unique_ptr<W> {
        if constexpr (sizeof(T) == 16) return common(data, scale);
        else return hold<W, qrn::Decimal<T>>(scale == INT_MIN ? 0 : scale, data.cast<T>());
    }), py::arg("data"), py::arg("scale"), py::pos_only());
    cls.def(py::init([common](const py::float_& data, int scale) { return common(data, scale); }), py::arg("data"),
            py::arg("scale"), py::pos_only());
    cls.def(py::init([common](const py::str& data, int scale) { return common(data, scale); }), py::arg("data"),
            py::arg("scale"), py::pos_only());
    // The catch-all accepts keywords, which the earlier pos_only overloads refuse. So for
    // Decimal32 and Decimal64, Decimal64(data=12345, scale=2) goes through the generic converter
    // rather than being taken as an unscaled int. Decimal32() passes None with scale INT_MIN.
    cls.def(py::init([common](const py::object& data, int scale) { return common(data, scale); }),
            py::arg("data") = py::none(), py::arg("scale") = INT_MIN);
}

}  // namespace

// Each class names PellanScalar as its base, so that class must be registered with pybind11 before
// this runs, or py::class_ fails.
void registerScalarClasses(py::module_& m) {
    // The no-argument constructor gives the plain void, neither null nor default; the three static
    // values cover the three kinds.
    py::class_<PellanVoid, PellanScalar>(m, "Void",
            "The engine's void value: a missing argument or a null without a type.")
        .def(py::init([] { return std::make_unique<PellanVoid>(false, false); }))
        .def_readonly_static("VOID_VALUE", &PellanVoid::VOID_VALUE)
        .def_readonly_static("NULL_VALUE", &PellanVoid::NULL_VALUE)
        .def_readonly_static("DFLT_VALUE", &PellanVoid::DFLT_VALUE)
        .def("is_nothing", &PellanVoid::isNothing)
        .def("is_default", &PellanVoid::isDefault);

    // A positional bool stores 1 or 0; with no argument the value is the engine's bool null.
    py::class_<PellanBool, PellanScalar>(m, "Bool", "An engine BOOL scalar.")
        .def(py::init([](bool data) { return hold<PellanBool, qrn::Bool>(static_cast<char>(data ? 1 : 0)); }),
             py::arg("data"), py::pos_only())
        .def(py::init([] { return hold<PellanBool, qrn::Bool>(qrn::BOOL_NULL); }))
        .def_readonly_static("NULL_VALUE", &PellanBool::NULL_VALUE)
        .def("__int__", &PellanBool::OperatorInt);

    // Char: one character below U+0100 (stored as its byte), or an int's low 8 bits.
    py::class_<PellanChar, PellanScalar>(m, "Char", "An engine CHAR scalar (8-bit integer).")
        .def(py::init([](char data) { return hold<PellanChar, qrn::Char>(data); }),
             py::arg("data") = py::str("\xc2\x80"))
        .def(py::init([](const py::int_& data) {
                 // Only the low 8 bits are kept, so Char(65) and Char(321) both hold 65, as 321 -
                 // 256 = 65. An int beyond 32 bits fails the cast. A call with no argument matches
                 // the str overload above first.
                 return hold<PellanChar, qrn::Char>(static_cast<char>(data.cast<int>()));
             }),
             py::arg("data") = py::str("\xc2\x80"))
        .def_readonly_static("NULL_VALUE", &PellanChar::NULL_VALUE)
        .def("__int__", &PellanChar::OperatorInt);

    // Takes a Python int as int, then truncates it to 16 bits, so Short(70000) holds 70000 - 65536
    // = 4464.
    py::class_<PellanShort, PellanScalar>(m, "Short", "An engine SHORT scalar (16-bit integer).")
        .def(py::init([](int data) { return hold<PellanShort, qrn::Short>(static_cast<short>(data)); }),
             py::arg("data") = static_cast<int>(qrn::SHORT_NULL))
        .def_readonly_static("NULL_VALUE", &PellanShort::NULL_VALUE)
        .def("__int__", &PellanShort::OperatorInt);

    // INT_MIN is the default, so Int() needs no argument. An int beyond 32 bits does not convert,
    // and the call fails.
    py::class_<PellanInt, PellanScalar>(m, "Int",
            "An engine INT scalar (32-bit integer); functions and keys that check for INT need it (m.Int(4)).")
        .def(py::init([](int data) { return hold<PellanInt, qrn::Int>(data); }), py::arg("data") = INT_MIN)
        .def_readonly_static("NULL_VALUE", &PellanInt::NULL_VALUE)
        .def("__int__", &PellanInt::OperatorInt);

    // LLONG_MIN is the default taken by Long() with no argument.
    py::class_<PellanLong, PellanScalar>(m, "Long",
            "An engine LONG scalar (64-bit integer); a Python int converts to it.")
        .def(py::init([](long long data) { return hold<PellanLong, qrn::Long>(data); }),
             py::arg("data") = LLONG_MIN)
        .def_readonly_static("NULL_VALUE", &PellanLong::NULL_VALUE)
        .def("__int__", &PellanLong::OperatorInt);

    // The default is the engine's float null; Python floats narrow to 32 bits on the way in.
    py::class_<PellanFloat, PellanScalar>(m, "Float", "An engine FLOAT scalar (32-bit floating point).")
        .def(py::init([](float data) { return hold<PellanFloat, qrn::Float>(data); }),
             py::arg("data") = qrn::FLOAT_NULL)
        .def_readonly_static("NULL_VALUE", &PellanFloat::NULL_VALUE);

    py::class_<PellanDouble, PellanScalar>(m, "Double", "An engine DOUBLE scalar; a Python float converts to it.")
        .def(py::init([](double data) { return hold<PellanDouble, qrn::Double>(data); }),
             py::arg("data") = qrn::DOUBLE_NULL)
        .def_readonly_static("NULL_VALUE", &PellanDouble::NULL_VALUE);

    // The length is passed with the data, so embedded NUL characters survive. The false flag marks
    // text, where Blob below passes true.
    py::class_<PellanString, PellanScalar>(m, "String", "An engine STRING scalar.")
        .def(py::init([](const std::string& data) {
                 return std::make_unique<PellanString>(
                     ConstantSP(new qrn::String(qrn::QuorinString(data.data(), data.size()), false)));
             }),
             py::arg("data") = "")
        .def_readonly_static("NULL_VALUE", &PellanString::NULL_VALUE);

    py::class_<PellanBlob, PellanScalar>(m, "Blob", "An engine BLOB scalar (bytes).")
        .def(py::init([](const py::bytes& data) {
                 // Copies the bytes' content into a std::string before the engine string is built
                 // from it.
                 std::string bytes = data;
                 return std::make_unique<PellanBlob>(
                     ConstantSP(new qrn::String(qrn::QuorinString(bytes.data(), bytes.size()), true)));
             }),
             py::arg("data") = py::bytes(""))
        .def_readonly_static("NULL_VALUE", &PellanBlob::NULL_VALUE);

    // Two constructors: a day count (INT_MIN by default), or year, month and day turned into a
    // count by qrn::Util::countDays. pybind11 picks between them by how many arguments are given.
    py::class_<PellanDate, PellanScalar> date(m, "Date", "An engine DATE scalar: days since 1970-01-01.");
    countConstructor<PellanDate, qrn::Date, int>(date, INT_MIN);
    date.def(py::init([](int year, int month, int day) {
                 return hold<PellanDate, qrn::Date>(qrn::Util::countDays(year, month, day));
             }),
             py::arg("year"), py::arg("month"), py::arg("day"))
        .def_readonly_static("NULL_VALUE", &PellanDate::NULL_VALUE);

    py::class_<PellanMonth, PellanScalar> month(m, "Month", "An engine MONTH scalar: months since year 0.");
    countConstructor<PellanMonth, qrn::Month, int>(month, INT_MIN);
    // Months are counted as year * 12 + month - 1, wrapped to 32 bits with no range check.
    // Month(2024, 3) holds 24290, and Month(2024, 13) holds the same 24300 as Month(2025, 1).
    month.def(py::init([](int year, int month) { return hold<PellanMonth, qrn::Month>(mulAdd(year, 12, month - 1LL)); }),
              py::arg("year"), py::arg("month"))
        .def_readonly_static("NULL_VALUE", &PellanMonth::NULL_VALUE);

    py::class_<PellanTime, PellanScalar> time(m, "Time", "An engine TIME scalar: milliseconds of a day.");
    countConstructor<PellanTime, qrn::Time, int>(time, INT_MIN);
    time.def(py::init([](int hour, int minute, int second, int ms) {
                 // Milliseconds are computed as ((hour * 60 + minute) * 60 + second) * 1000 + ms,
                 // so Time(1, 2, 3, 4) holds 3723004. Components outside their usual range are not
                 // refused: Time(0, 0, 0, 5000) holds 5000.
                 return hold<PellanTime, qrn::Time>(mulAdd(mulAdd(mulAdd(hour, 60, minute), 60, second), 1000, ms));
             }),
             py::arg("hour"), py::arg("minute"), py::arg("second"), py::arg("millisecond"))
        .def_readonly_static("NULL_VALUE", &PellanTime::NULL_VALUE);

    py::class_<PellanMinute, PellanScalar> minute(m, "Minute", "An engine MINUTE scalar: minutes of a day.");
    countConstructor<PellanMinute, qrn::Minute, int>(minute, INT_MIN);
    // Minute(1, 30) holds 90, and so does Minute(0, 90).
    minute.def(py::init([](int hour, int minute) { return hold<PellanMinute, qrn::Minute>(mulAdd(hour, 60, minute)); }),
               py::arg("hour"), py::arg("minute"))
        .def_readonly_static("NULL_VALUE", &PellanMinute::NULL_VALUE);

    py::class_<PellanSecond, PellanScalar> second(m, "Second", "An engine SECOND scalar: seconds of a day.");
    countConstructor<PellanSecond, qrn::Second, int>(second, INT_MIN);
    second.def(py::init([](int hour, int minute, int second) {
                   // Second(1, 2, 3) holds 3723.
                   return hold<PellanSecond, qrn::Second>(mulAdd(mulAdd(hour, 60, minute), 60, second));
               }),
               py::arg("hour"), py::arg("minute"), py::arg("second"))
        .def_readonly_static("NULL_VALUE", &PellanSecond::NULL_VALUE);

    py::class_<PellanDateTime, PellanScalar> dateTime(m, "DateTime",
            "An engine DATETIME scalar: seconds since 1970-01-01.");
    countConstructor<PellanDateTime, qrn::DateTime, int>(dateTime, INT_MIN);
    dateTime
        .def(py::init([](int year, int month, int day, int hour, int minute, int second) {
                 // The components go straight to the engine DateTime constructor; any range
                 // handling is its own, not mulAdd's.
                 return hold<PellanDateTime, qrn::DateTime>(year, month, day, hour, minute, second);
             }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"), py::arg("minute"),
             py::arg("second"))
        .def_readonly_static("NULL_VALUE", &PellanDateTime::NULL_VALUE);

    py::class_<PellanTimestamp, PellanScalar> timestamp(m, "Timestamp",
            "An engine TIMESTAMP scalar: milliseconds since 1970-01-01.");
    // Timestamp, NanoTime and NanoTimestamp count in 64 bits, so their count constructor takes a
    // long long with LLONG_MIN as the default.
    countConstructor<PellanTimestamp, qrn::Timestamp, long long>(timestamp, LLONG_MIN);
    timestamp
        .def(py::init([](int year, int month, int day, int hour, int minute, int second, int ms) {
                 return hold<PellanTimestamp, qrn::Timestamp>(year, month, day, hour, minute, second, ms);
             }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"), py::arg("minute"),
             py::arg("second"), py::arg("millisecond"))
        .def_readonly_static("NULL_VALUE", &PellanTimestamp::NULL_VALUE);

    py::class_<PellanNanoTime, PellanScalar> nanoTime(m, "NanoTime",
            "An engine NANOTIME scalar: nanoseconds of a day.");
    countConstructor<PellanNanoTime, qrn::NanoTime, long long>(nanoTime, LLONG_MIN);
    nanoTime
        .def(py::init([](int hour, int minute, int second, int ns) {
                 int s = mulAdd(mulAdd(hour, 60, minute), 60, second);
                 // The seconds, already wrapped to 32 bits, are scaled to nanoseconds in unsigned
                 // 64-bit arithmetic, so an overflow wraps instead of being undefined. NanoTime(1,
                 // 2, 3, 4) holds 3723 * 1000000000 + 4 = 3723000000004, and a negative second
                 // total stays negative after the cast back.
                 return hold<PellanNanoTime, qrn::NanoTime>(
                     static_cast<long long>(static_cast<uint64_t>(s) * 1000000000ULL + static_cast<uint64_t>(ns)));
             }),
             py::arg("hour"), py::arg("minute"), py::arg("second"), py::arg("nanosecond"))
        .def_readonly_static("NULL_VALUE", &PellanNanoTime::NULL_VALUE);

    py::class_<PellanNanoTimestamp, PellanScalar> nanoTimestamp(m, "NanoTimestamp",
            "An engine NANOTIMESTAMP scalar: nanoseconds since 1970-01-01.");
    countConstructor<PellanNanoTimestamp, qrn::NanoTimestamp, long long>(nanoTimestamp, LLONG_MIN);
    nanoTimestamp
        .def(py::init([](int year, int month, int day, int hour, int minute, int second, int ns) {
                 // As with DateTime, the engine constructor takes the components as given.
                 return hold<PellanNanoTimestamp, qrn::NanoTimestamp>(year, month, day, hour, minute, second, ns);
             }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"), py::arg("minute"),
             py::arg("second"), py::arg("nanosecond"))
        .def_readonly_static("NULL_VALUE", &PellanNanoTimestamp::NULL_VALUE);

    py::class_<PellanDateHour, PellanScalar> dateHour(m, "DateHour",
            "An engine DATEHOUR scalar: hours since 1970-01-01.");
    // The count is accepted as a long long and then truncated to int, so an int beyond 32 bits
    // wraps rather than failing the call.
    dateHour
        .def(py::init([](long long data) { return hold<PellanDateHour, qrn::DateHour>(static_cast<int>(data)); }),
             py::arg("data") = static_cast<long long>(INT_MIN))
        .def(py::init([](int year, int month, int day, int hour) {
                 return hold<PellanDateHour, qrn::DateHour>(year, month, day, hour);
             }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"))
        .def_readonly_static("NULL_VALUE", &PellanDateHour::NULL_VALUE);

    // No constructor is defined, so Python code cannot create a Uuid directly.
    py::class_<PellanUuid, PellanScalar>(m, "Uuid", "An engine UUID scalar.")
        .def_readonly_static("NULL_VALUE", &PellanUuid::NULL_VALUE);

    py::class_<PellanInt128, PellanScalar>(m, "Int128", "An engine INT128 scalar.")
        .def(py::init([](const std::string& data) {
                 // parseInt128 returns a new engine object, or nullptr for text it refuses; the
                 // ConstantSP below takes ownership of it.
                 qrn::Int128* value = qrn::Int128::parseInt128(data.data(), static_cast<int>(data.size()));
                 if (value == nullptr) refuseText("INT128");
                 return std::make_unique<PellanInt128>(ConstantSP(value));
             }),
             py::arg("data") = "")
        .def_readonly_static("NULL_VALUE", &PellanInt128::NULL_VALUE);

    py::class_<PellanIpaddr, PellanScalar>(m, "Ipaddr", "An engine IPADDR scalar.")
        .def_readonly_static("NULL_VALUE", &PellanIpaddr::NULL_VALUE);

    // The positional str form parses text such as "5m". Other calls go to durationOf, including a
    // str given by keyword as val=, which it refuses with ValueError.
    py::class_<PellanDuration, PellanScalar>(m, "Duration", "An engine DURATION scalar, such as 5m or 1d.")
        .def(py::init([](const std::string& data) {
                 qrn::Duration* value = qrn::Duration::parseDuration(data);
                 if (value == nullptr) refuseText("DURATION");
                 return std::make_unique<PellanDuration>(ConstantSP(value));
             }),
             py::arg("data"), py::pos_only())
        .def(py::init(&durationOf), py::arg("val"), py::arg("unit") = "ns")
        .def_readonly_static("NULL_VALUE", &PellanDuration::NULL_VALUE);
}

// The meta-code class is registered first, by registerMetaCodeClass. Handle and Resource get no
// constructor, so Python code cannot build them.
void registerSystemScalarClasses(py::module_& m) {
    registerMetaCodeClass(m);
    py::class_<PellanHandle, PellanScalar>(m, "Handle", "An engine HANDLE scalar: an open file or connection.");
    py::class_<PellanResource, PellanScalar>(m, "Resource",
            "An engine RESOURCE scalar: a handle to an object a plugin keeps (a backtest engine, ...).");
}

void registerTrailingValueClasses(py::module_& m) {
    // Each decimal class is tied to its engine type code, which its constructors pack into the
    // converter's target type. The width of T selects the Decimal128-only int and str branches.
    decimalConstructors<PellanDecimal32, int>(m, "Decimal32", qrn::DT_DECIMAL32);
    decimalConstructors<PellanDecimal64, long long>(m, "Decimal64", qrn::DT_DECIMAL64);
    decimalConstructors<PellanDecimal128, qrn::int128>(m, "Decimal128", qrn::DT_DECIMAL128);
    // x and y are both required; unlike the other scalars, Point has no constructor without
    // arguments.
    py::class_<PellanPoint, PellanScalar>(m, "Point", "An engine POINT scalar: a pair of doubles.")
        .def(py::init([](double x, double y) { return hold<PellanPoint, qrn::Point>(x, y); }), py::arg("x"),
             py::arg("y"));
    // Unknown derives from PellanConstant rather than PellanScalar, and has no constructor.
    py::class_<PellanUnknown, PellanConstant>(m, "Unknown", "An engine value of a kind the binding has no class for.");
}

}  // namespace vudore_vadezizi
