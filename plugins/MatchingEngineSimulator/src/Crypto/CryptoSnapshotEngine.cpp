/*
 * Builds the crypto order-book snapshot engine. Each quote row carries scalar totals and prices
 * plus four array columns of bid and offer levels. handleQuote walks the rows under the engine
 * mutex and advances the four array iterators in step with the scalar rows. It checks level
 * counts, copies the levels and price-checks them with the engine scale, then gives one snapshot
 * to the symbol's handler. A single registration serves the CryptoSnapshot data type on any
 * exchange.
 */
#include "Crypto/CryptoSnapshotEngine.h"

#include "Crypto/CryptoEngineImpl.h"
#include "EngineRegistry.h"
#include "MESUtil.h"
#include "SimulatorPlugin.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class SymbolHandlerEngine<CryptoSnapshotHandler>;
template class CryptoEngine<CryptoSnapshotHandler>;

namespace {

// Either side may have at most this many levels per row; a row with 1025 bid prices throws.
constexpr int MAX_LEVELS = 1024;
// Rows are checked one by one below.

// The row's levels; a null element is 0 (a level priced 0 ends its side).
void copyLevels(const int128* values, int n, std::vector<int128>& to) {
    // Resizing to n drops any longer earlier contents, so the vector holds exactly this row's
    // levels.
    to.resize(n);
    // Example: bid prices [100, null, 99] become [100, 0, 99].
    for (int j = 0; j < n; ++j) to[j] = values[j] == INT128_NULL ? 0 : values[j];
}

}  // namespace

CryptoSnapshotEngine::CryptoSnapshotEngine(const std::string& name, const std::string& userName,
                                           const TableSP& dummyTable, const EngineArgument& argument,
                                           const CryptoSnapshotQuoteTableIndex& quoteIndex,
                                           const CryptoUserOrderTableIndex& orderIndex, int scale,
                                           const ExtraType::MESExtraConfig& extra)
    : CryptoEngine<CryptoSnapshotHandler>("MATCHING_ENGINE_CRYPTO_SNAPSHOT", name, userName, dummyTable, argument,
                                          scale, extra),
      quoteIndex(quoteIndex),
      orderIndex(orderIndex) {}

CryptoSnapshotEngine::~CryptoSnapshotEngine() = default;

void CryptoSnapshotEngine::updatePrice(const std::string& symbol, CryptoSnapshotInfoExtra& snapshot) {
    handlerOf(symbol).insertQuote(snapshot);
}

void CryptoSnapshotEngine::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    const CryptoSnapshotQuoteTableIndex& ix = quoteIndex;
    TableSP table = checkedQuoteTable(msg, ix.symbol, "CryptoSnapshotEngine invalid Quote symbol vector");
    ConstantSP symbolColumn = table->getColumn(ix.symbol);
    ConstantSP timeColumn = table->getColumn(ix.timestamp);
    const int rows = timeColumn->size();
    // An empty table returns before the array iterators are built.
    if (rows == 0) return;
    const ConstantSP scalars[7] = {table->getColumn(ix.totalBidQty), table->getColumn(ix.totalOfferQty),
                                   table->getColumn(ix.lastPrice),   table->getColumn(ix.highPrice),
                                   table->getColumn(ix.lowPrice),    table->getColumn(ix.upLimitPrice),
                                   table->getColumn(ix.downLimitPrice)};
    // Each iterator steps one row per next() call, so all four must advance exactly once per
    // callback to stay aligned with the scalar row index i.
    MESUtil::QRNArrayVectorIter<int128> bidPrices(NO_WINDOW_LIMIT, "bid price", table->getColumn(ix.bidPrice));
    MESUtil::QRNArrayVectorIter<int128> bidQtys(NO_WINDOW_LIMIT, "bid qty", table->getColumn(ix.bidQty));
    MESUtil::QRNArrayVectorIter<int128> offerPrices(NO_WINDOW_LIMIT, "offer price", table->getColumn(ix.offerPrice));
    MESUtil::QRNArrayVectorIter<int128> offerQtys(NO_WINDOW_LIMIT, "offer qty", table->getColumn(ix.offerQty));
    auto row = [&](std::string_view symbol, long long time, const int128* const* values, int i, long long at) {
        bidPrices.next();
        bidQtys.next();
        offerPrices.next();
        offerQtys.next();
        const int nb = bidPrices.rowLength(), no = offerPrices.rowLength();
        // Prices and quantities on one side must have the same row length, or the levels could not
        // be paired.
        if (bidQtys.rowLength() != nb) throw RuntimeException("the number of bidPrice and bidQty must be equal. ");
        if (offerQtys.rowLength() != no)
            throw RuntimeException("the number of offerPrice and offerQty must be equal. ");
        if (nb > MAX_LEVELS || no > MAX_LEVELS)
            throw RuntimeException("the number of bidPrice, offerPrice, bidQty, offerQty must be less than " +
                                   std::to_string(MAX_LEVELS));
        CryptoSnapshotInfoExtra q;
        q.timestamp = time;
        // No null pass-through here: copyLevels has already turned null levels into 0 before this
        // check sees them.
        auto price = [&](int128 raw) { return checkedDecimalPrice(raw, scale, PriceSource::MarketData, at); };
        copyLevels(bidPrices.rowValues(), nb, q.bidPrice);
        copyLevels(bidQtys.rowValues(), nb, q.bidQty);
        copyLevels(offerPrices.rowValues(), no, q.offerPrice);
        copyLevels(offerQtys.rowValues(), no, q.offerQty);
        // Only level prices are checked; level quantities go to the handler unchecked.
        for (int128& p : q.bidPrice) p = price(p);
        for (int128& p : q.offerPrice) p = price(p);
        q.totalBidQty = values[0][i];
        q.totalOfferQty = values[1][i];
        // The scalar prices (last, high, low and both limits) are copied raw, without
        // checkedDecimalPrice.
        q.lastPrice = values[2][i];
        q.highPrice = values[3][i];
        q.lowPrice = values[4][i];
        q.upLimitPrice = values[5][i];
        q.downLimitPrice = values[6][i];
        handlerOf(symbol).insertQuote(q);
    };
    forEachQuoteRow(symbolColumn, timeColumn, scalars, row);
}

namespace {

ObjectPtr<MatchEngine> buildCryptoSnapshotEngine(EngineBuildContext& c) {
    EngineArgument& a = c.argument;
    CryptoSnapshotQuoteTableIndex quoteIndex;
    CryptoUserOrderTableIndex orderIndex;
    // Resolves the snapshot column indices and the order column indices, and returns the scale.
    int scale = SimulatorManager::getCryptoSnapshotTableIndex(c.args, a.config, a, quoteIndex, orderIndex);
    return new CryptoSnapshotEngine(a.name, c.userName, c.dummyTable, a, quoteIndex, orderIndex, scale, c.extraConfig);
}

// Only CryptoSnapshot is registered; the exchange name does not matter.
const EngineRegistration cryptoSnapshots{DataType::CryptoSnapshot, ANY_EXCHANGE, buildCryptoSnapshotEngine};

}  // namespace

}  // namespace MatchingEnginePlugin
}  // namespace qrn
