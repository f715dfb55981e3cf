// The message dictionary of one symbol in a step handed to a callback as
// dictionaries. It is re-pointed at the symbol's row for every row and read
// from the bound columns only when something looks into it: strategies that
// never read a symbol's message pay nothing for it.
#pragma once

#include <string>
#include <vector>

#include "ForwardingDictionary.h"

namespace qrn::BacktestPlugin {

class StepMessage final : public ForwardingDictionary {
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
    bool detached() const { return columns_ == nullptr; }

protected:
    const DictionarySP& target() const override { return inner(); }

private:
    const DictionarySP& inner() const {
        if (pending_) settle();
        return dict_;
    }

    mutable DictionarySP dict_;
    mutable std::vector<ConstantSP> values_;  // the dictionary's values, refilled in place
    mutable unsigned long long filledVersion_ = 0;  // the dictionary's version as last filled
    const std::vector<ConstantSP>* columns_;
    const std::vector<std::string>* names_;
    const std::vector<std::string>* extraNames_;
    int row_ = 0;
    mutable bool pending_ = false;
};

}  // namespace qrn::BacktestPlugin
