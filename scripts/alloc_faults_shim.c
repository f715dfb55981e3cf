/* Allocation-failure injection for scripts/alloc_faults.py (preloaded with LD_PRELOAD).

   Once armed, the n-th allocation (of at least min_size bytes) answers NULL with ENOMEM, and with
   `persistent` every later one too, as SQLite's fault-injection harness fails its n-th malloc.
   Unarmed it adds one atomic load per allocation. The process arms and disarms it itself, through
   ctypes, around the one step under test:

       allocfail_arm(n, persistent, min_size);  ... step ...;  seen = allocfail_disarm();

   allocfail_failed() tells whether the armed failure was reached (seen < n: the step ran whole).
   allocfail_other_threads(1) before arming counts only allocations made on threads other than the
   one that arms: the workers a step starts or hands work to.
   free() is glibc's own; malloc and its kin go to glibc's __libc_* entry points. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_long armedAt = -1; /* -1: off; otherwise the count that fails */
static atomic_int persistentFail = 0;
static atomic_size_t minSize = 0;
static atomic_long seen = 0;
static atomic_long failed = 0;
static atomic_int otherThreadsOnly = 0;
static pthread_t armedBy;

void allocfail_other_threads(int on) { atomic_store(&otherThreadsOnly, on); }

void allocfail_arm(long n, int persistent, size_t min_size) {
    atomic_store(&seen, 0);
    atomic_store(&failed, 0);
    atomic_store(&persistentFail, persistent);
    atomic_store(&minSize, min_size);
    armedBy = pthread_self();
    atomic_store(&armedAt, n);
}

long allocfail_disarm(void) {
    atomic_store(&armedAt, -1);
    return atomic_load(&seen);
}

long allocfail_failed(void) { return atomic_load(&failed); }

static int shouldFail(size_t size) {
    long at = atomic_load_explicit(&armedAt, memory_order_relaxed);
    if (at < 0) return 0;
    if (size < atomic_load_explicit(&minSize, memory_order_relaxed)) return 0;
    if (atomic_load_explicit(&otherThreadsOnly, memory_order_relaxed) && pthread_equal(pthread_self(), armedBy)) return 0;
    long k = atomic_fetch_add(&seen, 1) + 1;
    if (k == at || (k > at && atomic_load_explicit(&persistentFail, memory_order_relaxed))) {
        atomic_fetch_add(&failed, 1);
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void* malloc(size_t size) { return shouldFail(size) ? NULL : __libc_malloc(size); }

void* calloc(size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
    return shouldFail(total) ? NULL : __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    /* A failed realloc leaves the old block as it was. */
    if (size != 0 && shouldFail(size)) return NULL;
    return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) { return shouldFail(size) ? NULL : __libc_memalign(alignment, size); }

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (shouldFail(size)) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}
