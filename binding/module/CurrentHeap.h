// The calling thread's current engine heap and session: those of the
// connection on top of the thread's context stack (ContextStack.h). The first
// call on a thread sets the stack up with the thread's own default session.
// No pybind11 here: value code includes this on every engine call path.
#pragma once

namespace qrn {
class Heap;
class Session;
}  // namespace qrn

namespace vudore_vadezizi {

qrn::Heap* getCurrentHeap();
qrn::Session* getCurrentSession();

// Kind of the top context of the calling thread: 0 an ordinary context,
// 1 meta-code mode (engine calls build call expressions, table attributes
// column references).
int getCurrentContextKind();

}  // namespace vudore_vadezizi
