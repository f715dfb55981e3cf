// Values another session or thread can reach: the tables they hold get their locks before that.
#pragma once

#include "Constant.h"

namespace qrn::containers {

// Turns on the lock of every table `value` holds at any depth (the value itself, a tuple's elements,
// an ANY dictionary's values) and marks the tuples and dictionaries among them, so that a table set into
// one of those later is locked before it is stored. Called before another session can first reach the
// value (share); a synchronized dictionary is so marked from birth.
void lockReachableTables(const ConstantSP& value);

}  // namespace qrn::containers
