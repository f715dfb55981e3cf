// FixedVector over long long storage.
#include "FixedVectorImpl.h"

namespace qrn {
template class FixedVector<long long>;
}  // namespace qrn
