// The fields of one order of the usual six-field tuple (symbol, timestamp, orderType, price,
// orderQty, direction) as a caller read them itself, so that no tuple value is built for it.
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
};

}  // namespace qrn::BacktestPlugin
