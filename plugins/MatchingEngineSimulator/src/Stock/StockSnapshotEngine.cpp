/*
 * Parses stock snapshot tables, with bid and offer levels and optional trade lists, and feeds each
 * row to the XSHE or XSHG handler of its symbol. handleQuote reads scalar columns in blocks of
 * READ_BUFFER_SIZE rows, while array-vector iterators advance one row at a time in step with them.
 * Prices become integer thousandths, carrying their row number for errors. The single working_
 * structure is overwritten for each row. With mutualTrigger on, each row also triggers the user
 * orders of every other symbol's handler.
 */
#include "Stock/StockSnapshotEngine.h"

#include <algorithm>
#include <cmath>

#include "EngineRegistry.h"
#include "MESUtil.h"
#include "SimulatorPlugin.h"
#include "SymbolHandlerEngineImpl.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Prefix of the array-length errors raised by checkLength.
const std::string PREFIX = "[PLUGIN::MatchingEngineSimulator]: ";
// Rows are checked one by one below; the readers' per-window check would refuse rows that
// come before an oversized one.

bool isNullPrice(double price) { return price == DOUBLE_NULL || std::isnan(price); }
// A null quantity becomes 0.
long long quantityOf(long long qty) { return qty == LONG_NULL ? 0 : qty; }

// Throws when one row's array is longer than limit.
void checkLength(int length, int limit, const char* name) {
    if (length > limit) throw RuntimeException(PREFIX + name + " value size exceed limit size " + std::to_string(limit));
}

long long thousandths(double price, long long row) { return priceUnits(price, 1000, PriceSource::MarketData, row); }

// Levels up to the first null price; a null quantity is no quantity.
int readLevels(const double* prices, const long long* qtys, int n, long long row, long long* toPrices,
               long long* toQtys) {
    // Copying stops at the first null or NaN price and returns the count, so levels after a gap
    // are dropped: bid prices [10.0, null, 9.8] give a count of 1.
    for (int j = 0; j < n; ++j) {
        if (isNullPrice(prices[j])) return j;
        toPrices[j] = thousandths(prices[j], row);
        toQtys[j] = quantityOf(qtys[j]);
    }
    return n;
}

}  // namespace

template <class Handler>
StockSnapshotEngine<Handler>::StockSnapshotEngine(const std::string& name, const std::string& userName,
                                                  const TableSP& dummyTable, const EngineArgument& argument,
                                                  const ExtraType::MESExtraConfig& extra)
    : SymbolHandlerEngine<Handler>("MATCHING_ENGINE_SNAP", name, userName, dummyTable, argument, extra,
                                   "StockSnapshotEngine: invalid UserOrder symbol vector") {
    // Same revertConfig step as the bar engine, so handlers see matchingMode 2 rather than 6.
    revertConfig(this->argument_.config);
}

template <class Handler>
StockSnapshotEngine<Handler>::~StockSnapshotEngine() = default;

