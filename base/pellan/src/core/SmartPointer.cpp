#include "SmartPointer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "Exceptions.h"

namespace qrn {

Object::~Object() = default;

ObjectPtr<Object> Object::deepCopy() const { throw RuntimeException("Object::deepCopy not implemented yet."); }

std::string typeNameOf(const std::type_info& info) {
    const char* raw = info.name();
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
