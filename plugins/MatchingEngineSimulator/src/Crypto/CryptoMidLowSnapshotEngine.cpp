/*
 * Builds the crypto minute-bar and day-bar matching engine on top of CryptoEngine, which keeps one
 * CryptoMidLowSnapshotHandler per symbol. handleQuote reads a whole quote table while holding the
 * engine mutex. For each row it checks the decimal prices against the engine scale, fills one bar
 * and hands it to that symbol's handler. Orders reach the same handlers through appendToHandles.
 * Two registrations bind both bar data types, on any exchange, to one builder. The builder
 * resolves column indices and the price scale before it constructs the engine.
 */
#include "Crypto/CryptoMidLowSnapshotEngine.h"

#include "Crypto/CryptoEngineImpl.h"
#include "EngineRegistry.h"
#include "SimulatorPlugin.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Explicit instantiations, so the template bodies from CryptoEngineImpl.h are compiled for this
// handler type here.
template class SymbolHandlerEngine<CryptoMidLowSnapshotHandler>;
template class CryptoEngine<CryptoMidLowSnapshotHandler>;

// The engine type string depends only on whether dataType is CryptoMinuteBar; every other value,
// day bars included, gets the DAY name.
CryptoMidLowSnapshotEngine::CryptoMidLowSnapshotEngine(const std::string& name, const std::string& userName,
                                                       const TableSP& dummyTable, const EngineArgument& argument,
                                                       const CryptoMidLowFreqTableIndex& quoteIndex,
                                                       const CryptoUserOrderTableIndex& orderIndex, int scale,
                                                       const ExtraType::MESExtraConfig& extra)
    : CryptoEngine<CryptoMidLowSnapshotHandler>(
          argument.config.dataType == static_cast<int>(DataType::CryptoMinuteBar) ? "MATCHING_ENGINE_CRYPTO_MINUTE"
                                                                                 : "MATCHING_ENGINE_CRYPTO_DAY",
          name, userName, dummyTable, argument, scale, extra),
      quoteIndex(quoteIndex),
      orderIndex(orderIndex) {}

CryptoMidLowSnapshotEngine::~CryptoMidLowSnapshotEngine() = default;

void CryptoMidLowSnapshotEngine::updatePrice(const std::string& symbol, const CryptoMidFreqHqInfo& bar) {
    // handlerOf is the same lookup handleQuote uses, so a bar inserted here joins the same
    // per-symbol stream.
    handlerOf(symbol).insertQuote(bar);
}

void CryptoMidLowSnapshotEngine::appendToHandles(CryptoUserOrderInfo& order, const std::string& symbol) {
    handlerOf(symbol).insertUserOrder(order);
}

// The mutex is held until every row has been dispatched, so orders and other quotes cannot
// interleave with this table's rows.
void CryptoMidLowSnapshotEngine::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    const CryptoMidLowFreqTableIndex& ix = quoteIndex;
    TableSP table = checkedQuoteTable(msg, ix.symbol, "CryptoMidLowSnapshotEngine invalid Quote symbol vector");
    ConstantSP symbolColumn = table->getColumn(ix.symbol), timeColumn = table->getColumn(ix.time);
    // The row lambda reads v[0]..v[6] by position, so this order (open, low, high, close, volume,
    // up limit, down limit) must match the assignments below.
    const ConstantSP columns[7] = {table->getColumn(ix.open),   table->getColumn(ix.low),
                                   table->getColumn(ix.high),   table->getColumn(ix.close),
                                   table->getColumn(ix.volume), table->getColumn(ix.upLimitPrice),
                                   table->getColumn(ix.downLimitPrice)};
    // One bar is reused for all rows; every field is overwritten before each insertQuote.
    CryptoMidFreqHqInfo bar;
    // at is passed unchanged to checkedDecimalPrice for each price of the row.
    auto row = [&](std::string_view symbol, long long time, const int128* const* v, int i, long long at) {
        // Null prices stay null for the handler; any other is checked.
        auto price = [&](int128 raw) {
            return raw == INT128_NULL ? raw : checkedDecimalPrice(raw, scale, PriceSource::MarketData, at);
        };
        bar.time = time;
        bar.open = price(v[0][i]);
        bar.low = price(v[1][i]);
        bar.high = price(v[2][i]);
        bar.close = price(v[3][i]);
        // Volume skips the price check and is copied raw, null included.
        bar.volume = v[4][i];
        bar.upLimitPrice = price(v[5][i]);
        bar.downLimitPrice = price(v[6][i]);
        handlerOf(symbol).insertQuote(bar);
    };
    // forEachQuoteRow calls row once per table row, with the seven columns' values and the row
    // index i.
    forEachQuoteRow(symbolColumn, timeColumn, columns, row);
}

namespace {

ObjectPtr<MatchEngine> buildCryptoBarEngine(EngineBuildContext& c) {
    EngineArgument& a = c.argument;
    CryptoMidLowFreqTableIndex quoteIndex;
    CryptoUserOrderTableIndex orderIndex;
    // Fills both index structs from the call arguments and returns the decimal scale used for
    // every price check.
    int scale = SimulatorManager::getCryptoMidLowTableIndex(c.args, a.config, a, quoteIndex, orderIndex);
    return new CryptoMidLowSnapshotEngine(a.name, c.userName, c.dummyTable, a, quoteIndex, orderIndex, scale,
                                          c.extraConfig);
}

// Minute and day bars share one builder; the engine and handler constructors tell them apart by
// config.dataType.
const EngineRegistration cryptoMinuteBars{DataType::CryptoMinuteBar, ANY_EXCHANGE, buildCryptoBarEngine};
const EngineRegistration cryptoDayBars{DataType::CryptoDayBar, ANY_EXCHANGE, buildCryptoBarEngine};

}  // namespace

}  // namespace MatchingEnginePlugin
}  // namespace qrn
