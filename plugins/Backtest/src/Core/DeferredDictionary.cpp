/*
 * Builds the wrapped dictionary on first read with the builder, then drops the builder; after
 * settle, a dictionary never built throws when read.
 */
#include "DeferredDictionary.h"

#include "Exceptions.h"
#include "TypeTraits.h"

namespace qrn::BacktestPlugin {

DeferredDictionary::DeferredDictionary(DATA_TYPE keyType, DATA_TYPE valueType, std::function<DictionarySP()> builder)
    : ForwardingDictionary(keyType, valueType, categoryOf(valueType)), builder_(std::move(builder)) {}

DeferredDictionary::~DeferredDictionary() = default;

const DictionarySP& DeferredDictionary::value() const {
    if (value_.isNull()) {
        if (!builder_) throw RuntimeException("A callback message was read after its step ended.");
        value_ = builder_();
        builder_ = nullptr;
    }
    return value_;
}

// Builds now only when references beyond the caller's ownRefs exist; the builder is dropped in
// every case.
void DeferredDictionary::settle(int ownRefs) {
    if (value_.isNull() && builder_ && getRefCount() > ownRefs) value();
    builder_ = nullptr;
}

}  // namespace qrn::BacktestPlugin
