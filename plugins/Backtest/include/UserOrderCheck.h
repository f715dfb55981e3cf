// Checks of a strategy's order message (a tuple with one element per field,
// or a table with one column per field) against the field set of its order
// kind, and the small order-record helpers shared by the engines.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "ArgStream.h"
#include "BacktestSchema.h"
#include "GeneralOrderInfo.h"
#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

enum OrderType : int {};

// Field code -> the value carrying it; `rows` receives the number of orders.
// In a tuple a VOID element takes the default of its position, and INTEGRAL and
// FLOATING stand for each other; a table must match exactly.
std::unordered_map<int, ConstantSP> checkUserOrderInfo(const ConstantSP& message, const std::string& fieldsMessage,
                                                       const std::vector<OrderEnum>& codes,
                                                       const std::vector<DATA_CATEGORY>& categories,
                                                       const std::unordered_map<int, ConstantSP>& defaults,
                                                       int& rows);

// The fields of a tuple read by scalarTupleFields: borrowed from the tuple's own elements (valid while
// the tuple lives), or held here when the tuple hands out copies.
struct TupleFields {
    static constexpr size_t MAX = 13;
    const Constant* at[MAX] = {};
    ConstantSP held[MAX];
};

// A tuple of one scalar per field that checkUserOrderInfo takes without defaults: its fields in
// order into `fields`, without the field map. False for anything else, which it then judges.
bool scalarTupleFields(const ConstantSP& message, const std::vector<DATA_CATEGORY>& categories, TupleFields& fields);

// An order's time in milliseconds since the epoch from any temporal value with a date
// (nanosecond, second, hour and day values are converted); other values as they read.
long long orderTimeMillis(const Constant& value);
inline long long orderTimeMillis(const ConstantSP& value) { return orderTimeMillis(*value); }

// A plain order taking the next id of the engine's counter.
GeneralOrderInfo constructOrder(long long& orderIdCounter, const std::string& symbol, long long timestamp,
                                int orderType, long long orderQty, double price, int direction,
                                const std::string& label, const std::string& account);

// Order types 0 to 10 but 6, which is the simulator's cancel message and no order.
inline bool isOrderType(int orderType) { return orderType != 6 && orderType >= 0 && orderType <= 10; }
// Refuses order type 4 on a symbol that is not of XSHE.
void checkXSHEOnlyOrderType(int orderType, const std::string& symbol);
// Refuses what isOrderType does not take, and type 4 off XSHE.
void checkOrderType(int orderType, const std::string& symbol);

// Refuses, with the simulator's own text, a price no market gives: below 0, infinite, above the
// simulator's largest price, or absent (null or NaN) on an order that trades at its own price
// (`ownPrice`). `row` is the order's row in its message.
void checkOrderPriceBound(double price, bool ownPrice, long long row);

// Folds one leg's state into its two-sided quote.
void foldBilateralOrderStatus(GeneralOrderInfo& quote, const GeneralOrderInfo& leg);

IArgStream& operator>>(IArgStream& stream, OrderType& type);

}  // namespace qrn::BacktestPlugin
