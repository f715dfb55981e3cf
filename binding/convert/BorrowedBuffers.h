// Engine vectors over buffers that Python objects own (Arrow buffers): the
// vector reads them in place and holds one reference to the owner, handed
// back with the interpreter lock held whichever thread lets go of it.
#pragma once

#include <pybind11/pybind11.h>

#include "SmartPointer.h"
#include "Types.h"

namespace converter {

// A vector of type over size elements at data, kept alive by owner: nothing
// is copied until a write, which takes a private copy first. Empty when the
// type has no fixed-width form.
qrn::VectorSP borrowFromPython(int type, qrn::INDEX size, int scale, const void* data, bool containsNull,
                               pybind11::handle owner);

// Lets go of the owners dropped on threads without the interpreter lock;
// needs the lock. Runs on its own at the interpreter's next pending-call check.
void releasePendingOwners();

}  // namespace converter
