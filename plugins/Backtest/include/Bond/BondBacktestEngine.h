// The bond backtest engine: the core's hooks for interbank bonds ("CFETSBond":
// snapshots, minute or daily bars) and exchange bonds ("XSHGBond": dealer
// offers and trades). Orders go to the simulator's interbank bond matcher or
// fill at once in matching mode 3; cash moves by quantity x price and the
// fees; every position is valued with accrued interest, full price, yield,
// duration, convexity and DV01, the last three from the host's bond functions.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestJit.h"
#include "BacktestResults.h"
#include "Bond/BondPosition.h"
#include "XBond/XBondRecords.h"

namespace qrn {
class StringVector;
}

namespace qrn::MatchingEnginePlugin {
class XSHEXBondSnapshotEngine;
class XSHEXBondSnapshotHandler;
}

namespace qrn::BacktestPlugin {

// Latest market figures of a bond; once a trade (or a bar) set them, quotes no longer do. A figure no row
// has given a valid value yet is NaN: a bond without a yield (bought or set before its market data, or
// quoted without one) is valued at the yield its last price implies.
struct BondLastestInfos {
    bool updatedByTrade = false;
    double yield = std::numeric_limits<double>::quiet_NaN();  // a fraction, except from interbank bars
                                                              // (their column as it stands)
    double accruedInterest = std::numeric_limits<double>::quiet_NaN();
    double dirtyPrice = std::numeric_limits<double>::quiet_NaN();
};

// One side of one exchange-bond offer row.
struct BondCFFEXOfferDetail {
    std::string party;
    long long time = 0;
    long long qty = 0;
    double clean = 0, dirty = 0, yield = 0;
    int id = 0;
};

// The exchange-bond quote books: offers gathered per symbol until a later quote time, a trade or
// the end builds them into one snapshot per symbol, which waits for publication.
struct BondCFFEXQuotationHandler {
    struct OfferCache {
        double accruedInterest = 0;
        std::vector<BondCFFEXOfferDetail> bids, asks;
    };
    struct Trades {
        MatchingEnginePlugin::TradeInfo info;
        std::vector<double> clean;
        long long time = 0;  // of the latest trade: the time of a record built from trades alone
    };
    struct Snapshot {
        MatchingEnginePlugin::XBondSnapshotExtraInfo quote;
        std::vector<double> bidClean, bidDirty, bidYield, askClean, askDirty, askYield, tradeClean;
        double accruedInterest = 0;
        bool sent = false;  // reached the matcher since its last build
    };
    bool hasPendingQuote = false;
    bool hasNewSnapshot = false;
    long long lastQuoteTime = 0;
    std::unordered_map<std::string, OfferCache> offerCaches;
    std::unordered_map<std::string, Trades> tradeInfos;
    std::map<std::string, Snapshot> totalQuotations;

    // Builds the pending offers and trades into totalQuotations; a symbol's record then holds
    // this build's offers only.
    void handleQuotation();
};

// The onSnapshot message of one exchange-bond symbol, refilled for every published symbol.
struct BondCFFEXSnapshotMsg {
    DictionarySP dict;
    ConstantSP symbol, timestamp;
    VectorSP bidSettlType, bidQty, bidClean, bidDirty, bidYield, bidParty;
    VectorSP askSettlType, askQty, askClean, askDirty, askYield, askParty;
    VectorSP tradePrice, tradeQty, settlType, yield;
};

class BondBacktestEngine : public BacktestEngine {
public:
    BondBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id,
                       const ConstantSP& securityReference);
    ~BondBacktestEngine() override;

