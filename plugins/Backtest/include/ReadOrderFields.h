// The fields of one order of the usual six-field tuple (symbol, timestamp, orderType, price,
// orderQty, direction), or of the nine-field one of futures and options (symbol, symbolSource,
// timestamp, orderType, price, stopPrice, orderQty, direction, timeInForce), as a caller read them
// itself, so that no tuple value is built for it.
#pragma once

#include <string>

namespace qrn {
class Constant;
}

namespace qrn::BacktestPlugin {

// The engine reads each scalar exactly as it reads the tuple's field of that place; the caller
// owns the scalars (they may live on its stack) for the duration of the call.
struct ReadOrderFields {
    std::string symbol;
    const Constant* timestamp = nullptr;  // a TEMPORAL scalar
    const Constant* orderType = nullptr;  // INTEGRAL or FLOATING scalars from here on
    const Constant* price = nullptr;
    const Constant* orderQty = nullptr;
    const Constant* direction = nullptr;
    // The nine-field form's own fields; stopPrice and timeInForce are null in the six-field form.
    std::string symbolSource;
    const Constant* stopPrice = nullptr;
    const Constant* timeInForce = nullptr;
    bool nineFields() const { return stopPrice != nullptr; }
};

}  // namespace qrn::BacktestPlugin
