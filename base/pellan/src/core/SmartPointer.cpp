/*
 * Deletes objects without unbounded recursion. Once deletes nest 64 deep in a thread, further
 * objects go onto a per-thread pending list, which the outermost delete drains afterwards. Also
 * holds the type-name demangling used in cast errors and the default release hook, which does
 * nothing.
 */
#include "SmartPointer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "Exceptions.h"

namespace qrn {

Object::~Object() = default;

namespace {

// Deletes nest this deep before objects are deferred: shallow values free in
// their natural order.
constexpr int kDirectDeleteDepth = 64;

// Plain data only: objects may be released while the thread's destructors run.
struct PendingDeletes {
    int depth;
    const Object** items;
    size_t size;
    size_t capacity;
};
thread_local PendingDeletes pending = {0, nullptr, 0, 0};

bool defer(const Object* obj) noexcept {
    if (pending.size == pending.capacity) {
        size_t grown = pending.capacity ? pending.capacity * 2 : 256;
        void* p = std::realloc(pending.items, grown * sizeof(const Object*));
        // On failure the old array stays intact, and the caller deletes the object directly
        // instead.
        if (p == nullptr) return false;
        pending.items = static_cast<const Object**>(p);
        pending.capacity = grown;
    }
    pending.items[pending.size++] = obj;
    return true;
}

}  // namespace

void destroyObject(const Object* obj) noexcept {
    // If defer fails, the object is still deleted, only deeper in the stack.
    if (pending.depth >= kDirectDeleteDepth && defer(obj)) return;
    bool outermost = pending.depth == 0;
    ++pending.depth;
    delete obj;
    if (outermost) {
        while (pending.size > 0) delete pending.items[--pending.size];
        std::free(pending.items);
        pending.items = nullptr;
        pending.capacity = 0;
    }
    --pending.depth;
}

ObjectPtr<Object> Object::deepCopy() const { throw RuntimeException("Object::deepCopy not implemented yet."); }

std::string typeNameOf(const std::type_info& info) {
    const char* raw = info.name();
    // Skips a leading '*' that some type names carry. A failed demangle falls back to the raw
    // name.
    if (*raw == '*') ++raw;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(raw);
}

void throwCastNotAllowed(const std::type_info& from, const std::type_info& to) {
    throw RuntimeException("cast from type<" + typeNameOf(from) + "> to type<" + typeNameOf(to) + "> is not allowed");
}

RefCountHelper::~RefCountHelper() = default;
void RefCountHelper::notifyRelease(void*) {}
// No helper is installed unless the runtime sets one.
RefCountHelper* RefCountHelper::inst_ = nullptr;

}  // namespace qrn
