/*
 * These functions check user order input before it becomes orders. They confirm the order type is
 * known and allowed for the symbol's exchange, and that the price lies in range. For field
 * messages given either as a table of columns or as a vector of fields, they check the field
 * count, the equal lengths and each field's data category. Tuple messages are looser than tables:
 * missing fields can take defaults, and integral and floating values stand in for each other. The
 * rest converts order times to milliseconds, builds fresh orders from a running id counter, and
 * folds each leg's status of a two-sided quote into the quote itself.
 */
#include "UserOrderCheck.h"

#include <typeinfo>

#include "AnyVector.h"
#include "Constant.h"
#include "Exceptions.h"
#include "PluginTypeUtils.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "PluginBasics.h"
#include "PriceUnits.h"

namespace qrn::BacktestPlugin {

namespace {

// A scalar counts as one row. A scalar field beside vectors of length 3 therefore fails the
// equal-length check.
int sizeOf(const ConstantSP& v) { return v->isScalar() ? 1 : v->size(); }
}  // namespace

// Only order type 4 is restricted. The suffix is taken from the first dot, so "000001.XSHE"
// passes, while "600000.XSHG", "ABC" and "A.B.XSHE" (suffix ".B.XSHE") fail.
void checkXSHEOnlyOrderType(int orderType, const std::string& symbol) {
    if (orderType != 4) return;
    size_t dot = symbol.find('.');
    if (dot == std::string::npos || symbol.substr(dot) != ".XSHE") fail("Only xshe stock support order type 4.");
}

void checkOrderType(int orderType, const std::string& symbol) {
    if (!isOrderType(orderType)) fail("Invalid order type " + std::to_string(orderType) + ".");
    checkXSHEOnlyOrderType(orderType, symbol);
}

// Any price in [0, MAX_PRICE] passes. Outside that range, an absent-price marker passes only when
// the price was not given by the user (ownPrice false); anything else goes to refusePrice with its
// row.
void checkOrderPriceBound(double price, bool ownPrice, long long row) {
    namespace sim = MatchingEnginePlugin;
    if (price >= 0 && price <= sim::MAX_PRICE) return;
    if (!ownPrice && sim::isAbsentPrice(price)) return;
    sim::refusePrice(sim::PriceSource::UserOrders, row, price);
}

// The field count (columns for a table, elements otherwise) must equal codes.size(), or
// fieldsMessage itself is thrown. rows receives the first field's length, and every other field
// must match it. The result maps each code to its field. A repeated code keeps the later field.
std::unordered_map<int, ConstantSP> checkUserOrderInfo(const ConstantSP& message, const std::string& fieldsMessage,
                                                       const std::vector<OrderEnum>& codes,
                                                       const std::vector<DATA_CATEGORY>& categories,
                                                       const std::unordered_map<int, ConstantSP>& defaults,
                                                       int& rows) {
    size_t n = codes.size();
    bool isTable = message->isTable();
    size_t fieldCount = isTable ? message->columns() : message->size();
    if (fieldCount != n) throw RuntimeException(fieldsMessage);

    std::unordered_map<int, ConstantSP> result;
    std::vector<ConstantSP> columns(n);
    for (size_t j = 0; j < n; ++j) {
        columns[j] = isTable ? message->getColumn(static_cast<INDEX>(j)) : message->get(static_cast<INDEX>(j));
        result[codes[j]] = columns[j];
        if (j == 0)
            rows = sizeOf(columns[j]);
        else if (sizeOf(columns[j]) != rows)
            throw RuntimeException(PREFIX + "Invalid user order info, all fields should have the same length.");
    }

    // Only a DT_ANY vector counts as a tuple. Only tuples get defaults and integral/floating
    // interchange; tables must match each category exactly.
    bool tuple = !isTable && message->isVector() && message->getType() == DT_ANY;
    for (size_t i = 0; i < n; ++i) {
        DATA_CATEGORY real = Util::getCategory(columns[i]->getType());
        DATA_CATEGORY expected = categories[i];
        // A tuple field of category NOTHING is replaced by the default registered for its position
        // i, if any. Its category is then re-read, so the default is what gets type-checked.
        if (tuple && real == NOTHING) {
            auto it = defaults.find(static_cast<int>(i));
            if (it != defaults.end()) {
                columns[i] = it->second;
                result[codes[i]] = it->second;
                real = Util::getCategory(it->second->getType());
            }
        }
        bool ok = real == expected ||
                  (tuple && ((expected == INTEGRAL && real == FLOATING) || (expected == FLOATING && real == INTEGRAL)));
        if (!ok)
            throw RuntimeException(PREFIX + "Invalid type of column " + std::to_string(i) +
                                   " in user order info, should be " + getCategoryString(expected) +
                                   " category, but the real category is " + getCategoryString(real) + ".");
    }
    return result;
}

// This is a scalar-only reading of a tuple into fields. It returns false when the message is not a
// DT_ANY vector, has more than TupleFields::MAX fields or a size other than categories.size(), or
// holds any non-scalar or wrongly categorised element. Integral and floating stand in for each
// other here. On false, fields may already be partly written.
bool scalarTupleFields(const ConstantSP& message, const std::vector<DATA_CATEGORY>& categories, TupleFields& fields) {
    if (message->isTable() || !message->isVector() || message->getType() != DT_ANY) return false;
    size_t n = categories.size();
    if (n > TupleFields::MAX || static_cast<size_t>(message->size()) != n) return false;
    // A tuple's elements are read in place: no reference taken per field.
    const Constant& m = *message;
    // Only an object exactly of type AnyVector is read through items(). Any other type goes
    // through get(), whose result is kept in fields.held so that the pointer stored in fields.at
    // stays alive.
    const auto* any = typeid(m) == typeid(AnyVector) ? static_cast<const AnyVector*>(&m) : nullptr;
    for (size_t i = 0; i < n; ++i) {
        const Constant* value;
        if (any != nullptr) {
            value = any->items()[i].get();
        } else {
            fields.held[i] = message->get(static_cast<INDEX>(i));
            value = fields.held[i].get();
        }
        if (!value->isScalar()) return false;
        DATA_CATEGORY real = Util::getCategory(value->getType());
        DATA_CATEGORY expected = categories[i];
        bool ok = real == expected || (expected == INTEGRAL && real == FLOATING) ||
                  (expected == FLOATING && real == INTEGRAL);
        if (!ok) return false;
        fields.at[i] = value;
    }
    return true;
}

// A null is returned as its raw long. Nanoseconds are divided with flooring, so -1 ns gives
// -1/1000000 = 0, minus 1 because the remainder is non-zero and the signs differ, which yields -1
// ms. Seconds, hours and days are multiplied up. Any other type, such as a millisecond timestamp,
// is returned unchanged.
long long orderTimeMillis(const Constant& value) {
    if (value.isNull()) return value.getLong();
    long long v = value.getLong();
    auto floorDiv = [](long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); };
    switch (value.getType()) {
        case DT_NANOTIMESTAMP: return floorDiv(v, 1000000);
        case DT_DATETIME: return v * 1000;
        case DT_DATEHOUR: return v * 3600000;
        case DT_DATE: return v * 86400000;
        default: return v;
    }
}

