/*
 * Wraps malloc and free, asking for one byte when zero is requested; small allocations can be made
 * to fail on purpose, counted per thread.
 */
#include "Alloc.h"

#include <cstdlib>

namespace qrn {

namespace {
thread_local int pendingSmallAllocFailures = 0;
}

void* myAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* mySmallAlloc(size_t size) {
    if (pendingSmallAllocFailures > 0) {
        --pendingSmallAllocFailures;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

void myFree(void* ptr) { std::free(ptr); }

// Replaces any failures still pending rather than adding to them.
void failNextSmallAllocs(int count) { pendingSmallAllocFailures = count; }

}  // namespace qrn
