// Class-level values of the scalar classes, built while the module is loaded
// (before any Python code and before the engine runtime starts), in this order.
#include <cfloat>
#include <climits>

#include "BinaryScalar.h"
#include "DecimalScalar.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "TemporalScalar.h"
#include "values/ScalarValues.h"

namespace vudore_vadezizi {

namespace {

// Allocates T from the given arguments and hands it to a ConstantSP, which each static below keeps
// for the life of the process.
template <class T, class... Args>
ConstantSP make(Args... args) {
    return ConstantSP(new T(args...));
}

}  // namespace

// The flags are (isNull, isDefault); the constructor maps them to the engine's shared void, null
// or default expression constants.
PellanVoid PellanVoid::VOID_VALUE(false, false);
PellanVoid PellanVoid::NULL_VALUE(true, false);
PellanVoid PellanVoid::DFLT_VALUE(false, true);

// Bool, Short, Float, Double and the temporal classes use the same null values as their
// constructors' defaults, so Bool() and Bool.NULL_VALUE hold the same value.
PellanBool PellanBool::NULL_VALUE(make<qrn::Bool>(qrn::BOOL_NULL));
PellanChar PellanChar::NULL_VALUE(make<qrn::Char>(qrn::CHAR_NULL));
PellanShort PellanShort::NULL_VALUE(make<qrn::Short>(qrn::SHORT_NULL));
PellanInt PellanInt::NULL_VALUE(make<qrn::Int>(qrn::INT_NULL));
PellanLong PellanLong::NULL_VALUE(make<qrn::Long>(qrn::LONG_NULL));
PellanFloat PellanFloat::NULL_VALUE(make<qrn::Float>(qrn::FLOAT_NULL));
PellanDouble PellanDouble::NULL_VALUE(make<qrn::Double>(qrn::DOUBLE_NULL));
PellanString PellanString::NULL_VALUE(make<qrn::String>(""));
PellanBlob PellanBlob::NULL_VALUE(ConstantSP(new qrn::String("", true)));
// Temporal nulls use the minimum of each count's width: INT_MIN for 32-bit counts, LLONG_MIN for
// Timestamp, NanoTime and NanoTimestamp.
PellanDate PellanDate::NULL_VALUE(make<qrn::Date>(INT_MIN));
PellanMonth PellanMonth::NULL_VALUE(make<qrn::Month>(INT_MIN));
PellanTime PellanTime::NULL_VALUE(make<qrn::Time>(INT_MIN));
PellanMinute PellanMinute::NULL_VALUE(make<qrn::Minute>(INT_MIN));
PellanSecond PellanSecond::NULL_VALUE(make<qrn::Second>(INT_MIN));
PellanDateTime PellanDateTime::NULL_VALUE(make<qrn::DateTime>(INT_MIN));
PellanTimestamp PellanTimestamp::NULL_VALUE(make<qrn::Timestamp>(LLONG_MIN));
PellanNanoTime PellanNanoTime::NULL_VALUE(make<qrn::NanoTime>(LLONG_MIN));
PellanNanoTimestamp PellanNanoTimestamp::NULL_VALUE(make<qrn::NanoTimestamp>(LLONG_MIN));
PellanDateHour PellanDateHour::NULL_VALUE(make<qrn::DateHour>(INT_MIN));
PellanUuid PellanUuid::NULL_VALUE(make<qrn::Uuid>(false));
PellanInt128 PellanInt128::NULL_VALUE(make<qrn::Int128>());
PellanIpaddr PellanIpaddr::NULL_VALUE(make<qrn::IPAddr>());
// The Decimal32 and Decimal64 nulls are scale 0 with the minimum raw integer, and Decimal128 asks
// the engine for its null at scale 0. Every decimal null therefore has scale 0.
PellanDecimal32 PellanDecimal32::NULL_VALUE(make<qrn::Decimal32>(0, INT_MIN));
PellanDecimal64 PellanDecimal64::NULL_VALUE(make<qrn::Decimal64>(0, LLONG_MIN));
PellanDecimal128 PellanDecimal128::NULL_VALUE(qrn::Util::createNullConstant(qrn::DT_DECIMAL128, 0));
// Nanosecond unit with length INT_MIN.
PellanDuration PellanDuration::NULL_VALUE(make<qrn::Duration>(qrn::DU_NS, INT_MIN));

}  // namespace vudore_vadezizi