// The order starts with status 4 and with updateTime equal to its timestamp. It takes the
// counter's current value as its id and advances the counter: with a counter of 100, the order
// gets id 100 and the counter becomes 101.
GeneralOrderInfo constructOrder(long long& orderIdCounter, const std::string& symbol, long long timestamp,
                                int orderType, long long orderQty, double price, int direction,
                                const std::string& label, const std::string& account) {
    GeneralOrderInfo order;
    order.symbol = symbol;
    order.orderType = orderType;
    order.orderQty = orderQty;
    order.status = 4;
    order.direction = direction;
    order.price = price;
    order.timestamp = timestamp;
    order.updateTime = timestamp;
    order.label = label;
    order.account = account;
    order.orderId = orderIdCounter++;
    return order;
}

// Directions 1 and 3 update the bid side; any other direction updates the ask side. A leg with
// status 2 reports its cancelQty as its volume. The combined status is: -2 if either side is -2.
// Otherwise, if either side is still open (0 or 4), the status becomes 0 only when this leg is 0
// or 1 and is left as it was otherwise. Both sides at 2 give 2, either side at 1 gives 1, and
// anything else gives -1. For example, bid 1 with ask 2 gives 1.
void foldBilateralOrderStatus(GeneralOrderInfo& quote, const GeneralOrderInfo& leg) {
    long long traded = leg.status == 2 ? static_cast<long long>(leg.cancelQty) : leg.tradeQty;
    if (leg.direction == 1 || leg.direction == 3) {
        quote.bidOrderStatus = leg.status;
        quote.bidTradeVolume = traded;
    } else {
        quote.askOrderStatus = leg.status;
        quote.askTradeVolume = traded;
    }
    int b = quote.bidOrderStatus, a = quote.askOrderStatus, s = leg.status;
    auto open = [](int st) { return st == 0 || st == 4; };
    if (b == -2 || a == -2)
        quote.status = -2;
    else if (open(b) || open(a)) {
        if (s == 0 || s == 1) quote.status = 0;
    } else if (b == 2 && a == 2)
        quote.status = 2;
    else if (b == 1 || a == 1)
        quote.status = 1;
    else
        quote.status = -1;
    // The quote takes the sequence numbers of the most recent leg folded in.
    quote.seqNum = leg.seqNum;
    quote.tradeSeqNum = leg.tradeSeqNum;
}

// The stream reads an int, so the enum goes through code and is cast back.
IArgStream& operator>>(IArgStream& stream, OrderType& type) {
    int code = type;
    stream >> code;
    type = static_cast<OrderType>(code);
    return stream;
}

}  // namespace qrn::BacktestPlugin
