// The message dictionary of one symbol in a step handed to a callback as
// dictionaries. It is re-pointed at the symbol's row for every row and read
// from the bound columns only when something looks into it: strategies that
// never read a symbol's message pay nothing for it.
#pragma once

#include <string>
#include <vector>

#include "Dictionary.h"

namespace qrn::BacktestPlugin {

class StepMessage final : public Dictionary {
public:
    // `columns` (schema columns, then extra columns) and the two name lists stay the engine's;
    // the engine fills or detaches every message before they change or go.
    StepMessage(const std::string& symbol, const std::vector<ConstantSP>* columns,
                const std::vector<std::string>* names, const std::vector<std::string>* extraNames,
                const std::vector<DATA_TYPE>& types, bool schemaTypes);

    // Reads `row` on the next look.
    void point(int row) {
        row_ = row;
        pending_ = true;
    }
    // Reads the pending row now (before the bound columns change).
    void settle() const;
    // Reads the pending row now, then reads no columns any more.
    void detach() {
        settle();
        columns_ = nullptr;
    }

    int getKeyExtraParam() const override { return inner()->getKeyExtraParam(); }
    bool isOrdered() const override { return inner()->isOrdered(); }
    void clear() override;
    bool remove(const ConstantSP& key) override;
    bool set(const ConstantSP& key, const ConstantSP& value) override;
    using Dictionary::set;
    ConstantSP getMember(const ConstantSP& key) const override { return inner()->getMember(key); }
    ConstantSP getMember(const std::string& key) const override { return inner()->getMember(key); }
    bool contain(const ConstantSP& key) const override { return inner()->contain(key); }
    void contain(const ConstantSP& target, const ConstantSP& result) const override { inner()->contain(target, result); }
    using Dictionary::contain;
    ConstantSP keys() const override { return inner()->keys(); }
    ConstantSP values() const override { return inner()->values(); }
    std::string getString() const override { return inner()->getString(); }
    INDEX size() const override { return inner()->size(); }
    INDEX count() const override { return inner()->count(); }
    DATA_TYPE getRawType() const override { return inner()->getRawType(); }
    int getExtraParam() const override { return inner()->getExtraParam(); }
    ConstantSP getValue() const override { return inner()->getValue(); }
    ConstantSP getInstance() const override { return inner()->getInstance(); }
    long long getAllocatedMemory() const override { return sizeof(*this) + inner()->getAllocatedMemory(); }

private:
    const DictionarySP& inner() const {
        if (pending_) settle();
        return dict_;
    }

    DictionarySP dict_;
    mutable std::vector<ConstantSP> values_;  // the dictionary's values, refilled in place
    const std::vector<ConstantSP>* columns_;
    const std::vector<std::string>* names_;
    const std::vector<std::string>* extraNames_;
    int row_ = 0;
    mutable bool pending_ = false;
};

}  // namespace qrn::BacktestPlugin
