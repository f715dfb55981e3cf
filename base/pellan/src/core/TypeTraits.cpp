/*
 * Allocates column storage. Requests of 4 MiB or more are 2 MiB aligned, with huge pages advised
 * for the whole-page prefix (5 MiB advises 4 MiB). Smaller requests use malloc, and any failure
 * throws MemoryException.
 */
#include "TypeTraits.h"

#include <sys/mman.h>

#include <cstdlib>

#include "Exceptions.h"

namespace qrn {

void* allocColumn(size_t bytes) {
    constexpr size_t HUGE_PAGE = size_t(2) << 20;
    void* p = nullptr;
    if (bytes >= 2 * HUGE_PAGE) {
        if (posix_memalign(&p, HUGE_PAGE, bytes) != 0) throw MemoryException();
        madvise(p, bytes & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
        return p;
    }
    p = std::malloc(bytes == 0 ? 16 : bytes);
    if (p == nullptr) throw MemoryException();
    return p;
}

}  // namespace qrn
