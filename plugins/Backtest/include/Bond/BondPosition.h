// A bond position: lots grouped by day and the coupon interest accrued on the held face value.
// Prices per 100 of face value, quantities in bonds.
#pragma once

#include <vector>

#include "Position.h"

namespace qrn::BacktestPlugin {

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

}  // namespace qrn::BacktestPlugin
