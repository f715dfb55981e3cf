// Base of the futures handlers (snapshots and bars): the exchange kind with its price scale and
// cancel windows, the commodity night-session rule, and the result rows, written through the
// stock family's row writer (prices divided by the scale).
#pragma once

#include <string>
#include <vector>

#include "DepthHandler.h"
#include "StockHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

// The futures exchange kinds; the engine's exchange string selects one.
enum FuturesExchangeKind : int {
    CommodityFutures = 1,  // "commodity": price scale 1000, night session, cancel windows
    EquityFutures = 2,     // "equity": price scale 1000, cancel windows, session gates
    UniversalFutures = 3,  // any other string: price scale 100000, no windows
};

FuturesExchangeKind futuresExchangeKind(const std::string& exchange);
double futuresPriceScale(FuturesExchangeKind kind);
// A limit in units of 1/scale through the checked conversion; the null double and NaN give 0.
long long futuresPriceUnits(double price, double scale);
// Refuses a price scale an engine cannot take: not a power of ten from 1 to 100000, or given
// after the engine's first handler (handlers > 0).
void checkFuturesPriceScale(double scale, size_t handlers);

class FuturesHandler : public DepthHandler<long long> {
public:
    FuturesHandler(const std::string& symbol, const std::string& exchange, Config* config,
                   const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig);
    ~FuturesHandler() override;

    void fillMatchResultTable(const Order& order, long long time, long long price, long long qty, OrderStatus status,
                              long long extra, std::string_view reason, bool inBook) override;
    void outTradeDetail() override {
        if (!tradeDetails.empty()) writeTradeDetails();
    }
    // Cancels the waiting and resting orders effective before the latest 08:55 at or before
    // time (all of them with all); waiting cancel requests stay.
    void cancelAllOrders(long long time, bool all);

    const char* cancelWindowReason(const Order& request) const override;
    long long ratioQty(long long available, bool useBookRatio) const override;
    // Commodity: the first quote of a day session cancels the orders of the night before.
    void beforeQuote(long long time) override;
    void setPriceCell(const ConstantSP& column, int row, long long value) const override;
    void setQtyCell(const ConstantSP& column, int row, long long value) const override;
    void resetFamily() override { dayOrdersCancelled = false; }

    const FuturesExchangeKind exchangeKind;
    // Prices are held in units of 1/priceScale: the kind's scale, unless the engine gives its own
    // before the handler takes any price.
    double priceScale;
    bool dayOrdersCancelled = false;
    std::vector<StockTradeDetail> tradeDetails;

private:
    void writeTradeDetails();
    TradeDetailLayout layout_;
    QuorinString symbolText_;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
