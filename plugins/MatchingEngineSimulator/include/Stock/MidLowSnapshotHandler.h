// Matching of one stock's user orders against minute bars (data type 4) or day bars (5). A bar
// never runs out: every order may take up to the bar's volume times orderBookMatchingRatio.
// Minute bars: limit orders rest and fill at their own price when the bar's low (buys) or high
// (sells) reaches it; market orders fill at the latest bar's close at once. Day bars: nothing
// rests; each order meets one bar at its open (mode 2) or close (mode 1) and the rest is
// cancelled.
#pragma once

#include <string>
#include <unordered_set>

#include "StockHandler.h"
#include "Stock/SnapshotRecords.h"

namespace qrn {
namespace MatchingEnginePlugin {

class MidLowSnapshotHandler : public StockHandler {
public:
    MidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                          const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig);
    ~MidLowSnapshotHandler() override;

    // ---- entries of the engine and the backtests (lock-free) ----
    void insertQuote(const MidLowFreqHqInfo& bar);
    void insertUserOrder(ExtraType::UserOrderInfo& order);
    void reset(bool cancelOpenOrders);
    // Resting buys, resting sells, then waiting orders.
    ConstantSP getOpenOrders();

    void insertUserOrderInternal(ExtraType::UserOrderInfo& order);
    void matchUnhandledOrders(long long time);
    void matchRemainedOrders(long long time);
    void matchRemainedOrders(RestingOrderMap& book, long long time);
    // One attempt of the order at the candidate price P (thousandths) of the bar.
    void matchUserOrder(const MidLowFreqHqInfo& bar, ExtraType::UserOrderInfo& order, long long candidate,
                        long long time);
    void handleMinuteMarketUserOrder(const MidLowFreqHqInfo& bar, ExtraType::UserOrderInfo& order, long long time,
                                     long long barTime);
    void handleDayUserOrder(const MidLowFreqHqInfo& bar, ExtraType::UserOrderInfo& order, long long time);

    void fillMatchResultTable(const ResultRow& row) override;

    MidLowFreqHqInfo currentBar;
    const bool isDayMode;
    // Minute orders without a fill row yet; kept with the fill-type column only.
    std::unordered_set<long long> untradedOrderIds;

private:
    void accept(ExtraType::UserOrderInfo& order, long long time);
    void handleCancelRequest(ExtraType::UserOrderInfo& request, long long time);
    void rest(const ExtraType::UserOrderInfo& order);
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
