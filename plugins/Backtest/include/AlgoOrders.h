// Stop-loss / take-profit algorithm orders (types 5 and 6): their admission,
// their price check, the registry of watched orders and the watch that turns a
// reached price into a closing child order for the filled quantity.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "GeneralOrderInfo.h"

namespace qrn::BacktestPlugin {

struct AlgorithmOrder {
    long long orderId = 0;  // the mother order
    std::string symbol;
    std::string symbolSource;
    int algoType = 0;        // 5 or 6
    long long tradeQty = 0;  // the mother's traded quantity when registered
    int direction = 0;       // the mother's, 1 or 2
    int triggerKind = 0;     // 0 until triggered; 1 take-profit, 2 stop-loss
};

class AlgoOrderHandler {
public:
    // Registers an order sent with algoType 5 or 6, in registration order per symbol.
    void watch(const GeneralOrderInfo& order);
    // An algorithm order leaving the open orders (finished, or at a day end) stays readable by the watch.
    void keepRecord(const GeneralOrderInfo& order);
    // An algorithm order filled at once: watched, finished and kept as a record.
    void registerFilled(GeneralOrderInfo& order);

    std::unordered_map<std::string, std::vector<AlgorithmOrder>> algoOrdersBySymbol;
    std::unordered_map<long long, GeneralOrderInfo> algoOrderRecords;  // mothers no longer open
    std::unordered_set<long long> cancelledAlgoOrderIds;
};

// Admission of an algorithm type by an engine that takes stop-loss / take-profit orders (5 and 6)
// or not, and the two-sided quote and the order closing when covered (8 and 9) or not; true for 5
// and 6 (whose fields the order then carries).
bool checkAlgoOrder(int algoType, bool takesStopOrders, bool takesQuoteOrders, bool enableAlgoOrder, bool jit);

// Why an algorithm order's prices are refused; empty when they are sound or the order is plain.
std::string invalidAlgoSubmitReason(bool isAlgo, const GeneralOrderInfo& order);

// An order of algorithm type 9 closes instead of opening when `availableQty` (the closable
// quantity of the side it would close) covers it: direction 1 becomes 3, 2 becomes 4.
void handleAutoAlgoOrder(GeneralOrderInfo& order, long long availableQty);
// Refuses an order of algorithm type 9 that neither buys nor sells (raises).
void checkAutoAlgoOrderDirection(const GeneralOrderInfo& order);

// The closing child of a triggered algorithm order; takes the next order id.
GeneralOrderInfo makeAlgoChildOrder(const AlgorithmOrder& algo, const GeneralOrderInfo& mother, long long time,
                                    long long& nextOrderId);

// Walks the symbol's watched orders at `lastPrice`: a reached price sends a child through `submitChild`
// and ends the watch of that order; expired or triggered mothers still open are appended to `toCancel`.
// Prices are compared in units of 1/priceScale (0: as doubles).
void monitorAlgorithmOrders(AlgoOrderHandler& handler, const std::map<long long, GeneralOrderInfo>& openOrders,
                            const std::string& symbol, long long time, double lastPrice,
                            const std::function<void(const AlgorithmOrder&, const GeneralOrderInfo&)>& submitChild,
                            std::vector<long long>& toCancel, double priceScale = 0);

}  // namespace qrn::BacktestPlugin
