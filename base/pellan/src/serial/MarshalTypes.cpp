#include "MarshalCodec.h"
#include "ScalarUtil.h"

namespace qrn {
namespace marshal {

int fixedWidth(int type) {
    switch (type) {
        case DT_BOOL:
        case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_INT:
        case DT_DATE:
        case DT_MONTH:
        case DT_TIME:
        case DT_MINUTE:
        case DT_SECOND:
        case DT_DATETIME:
        case DT_DATEHOUR:
        case DT_DATEMINUTE:
        case DT_DURATION:  // a vector element is its packed 32-bit word
        case DT_FLOAT:
        case DT_DECIMAL32: return 4;
        case DT_LONG:
        case DT_TIMESTAMP:
        case DT_NANOTIME:
        case DT_NANOTIMESTAMP:
        case DT_DOUBLE:
        case DT_DECIMAL64: return 8;
        case DT_UUID:
        case DT_IPADDR:
        case DT_INT128:
        case DT_COMPLEX:
        case DT_POINT:
        case DT_DECIMAL128: return 16;
        default: return 0;
    }
}

bool isDecimalType(int type) { return type == DT_DECIMAL32 || type == DT_DECIMAL64 || type == DT_DECIMAL128; }

int maxScale(int type) {
    switch (type) {
        case DT_DECIMAL32: return 9;
        case DT_DECIMAL64: return 18;
        case DT_DECIMAL128: return 38;
        default: return 0;
    }
}

bool isObjectVectorType(int type) {
    switch (type) {
        case DT_ANY:
        case DT_CODE:
        case DT_FUNCTIONDEF:
        case DT_HANDLE:
        case DT_RESOURCE:
        case DT_DATASOURCE:
        case DT_DICTIONARY:
        case DT_OBJECT: return true;
        default: return false;
    }
}

bool isMarshallableElement(int type) {
    return fixedWidth(type) > 0 || type == DT_STRING || type == DT_SYMBOL || type == DT_BLOB;
}

std::string typeText(int type) { return "data type " + Util::getDataTypeString(type); }

}  // namespace marshal
}  // namespace qrn
