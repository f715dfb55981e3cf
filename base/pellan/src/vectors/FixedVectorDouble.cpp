// FixedVector over double storage.
#include "FixedVectorImpl.h"

namespace qrn {
template class FixedVector<double>;
}  // namespace qrn
