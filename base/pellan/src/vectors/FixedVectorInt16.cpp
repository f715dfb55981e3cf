// FixedVector over short storage.
#include "FixedVectorImpl.h"

namespace qrn {
template class FixedVector<short>;
}  // namespace qrn
