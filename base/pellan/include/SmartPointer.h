// Counted pointers of the host engine.
//
// ObjectPtr<T> points to engine objects (everything derived from Object); the
// count lives inside the object. SmartPointer<T> points to anything else; its
// count lives in a separate block {object, notice word, count}.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qrn {

template <class T>
class ObjectPtr;

// Root of every engine object. Layout: vptr, a reserved word, the count.
class Object {
public:
    constexpr Object() noexcept : reserved_(0), refCount_(0) {}
    // A copy is a new object: it starts unowned.
    constexpr Object(const Object&) noexcept : reserved_(0), refCount_(0) {}
    Object& operator=(const Object&) noexcept { return *this; }
    virtual ~Object();

    virtual ObjectPtr<Object> deepCopy() const;

    int getRefCount() const noexcept { return refCount_.load(std::memory_order_relaxed); }
    void incRef() const noexcept { refCount_.fetch_add(1, std::memory_order_seq_cst); }
    // Returns the count after the decrement.
    int decRef() const noexcept { return refCount_.fetch_sub(1, std::memory_order_seq_cst) - 1; }

protected:
    // For process-wide objects that are constant-initialised and never freed:
    // the count starts far from zero so that no release can reach it.
    struct PinnedTag {};
    static constexpr int PINNED_COUNT = 1 << 30;
    constexpr explicit Object(PinnedTag) noexcept : reserved_(0), refCount_(PINNED_COUNT) {}

private:
    int reserved_;
    mutable std::atomic<int> refCount_;
};

// Deletes an object whose count reached zero. Past a small nesting of deletes
// on one thread, further objects wait in a per-thread list that the outermost
// delete drains, so freeing a deeply nested value never exhausts the stack.
void destroyObject(const Object* obj) noexcept;

// Throws RuntimeException "cast from type<From> to type<To> is not allowed".
[[noreturn]] void throwCastNotAllowed(const std::type_info& from, const std::type_info& to);
// Platform type name with a leading '*' dropped, demangled where possible.
std::string typeNameOf(const std::type_info& info);

