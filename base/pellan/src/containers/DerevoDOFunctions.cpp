/*
 * This keeps a process-wide map from function id to FunctionDef, guarded by one mutex. Registering
 * an id replaces any earlier entry, unregistering erases it, and find returns an empty pointer on
 * a miss. call looks the id up under the lock, releases the lock, and then runs the function. An
 * empty JIT definition yields a Void without being called.
 */
#include "DerevoDOFunctions.h"

#include <stdexcept>
#include <unordered_map>

#include "Concurrent.h"
#include "FunctionDef.h"
#include "Void.h"

namespace qrn {

namespace {

struct Registry {
    Mutex mutex;
    std::unordered_map<QRNfunc, FunctionDefSP> functions;
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: callable during exit
    return *r;
}

}  // namespace

ConstantSP DerevoDOFunctions::call(Heap* heap, QRNfunc id, std::vector<ConstantSP>&& arguments) {
    FunctionDefSP function;
    {
        Registry& r = registry();
        LockGuard<Mutex> guard(&r.mutex);
        auto it = r.functions.find(id);
        // The text of a failed map lookup, fixed whatever the standard library says.
        if (it == r.functions.end()) throw std::out_of_range("_Map_base::at");
        // Copying the pointer under the lock keeps the function alive through the call, even if it
        // is unregistered meanwhile.
        function = it->second;
    }
    // An empty JIT definition is never run. The caller gets a Void instead.
    if (dynamic_cast<JITEmptyFunctionDef*>(function.get())) return new Void(false, false);
    return function->call(heap, arguments);
}

void DerevoDOFunctions::registerFunction(QRNfunc id, const FunctionDefSP& function) {
    Registry& r = registry();
    LockGuard<Mutex> guard(&r.mutex);
    // operator[] overwrites an earlier registration for the same id.
    r.functions[id] = function;
}

void DerevoDOFunctions::unregisterFunction(QRNfunc id) {
    Registry& r = registry();
    LockGuard<Mutex> guard(&r.mutex);
    r.functions.erase(id);
}

FunctionDefSP DerevoDOFunctions::find(QRNfunc id) {
    Registry& r = registry();
    LockGuard<Mutex> guard(&r.mutex);
    auto it = r.functions.find(id);
    return it == r.functions.end() ? FunctionDefSP() : it->second;
}

}  // namespace qrn
