// Positions of the cash accounts: stock positions with a long and a short side
// of first-in-first-out lots, and bond positions with lots grouped by day and
// accrued coupon interest. Positions only do arithmetic: the engine checks the
// order first and books cash, fees and statistics from what they return.
// Quantities in shares, prices and values in the price currency.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace qrn::BacktestPlugin {

// One open lot; closing consumes the oldest first.
struct TradeData {
    double price = 0;  // 0 for bonus or conversion shares
    long long qty = 0;
};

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

// A bond's reference data; couponRate is a fraction (the table's percentage / 100).
struct BondSecuRefData {
    double couponRate = 0;
    int valueDate = 0;
    int maturityDate = 0;
    int frequency = 1;
};

struct BondData {
    std::vector<TradeData> lots;  // one day's lots, oldest first
};

class BondPosition {
public:
    BondPosition(const BondSecuRefData& refData, int date, bool isExchangeBond)
        : isExchangeBond(isExchangeBond), interestDate(date), refData(refData) {}

    void addBuyTrade(long long qty, double price);
    // Earlier days' lots first, today's last; prices are per 100 of face value.
    void addSellTrade(long long qty, double price);
    double getFloatingProfit(double price) const;
    void updateInterest(int days);
    // The day change: today's lots join the earlier days' at `price`, then the interest of the
    // days since interestDate accrues. The bond engine runs the two apart (rollDay at its
    // onDayStart, accrueTo as its settlement part BondAccrual).
    void updateDate(int date, double price);
    void rollDay(double price);
    void accrueTo(int date);
    void initBottomPosition(long long qty, double price, bool asLastDay);

    bool isExchangeBond;
    int interestDate;
    long long unfinishedCloseNum = 0;
    long long position = 0;
    double accruedInterest = 0;
    double realizedProfit = 0;
    double todayBuyValue = 0;
    long long todayBuyQty = 0;
    double buyValue = 0;
    long long buyQty = 0;
    double lastPrice = 0;
    long long lastDayPosition = 0;
    BondSecuRefData refData;
    std::vector<TradeData> todayLots;
    std::vector<BondData> history;
};

// Consumes up to `remaining` from the front of `lots`, adding price x quantity to `cost`.
void consumeLots(std::vector<TradeData>& lots, long long& remaining, double& cost);

}  // namespace qrn::BacktestPlugin