template <class T>
class ObjectPtr {
public:
    constexpr ObjectPtr() noexcept : ptr_(nullptr) {}
    constexpr ObjectPtr(std::nullptr_t) noexcept : ptr_(nullptr) {}
    ObjectPtr(T* p) noexcept : ptr_(p) {
        if (ptr_) asObject(ptr_)->incRef();
    }
    ObjectPtr(const ObjectPtr& o) noexcept : ptr_(o.ptr_) {
        if (ptr_) asObject(ptr_)->incRef();
    }
    ObjectPtr(ObjectPtr&& o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ObjectPtr(const ObjectPtr<U>& o) noexcept : ptr_(o.get()) {
        if (ptr_) asObject(ptr_)->incRef();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ObjectPtr(ObjectPtr<U>&& o) noexcept : ptr_(o.detachRaw()) {}

    // Holds a pinned (never freed) object without touching its count; usable
    // in constant initialisation.
    struct PinnedTag {};
    constexpr ObjectPtr(T* pinned, PinnedTag) noexcept : ptr_(pinned) {}

    ~ObjectPtr() {
        if (ptr_) release(asObject(ptr_));
    }

    // The new count is raised before the old one is lowered, so assigning a
    // pointer to the object already held never frees it.
    ObjectPtr& operator=(const ObjectPtr& o) noexcept {
        if (this == &o) return *this;
        T* old = ptr_;
        ptr_ = o.ptr_;
        if (ptr_) asObject(ptr_)->incRef();
        if (old) release(asObject(old));
        return *this;
    }
    ObjectPtr& operator=(ObjectPtr&& o) noexcept {
        if (this == &o) return *this;
        T* old = ptr_;
        ptr_ = o.ptr_;
        o.ptr_ = nullptr;
        if (old) release(asObject(old));
        return *this;
    }
    ObjectPtr& operator=(T* p) noexcept { return *this = ObjectPtr(p); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ObjectPtr& operator=(const ObjectPtr<U>& o) noexcept { return *this = ObjectPtr(o); }

    // The shared release; the caller has checked that obj is not null.
    static void release(const Object* obj) noexcept {
        if (obj->decRef() == 0) destroyObject(obj);
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    bool isNull() const noexcept { return ptr_ == nullptr; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    int count() const noexcept { return ptr_ ? asObject(ptr_)->getRefCount() : 0; }
    void clear() noexcept { *this = ObjectPtr(); }

    // Gives up ownership without releasing; the caller takes the reference.
    T* detachRaw() noexcept {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }

    // Checked downcast; throws for a null pointer as well as for a wrong class.
    // The source class named in the message is T, not the object's real class.
    template <class U>
    ObjectPtr<U> getAs() const {
        if (ptr_) {
            if (U* u = dynamic_cast<U*>(ptr_)) return ObjectPtr<U>(u);
        }
        throwCastNotAllowed(typeid(T), typeid(U));
    }

private:
    static const Object* asObject(const T* p) noexcept { return static_cast<const Object*>(p); }
    T* ptr_;
};

template <class T, class U>
inline bool operator==(const ObjectPtr<T>& a, const ObjectPtr<U>& b) noexcept { return a.get() == b.get(); }
template <class T>
inline bool operator==(const ObjectPtr<T>& a, std::nullptr_t) noexcept { return a.isNull(); }

// Process-wide hook told about count blocks whose notice word is set.
class RefCountHelper {
public:
    virtual ~RefCountHelper();
    virtual void notifyRelease(void* block);
    static RefCountHelper* inst_;
};

// Count block of a SmartPointer: {object, notice word, count}, then the
// destroyer of the object's own class, captured where the pointer was made
// (where the class is complete). Pointers to a class and to its bases share
// one block.
struct SmartPointerCounter {
    void* p_;
    uint64_t notice_;
    std::atomic<int> count_;
    void (*destroy_)(void*);
    SmartPointerCounter(void* p, void (*destroy)(void*)) noexcept : p_(p), notice_(0), count_(1), destroy_(destroy) {}
};

template <class T>
void destroySmartPointerObject(void* p) {
    static_assert(sizeof(T) > 0, "SmartPointer made from a pointer to an incomplete class");
    delete static_cast<T*>(p);
}

template <class T>
class SmartPointer {
public:
    constexpr SmartPointer() noexcept : counter_(nullptr) {}
    constexpr SmartPointer(std::nullptr_t) noexcept : counter_(nullptr) {}
    // A block is made even for a null pointer; both forms are empty for access.
    SmartPointer(T* p) : counter_(new SmartPointerCounter(static_cast<void*>(p), &destroySmartPointerObject<T>)) {}
    SmartPointer(const SmartPointer& o) noexcept : counter_(o.counter_) {
        if (counter_) counter_->count_.fetch_add(1);
    }
    SmartPointer(SmartPointer&& o) noexcept : counter_(o.counter_) { o.counter_ = nullptr; }
    // Only for single-inheritance chains, where a class and its bases share an address.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SmartPointer(const SmartPointer<U>& o) noexcept : counter_(o.counterBlock()) {
        if (counter_) counter_->count_.fetch_add(1);
    }
    ~SmartPointer() { release(counter_); }

    SmartPointer& operator=(const SmartPointer& o) noexcept {
        SmartPointerCounter* c = o.counter_;
        if (c) c->count_.fetch_add(1);
        SmartPointerCounter* old = counter_;
        counter_ = c;
        release(old);
        return *this;
    }
    SmartPointer& operator=(SmartPointer&& o) noexcept {
        if (this == &o) return *this;
        SmartPointerCounter* old = counter_;
        counter_ = o.counter_;
        o.counter_ = nullptr;
        release(old);
        return *this;
    }

    T* get() const noexcept { return counter_ ? static_cast<T*>(counter_->p_) : nullptr; }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    bool isNull() const noexcept { return get() == nullptr; }
    explicit operator bool() const noexcept { return get() != nullptr; }
    int count() const noexcept { return counter_ ? counter_->count_.load() : 0; }
    void clear() noexcept { *this = SmartPointer(); }

    // Turns a borrowed pointer loose: the block forgets the object, so the last
    // release frees only the block. Returns the object.
    T* detach() {
        if (!counter_) counter_ = new SmartPointerCounter(nullptr, nullptr);
        T* p = static_cast<T*>(counter_->p_);
        counter_->p_ = nullptr;
        return p;
    }

    SmartPointerCounter* counterBlock() const noexcept { return counter_; }

private:
    static void release(SmartPointerCounter* c) noexcept {
        if (!c) return;
        if (c->count_.fetch_sub(1) != 1) return;
        if (c->notice_ != 0 && RefCountHelper::inst_) RefCountHelper::inst_->notifyRelease(c);
        if (c->p_ && c->destroy_) c->destroy_(c->p_);
        delete c;
    }
    SmartPointerCounter* counter_;
};

// Engine classes passed around by counted pointer.
class Constant;
class Vector;
class Table;
class Dictionary;
class Set;
class FunctionDef;
class Heap;
class Session;
class SymbolBase;
class Output;
class ByteArrayCodeBuffer;
class DataInputStream;
class DataOutputStream;
class OptimizeContext;
class OOClass;
class QuorinClass;

typedef ObjectPtr<Constant> ConstantSP;
typedef ObjectPtr<Vector> VectorSP;
typedef ObjectPtr<Table> TableSP;
typedef ObjectPtr<Dictionary> DictionarySP;
typedef ObjectPtr<Set> SetSP;
typedef ObjectPtr<FunctionDef> FunctionDefSP;
typedef SmartPointer<Heap> HeapSP;
typedef SmartPointer<Session> SessionSP;
typedef SmartPointer<SymbolBase> SymbolBaseSP;
typedef SmartPointer<Output> OutputSP;
typedef SmartPointer<ByteArrayCodeBuffer> ByteArrayCodeBufferSP;
typedef SmartPointer<DataInputStream> DataInputStreamSP;
typedef SmartPointer<DataOutputStream> DataOutputStreamSP;

}  // namespace qrn
