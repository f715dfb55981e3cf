// Host allocators. Thin over malloc/free; memory from any of them is released with myFree.
#pragma once

#include <cstddef>

namespace qrn {

// Returns null when no memory is left; never throws.
void* myAlloc(size_t size);
// For small, short-lived objects (log lines, hazard records); null when no memory is left.
void* mySmallAlloc(size_t size);
void myFree(void* ptr);

// Test seam: the next `count` calls of mySmallAlloc on the calling thread return null.
void failNextSmallAllocs(int count);

}  // namespace qrn
