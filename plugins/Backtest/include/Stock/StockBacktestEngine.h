// The stock backtest engine: the core's hooks for cash and long/short stock
// positions (orders checked against them, commission, tax and the minimum
// fee, price limits), dividends and initial positions, plus the stock's own
// tick-by-tick walk (data types 5 and 6) with its two exchange simulators.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestTableUtil.h"
#include "DeferredDictionary.h"
#include "QuotationHandler.h"
#include "Schema.h"
#include "Stock/StockPosition.h"

namespace qrn::BacktestPlugin {

class StockBacktestEngine : public BacktestEngine {
public:
    StockBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id);
    ~StockBacktestEngine() override;

    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void uninitialize(Heap* heap) override;
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                               const std::string& account) override;
    void cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                     const std::string& label) override;
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool outputQueuePosition) override;
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    ConstantSP getTodayPnl(const std::string& symbol) override;
    // A multi-asset engine's stock account: what it holds besides the shared cash.
    void updateAccountPortfolios(AccountPortfoliosInfo& info) override;
    ConstantSP computeRealTimeTotalPortfolios() override;
    std::string portfolioAssetClass() const override { return "stock"; }
    bool takesDividends() const override { return true; }
    ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) override;
    ConstantSP getReturnSummary(Heap* heap) override;
    void setUniverse(const std::vector<std::string>& symbols) override;
    void subscribeIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                            const std::string& account) override;
    ConstantSP genIndicatorColumns(Heap* heap, const std::string& kind) override;
    void setRealTimeOutputTable(const ConstantSP& tables) override;

protected:
    // ---- account set-up (StockAccount.cpp)
    void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                         bool fromInterface, bool beforeFirstFeed) override;

    // ---- hooks of the core
    std::string reserveOrder(GeneralOrderInfo& order, double price, bool immediate) override;
    double bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price, bool immediate) override;
    void releaseAtDayEnd(GeneralOrderInfo& order) override;
    int simulatorSourceOf(const GeneralOrderInfo& order) const override;
    std::vector<SimulatorSettings> simulatorSettings(Heap* heap) override;
    double simulatorPriceScale() const override;
    void checkOrderValid(const GeneralOrderInfo& order) const override;
    // Tick data: an order its checks pass is also routed to its exchange, before any id is given.
    void checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const override;
    void onDayStart(Heap* heap, int previousDate, int date) override;
    void settleDay(Heap* heap) override;
    void updateAllDates() override;
    void initBottomPosition() override;
    void onQuotationRow(Heap* heap, const std::string& symbol, int row) override;
    void beforeBarStep(Heap* heap) override;
    void walkQuotation(Heap* heap, const TableSP& table) override;
    SimulatorFeed::Layout simulatorFeedLayout() const override { return stockFeedLayout(); }
    void closePendingStep(Heap* heap) override;
    void closeDayStep(Heap* heap) override;
    void afterFinalize(Heap* heap) override;
    double marketValue() const override;
    double floatingPnl() const override;
    double otherFrozenCash() const override;
    std::unordered_set<std::string> heldSymbols() const override;
    bool writeDailyPositions() override;
    void appendPositionOutput(const std::string& symbol) override;

