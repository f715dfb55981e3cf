/*
 * Definitions that report no current heap and the ordinary context kind.
 */
#include "module/CurrentHeap.h"

namespace vudore_vadezizi {

qrn::Heap* getCurrentHeap() { return nullptr; }

int getCurrentContextKind() { return 0; }

}  // namespace vudore_vadezizi
