/*
 * Type predicates and limits the codec consults before it writes or reads a value.
 */
#include "MarshalCodec.h"
#include "ScalarUtil.h"

namespace qrn {
namespace marshal {

bool isDecimalType(int type) { return type == DT_DECIMAL32 || type == DT_DECIMAL64 || type == DT_DECIMAL128; }

// Largest decimal scale each width allows; a non-decimal type answers 0.
int maxScale(int type) {
    switch (type) {
        case DT_DECIMAL32: return 9;
        case DT_DECIMAL64: return 18;
        case DT_DECIMAL128: return 38;
        default: return 0;
    }
}

bool isMarshallableElement(int type) {
    // Any type with a positive fixed width qualifies, and so do the three variable-length text
    // kinds.
    return Util::getTypeWidth(type) > 0 || type == DT_STRING || type == DT_SYMBOL || type == DT_BLOB;
}

std::string typeText(int type) { return "data type " + Util::getDataTypeString(type); }

}  // namespace marshal
}  // namespace qrn