private:
    friend struct StockEngineProbe;  // native tests feed simulator rows to a bare engine

    double feeOf(double value, int direction) const;
    // The cash a resting opening order may set aside: cash shared with futures and option accounts is
    // less what their margins hold.
    double restingAvailableCash() const;
    double restingAvailableCash(double cash) const;
    // What an order filled at once takes from the cash: its value and fee at the fill price.
    double immediateCost(long long qty, double price, int direction) const;
    static double shortCloseCash(double costBasis, double value, double fee);
    // What an opening order sets aside while it rests: its value and commission at its limit price.
    double restingNeed(long long qty, double price) const;
    // Dividend rows of one day, handed by the core's walkDividendDays (StockAccount.cpp).
    void dividendRecords(const ConstantSP& rows) override;
    void dividendEvents(const ConstantSP& ex, const ConstantSP& pay, const ConstantSP& list) override;
    std::vector<ConstantSP> positionRow(const std::string& symbol, const StockPosition& position) const;
    std::vector<ConstantSP> positionCols(const std::vector<ConstantSP>& row) const;
    // The row getPosition answers: with "assetType" last in an account of a multi-asset engine.
    std::vector<ConstantSP> accountPositionRow(const std::string& symbol, const StockPosition& position) const;
    const ColNames& positionNames() const;
    StockPosition& positionOf(const std::string& symbol);
    // The symbol's position, or null when it has none. The last one found is kept (a position, once
    // made, stays for the engine's life), so an order's checks and booking and the strategy's
    // getPosition of one symbol search the positions once.
    StockPosition* findPosition(const std::string& symbol);

    // ---- tick data, data types 5 and 6 (StockTicks.cpp)
    // The messages of one kind in a step: one dictionary per row, its value objects refilled in place.
    struct TickMessages : MsgDict {
        std::vector<std::vector<ConstantSP>> values;
        std::vector<unsigned long long> filledVersions;  // each slot's dictionary version as filled
    };
    void walkTicks(Heap* heap, const TableSP& table);
    // Before any row of `table` is walked: the first order or trade row whose quantity no book
    // can take ends the append, naming it.
    long long firstRefusedRecord(const TableSP& table, long long limit, std::string& column,
                                 std::string& text) const override;
    void addTickRow(Heap* heap, int row, const std::string& symbol, int sourceType, long long time);
    void appendTickMessage(TickMessages& messages, const std::string& symbol, int row);
    void closeTickStep(Heap* heap);
    // Hands the rows parsed so far to the tick engines in row order, each run of one exchange with its
    // fills booked before the next run goes (then a snapshot row's limits to both).
    void feedTickSimulators(Heap* heap);
    // Moves the rows of an unfinished step out of the table that is about to go.
    void carryTickRows(Heap* heap);
    TableSP tickRows(std::vector<int>& rows, TableSP& carried);
    void deliverTicks(Heap* heap, const std::string& kind, TickMessages& messages, std::vector<int>& rows,
                      TableSP& carried);
    void deliverTickSnapshots(Heap* heap, const TableSP& rows, TickMessages* messages);
    void deliverSimulatorSnapshots(Heap* heap, const ConstantSP& engine, std::set<std::string>& symbols);
    void setXSHEPrevPrice(Heap* heap, int date);
    // Indicators of tick data: the core's own indicators by kind ("entrust", "trade", "tick", "snapshot").
    void subscribeTickIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics);
    // Refuses a tick subscription its kind's earlier ones exclude.
    void checkTickSubscription(const std::string& kind) const;
    // Batch tick indicators: computed at each table; a step's rows selected by their quotation rows.
    void computeTickBatchIndicators(Heap* heap, const TableSP& table);
    TableSP batchRowsOf(const std::string& kind, const std::vector<int>& rows);
    void selectBatchIndicatorRows(const std::string& kind, const std::vector<int>& rows);
    void carryBatchIndicatorRows(const std::string& kind, const std::vector<int>& rows);
    std::vector<int> sourcePositions;                      // per row of the table: its place among its source's rows
    std::map<std::string, TableSP> carriedIndicatorRows;   // batch indicator rows of a step begun in an earlier table
    // The subscription serving the rows of `kind` ("tick" serves entrust and trade rows), or "".
    std::string indicatorKindOf(const std::string& kind) const;
    // JIT strategies: the message class of each kind, bound to each step's rows.
    std::map<std::string, Schema> tickSchemas;
    // Compiled callbacks of tick rows: onTick (`isTick`) or onSnapshot, one call per row.
    void callTicksJIT(Heap* heap, const std::string& kind, const TableSP& rows, bool isTick);
    void updateTickLastPrice(Heap* heap, const std::string& symbol, double price, long long time);
    const ConstantSP& tickEngineOf(const std::string& symbol) const;

    // ---- tick-by-tick messages, data type 0 (StockTickMessages.cpp)
    void initTickMessageHandlers(Heap* heap);
    // The empty input table of an indicator of tick messages.
    TableSP tickIndicatorInput(const std::string& kind) const;
    void appendTickMessages(Heap* heap, const TableSP& table);
    // Refuses the first record whose symbolSource names the other exchange than its symbol's suffix.
    void refuseContradictedSources(const TableSP& table) const;
    // With a frequency, steps closed as later records arrive; without one, records and snapshot
    // messages interleaved.
    void walkMessages(Heap* heap, const TableSP& table);
    // A symbol of tick messages: its exchange, the last step it had records in, its last-price slot.
    struct TickSymbol {
        std::string name;
        int code = 0;  // numbers the symbols in order of first sighting (the tick engines' codes)
        bool xshg = false;
        long long step = -1;
        double* lastPrice = nullptr;  // lastPrices' entry once the symbol has a price
        // The tick engine's last price of the symbol (thousandths), while its handlers stay.
        const long long* bookLastPrice = nullptr;
        unsigned long long bookGeneration = 0;
    };
    TickSymbol& tickSymbolOf(std::string_view symbol);
    // The symbol if it was seen before, else nullptr (nothing raised, nothing kept).
    TickSymbol* knownTickSymbol(std::string_view symbol) const;
    // A record of the stepped walk, before its day starts: closes the step before it, notes its symbol.
    void stepRecord(Heap* heap, TickSymbol& symbol, long long time);
    // The tick engines' last prices of the step's symbols into the last prices.
    void noteStepLastPrices();
    // The books of the step's symbols (those the tick engines know), stamped with the step's lower bound.
    TableSP stepBooks(Heap* heap, long long step);
    // Calls a callback whose message (a new one, owned by the call's arguments only, so that
    // nothing mistakes it for a value living on) is built only if read; it is built before the
    // step's state changes if anyone still holds it.
    void callDeferred(Heap* heap, const FunctionDefSP& callback, DeferredDictionary* message, bool books);
    // Buffered records to their tick engine and to onTick, exchange by exchange.
    void flushTickRecords(Heap* heap);
    void deliverTickRecords(Heap* heap, QuotationHandler& handler);
    // The buffered records of an exchange into its tick engine.
    void insertTickRecords(bool xshg, const QuotationHandler& handler);
    struct {
        std::vector<std::string_view> names;
        std::vector<int> ints[3];
        // Positions in the record schema of symbol, timestamp, sourceType, orderType, price, qty,
        // buyNo, sellNo, direction, seqNum; found at the first step.
        std::vector<int> columns;
    } tickRecordScratch;
    // The buffered snapshot messages of one time to onSnapshot.
    void emitStreamSnapshots(Heap* heap);
    // A step's records out, then the tick engines' books of its symbols to onSnapshot.
    void closeTickMessageStep(Heap* heap, long long step);
    void closePendingTickMessages(Heap* heap);
    ConstantSP snapshotMessage(const TableSP& rows, QuotationHandler* handler);
    // Last prices from a snapshot message: its price column, or "lastPrice" of each symbol's row.
    // `books`: the message holds the simulator's books, whose 0 is a book without a deal yet.
    void updateSnapshotLastPrices(const ConstantSP& message, int priceColumn, bool books);
    QuotationHandler xshgTickHandler, xsheTickHandler, snapshotHandler;
    bool snapshotPhase = false;  // inside a run of snapshot messages
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, TickSymbol, TextHash, std::equal_to<>> tickSymbols;
    // tickSymbols by the symbol's first eight characters and length, open addressing (records
    // interleave their symbols, so most lookups end at their first slot without hashing the text).
    struct TickSymbolSlot {
        uint64_t head = 0;
        size_t size = 0;
        TickSymbol* symbol = nullptr;
    };
    std::vector<TickSymbolSlot> tickSymbolSlots;
    void rememberTickSymbol(uint64_t head, TickSymbol* symbol);
    std::vector<TickSymbol*> stepSymbols[2];  // XSHG, XSHE: the symbols of the open step
    // XSHG, XSHE: per buffered record, its symbol's code when the record's own symbol text (its first
    // field) is the message's symbol, else -1.
    std::vector<int> bufferedCodes[2];
    long long stepSerial = 0;                 // counts closed steps
    // The times less one that fall in the step `step` (the last one computed).
    struct StepRange {
        long long low = 1, high = 0, step = 0;
    } stepRange;
    // The books handed to onSnapshot while it runs (held by the call's arguments): an order must
    // not change them unseen.
    DeferredDictionary* liveBooks = nullptr;

    // ---- indicators (StockIndicators.cpp): those of tick data are the engine's own
    bool subscribeOwnIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics) override;
    bool computesIndicatorsInBatch() const override { return true; }
    bool takeBatchSubscription(Heap* heap, const std::string& kind, const ConstantSP& metrics, IndicatorComputation& snapshot,
                               IndicatorComputation& bar, long long& count) override;
    void attachRealtimeIndicatorTables() override;

    // ---- stock state
    bool initialPositionsApplied = false;
    std::map<std::string, std::shared_ptr<StockPosition>> positions;
    std::string lastPositionSymbol;          // see findPosition
    StockPosition* lastPosition = nullptr;
    ConstantSP positionInstance;  // JIT mode: refilled by every query
    ConstantSP todayPnlInstance;  // JIT mode: getTodayPnl's answer, likewise
    std::unordered_map<std::string, ReusedRowDictionary> positionRows;  // getPosition's dictionaries by symbol

    // tick walk
    long long lastFrequencyStep = 0;  // (timestamp - 1) / frequency of the last tick row, data type 5
    TickMessages entrustMessages, tradeMessages, tickSnapshotMessages;
    std::vector<int> entrustRows, tradeRows, tickSnapshotRows;  // the step's rows in the current table
    // Rows not yet handed to the tick engines, in row order, as runs of one exchange (source 0 XSHG, 1 XSHE).
    struct FeedRun {
        int source;
        size_t end;  // in feedRows
    };
    std::vector<int> feedRows, limitRows;
    std::vector<FeedRun> feedRuns;
    // The fed rows' fields, read once per feed.
    struct {
        std::vector<QuorinString*> strings;
        std::vector<std::string_view> names;
        std::vector<long long> longs[5];  // timestamp, qty, buyNo, sellNo, seqNum
        std::vector<int> ints[3];         // sourceType, orderType, direction
        std::vector<double> prices;
    } feedScratch;
    TableSP carriedEntrust, carriedTrade, carriedSnapshot;      // rows of the step from earlier tables
    std::set<std::string> xshgStepSymbols, xsheStepSymbols;     // seen since the last simulator snapshot
};

}  // namespace qrn::BacktestPlugin
