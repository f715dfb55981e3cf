// The books of a crypto account in exact decimals: the account's money (Pnl),
// one Security per symbol with its fee and margin parameters, open layers,
// statistics, funding schedule and booked orders, and the two managers that
// the account engines drive: SpotManager (cash for coins) and FutureManager
// (margined futures, perpetuals and options, with funding settlement).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Decimal128.h"

namespace qrn::BacktestPlugin::crypto {

// A null or 0 price in market data is no price: vendors write 0 for "no value".
inline bool isMarketPrice(decimal128 price) { return !price.isNull() && price.raw != 0; }

// A fill or an open layer.
struct SecurityData {
    decimal128 qty;
    decimal128 price;
};

// The account's money; fee, margin and fundingFee are kept as negative amounts.
struct Pnl {
    decimal128 cash, fee, floatingPnl, realizedPnl, marketValue, margin, fundingFee;
    Pnl& operator+=(const Pnl& o);
};

struct FundingRate {
    long long settlementTime = 0;
    decimal128 lastFundingRate;
    decimal128 markPrice;
    bool hasMarkPrice = false;
};

// An order as the book knows it; the frozen amounts are negative and rise toward 0 with fills.
struct SecurityOrder {
    bool isLong = false;
    bool isOpen = false;
    decimal128 qty, price, filledQty, filledValue, frozenMargin, frozenAmount, frozenFee;
};

struct SecurityDayRecord {
    int tradeDate = 0;
    decimal128 longQty, longAvgPrice, shortQty, shortAvgPrice, longOpenQty, longOpenValue, shortOpenQty,
        shortOpenValue, todayBuyVolume, todayBuyValue, todaySellVolume, todaySellValue;
};

struct Security {
    decimal128 multiplier, makerRate, takerRate, maxFeeRate, feePerQty, feePerValue;
    decimal128 marginPerValue{decimal128::UNIT};
    std::vector<FundingRate> fundingRates;
    size_t nextFunding = 0;
    decimal128 floatingPnl, realizedPnl, lastPrice;
    decimal128 longQty, longAvgPrice, shortQty, shortAvgPrice, longClosable, shortClosable;
    decimal128 longOpenQty, longOpenValue, shortOpenQty, shortOpenValue;
    std::deque<SecurityData> longLayers, shortLayers;
    decimal128 todayBuyVolume, todayBuyValue, todaySellVolume, todaySellValue;
    // What the account books for this symbol: its margin (negative) in the futures and option books and
    // its market value in the spot book, each always the value of the held quantity at the last price,
    // so that a flat symbol holds exactly 0 whatever truncations its opens, marks and closes took.
    decimal128 heldMargin, marketValue;
    // Whether a quotation gave the symbol a price yet; before one, a fill's price is its last price.
    bool priced = false;
    std::map<long long, SecurityOrder> orders;  // by order id
    std::vector<SecurityDayRecord> dailyHistory;

    // The (negative) fee of a fill of `qty` at `price` at `rate`.
    decimal128 getFee(decimal128 qty, decimal128 price, decimal128 rate) const;
    // An open fill into one side's statistics, quantity and average; a negative quantity takes a
    // closed layer off the average.
    void updateStatistics(bool isLong, const SecurityData& fill);
    // Closes layers first in, first out for one fill of the close order `orderId`; the change of the
    // account's money and a copy of the order after the fill.
    std::pair<Pnl, SecurityOrder> closeFuturePosition(long long orderId, const SecurityData& fill, bool isTaker);

    SecurityOrder& orderOf(long long orderId);

    // The margin (negative) the whole held quantity takes at the last price.
    decimal128 marginOfPosition() const;
    // Re-books the margin to `marginOfPosition`; the change (negative when more is set aside).
    decimal128 rebookMargin();
    // Re-books the spot market value to the last price times the quantity; the change.
    decimal128 rebookMarketValue();
    // A symbol with nothing held keeps no floating PnL; the change that clears it.
    decimal128 clearFloatingIfFlat();
};

class SecurityManager {
public:
    virtual ~SecurityManager() = default;
    // Marks the symbol; 3 when the account's cash is negative after marking a held symbol.
    int updatePrice(const std::string& symbol, decimal128 price) { return mark(security(symbol), price); }
    virtual int mark(Security& s, decimal128 price) = 0;
    // Fills the order's frozen amounts; whether the account can take it. Changes nothing.
    virtual bool prepareOrder(const std::string& symbol, SecurityOrder& order) const = 0;
    virtual void commitOrder(long long orderId, const std::string& symbol, SecurityOrder& order) = 0;
    // Books a fill of an open order; false, booking nothing, when the cash cannot pay for it.
    virtual bool openPosition(long long orderId, const std::string& symbol, SecurityData fill, bool isTaker) = 0;
    virtual SecurityOrder closePosition(long long orderId, const std::string& symbol, SecurityData fill,
                                        bool isTaker) = 0;
    // Gives back what the order still holds frozen and forgets it; an unknown order is ignored.
    void cancelOrder(long long orderId, const std::string& symbol);
    // Settles funding due up to `time`; false when the cash is negative.
    virtual bool checkSettlement(long long time) { return true; }
    // Skips funding rows before the first quotation.
    virtual void skipSettlement(long long time) {}
    // Cash held back by pending orders, added back when the equity is computed.
    virtual decimal128 calcPreductCash() const { return decimal128(); }

    const Security& security(const std::string& symbol) const;
    Security& security(const std::string& symbol);

    Pnl pnl;
    std::map<std::string, Security> securities;
    int tradeDate = 0;
};

class SpotManager : public SecurityManager {
public:
    int mark(Security& s, decimal128 price) override;
    bool prepareOrder(const std::string& symbol, SecurityOrder& order) const override;
    void commitOrder(long long orderId, const std::string& symbol, SecurityOrder& order) override;
    bool openPosition(long long orderId, const std::string& symbol, SecurityData fill, bool isTaker) override;
    SecurityOrder closePosition(long long orderId, const std::string& symbol, SecurityData fill,
                                bool isTaker) override;
    decimal128 calcPreductCash() const override;
};

class FutureManager : public SecurityManager {
public:
    int mark(Security& s, decimal128 price) override;
    bool prepareOrder(const std::string& symbol, SecurityOrder& order) const override;
    void commitOrder(long long orderId, const std::string& symbol, SecurityOrder& order) override;
    bool openPosition(long long orderId, const std::string& symbol, SecurityData fill, bool isTaker) override;
    SecurityOrder closePosition(long long orderId, const std::string& symbol, SecurityData fill,
                                bool isTaker) override;
    bool checkSettlement(long long time) override;
    void skipSettlement(long long time) override;

private:
    // The earliest settlement time still due over all securities; quotations before it settle nothing.
    long long nextDue() const;
    long long earliestDue = 0;
    bool dueKnown = false;
};

// Whether a fill of `qty` completes the order.
bool finishesOrder(const SecurityOrder& order, decimal128 qty);

// Decimal helpers of the crypto engines.
inline decimal128 dec(long long units) { return decimal128(static_cast<int128>(units) * decimal128::UNIT); }
inline decimal128 neg(decimal128 v) { return decimal128(-v.raw); }

}  // namespace qrn::BacktestPlugin::crypto
