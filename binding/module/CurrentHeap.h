// The calling thread's current engine heap and context kind.
//
// Placeholder until the per-thread context stack lands: there is no session
// yet, so the heap is null (the host operators accept a null heap) and no
// context is in meta-code mode. The sessions code replaces the bodies.
#pragma once

namespace qrn {
class Heap;
}

namespace vudore_vadezizi {

qrn::Heap* getCurrentHeap();

// Kind of the top context of the calling thread: 0 a plain heap context,
// 1 meta-code mode (attribute access on tables builds column references).
int getCurrentContextKind();

}  // namespace vudore_vadezizi