    void initializeEngine(Heap* heap, const StrategyCallbacks& callbacks) override;
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void walkQuotation(Heap* heap, const TableSP& table) override;
    // Rows of other symbols make no message, no last price and no quote.
    void setUniverse(const std::vector<std::string>& symbols) override {
        universe = std::unordered_set<std::string>(symbols.begin(), symbols.end());
    }
    void uninitialize(Heap* heap) override {
        dropOwnIndicators(heap);
        uninitializeHelper(heap);
    }
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool outputQueuePosition) override;
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    ConstantSP computeRealTimeTotalPortfolios() override;
    ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) override;
    ConstantSP getReturnSummary(Heap* heap) override;
    // The user's tables must have the columns of the engine's own, by position and type.
    void setRealTimeOutputTable(const ConstantSP& tables) override;
    void checkRealTimeOutputTables(const ConstantSP& tables) override;
    ConstantSP updatePosition(Heap* heap, const std::string& symbol, long long qty, double price) override;
    bool takesPositionUpdates() const override { return true; }
    // Interbank bonds: "snapshot" indicators on snapshots, "kline" on bars; exchange bonds:
    // "snapshot" on the built snapshots, "transaction" on the trade rows.
    void subscribeIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                            const std::string& account) override;
    ConstantSP genIndicatorColumns(Heap* heap, const std::string& kind) override;

    // Marks every bond of the reference as a bond symbol (strategy group 4).
    void setSymbolAssetMap(std::map<std::string, Strategy>& map) const;

    // ---- analytics (also read by tests)
    std::pair<double, double> getDurationAndConvexity(Heap* heap, const BondSecuRefData& ref, double yield) const;
    std::pair<double, double> getAccrInterestAndFullBondPrice(Heap* heap, const std::string& symbol, double yield,
                                                              const BondSecuRefData& ref) const;
    // The yield at which the bond's dirty price on the trading date is `cleanPrice` plus its accrued interest.
    double yieldOfCleanPrice(Heap* heap, const BondSecuRefData& ref, double cleanPrice) const;
    BondLastestInfos& getLastestInfo(const std::string& symbol, bool mustExist);
    const BondLastestInfos& lastestInfo(const std::string& symbol) const;
    BondPosition& positionOf(const std::string& symbol);
    // The checks and reservations of reserveOrder.
    std::string reserveChecked(GeneralOrderInfo& order, double price, bool immediate);

    // ---- the interbank quote record of one snapshot row (also read by tests)
    // Fills `out` from row `row` of the bound columns, without the levels and trades that have no price;
    // answers the channel of its symbolSource.
    MatchingEnginePlugin::SourceTypeExtra parseCfetsSnapshotRow(int row, MatchingEnginePlugin::XBondSnapshotExtraInfo& out);
    // Last price and latest yield of an interbank row from its trades, else its best quotes.
    void updateCfetsQuotation(const std::string& symbol, const std::vector<double>& tradePrices,
                              const std::vector<double>& tradeYields, double bid, double ask, double bidYield,
                              double askYield);
    int currentTradeDate() const { return tradeDate; }

    // An array column's offsets and contiguous values, taken once per bound column.
    struct RawArray {
        const Constant* source = nullptr;
        const INDEX* offsets = nullptr;
        const void* data = nullptr;  // null: read through the column
    };
    void setCurrentTradeDate(int date) { tradeDate = date; }

protected:
    void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                         bool fromInterface, bool beforeFirstFeed) override;
    std::string reserveOrder(GeneralOrderInfo& order, double price, bool immediate) override;
    double bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price, bool immediate) override;
    // A bond's price before its market data is the one its fills set up with their yields (bookFill).
    void takeFillPrice(const std::string&, double) override {}
    void releaseAtDayEnd(GeneralOrderInfo& order) override;
    int simulatorDirection(const GeneralOrderInfo& order) const override;
    double immediateFillPrice(const GeneralOrderInfo& order) const override;
    std::vector<SimulatorSettings> simulatorSettings(Heap* heap) override;
    void checkIndicatorKind(const std::string& kind) const override;
    bool subscribeOwnIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics) override;
    bool computesIndicatorsInBatch() const override { return bondType == CFETS_BOND; }
    void afterFinalize(Heap* heap) override { dropOwnIndicators(heap); }
    std::vector<GeneralOrderInfo> extractUserOrderInfo(const ConstantSP& msg, int algoType,
                                                       const std::string& label) override;
    bool takeReadOrders() const override { return false; }  // bond orders have their own fields
    void checkOrderValid(const GeneralOrderInfo& order) const override;
    void checkOrderPrices(const std::vector<GeneralOrderInfo>& orders) const override;
    // Bid and ask limits finer than the matcher's unit go to it rounded toward their own side (a bid
    // down, an ask up); the rows report the prices the strategy gave.
    void writeOrderMessage(const GeneralOrderInfo& order, int directionCode) override;
    double reportedOrderPrice(const GeneralOrderInfo& order, double simulatorPrice) const override;
    // The bid (or ask) price the matcher is sent for an order.
    double sentBondPrice(const GeneralOrderInfo& order, bool bid) const;
    void onDayStart(Heap* heap, int previousDate, int date) override;
    void initBottomPosition() override;
    void onQuotationRow(Heap* heap, const std::string& symbol, int row) override;
    void updateRowPrices(Heap* heap, const std::string& symbol, int row) override;
    bool takeStepRow(Heap* heap, const std::string& symbol, int row) override;
    void flushOwnStep(Heap* heap) override;
    double marketValue() const override;
    std::unordered_set<std::string> heldSymbols() const override;
    bool writeDailyPositions() override;
    void appendPositionOutput(const std::string& symbol) override;
    std::vector<ConstantSP> portfolioRow(double equity, double reference) const override;

