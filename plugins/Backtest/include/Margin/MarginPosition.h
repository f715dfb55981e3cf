// Positions of a securities-credit account: collateral bought with own cash,
// margin purchases financed by the broker and securities borrowed and sold
// short. Each is tied to its symbol's per-date reference data (conversion
// ratio, trading and lending margins). Money they settle moves between the
// two balances the engine passes by reference: available cash and frozen funds.
#pragma once

#include <string>
#include <vector>

#include "GeneralOrderInfo.h"
#include "Position.h"
#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

struct CollateralTradeData {
    double conversionRatio = 0;
    long long qty = 0;
};

struct SecuLendingTradeData {
    bool isExtra = false;  // bonus or conversion shares owed to the lender, price 0
    double price = 0;
    long long qty = 0;
};

struct MarginBuyPositionData {
    double conversionRatio = 0;
    double tradingMargin = 0;
    std::vector<TradeData> lots;
};

struct SecuLendingPositionData {
    double conversionRatio = 0;
    double lendingMargin = 0;
    std::vector<SecuLendingTradeData> lots;
};

// The value of the rights a short seller of `qty` owes the lender: the ex-rights price against the
// allotment price, nothing when the right is worthless.
double rightsCompensation(long long qty, double recordPrice, double allotPrice, double allotRatio, double cashPerShare,
                          double bonusRatio);

class AbstractMarginPosition {
public:
    // secuRef: symbol -> (INT day -> reference row dictionary).
    AbstractMarginPosition(const std::string& symbol, const ConstantSP& secuRef, int date);

    DictionarySP getDaySecuRefInfo(const std::string& symbol, int date) const;
    // The day's reference row, or empty when there is none; the symbol's positions share it.
    DictionarySP findDayInfo(int date) const;
    static double getSecuRefVal(const DictionarySP& dayInfo, const std::string& key);

    std::string symbol;
    DictionarySP secuRefInfo;
    long long unfinishedCloseNum = 0;
    double insufficientCash = 0;  // owed and not covered by cash
    bool hasSecuRefInfo = true;
    int infoDate;
    long long lastDayPosition = 0;
    double lastDayBalance = 0;
    long long todayQty = 0;
    double todayValue = 0;
    long long dividendQty = 0;  // entitled at the record date
    double dividendCash = 0;    // received (or, short, owed) at the pay date

    double receiveDividendCash();

protected:
    static double readRatio(const DictionarySP& dayInfo, const std::string& key);
    // Pays the shortfall from cash as far as it goes.
    void payShortfall(double& cash);
    void checkTradable(const char* kind) const;
    [[noreturn]] void missingInfo(int date) const;
};

class CollateralPosition : public AbstractMarginPosition {
public:
    CollateralPosition(const std::string& symbol, const ConstantSP& secuRef, int date);

    void updateDateSecurityReferenceData(int date) { updateDateSecurityReferenceData(date, findDayInfo(date)); }
    // With the day's row already looked up (empty: none).
    void updateDateSecurityReferenceData(int date, const DictionarySP& day);
    // Direction 1 buys; 2 sells and 7 hands shares over to repay borrowed securities.
    void updatePosition(int direction, long long qty, double price);
    double getBuyAvgPrice() const;
    void releaseForzenPos();
    void handleDividendRecordDay(double cashPerShare, double allotPrice, double allotRatio);
    double handleExclude(double capitalConversion, double bonusRatio, double allotRatio);
    void initPosition(long long qty, double avgPrice, double conversionRatio);
    void updateDate();
    void updateInsufficientCash(double& cash) { payShortfall(cash); }
    double computeMargin(double lastPrice) const;

    double todayBuyValue = 0;
    long long todayBuyVolume = 0;
    double buyValue = 0;  // value bought minus value sold
    long long longPosition = 0;
    double lastDayBuyValue = 0;
    long long lastDayLongPosition = 0;
    long long frozenQty = 0;  // bonus and conversion shares until listing
    std::vector<CollateralTradeData> lots;
    CollateralTradeData today;
};

// What the two borrowed kinds (margin purchase, securities lending) share: the day's
// conversion ratio, the value of orders not yet filled and the result of closed lots.
class CreditPosition : public AbstractMarginPosition {
public:
    CreditPosition(const std::string& symbol, const ConstantSP& secuRef, int date);

    void increaseUnfinishedBalance(GeneralOrderInfo& order, double price);
    void failOrder(double price, long long qty) { unfinishedBalance -= qty * price; }
    void clearUnfinishedTrade() {
        unfinishedBalance = 0;
        unfinishedCloseNum = 0;
    }

