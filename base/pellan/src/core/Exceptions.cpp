#include "Exceptions.h"

namespace qrn {

namespace {

// Only for the message of IncompatibleTypeException; the library's type-name
// service lives with the type utilities.
const char* typeWord(DATA_TYPE t) {
    static const char* const names[] = {
        "VOID",     "BOOL",      "CHAR",       "SHORT",    "INT",       "LONG",     "DATE",
        "MONTH",    "TIME",      "MINUTE",     "SECOND",   "DATETIME",  "TIMESTAMP", "NANOTIME",
        "NANOTIMESTAMP", "FLOAT", "DOUBLE",    "SYMBOL",   "STRING",    "UUID",     "FUNCTIONDEF",
        "HANDLE",   "CODE",      "DATASOURCE", "RESOURCE", "ANY",       "COMPRESS", "DICTIONARY",
        "DATEHOUR", "DATEMINUTE", "IPADDR",    "INT128",   "BLOB",      nullptr,    "COMPLEX",
        "POINT",    "DURATION",  "DECIMAL32",  "DECIMAL64", "DECIMAL128", "OBJECT"};
    int code = static_cast<int>(t);
    if (code >= 0 && code < static_cast<int>(sizeof(names) / sizeof(names[0])) && names[code])
        return names[code];
    return nullptr;
}

std::string typeText(DATA_TYPE t) {
    int code = static_cast<int>(t);
    if (code >= ARRAY_TYPE_BASE) {
        const char* w = typeWord(static_cast<DATA_TYPE>(code - ARRAY_TYPE_BASE));
        if (w) return std::string(w) + "[]";
    } else if (const char* w = typeWord(t)) {
        return w;
    }
    return "type code " + std::to_string(code);
}

}  // namespace

TraceableException::~TraceableException() = default;
RuntimeException::~RuntimeException() = default;
MemoryException::~MemoryException() = default;
IllegalArgumentException::~IllegalArgumentException() = default;
MathException::~MathException() = default;
IOException::~IOException() = default;

IncompatibleTypeException::IncompatibleTypeException(DATA_TYPE expected, DATA_TYPE actual)
    : expected_(expected), actual_(actual),
      message_("Incompatible type. Expected: " + typeText(expected) + ", Actual: " + typeText(actual)) {}

IncompatibleTypeException::~IncompatibleTypeException() = default;

}  // namespace qrn
