/*
 * Handles futures snapshot quotes and user orders for one engine, turning each row into integer
 * price units and passing it to the handler of its symbol. handleQuote reads the quote table in
 * blocks of READ_BUFFER_SIZE rows and walks the four level array columns row by row. It checks
 * their depths and sizes and fills one reused FuturesSnapshotInfo per row. handleQuote,
 * handleUserOrder and setPriceScale all take the same mutex, so the scale cannot change mid-batch.
 * Each handler copies the engine's priceScale when it is made, and the builder at the end
 * registers the engine for futures snapshot data on any exchange.
 */
#include "Futures/FuturesSnapshotEngine.h"

#include <algorithm>

#include "EngineRegistry.h"
#include "Futures/FuturesOrderIntake.h"
#include "MESUtil.h"
#include "SimulatorPlugin.h"
#include "SymbolHandlerEngineImpl.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Compiles the SymbolHandlerEngine template body for this handler type in this file.
template class SymbolHandlerEngine<FuturesSnapshotHandler>;

namespace {

// Rows are checked one by one below, so a long row is named, not its window.

void checkLevels(int length, const char* name) {
    // Throws, naming the column, when one row holds more than FUTURES_SNAPSHOT_LEVELS entries; a
    // row of exactly that many passes.
    if (length > ExtraType::FUTURES_SNAPSHOT_LEVELS)
        throw RuntimeException(std::string("[PLUGIN::MatchingEngineSimulator]: ") + name +
                               " value size exceed limit size " + std::to_string(ExtraType::FUTURES_SNAPSHOT_LEVELS));
}

// Levels up to the first null price; a null quantity is no quantity.
int readLevels(const double* prices, const long long* qtys, int n, double scale, long long row, long long* toPrices,
               long long* toQtys) {
    for (int j = 0; j < n; ++j) {
        // Returns the count read so far, so levels after the first absent price are dropped:
        // prices [10.5, null, 10.3] give a count of 1.
        if (isAbsentPrice(prices[j])) return j;
        toPrices[j] = priceUnits(prices[j], scale, PriceSource::MarketData, row);
        toQtys[j] = qtys[j] == LONG_NULL ? 0 : qtys[j];
    }
    return n;
}

}  // namespace

// priceScale is computed from exchangeKind in the initializer list, which works only if
// exchangeKind is declared before priceScale in the class.
FuturesSnapshotEngine::FuturesSnapshotEngine(const std::string& name, const std::string& userName,
                                             const TableSP& dummyTable, const EngineArgument& argument,
                                             const ExtraType::MESExtraConfig& extra)
    : SymbolHandlerEngine<FuturesSnapshotHandler>("MATCHING_ENGINE_SNAP", name, userName, dummyTable, argument, extra,
                                                  "FuturesSnapshotEngine invalid UserOrder symbol vector"),
      exchangeKind(futuresExchangeKind(argument.exchange)),
      priceScale(futuresPriceScale(exchangeKind)) {
    revertConfig(argument_.config);
}

FuturesSnapshotEngine::~FuturesSnapshotEngine() = default;

void FuturesSnapshotEngine::setPriceScale(double scale) {
    LockGuard<Mutex> guard(&mutex);
    // The check receives how many handlers exist; those handlers already hold the scale they were
    // made with.
    checkFuturesPriceScale(scale, handlerCount());
    priceScale = scale;
}

std::shared_ptr<FuturesSnapshotHandler> FuturesSnapshotEngine::makeHandler(const std::string& symbol) {
    auto handler = SymbolHandlerEngine<FuturesSnapshotHandler>::makeHandler(symbol);
    // A handler keeps the scale in force when it is made; setPriceScale itself only changes the
    // engine's field.
    handler->priceScale = priceScale;
    return handler;
}

void FuturesSnapshotEngine::insertMsg(const std::string& symbol, ExtraType::FuturesSnapshotInfo& snapshot) {
    // Passes an already converted snapshot to its symbol's handler, with no table reading or price
    // conversion.
    handlerOf(symbol).insertQuote(snapshot);
}

