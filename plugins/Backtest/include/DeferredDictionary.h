// A dictionary built when it is first read: a callback's message whose building costs more
// than a callback that never reads it. Every operation of a dictionary builds the value once
// and then reads or changes the built one, so the reader sees an ordinary dictionary.
// The builder reads engine state that moves on after the step: the engine calls settle()
// when the step's state is about to change (the callback returned, an order goes to the
// simulator), which builds the value if anyone still holds this dictionary and drops the
// builder either way.
#pragma once

#include <functional>
#include <string>

#include "Dictionary.h"

namespace qrn::BacktestPlugin {

class DeferredDictionary : public Dictionary {
public:
    // keyType and valueType are those of the dictionary the builder returns.
    DeferredDictionary(DATA_TYPE keyType, DATA_TYPE valueType, std::function<DictionarySP()> builder);
    ~DeferredDictionary() override;

    // The built dictionary (built now if not yet).
    const DictionarySP& value() const;
    // Builds the value when a holder other than `ownRefs` references remains; drops the builder.
    void settle(int ownRefs);
    bool built() const { return !value_.isNull(); }

    int getKeyExtraParam() const override { return value()->getKeyExtraParam(); }
    bool isOrdered() const override { return value()->isOrdered(); }
    void clear() override;
    bool remove(const ConstantSP& key) override;
    bool set(const ConstantSP& key, const ConstantSP& value) override;
    using Dictionary::set;
    ConstantSP getMember(const ConstantSP& key) const override { return value()->getMember(key); }
    ConstantSP getMember(const std::string& key) const override { return value()->getMember(key); }
    bool contain(const ConstantSP& key) const override { return value()->contain(key); }
    void contain(const ConstantSP& target, const ConstantSP& result) const override {
        value()->contain(target, result);
    }
    ConstantSP keys() const override { return value()->keys(); }
    ConstantSP values() const override { return value()->values(); }
    std::string getString() const override { return value()->getString(); }
    INDEX size() const override { return value()->size(); }
    INDEX count() const override { return value()->count(); }
    DATA_TYPE getRawType() const override { return value()->getRawType(); }
    int getExtraParam() const override { return value()->getExtraParam(); }
    ConstantSP getValue() const override { return value()->getValue(); }
    ConstantSP getInstance() const override { return value()->getInstance(); }
    long long getAllocatedMemory() const override { return value()->getAllocatedMemory(); }

private:
    mutable std::function<DictionarySP()> builder_;
    mutable DictionarySP value_;
};

}  // namespace qrn::BacktestPlugin