template <class Handler>
void StockSnapshotEngine<Handler>::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&this->mutex);
    TableSP table = MatchingEngineImp::getStockTableForSnapshot(msg, this->argument_);
    const SnapshotQuoteTableIndex& ix = this->argument_.snapshotIndex;
    // Trade arrays are read only in matchingMode 2 with both trade column indexes set; otherwise
    // the trade iterators get null columns and are never advanced.
    const bool withTrades = this->argument_.config.matchingMode == 2 && ix.tradePrice >= 0 && ix.tradeQty >= 0;
    ConstantSP symbolColumn = table->getColumn(ix.symbol);
    engine_rows::checkSymbolCodes(symbolColumn, "StockSnapshotEngine: invalid Quote symbol vector");
    const int rows = symbolColumn->size();
    // An empty table returns here, which also keeps block from being 0.
    if (rows == 0) return;
    ConstantSP timeColumn = table->getColumn(ix.timestamp), lastColumn = table->getColumn(ix.lastPrice),
               upColumn = table->getColumn(ix.upLimitPrice), downColumn = table->getColumn(ix.downLimitPrice),
               totalBidColumn = table->getColumn(ix.totalBidQty),
               totalOfferColumn = table->getColumn(ix.totalOfferQty);
    // Length limits are enforced row by row through checkLength instead of by the iterators.
    MESUtil::QRNArrayVectorIter<double> bidPrices(NO_WINDOW_LIMIT, "bid price", table->getColumn(ix.bidPrice));
    MESUtil::QRNArrayVectorIter<double> offerPrices(NO_WINDOW_LIMIT, "offer price", table->getColumn(ix.offerPrice));
    MESUtil::QRNArrayVectorIter<long long> bidQtys(NO_WINDOW_LIMIT, "bid qty", table->getColumn(ix.bidQty));
    MESUtil::QRNArrayVectorIter<long long> offerQtys(NO_WINDOW_LIMIT, "offer qty", table->getColumn(ix.offerQty));
    MESUtil::QRNArrayVectorIter<double> tradePrices(NO_WINDOW_LIMIT, "trade price",
                                                    withTrades ? table->getColumn(ix.tradePrice) : ConstantSP());
    MESUtil::QRNArrayVectorIter<long long> tradeQtys(NO_WINDOW_LIMIT, "trade qty",
                                                     withTrades ? table->getColumn(ix.tradeQty) : ConstantSP());
    ExtraType::HqSnapshotInfo& q = working_;
    ExtraType::MESExtraConfig& extra = this->extraConfig;
    constexpr int BLOCK = MatchEngine::READ_BUFFER_SIZE;
    // Buffers as long as the rows at most: a backtest may insert one row at a time.
    const int block = std::min(BLOCK, rows);
    std::vector<double> doubles(3 * block);
    std::vector<QuorinString*> names(block);
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, names.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, this->longBuffers_[0].data());
        const long long* totalBids = totalBidColumn->getLongConst(start, count, this->longBuffers_[1].data());
        const long long* totalOffers = totalOfferColumn->getLongConst(start, count, this->longBuffers_[2].data());
        const double* lasts = engine_rows::readDoubles(lastColumn, start, count, doubles.data());
        const double* ups = engine_rows::readDoubles(upColumn, start, count, doubles.data() + block);
        const double* downs = engine_rows::readDoubles(downColumn, start, count, doubles.data() + 2 * block);
        // The array iterators advance exactly once per row, keeping them aligned with index i of
        // the block.
        for (int i = 0; i < count; ++i) {
            bidPrices.next();
            offerPrices.next();
            bidQtys.next();
            offerQtys.next();
            const int nb = bidPrices.rowLength(), nbq = bidQtys.rowLength();
            const int no = offerPrices.rowLength(), noq = offerQtys.rowLength();
            checkLength(nb, ExtraType::SNAPSHOT_LEVELS, "bid price");
            checkLength(no, ExtraType::SNAPSHOT_LEVELS, "offer price");
            checkLength(nbq, ExtraType::SNAPSHOT_LEVELS, "bid qty");
            checkLength(noq, ExtraType::SNAPSHOT_LEVELS, "offer qty");
            // Every array of the row is read, each within its limit, before the lengths are compared.
            if (withTrades) {
                tradePrices.next();
                tradeQtys.next();
                checkLength(tradePrices.rowLength(), 1000000, "trade price");
                checkLength(tradeQtys.rowLength(), 1000000, "trade qty");
            }
            // Equal lengths are required only after every array passed its limit.
            if (nb != nbq) throw RuntimeException("the size of bid price and bid qty must be equal");
            if (no != noq) throw RuntimeException("the size of offer price and offer qty must be equal");
            // Every scalar field is rewritten each row, so nothing carries over from the previous
            // row.
            q.time = times[i];
            q.totalBidQty = quantityOf(totalBids[i]);
            q.totalOfferQty = quantityOf(totalOffers[i]);
            const long long row = start + i;
            q.lastPrice = thousandths(lasts[i], row);
            q.upLimitPrice = thousandths(ups[i], row);
            q.downLimitPrice = thousandths(downs[i], row);
            // nb and nbq are equal here, so the price count also bounds the quantities read.
            q.bidLevelCount = readLevels(bidPrices.rowValues(), bidQtys.rowValues(), nb, row, q.bidPrice, q.bidQty);
            q.offerLevelCount =
                readLevels(offerPrices.rowValues(), offerQtys.rowValues(), no, row, q.offerPrice, q.offerQty);
            // The trade cursor restarts each row; the lists are cleared and refilled only when
            // trades are read.
            q.tradeInfo.cursor = 0;
            if (withTrades) {
                const int nt = tradePrices.rowLength();
                if (nt != tradeQtys.rowLength())
                    throw RuntimeException("the size of trade price and trade qty must be equal");
                q.tradeInfo.tradePrice.clear();
                q.tradeInfo.tradeQty.clear();
                const double* prices = tradePrices.rowValues();
                const long long* qtys = tradeQtys.rowValues();
                // A trade without its price (null, NaN or a vendor's 0) is no trade at any price:
                // it fills nothing.
                for (int k = 0; k < nt; ++k) {
                    if (isNullPrice(prices[k])) continue;
                    const long long price = thousandths(prices[k], row);
                    if (price == 0) continue;
                    q.tradeInfo.tradePrice.push_back(price);
                    q.tradeInfo.tradeQty.push_back(quantityOf(qtys[k]));
                }
                // size counts only the trades kept, after null and zero prices are skipped.
                q.tradeInfo.size = static_cast<long long>(q.tradeInfo.tradePrice.size());
            }
            Handler& handler = this->handlerOf(std::string_view(symbols[i]->data(), symbols[i]->size()));
            if (!extra.mutualTrigger) {
                handler.insertQuote(q);
                continue;
            }
            // latestQuoteTime keeps the largest quote time seen. In map order, the row's own
            // handler gets the quote and every other handler gets triggerUserOrder at that time.
            extra.latestQuoteTime = std::max(extra.latestQuoteTime, q.time);
            const long long time = q.time;
            for (auto& kv : this->handlers) {
                if (kv.second.get() == &handler)
                    handler.insertQuote(q);
                else
                    kv.second->triggerUserOrder(time, false);
            }
        }
    }
}

// Explicit instantiations emit the engine code for both handler types.
template class StockSnapshotEngine<XSHEStockSnapshotHandler>;
template class StockSnapshotEngine<XSHGStockSnapshotHandler>;

namespace {

// XSHG by name; XSHE serves every other exchange.
const EngineRegistration xshg{DataType::StockSnapshot, "XSHG", buildWithStockColumns<XSHGStockSnapshotEngine>};
// Both registrations build through buildWithStockColumns; only the handler type differs.
const EngineRegistration xshe{DataType::StockSnapshot, ANY_EXCHANGE, buildWithStockColumns<XSHEStockSnapshotEngine>};

}  // namespace

}  // namespace MatchingEnginePlugin
}  // namespace qrn
