// FixedVector over int128 storage.
#include "FixedVectorImpl.h"

namespace qrn {
template class FixedVector<int128>;
}  // namespace qrn
