#include "StepMessage.h"

#include "CoreRows.h"
#include "Scalar.h"
#include "Void.h"

namespace qrn::BacktestPlugin {

StepMessage::StepMessage(const std::string& symbol, const std::vector<ConstantSP>* columns,
                         const std::vector<std::string>* names, const std::vector<std::string>* extraNames,
                         const std::vector<DATA_TYPE>& types, bool schemaTypes)
    : ForwardingDictionary(DT_STRING, DT_ANY, MIXED), dict_(corerows::newDict()), columns_(columns), names_(names),
      extraNames_(extraNames) {
    const std::vector<ConstantSP>& cols = *columns;
    for (size_t j = 0; j < cols.size(); ++j) {
        bool schema = j < names->size();
        const std::string& key = schema ? (*names)[j] : (*extraNames)[j - names->size()];
        DATA_TYPE t = schema && schemaTypes ? types[j] : cols[j]->getType();
        if (t == DT_SYMBOL) t = DT_STRING;
        ConstantSP value = j == 0 ? ConstantSP(new String(symbol))
                           : t == DT_STRING ? ConstantSP(new String(""))
                           : t < ARRAY_TYPE_BASE ? Util::createConstant(t)
                                                 : ConstantSP(new Void());
        dict_->set(new String(key), value);
        values_.push_back(value);
    }
    filledVersion_ = dict_->version();
}

void StepMessage::settle() const {
    if (!pending_) return;
    pending_ = false;
    if (columns_ == nullptr) return;
    const std::vector<ConstantSP>& cols = *columns_;
    size_t schemaCount = names_->size();
    // The strategy wrote to or erased from the last row's dictionary: the keys are the message's
    // own again, so no written value or missing key reaches this row.
    if (dict_->version() != filledVersion_) {
        dict_ = corerows::newDict();
        for (size_t j = 0; j < values_.size(); ++j) {
            const std::string& key = j < schemaCount ? (*names_)[j] : (*extraNames_)[j - schemaCount];
            dict_->set(new String(key), values_[j]);
        }
    }
    for (size_t j = 1; j < cols.size() && j < values_.size(); ++j) {
        ConstantSP& value = values_[j];
        // Held past its step by a reader (the message and its dictionary are the owners): the
        // reader keeps it as it was, the message reads into a value of its own.
        bool fresh = value->heldOutside(2);
        if (fresh) value = value->getValue();
        if (corerows::readRowValue(value, cols[j], row_) || fresh) {
            const std::string& key = j < schemaCount ? (*names_)[j] : (*extraNames_)[j - schemaCount];
            dict_->set(new String(key), value);
        }
    }
    filledVersion_ = dict_->version();
}

}  // namespace qrn::BacktestPlugin
