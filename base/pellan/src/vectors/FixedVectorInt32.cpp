// FixedVector over int storage.
#include "FixedVectorImpl.h"

namespace qrn {
template class FixedVector<int>;
}  // namespace qrn
