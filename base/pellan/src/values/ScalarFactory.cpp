// Scalar factories by type code.
#include "BinaryScalar.h"
#include "DecimalScalar.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "TemporalScalar.h"
#include "Void.h"

namespace qrn {
namespace Util {

namespace {

// An out-of-range scale returns an empty ConstantSP instead of letting the constructor throw.
template <class D>
ConstantSP decimal(int scale, bool null) {
    if (scale < 0 || scale > D::maxScale()) return ConstantSP();
    return new D(scale, null ? D::nullValue() : 0);
}

// Scalar of the type holding its zero value, or its null value.
ConstantSP makeScalar(int type, int scale, bool null) {
    // Most cases store either their type's null sentinel or zero. Symbol, string, blob, uuid,
    // ipaddr and int128 do not consult the null flag, so both factories build the same object for
    // them.
    switch (type) {
        case DT_VOID: return new Void(null);
        case DT_BOOL: return new Bool(null ? BOOL_NULL : 0);
        case DT_CHAR: return new Char(null ? CHAR_NULL : 0);
        case DT_SHORT: return new Short(null ? SHORT_NULL : 0);
        case DT_INT: return new Int(null ? INT_NULL : 0);
        case DT_LONG: return new Long(null ? LONG_NULL : 0);
        case DT_DATE: return new Date(null ? INT_NULL : 0);
        case DT_MONTH: return new Month(null ? INT_NULL : 0);
        case DT_TIME: return new Time(null ? INT_NULL : 0);
        case DT_MINUTE: return new Minute(null ? INT_NULL : 0);
        case DT_SECOND: return new Second(null ? INT_NULL : 0);
        case DT_DATETIME: return new DateTime(null ? INT_NULL : 0);
        case DT_TIMESTAMP: return new Timestamp(null ? LONG_NULL : 0);
        case DT_NANOTIME: return new NanoTime(null ? LONG_NULL : 0);
        case DT_NANOTIMESTAMP: return new NanoTimestamp(null ? LONG_NULL : 0);
        case DT_DATEHOUR: return new DateHour(null ? INT_NULL : 0);
        case DT_FLOAT: return new Float(null ? FLOAT_NULL : 0);
        case DT_DOUBLE: return new Double(null ? DOUBLE_NULL : 0);
        case DT_SYMBOL: return String::createSymbol("");
        case DT_STRING: return new String();
        case DT_BLOB: return new String("", true);
        case DT_UUID: return new Uuid(false);
        case DT_IPADDR: return new IPAddr();
        case DT_INT128: return new Int128();
        // Point and complex use their default constructors for null and an explicit zero pair
        // otherwise.
        case DT_POINT: return null ? new Point() : new Point(0, 0);
        case DT_COMPLEX: return null ? new Double2() : new Double2(0, 0);
        // Durations are built in nanosecond units.
        case DT_DURATION: return new Duration(DU_NS, null ? INT_NULL : 0);
        case DT_DECIMAL32: return decimal<Decimal32>(scale, null);
        case DT_DECIMAL64: return decimal<Decimal64>(scale, null);
        case DT_DECIMAL128: return decimal<Decimal128>(scale, null);
        // Unknown type codes give an empty ConstantSP.
        default: return ConstantSP();
    }
}

}  // namespace

// The scale matters only for the decimal types.
ConstantSP createConstant(int type, int scale) { return makeScalar(type, scale, false); }
ConstantSP createNullConstant(int type, int scale) { return makeScalar(type, scale, true); }

}  // namespace Util
}  // namespace qrn
