// FixedVector over char storage.
#include "FixedVectorImpl.h"

namespace qrn {
template class FixedVector<char>;
}  // namespace qrn
