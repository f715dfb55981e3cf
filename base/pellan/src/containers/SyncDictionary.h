// Synchronized dictionaries (syncDict): a hash dictionary that takes a lock
// around every read and write, for writers on several threads.
#pragma once

#include <mutex>

#include "Concurrent.h"
#include "Dictionary.h"

namespace qrn::containers {

// As Util::createDictionary, synchronized; empty when a type is not supported.
ObjectPtr<Dictionary> createSynchronizedDictionary(DATA_TYPE keyType, DATA_TYPE valueType, bool ordered,
                                                   int keyScale = 0, int valueScale = 0);
// The lock of a synchronized dictionary, to hold across a read-modify-write (it
// is recursive: the dictionary's own calls take it again); null for any other value.
qrn::Mutex* synchronizedLock(const Constant* value);

}  // namespace qrn::containers
