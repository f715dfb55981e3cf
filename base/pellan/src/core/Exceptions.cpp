/*
 * Defines the out-of-line destructors of the exception hierarchy and builds the incompatible-type
 * message from both type names. It also turns any std::exception into display text, using the
 * memory exception's message for allocation failures.
 */
#include "Exceptions.h"

#include <new>

#include "ForeignException.h"
#include "ScalarUtil.h"

namespace qrn {

TraceableException::~TraceableException() = default;
RuntimeException::~RuntimeException() = default;
MemoryException::~MemoryException() = default;
IllegalArgumentException::~IllegalArgumentException() = default;
MathException::~MathException() = default;
IOException::~IOException() = default;
ForeignException::~ForeignException() = default;

// The message is built once here from both type names, so what() only hands back stored text.
IncompatibleTypeException::IncompatibleTypeException(DATA_TYPE expected, DATA_TYPE actual)
    : expected_(expected), actual_(actual),
      message_("Incompatible type. Expected: " + Util::getDataTypeString(expected) +
               ", Actual: " + Util::getDataTypeString(actual)) {}

IncompatibleTypeException::~IncompatibleTypeException() = default;

// The dynamic_cast matches std::bad_alloc and every type derived from it; all other exceptions
// keep their own what() text.
std::string errorText(const std::exception& e) {
    // std::bad_alloc's own words ("std::bad_alloc", "std::bad_array_new_length") name no cause a user knows.
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return MemoryException().what();
    return e.what();
}

}  // namespace qrn