void FuturesSnapshotEngine::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = getStockTableForSnapshot(msg, argument_);
    const FuturesSnapshotQuoteTableIndex& ix = argument_.futuresSnapshotIndex;
    ConstantSP symbolColumn = table->getColumn(ix.symbol);
    // The symbol column is checked before any row is read or inserted.
    engine_rows::checkSymbolCodes(symbolColumn, "FuturesSnapshotEngine invalid Quote symbol vector");
    const int rows = symbolColumn->size();
    // An empty table returns before the other columns are fetched.
    if (rows == 0) return;
    ConstantSP timeColumn = table->getColumn(ix.timestamp), totalBidColumn = table->getColumn(ix.totalBidQty),
               totalOfferColumn = table->getColumn(ix.totalOfferQty);
    const ConstantSP priceColumns[5] = {table->getColumn(ix.lastPrice), table->getColumn(ix.highPrice),
                                        table->getColumn(ix.lowPrice), table->getColumn(ix.upLimitPrice),
                                        table->getColumn(ix.downLimitPrice)};
    // These iterators keep their own windows, independent of BLOCK, and are advanced once per row
    // below. The per-row depth limit is enforced by checkLevels rather than by a window limit.
    MESUtil::QRNArrayVectorIter<double> bidPrices(NO_WINDOW_LIMIT, "bid price", table->getColumn(ix.bidPrice));
    MESUtil::QRNArrayVectorIter<double> offerPrices(NO_WINDOW_LIMIT, "offer price", table->getColumn(ix.offerPrice));
    MESUtil::QRNArrayVectorIter<long long> bidQtys(NO_WINDOW_LIMIT, "bid qty", table->getColumn(ix.bidQty));
    MESUtil::QRNArrayVectorIter<long long> offerQtys(NO_WINDOW_LIMIT, "offer qty", table->getColumn(ix.offerQty));
    constexpr int BLOCK = READ_BUFFER_SIZE;
    // One buffer holds a BLOCK-sized slice per price column: column c fills doubles[c * BLOCK, (c
    // + 1) * BLOCK).
    std::vector<double> doubles(5 * BLOCK);
    // q is reused for every row, and level entries beyond the counts keep values from earlier
    // rows, so readers must go by bidLevelCount and offerLevelCount.
    ExtraType::FuturesSnapshotInfo q;
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, stringBuffer_.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, longBuffers_[0].data());
        const long long* totalBids = totalBidColumn->getLongConst(start, count, longBuffers_[1].data());
        const long long* totalOffers = totalOfferColumn->getLongConst(start, count, longBuffers_[2].data());
        const double* prices[5];
        // getDoubleConst may return a pointer into the column instead of the slice, so prices[c]
        // is used rather than the slice itself.
        for (int c = 0; c < 5; ++c)
            prices[c] = priceColumns[c]->getDoubleConst(start, count, doubles.data() + c * BLOCK);
        for (int i = 0; i < count; ++i) {
            // All four iterators advance together on every row, so their current row stays equal
            // to start + i.
            bidPrices.next();
            offerPrices.next();
            bidQtys.next();
            offerQtys.next();
            const int nb = bidPrices.rowLength(), nbq = bidQtys.rowLength();
            const int no = offerPrices.rowLength(), noq = offerQtys.rowLength();
            // Each array is read before the counts are compared, so a deep array is named first.
            checkLevels(nb, "bid price");
            checkLevels(no, "offer price");
            checkLevels(nbq, "bid qty");
            checkLevels(noq, "offer qty");
            if (nb != nbq) throw RuntimeException("the size of bid price and bid qty must be equal");
            if (no != noq) throw RuntimeException("the size of offer price and offer qty must be equal");
            q.timestamp = times[i];
            // A null total is nothing available.
            q.totalBidQty = totalBids[i] == LONG_NULL ? 0 : totalBids[i];
            q.totalOfferQty = totalOffers[i] == LONG_NULL ? 0 : totalOffers[i];
            // This is the row number in the whole table, passed to every conversion so errors can
            // name the row.
            const long long row = start + i;
            // The lambda reads priceScale at each call, and the held mutex keeps it steady for the
            // batch.
            auto units = [&](double price) { return priceUnits(price, priceScale, PriceSource::MarketData, row); };
            q.lastPrice = units(prices[0][i]);
            q.highPrice = units(prices[1][i]);
            q.lowPrice = units(prices[2][i]);
            q.upLimitPrice = units(prices[3][i]);
            q.downLimitPrice = units(prices[4][i]);
            // The count can be below nb when an absent price cuts the list short.
            q.bidLevelCount =
                readLevels(bidPrices.rowValues(), bidQtys.rowValues(), nb, priceScale, row, q.bidPrice, q.bidQty);
            q.offerLevelCount = readLevels(offerPrices.rowValues(), offerQtys.rowValues(), no, priceScale, row,
                                           q.offerPrice, q.offerQty);
            // The handler is looked up per row, so each symbol's handler receives its rows in
            // table order even when symbols are mixed in one batch.
            handlerOf(std::string_view(symbols[i]->data(), symbols[i]->size())).insertQuote(q);
        }
    }
}

ConstantSP FuturesSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = getTableForStockFuturesUserOrder(msg, argument_);
    // The intake captures the current scale, the id mode from config and the local time offset for
    // this one call.
    FuturesOrderIntake intake{argument_.futuresUserOrderIndex, priceScale, argument_.config.userOrderIdOn,
                              localTimeOffset_, "FuturesSnapshotEngine invalid UserOrder symbol vector"};
    return readFuturesUserOrders(table, intake, nextOrderId_, returnIds,
                                 [this](std::string_view symbol, FuturesUserOrderInfo& order) {
                                     handlerOf(symbol).insertUserOrder(order);
                                 });
}

namespace {

ObjectPtr<MatchEngine> buildFuturesSnapshotEngine(EngineBuildContext& c) {
    EngineArgument& a = c.argument;
    // Fills column-index data in the argument from the call's args before the engine is
    // constructed with it.
    SimulatorManager::getFutureSnapshotTableIndex(c.args, a.config, a);
    return new FuturesSnapshotEngine(a.name, c.userName, c.dummyTable, a, c.extraConfig);
}

// A namespace-scope object, built when the library loads, that pairs FuturesSnapshot data and any
// exchange with this builder.
const EngineRegistration futuresSnapshots{DataType::FuturesSnapshot, ANY_EXCHANGE, buildFuturesSnapshotEngine};

}  // namespace

}  // namespace MatchingEnginePlugin
}  // namespace qrn
