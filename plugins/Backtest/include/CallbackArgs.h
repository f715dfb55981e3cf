// The onOrder and onTrade arguments, the trade records of one batch of fills,
// and the stock dividend table indexed by its dates.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BacktestConfig.h"
#include "BacktestJit.h"
#include "GeneralOrderInfo.h"

namespace qrn::BacktestPlugin {

typedef std::unordered_map<long long, GeneralOrderInfo> BilateralQuotes;  // two-sided quotes by orderId

class OnOrderData {
public:
    OnOrderData() = default;
    explicit OnOrderData(const BacktestConfig& config);

    void initOnOrderFunc(const FunctionDefSP& onOrder, bool jit);
    void fillOnOrder(const GeneralOrderInfo& order);
    // The order dictionary (engines of createBacktester) or a one-element tuple of it.
    ConstantSP getOnOrderArgs(const GeneralOrderInfo& order);
    void fillBilateralOnOrder(const GeneralOrderInfo& quote);
    // Folds the leg into its quote (kept in `quotes`) and answers the quote's argument.
    ConstantSP getOnOrderBilateralArgs(const GeneralOrderInfo& leg, BilateralQuotes& quotes);
    void callOnOrder(Heap* heap, const GeneralOrderInfo& order, const ConstantSP& context, BilateralQuotes& quotes);
    void fillOnOrderJIT(const GeneralOrderInfo& order, const JITInstanceSP& instance);
    void callOnOrderJIT(Heap* heap, const GeneralOrderInfo& order, const Avolt::AvoltValue& context);

    const std::vector<std::string>& getKeys() const { return keys; }
    const JITInstanceSP& getJitInstance() const { return jitInstance; }

private:
    ConstantSP valueOf(size_t key, const GeneralOrderInfo& order) const;
    // A new notice dictionary (and its one-element tuple) of its own values.
    void newOrderDict();

    int strategyGroup = CRYPTO;
    bool passDictionary = false;
    bool withAccount = false, withSeqNum = false, withTradeSeqNum = false;
    std::vector<ConstantSP> callArgs;
    std::vector<std::string> keys;
    std::vector<DATA_TYPE> keyTypes;
    std::vector<int> keyCodes;  // what each key reads from an order
    ConstantSP orderTuple;
    DictionarySP orderDict;
    std::vector<ConstantSP> values;
    std::vector<ConstantSP> keyTexts;      // the keys as engine strings, made once
    unsigned long long filledVersion = 0;  // orderDict's version as last filled
    FunctionDefSP onOrder;
    ConstantSP quoteTuple;
    DictionarySP quoteDict;
    JITInstanceSP jitInstance;
    AvoltJitFuncPtr jitOnOrder = nullptr;
};

struct GeneralOnTradeInfo {
    int direction = 0;
    long long orderId = 0;
    long long tradeQty = 0;
    long long totalVolume = 0;  // the order's cumulative traded quantity
    long long tradeTime = 0;
    long long seqNum = 0;
    long long tradeSeqNum = 0;
    double tradePrice = 0;
    double tradeValue = 0;
    double totalFee = 0;
    double totalValue = 0;
    double orderPrice = 0;
    std::string symbol;
    std::string label;
};

class OnTradeData {
public:
    OnTradeData() = default;
    explicit OnTradeData(const BacktestConfig& config);

    void initOnTradeFunc(const FunctionDefSP& onTrade, bool jit);
    void getOnTradeInfo(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double tradePrice,
                        long long tradeQty, double fee);
    // A new dictionary per fill; a leg of a two-sided quote reports its quote.
    ConstantSP setTradeDict(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double tradePrice,
                            long long tradeQty, double fee, long long seqNum, long long tradeSeqNum,
                            BilateralQuotes& quotes, int side);
    void callOnTrade(Heap* heap, const ConstantSP& trade, const ConstantSP& context);
    // Once per fill with dictionaries (createBacktester), else once with the whole batch; nothing when empty.
    void callOnTrade(Heap* heap, const std::vector<ConstantSP>& trades, const ConstantSP& context);
    // The onTrade arguments of one batch under that rule, for engines that call through their policy.
    std::vector<ConstantSP> batchArgs(const std::vector<ConstantSP>& trades) const;
    void fillOnTradeMsgInstance(const std::pair<GeneralOnTradeInfo, std::string>& fill, const JITInstanceSP& instance,
                                long long seqNum, long long tradeSeqNum);
    void callOnTradeJIT(Heap* heap, const Avolt::AvoltValue& context, const std::string& account, long long seqNum,
                        long long tradeSeqNum);
    void callOnTradeJIT(Heap* heap, const std::vector<std::pair<GeneralOnTradeInfo, std::string>>& fills,
                        const Avolt::AvoltValue& context);

    GeneralOnTradeInfo current;
    const JITInstanceSP& getJitInstance() const { return jitInstance; }

private:
    void callJit(Heap* heap, const Avolt::AvoltValue& context);

    int strategyGroup = CRYPTO;
    bool passDictionary = false;
    bool withAccount = false, withSeqNum = false, withTradeSeqNum = false;
    FunctionDefSP onTrade;
    JITInstanceSP jitInstance;
    AvoltJitFuncPtr jitOnTrade = nullptr;
};

// One row of the trade sink, as the engine reads it.
struct TradeRecordData {
    long long orderId = 0;
    std::string symbol;
    int side = 0;
    double orderPrice = 0;
    long long tradeTime = 0;
    double tradePrice = 0;
    long long tradeQty = 0;
    int orderStatus = 0;
};

// One batch of fills: takes the engine's pending rows over.
class TradeRecordList {
public:
    explicit TradeRecordList(std::vector<std::vector<ConstantSP>>& pendingRows);
    void onTradeResultJIT(const GeneralOrderInfo& order, const TradeRecordData& fill, double fee);

    TradeRecordData row;
    std::vector<std::vector<ConstantSP>> rows;
    ConstantSP trades;  // ANY vector of the batch's onTrade dictionaries
    GeneralOnTradeInfo jitTrade;
    std::vector<std::pair<GeneralOnTradeInfo, std::string>> jitTrades;
    std::vector<long long> finishedOrderIds;
};

// Checks the whole table first, on a copy whose null ratios read 0.0; files its rows only when all
// pass. The caller's table is never changed.
void convertDividendTb(const TableSP& table, DividendInfo& info);

}  // namespace qrn::BacktestPlugin
