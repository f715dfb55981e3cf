#include "Exceptions.h"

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

IncompatibleTypeException::IncompatibleTypeException(DATA_TYPE expected, DATA_TYPE actual)
    : expected_(expected), actual_(actual),
      message_("Incompatible type. Expected: " + Util::getDataTypeString(expected) +
               ", Actual: " + Util::getDataTypeString(actual)) {}

IncompatibleTypeException::~IncompatibleTypeException() = default;

}  // namespace qrn
