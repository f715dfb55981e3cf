#include "DeferredDictionary.h"

#include "Exceptions.h"
#include "TypeTraits.h"

namespace qrn::BacktestPlugin {

DeferredDictionary::DeferredDictionary(DATA_TYPE keyType, DATA_TYPE valueType, std::function<DictionarySP()> builder)
    : Dictionary(keyType, valueType, categoryOf(valueType)), builder_(std::move(builder)) {}

DeferredDictionary::~DeferredDictionary() = default;

const DictionarySP& DeferredDictionary::value() const {
    if (value_.isNull()) {
        if (!builder_) throw RuntimeException("A callback message was read after its step ended.");
        value_ = builder_();
        builder_ = nullptr;
    }
    return value_;
}

void DeferredDictionary::settle(int ownRefs) {
    if (value_.isNull() && builder_ && getRefCount() > ownRefs) value();
    builder_ = nullptr;
}

void DeferredDictionary::clear() {
    value()->clear();
    touch();
}

bool DeferredDictionary::remove(const ConstantSP& key) {
    touch();
    return value()->remove(key);
}

bool DeferredDictionary::set(const ConstantSP& key, const ConstantSP& v) {
    touch();
    return value()->set(key, v);
}

}  // namespace qrn::BacktestPlugin
