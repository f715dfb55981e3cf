// Strategy callback kinds and names, and the order-message field sets of the
// stock (and margin-trading) and bond engines.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestSchema.h"

namespace qrn::BacktestPlugin {

enum UserCallbackType : int {
    INITIALIZE = 0,
    FINALIZE = 1,
    BEFORE_TRADING = 2,
    AFTER_TRADING = 3,
    ON_BAR = 4,
    ON_SNAPSHOT = 5,
    ON_ORDER = 6,
    ON_TRADE = 7,
};

extern const std::unordered_map<UserCallbackType, std::string> callbackNames;

extern const std::string stockOrderFieldsMessage;
extern const std::vector<OrderEnum> stockOrderEnums;
extern const std::vector<DATA_CATEGORY> stockOrderCategories;

extern const std::string bondOrderFieldsMessage;
extern const std::vector<OrderEnum> bondOrderEnums;
extern const std::vector<DATA_CATEGORY> bondOrderCategories;

}  // namespace qrn::BacktestPlugin
