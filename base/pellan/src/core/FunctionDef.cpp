/*
 * Implements the base callable definition. The constructors derive the required and maximum
 * argument counts and pack the return, aggregation and sequential flags into bit fields. The
 * generic call overloads all lead into the vector-of-values overload that subclasses supply. JIT
 * state lives in an AvoltRegistration reached through avolt_.link; the first registration() call
 * creates it, and it is reference counted so that copies sharing it free it with the last holder.
 * The entry pointer is atomic, while the return class is read and written under the registration's
 * mutex. JITEmptyFunctionDef takes no parameters, and every call or value request returns a fresh
 * Void.
 */
#include "FunctionDef.h"

#include <mutex>

#include "Concurrent.h"
#include "Void.h"

namespace qrn {

// Made at a function's first registration, shared by the copies of the function (which may
// outlive it) and freed with the last of them.
struct AvoltRegistration {
    // Starts at 1 for the link that created it; retain and release adjust it afterwards.
    std::atomic<int> refs{1};
    // Stays null until bindAvoltEntry stores a compiled entry.
    std::atomic<AvoltJitFuncPtr> entry{nullptr};
    // Guards returnClass only; entry is atomic and needs no lock.
    mutable qrn::Mutex mutex;
    ConstantSP returnClass;
};

FunctionDef::FunctionDef(int defType, const std::string& name, const std::vector<ParamSP>& params,
                         bool hasReturnValue, bool aggregation, bool sequential, bool variableParamCount)
    : Constant(DF_SCALAR, DT_FUNCTIONDEF, SYSTEM),
      defType_(defType),
      minParamNum_(0),
      maxParamNum_(static_cast<int>(params.size())),
      variableParamCount_(variableParamCount),
      name_(name),
      params_(params) {
    // Counts leading parameters without a default, and a null ParamSP counts as required. For
    // example, (a, b=1, c) gives minParamNum_ 1, because the loop stops at b, while maxParamNum_
    // is 3.
    for (const ParamSP& p : params_) {
        if (p.isNull() || !p->hasDefaultValue()) ++minParamNum_;
        else break;  // a defaulted parameter ends the required ones
    }
    setBit(funcFlag_, FLAG_HAS_RETURN, hasReturnValue);
    setBit(funcFlag_, FLAG_AGGREGATION, aggregation);
    setBit(extraFlag_, EXTRA_SEQUENTIAL, sequential);
}

// Takes explicit counts and leaves params_ empty, so getParam returns a null ParamSP for every
// index.
FunctionDef::FunctionDef(int defType, const std::string& name, int minParamCount, int maxParamCount,
                         bool hasReturnValue, bool aggregation, bool sequential)
    : Constant(DF_SCALAR, DT_FUNCTIONDEF, SYSTEM),
      defType_(defType),
      minParamNum_(minParamCount),
      maxParamNum_(maxParamCount),
      name_(name) {
    setBit(funcFlag_, FLAG_HAS_RETURN, hasReturnValue);
    setBit(funcFlag_, FLAG_AGGREGATION, aggregation);
    setBit(extraFlag_, EXTRA_SEQUENTIAL, sequential);
}

FunctionDef::~FunctionDef() = default;

// An out-of-range index returns a null ParamSP instead of throwing.
ParamSP FunctionDef::getParam(int index) const {
    if (index < 0 || index >= static_cast<int>(params_.size())) return ParamSP();
    return params_[index];
}

ConstantSP FunctionDef::getBody() const { return ConstantSP(); }

// Packs the two arguments into a vector and forwards them to the vector overload, which subclasses
// implement.
ConstantSP FunctionDef::call(Heap* heap, const ConstantSP& a, const ConstantSP& b) {
    std::vector<ConstantSP> arguments{a, b};
    return call(heap, arguments);
}

ConstantSP FunctionDef::call(Heap* heap, std::vector<ObjectPtr<Object>>& arguments) {
    std::vector<ConstantSP> values;
    values.reserve(arguments.size());
    for (ObjectPtr<Object>& obj : arguments) {
        // Arguments that are not Constants become null entries, so positions still line up with
        // parameters; each Constant is resolved through getValue(heap).
        Constant* c = dynamic_cast<Constant*>(obj.get());
        values.push_back(c ? c->getValue(heap) : ConstantSP());
    }
    return call(heap, values);
}

ConstantSP FunctionDef::getClosure() const { return ConstantSP(); }
int FunctionDef::getLocalVariableCount() const { return 0; }

// The base class has no JIT implementation; subclasses that register one override this.
void FunctionDef::registerAvoltImplementation(void*) {
    throw RuntimeException("registerAvoltImplementation not implemented.");
}

AvoltJitFuncPtr FunctionDef::getAvoltJitFuncPtr() {
    throw RuntimeException(getScript() +
                           " is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
}

// {0, 0} is the signature reported by functions without a JIT form.
std::pair<uint32_t, uint32_t> FunctionDef::getAvoltSignature() const { return {0, 0}; }

// A relaxed increment is enough because the caller already holds a reference that keeps the count
// above zero.
AvoltRegistration* FunctionDef::retain(AvoltRegistration* registration) noexcept {
    if (registration) registration->refs.fetch_add(1, std::memory_order_relaxed);
    return registration;
}

void FunctionDef::release(AvoltRegistration* registration) noexcept {
    // acq_rel makes every earlier write through other references visible to the thread that sees
    // the count reach zero and deletes the registration.
    if (registration && registration->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete registration;
}

FunctionDef::AvoltLink& FunctionDef::AvoltLink::operator=(const AvoltLink& other) {
    // Retaining the new registration before releasing the old one means that when both links
    // already share it, the count never drops to zero in between.
    if (this != &other)
        release(link.exchange(retain(other.link.load(std::memory_order_acquire)), std::memory_order_acq_rel));
    return *this;
}

// The registration must be non-null; the entry read is null until bindAvoltEntry has run.
AvoltJitFuncPtr FunctionDef::entryOf(const AvoltRegistration* registration) {
    return registration->entry.load(std::memory_order_acquire);
}

// Creates the registration lazily. When two threads race, compare_exchange_strong loads the
// winner's pointer into r on failure, so the loser frees its own object and returns the shared
// one.
AvoltRegistration* FunctionDef::registration() {
    AvoltRegistration* r = avolt_.link.load(std::memory_order_acquire);
    if (r) return r;
    auto* made = new AvoltRegistration();
    if (avolt_.link.compare_exchange_strong(r, made, std::memory_order_acq_rel)) return made;
    delete made;  // another thread registered first
    return r;
}

void FunctionDef::bindAvoltEntry(AvoltJitFuncPtr entry) {
    registration()->entry.store(entry, std::memory_order_release);
}

// Returns a null ConstantSP when nothing was ever registered. The lock keeps the copy from racing
// setAvoltReturnClass.
ConstantSP FunctionDef::getAvoltReturnClass() const {
    AvoltRegistration* r = avolt_.link.load(std::memory_order_acquire);
    if (!r) return ConstantSP();
    std::lock_guard<qrn::Mutex> guard(r->mutex);
    return r->returnClass;
}

void FunctionDef::setAvoltReturnClass(const ConstantSP& cls) {
    AvoltRegistration* r = avolt_.link.load(std::memory_order_acquire);
    // A registration must already exist, for example through bindAvoltEntry; this method never
    // creates one.
    if (!r) throw RuntimeException("setAvoltReturnClass needs a registered implementation.");
    std::lock_guard<qrn::Mutex> guard(r->mutex);
    r->returnClass = cls;
}
// No JIT state to reset in the base class.
void FunctionDef::resetAvoltState() {}

// An EMPTYFUNC definition with no parameters that reports a return value and is neither aggregate,
// sequential nor variadic.
JITEmptyFunctionDef::JITEmptyFunctionDef(const std::string& name)
    : FunctionDef(EMPTYFUNC, name, std::vector<ParamSP>(), true, false, false, false) {}

JITEmptyFunctionDef::~JITEmptyFunctionDef() = default;

void JITEmptyFunctionDef::emptyJITFunc(char*, Heap*, char*, int) {}

// Each call allocates a new Void instead of sharing one instance.
ConstantSP JITEmptyFunctionDef::call(Heap*, std::vector<ConstantSP>&) { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::call(Heap*, const ConstantSP&, const ConstantSP&) { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::call(Heap*, std::vector<ObjectPtr<Object>>&) { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::getValue() const { return new Void(false, false); }
ConstantSP JITEmptyFunctionDef::getInstance() const { return new Void(false, false); }
// Writes nothing and reports zero bytes.
int JITEmptyFunctionDef::serialize(Heap*, const ByteArrayCodeBufferSP&) const { return 0; }

}  // namespace qrn
