// Whole-value marshalling in memory (the format of Marshal.h).
#pragma once

#include "Constant.h"

namespace qrn {
namespace Util {

// The marshalled bytes of a value as a BLOB scalar. Throws RuntimeException
// for a value this format cannot carry.
ConstantSP marshall(const ConstantSP& value);

// The value whose marshalled bytes are data[0, len). Throws RuntimeException
// for empty, truncated, corrupt or refused bytes, and for bytes left over
// after the value.
ConstantSP unmarshall(const char* data, int len);

}  // namespace Util
}  // namespace qrn
