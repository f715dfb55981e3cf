// A stock position: a long and a short side of first-in-first-out lots, with the dividend, bonus
// and allotment entitlements of its record days. Positions only do arithmetic: the engine checks
// the order first and books cash, fees and statistics from what they return. Quantities in
// shares, prices and values in the price currency.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Position.h"

namespace qrn::BacktestPlugin {

struct StockPositionSide {
    long long unfinishedCloseNum = 0;  // reserved by accepted, unfilled closing orders
    long long position = 0;            // closable holding; unlisted extra shares excluded
    long long dividendQty = 0;         // entitled on the last record day
    long long extraQty = 0;            // bonus, conversion and allotment shares not yet listed
    double dividendCash = 0;
    long long lastDayPosition = 0;
    long long todayOpenQty = 0;
    double todayOpenValue = 0;
    long long todayCloseQty = 0;
    double todayCloseValue = 0;
    long long openQty = 0;  // since the side was last found flat at a roll
    double openValue = 0;
};

class StockPosition {
public:
    explicit StockPosition(const std::string& symbol) : symbol(symbol) {}

    bool isHoldingPosition() const;
    void increaseUnfinishedCloseNum(long long qty, bool isLong) { side(isLong).unfinishedCloseNum += qty; }
    void decreaseUnfinishedCloseNum(long long qty, bool isLong) { side(isLong).unfinishedCloseNum -= qty; }
    void clearUnfinishedCloseNum() { longSide.unfinishedCloseNum = shortSide.unfinishedCloseNum = 0; }
    long long getFreePositionQty(bool isLong) const { return side(isLong).position - side(isLong).unfinishedCloseNum; }
    long long getPositionQty(bool isLong) const { return side(isLong).position + side(isLong).extraQty; }
    // Closable long quantity when today's purchases may not be sold today.
    long long getRestrictSellClosePosQty() const {
        return longSide.position - longSide.unfinishedCloseNum - longSide.todayOpenQty;
    }
    void addOpenTrade(bool isLong, long long qty, double price);
    // The cost of the closed quantity; "Close position failed." when the lots do not cover it.
    double addCloseTrade(bool isLong, long long qty, double price);
    double computeFloatingPnl(double price) const;
    double computeMarketValue(double price) const;
    void setDividendRecord(double cashPerShare);
    // Returns the allotment payment.
    double handleExclude(double capitalConversion, double bonusRatio, double allotRatio, double allotPrice);
    void clearDividendPos() { longSide.dividendQty = shortSide.dividendQty = 0; }
    // Long dividend minus the short side's; a short pays it.
    double receiveDividendCash();
    void convertExtraPos();
    void updateDate(const std::unordered_map<std::string, double>& lastPrices);
    void setPosition(long long qty, double price, double lastPrice, bool asLastDay);

    std::string symbol;
    double lastPrice = 0;
    StockPositionSide longSide;
    StockPositionSide shortSide;
    std::vector<TradeData> longLots;
    std::vector<TradeData> shortLots;

private:
    StockPositionSide& side(bool isLong) { return isLong ? longSide : shortSide; }
    const StockPositionSide& side(bool isLong) const { return isLong ? longSide : shortSide; }
    std::vector<TradeData>& lots(bool isLong) { return isLong ? longLots : shortLots; }
};

}  // namespace qrn::BacktestPlugin
