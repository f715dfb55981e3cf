#include "ScriptStack.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace qrn::script {

namespace {

// Room kept for the engine code a script calls once the guard has passed.
constexpr size_t kStackReserve = 128 * 1024;

// Lowest address the interpreter lets the calling thread's stack reach; 0
// until computed, 1 when the stack bounds are unknown (never exhausted).
thread_local uintptr_t stackFloor = 0;

uintptr_t computeFloor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr || size <= kStackReserve) return 1;
    return reinterpret_cast<uintptr_t>(low) + kStackReserve;
}

}  // namespace

bool stackNearlyExhausted() {
    if (stackFloor == 0) stackFloor = computeFloor();
    char probe;
    return reinterpret_cast<uintptr_t>(&probe) < stackFloor;
}

}  // namespace qrn::script
