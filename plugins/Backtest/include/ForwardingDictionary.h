// A dictionary that answers every operation with another one, found or made by target():
// the callback messages whose content is read only when (and if) something looks into it.
#pragma once

#include <string>

#include "Dictionary.h"

namespace qrn::BacktestPlugin {

// Each override below passes its call to the dictionary that target() returns, asking for it anew
// every time, so a subclass may find or build that dictionary only when an operation first needs
// it.
class ForwardingDictionary : public Dictionary {
public:
    using Dictionary::Dictionary;

    int getKeyExtraParam() const override { return target()->getKeyExtraParam(); }
    bool isOrdered() const override { return target()->isOrdered(); }
    // Here touch() runs after the target is cleared, while remove and set call it before changing
    // the target.
    void clear() override {
        target()->clear();
        touch();
    }
    bool remove(const ConstantSP& key) override {
        touch();
        return target()->remove(key);
    }
    bool set(const ConstantSP& key, const ConstantSP& value) override {
        touch();
        return target()->set(key, value);
    }
    using Dictionary::set;
    ConstantSP getMember(const ConstantSP& key) const override { return target()->getMember(key); }
    ConstantSP getMember(const std::string& key) const override { return target()->getMember(key); }
    bool contain(const ConstantSP& key) const override { return target()->contain(key); }
    void contain(const ConstantSP& what, const ConstantSP& result) const override { target()->contain(what, result); }
    using Dictionary::contain;
    ConstantSP keys() const override { return target()->keys(); }
    ConstantSP values() const override { return target()->values(); }
    std::string getString() const override { return target()->getString(); }
    INDEX size() const override { return target()->size(); }
    INDEX count() const override { return target()->count(); }
    DATA_TYPE getRawType() const override { return target()->getRawType(); }
    int getExtraParam() const override { return target()->getExtraParam(); }
    ConstantSP getValue() const override { return target()->getValue(); }
    ConstantSP getInstance() const override { return target()->getInstance(); }
    // Memory is reported as the target's, not counted for the forwarding object itself.
    long long getAllocatedMemory() const override { return target()->getAllocatedMemory(); }

protected:
    // The dictionary every operation reads or changes.
    virtual const DictionarySP& target() const = 0;
};

}  // namespace qrn::BacktestPlugin