private:
    void loadReference(const TableSP& table);
    // The older interbank snapshot layout (same columns, another order) in the current one.
    TableSP parseOldQuotation(Heap* heap, const TableSP& table);
    void lookUpBondFunctions(Heap* heap);
    // The bond's last price; `otherwise` while it has none (an order resting on a bond never priced).
    double priceOfBond(const std::string& symbol, double otherwise) const;
    // What an interbank row of a symbol touches, found once per symbol.
    struct CfetsSymbolSlot {
        BondLastestInfos* info = nullptr;
        double* lastPrice = nullptr;  // the core's entry, made by the symbol's first valid price
        MatchingEnginePlugin::XSHEXBondSnapshotHandler* handlers[MatchingEnginePlugin::CHANNEL_SLOTS] = {};
        unsigned long long handlerGeneration = 0;  // of the matcher's handlers the pointers belong to
    };
    CfetsSymbolSlot& cfetsSlotOf(const std::string& symbol);
    void applyCfetsQuotation(CfetsSymbolSlot& slot, const std::string& symbol, const std::vector<double>& tradePrices,
                             const std::vector<double>& tradeYields, double bid, double ask, double bidYield,
                             double askYield);
    PosResData positionData(Heap* heap, const std::string& symbol, bool checkMaturity, bool asDictionary);
    // `price` is a valid price (above 0).
    void updateLastPrice(const std::string& symbol, double price);

    // ---- exchange-bond offers and trades
    void parseCffexRow(Heap* heap, const std::string& symbol, int row);
    void sendCffexSnapshots(Heap* heap);
    void publishCffexSnapshots(Heap* heap);
    void fillCffexSnapshotMsg(const std::string& symbol, const BondCFFEXQuotationHandler::Snapshot& q);
    void deliverTransactions(Heap* heap);
    void prepareCffexMessages();
    // JIT mode: the compiled callbacks and the "BondOnSnapshot" instance sharing the message's vectors.
    void prepareCffexJit();
    // The indicator values of one published snapshot or of the step's trade k: a dictionary, or an
    // instance of the kind's class in JIT mode; empty when the kind has no subscription.
    ConstantSP cffexSnapshotIndicator(const std::string& symbol, long long time);
    ConstantSP indicatorRow(OwnIndicator& indicator, int row);
    void keepTradeIndicatorRow(int row);
    void callStrategy(Heap* heap, const FunctionDefSP& callback, AvoltJitFuncPtr entry, const ConstantSP& msg,
                      const ConstantSP& indicator);
    ConstantSP callbackContext() const { return getContextDict(); }

    int bondType = 0;
    bool initialPositionsApplied = false;
    FunctionDefSP bondDurationFunc, bondConvexityFunc, bondDirtyPriceFunc, bondYieldFunc;
    bool bondFunctionsLongForm = false;  // "bondDuration" takes 10 or 11 arguments only
    std::unordered_map<std::string, BondSecuRefData> secuRefDatas;
    std::unordered_map<std::string, BondLastestInfos> latestInfos;
    std::map<std::string, std::unique_ptr<BondPosition>> positions;
    std::unordered_map<long long, long long> frozenQty;  // order id -> ask quantity set aside
    MatchingEnginePlugin::XSHEXBondSnapshotEngine* matcher = nullptr;
    MatchingEnginePlugin::XBondSnapshotExtraInfo cfetsQuote;
    MatchingEnginePlugin::SourceTypeExtra cfetsChannel = MatchingEnginePlugin::X_BOND;
    std::vector<double> tradePriceBuf, tradeYieldBuf, priceBuf, askPriceBuf, levelYieldBuf;
    // The row's best bid and ask: the first level with a price (-1 and 0 when the side has none).
    long bestBidLevel = -1, bestAskLevel = -1;
    double bestBid = 0, bestAsk = 0;
    std::vector<RawArray> rawArrays;  // by bound column
    const Constant* symbolSourceColumn = nullptr;
    const StringVector* symbolSourceStrings = nullptr;  // that column when it keeps its strings
    std::unordered_map<std::string, CfetsSymbolSlot> cfetsSlots;
    CfetsSymbolSlot* rowSlot = nullptr;  // of the row being read, for its quote
    PositionResult positionResult;
    ConstantSP positionInstance;

    // Column positions of the bound layout.
    std::unordered_map<std::string, int> col;
    struct CfetsColumns {
        int symbolSource = 0, timestamp = 0, bidPrice = 0, bidQty = 0, bidSettlType = 0, bidYield = 0, askPrice = 0,
            askQty = 0, askSettlType = 0, askYield = 0, tradePrice = 0, tradeQty = 0, settlType = 0, yield = 0;
    } cfetsCols;

    BondCFFEXQuotationHandler cffex;
    BondCFFEXSnapshotMsg cffexMsg;
    std::vector<ConstantSP> transactionMsgs;  // the step's trade messages (dictionaries, or instances in JIT mode)
    AvoltJitFuncPtr jitOnSnapshot = nullptr, jitOnTransaction = nullptr;
    ConstantSP snapshotInstance;
    QuorinClassSP transactionClass;
    TableSP tradeIndicatorInput;  // the step's trade rows, for "transaction" indicators
    struct CffexTrade {
        std::string symbol;
        double clean = 0, accrued = 0, dirty = 0, yield = 0;
    };
    std::vector<CffexTrade> stepTrades;  // the step's trade rows in row order; each sets its symbol's figures
};

}  // namespace qrn::BacktestPlugin
