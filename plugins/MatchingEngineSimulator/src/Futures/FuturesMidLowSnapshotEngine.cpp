/*
 * Builds the futures minute-bar and day-bar engine. Per-symbol FuturesMidLowSnapshotHandler
 * objects come from SymbolHandlerEngine, each created with the engine's current price scale.
 * Quotes go through readBarTable and orders through readFuturesUserOrders. Both run under the
 * engine mutex and convert double prices to integer units with that scale. The price scale can
 * change only before the first handler is made.
 */
#include "Futures/FuturesMidLowSnapshotEngine.h"

#include "EngineRegistry.h"
#include "Futures/FuturesOrderIntake.h"
#include "SimulatorPlugin.h"
#include "Stock/BarTableReader.h"
#include "SymbolHandlerEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Compiles the SymbolHandlerEngine template bodies for this handler type here.
template class SymbolHandlerEngine<FuturesMidLowSnapshotHandler>;

FuturesMidLowSnapshotEngine::FuturesMidLowSnapshotEngine(const std::string& name, const std::string& userName,
                                                         const TableSP& dummyTable, const EngineArgument& argument,
                                                         const ExtraType::MESExtraConfig& extra)
    : SymbolHandlerEngine<FuturesMidLowSnapshotHandler>("MATCHING_ENGINE_SNAP", name, userName, dummyTable, argument,
                                                        extra, "FuturesMidLowSnapshotEngine invalid UserOrder symbol vector"),
      exchangeKind(futuresExchangeKind(argument.exchange)),
      priceScale(futuresPriceScale(exchangeKind)) {
    // Works on the engine's own copy of the config. The order indices are then copied field by
    // field from the stock user-order index, with qty mapped to orderQty.
    revertConfig(argument_.config);
    const UserOrderTableIndex& ix = argument_.userOrderIndex;
    orderIndex_.symbol = ix.symbol;
    orderIndex_.timestamp = ix.timestamp;
    orderIndex_.orderType = ix.orderType;
    orderIndex_.price = ix.price;
    orderIndex_.orderQty = ix.qty;
    orderIndex_.direction = ix.direction;
    orderIndex_.orderId = ix.orderId;
}

FuturesMidLowSnapshotEngine::~FuturesMidLowSnapshotEngine() = default;

void FuturesMidLowSnapshotEngine::setPriceScale(double scale) {
    LockGuard<Mutex> guard(&mutex);
    // checkFuturesPriceScale refuses a change once any handler exists.
    checkFuturesPriceScale(scale, handlerCount());
    priceScale = scale;
}

std::shared_ptr<FuturesMidLowSnapshotHandler> FuturesMidLowSnapshotEngine::makeHandler(const std::string& symbol) {
    // Each new handler takes the engine's scale at creation; setPriceScale keeps that value from
    // changing afterwards.
    auto handler = SymbolHandlerEngine<FuturesMidLowSnapshotHandler>::makeHandler(symbol);
    handler->priceScale = priceScale;
    return handler;
}

void FuturesMidLowSnapshotEngine::insertMsg(const std::string& symbol, const MidLowFreqHqInfo& bar) {
    handlerOf(symbol).insertQuote(bar);
}

void FuturesMidLowSnapshotEngine::appendToHandles(FuturesUserOrderInfo& order, const std::string& symbol) {
    handlerOf(symbol).insertUserOrder(order);
}

void FuturesMidLowSnapshotEngine::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = getTableForStockFuturesMinuteSnapshot(msg, argument_);
    // Copied so the price lambda captures a fixed value for the whole table.
    const double scale = priceScale;
    readBarTable<FuturesMidLowSnapshotHandler>(
        table, argument_.barIndex, "FuturesMidLowSnapshotEngine invalid Quote symbol vector",
        [this](std::string_view symbol) -> FuturesMidLowSnapshotHandler& { return handlerOf(symbol); },
        [scale](double price, long long row) { return priceUnits(price, scale, PriceSource::MarketData, row); });
}

ConstantSP FuturesMidLowSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = getTableForStockFuturesUserOrder(msg, argument_);
    // Built per call, so it uses the current priceScale and offset; nextOrderId_ is advanced by
    // the reader.
    FuturesOrderIntake intake{orderIndex_, priceScale, argument_.config.userOrderIdOn, localTimeOffset_,
                              "FuturesMidLowSnapshotEngine invalid UserOrder symbol vector"};
    return readFuturesUserOrders(table, intake, nextOrderId_, returnIds,
                                 [this](std::string_view symbol, FuturesUserOrderInfo& order) {
                                     // Bars read no time in force.
                                     order.timeInForce = 0;
                                     handlerOf(symbol).insertUserOrder(order);
                                 });
}

namespace {

// Minute and day futures bars share this engine class and builder on any exchange.
const EngineRegistration futuresMinuteBars{DataType::FuturesMinuteBar, ANY_EXCHANGE,
                                           buildWithStockColumns<FuturesMidLowSnapshotEngine>};
const EngineRegistration futuresDayBars{DataType::FuturesDayBar, ANY_EXCHANGE,
                                        buildWithStockColumns<FuturesMidLowSnapshotEngine>};

}  // namespace

}  // namespace MatchingEnginePlugin
}  // namespace qrn
