// FixedVector over float storage.
#include "FixedVectorImpl.h"

namespace qrn {
template class FixedVector<float>;
}  // namespace qrn
