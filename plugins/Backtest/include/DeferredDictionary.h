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

#include "ForwardingDictionary.h"

namespace qrn::BacktestPlugin {

class DeferredDictionary : public ForwardingDictionary {
public:
    // keyType and valueType are those of the dictionary the builder returns.
    DeferredDictionary(DATA_TYPE keyType, DATA_TYPE valueType, std::function<DictionarySP()> builder);
    ~DeferredDictionary() override;

    // The built dictionary (built now if not yet).
    const DictionarySP& value() const;
    // Builds the value when a holder other than `ownRefs` references remains; drops the builder.
    void settle(int ownRefs);
    bool built() const { return !value_.isNull(); }

protected:
    const DictionarySP& target() const override { return value(); }

private:
    mutable std::function<DictionarySP()> builder_;
    mutable DictionarySP value_;
};

}  // namespace qrn::BacktestPlugin
