// Scalar construction and queries for the codec.
#include "DecimalScalar.h"
#include "MarshalValues.h"
#include "ScalarUtil.h"
#include "TemporalScalar.h"
#include "ValueText.h"
#include "Void.h"

namespace qrn {
namespace marshal {

// Throws instead of returning a null pointer when the factory has no scalar for the type, so
// callers never get an empty value.
ConstantSP newScalar(int type, int scale) {
    ConstantSP s = Util::createConstant(type, scale);
    if (s.isNull()) throw RuntimeException("Cannot unmarshal a scalar of data type " + Util::getDataTypeString(type) + ".");
    return s;
}

ConstantSP newVoid(bool nothing, bool isDefault) {
    Void* v = new Void(!nothing, isDefault);
    v->setNothing(nothing);
    return v;
}

ConstantSP newDuration(int unit, int length) {
    // Only units from DU_NS through DU_BUSINESS_DAY inclusive are accepted, and the check comes
    // before the cast, so an out-of-range integer never becomes a DURATION.
    if (unit < DU_NS || unit > DU_BUSINESS_DAY)
        throw RuntimeException("Cannot unmarshal a duration of unknown unit " + std::to_string(unit) + ".");
    return new Duration(static_cast<DURATION>(unit), length);
}

ConstantSP newDecimal(int type, int scale, int128 raw) {
    // DECIMAL32 and DECIMAL64 narrow raw to their storage width; every other type, DECIMAL128
    // included, keeps all 128 bits.
    switch (type) {
        case DT_DECIMAL32: return new Decimal<int>(scale, static_cast<int>(raw));
        case DT_DECIMAL64: return new Decimal<long long>(scale, static_cast<long long>(raw));
        default: return new Decimal<int128>(scale, raw);
    }
}

bool isDefaultVoid(const Constant& v) {
    // Any constant that is not a Void yields false rather than throwing.
    const Void* x = dynamic_cast<const Void*>(&v);
    return x != nullptr && x->isDefault();
}

void durationParts(const Constant& v, int& unit, int& length) {
    const Duration* d = dynamic_cast<const Duration*>(&v);
    if (d == nullptr) throw RuntimeException("A DURATION value that is not a duration scalar.");
    unit = d->getUnit();
    length = d->getLength();
}

}  // namespace marshal
}  // namespace qrn