    double conversionRatio = 0;
    double unfinishedBalance = 0;
    double realizedProfit = 0;

protected:
    // The day's conversion ratio and `marginKey` into `margin`; a day without reference data
    // sets both to 0 and is refused while the position `holds` anything.
    void updateDayRatios(int date, const DictionarySP& day, const char* marginKey, double& margin, bool holds);
    // What every opening fill books but its lot.
    void bookOpening(const char* kind, double reservedPrice, long long reservedQty, double price, long long qty,
                     double commissionRate);
    // Pays the shortfall from cash as far as it goes; the rest grows by a day at `rate`.
    void payShortfallWithInterest(double& cash, double rate);
};

class MarginBuyPosition : public CreditPosition {
public:
    MarginBuyPosition(const std::string& symbol, const ConstantSP& secuRef, int date, double interestRate);

    void updateDateSecurityReferenceData(int date) { updateDateSecurityReferenceData(date, findDayInfo(date)); }
    // With the day's row already looked up (empty: none).
    void updateDateSecurityReferenceData(int date, const DictionarySP& day);
    void addTradeOrder(double reservedPrice, long long reservedQty, double price, long long qty,
                       double commissionRate);
    // feeRate: commission plus tax of the sale.
    void addCloseOrder(double price, long long qty, double feeRate, double& cash, double& frozenFunds);
    void repayAmount(double& cash, double amount);
    void updateInterest(double& total);
    void updateInsufficientCash(double& cash);
    long long getClosableTotalQty() const;
    void getTotalBuyQtyAndBalance(long long& qty, double& balance) const;
    void getTodayBuyQtyAndBalance(long long& qty, double& balance) const {
        qty = todayQty;
        balance = todayValue;
    }
    void getYesterdayBuyQtyAndBalance(long long& qty, double& balance) const {
        qty = lastDayPosition;
        balance = lastDayBalance;
    }
    double computeMargin(double lastPrice) const;
    double computeMarketValue(double price) const;
    double computeMarketValueDeductTradeValue(double price) const;
    double getProfit(double price) const;
    void releaseForzenPos();
    void handleDividendRecordDay(double cashPerShare, double allotPrice, double allotRatio);
    double handleExclude(double capitalConversion, double bonusRatio, double allotRatio);
    void initPosition(long long qty, double value, double conversionRatio, double tradingMargin);
    void updateDate();

    double interestRate;
    double interest = 0;
    double tradingMargin = 0;
    std::vector<TradeData> todayLots;
    std::vector<MarginBuyPositionData> history;
    long long frozenQty = 0;
    double financialFee = 0;
    double buyValue = 0;  // the margin debt

private:
    long long lotQty() const;
};

class SecuLendingPosition : public CreditPosition {
public:
    SecuLendingPosition(const std::string& symbol, const ConstantSP& secuRef, int date, double feeRate);

    void updateDateSecurityReferenceData(int date) { updateDateSecurityReferenceData(date, findDayInfo(date)); }
    // With the day's row already looked up (empty: none).
    void updateDateSecurityReferenceData(int date, const DictionarySP& day);
    void addTradeOrder(double reservedPrice, long long reservedQty, double price, long long qty,
                       double commissionRate);
    // Shares sold short today cannot be returned today; extra shares can.
    void addCloseOrder(double price, long long qty, double feeRate, double& cash, double& frozenFunds);
    void updateShortFee(double lastPrice, double& total);
    void updateInsufficientCash(double& cash);
    long long getClosableTotalQty() const;
    void getTotalSellQtyAndBalance(long long& qty, double& balance) const;
    void getTodaySellQtyAndBalance(long long& qty, double& balance) const {
        qty = todayQty;
        balance = todayValue;
    }
    void getYesterdaySellQtyAndBalance(long long& qty, double& balance) const {
        qty = lastDayPosition;
        balance = lastDayShortValue;
    }
    double computeMargin(double lastPrice) const;
    double computeDebt(double price) const;
    double computeTradeValueDeductMarketValue(double price) const;
    double getProfit(double price) const;
    void handleDividendRecordDay(double cashPerShare, double lastPrice);
    void handleExclude(double capitalConversion, double bonusRatio);
    // The value of the rights owed to the lender.
    double equityCompensation(double allotPrice, double allotRatio, double cashPerShare, double bonusRatio) const;
    void initPosition(long long qty, double sellValue, double conversionRatio, double lendingMargin,
                      double lastPrice);
    void updateDate(double lastPrice);

    double feeRate;
    double fee = 0;
    double lastDayShortValue = 0;
    double lendingMargin = 0;
    std::vector<SecuLendingTradeData> todayLots;
    std::vector<SecuLendingPositionData> history;
    double recordDayPrice = 0;
    double secuLendingFee = 0;

private:
    long long lotQty() const;
    double lotValue() const;
};

}  // namespace qrn::BacktestPlugin
