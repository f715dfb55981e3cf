#include "Stock/MidLowSnapshotEngine.h"

#include <algorithm>

#include "EngineRegistry.h"
#include "SimulatorPlugin.h"
#include "SymbolHandlerEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class SymbolHandlerEngine<MidLowSnapshotHandler>;

namespace {

[[noreturn]] void wrongColumn(int index, const char* kind) {
    throw RuntimeException("the data for index " + std::to_string(index) + " must be type of " + kind);
}

// The readers a bar column needs: strings, 64- or 32-bit integers, doubles or floats.
void checkBarColumn(const TableSP& table, int index, char kind) {
    const ConstantSP column = table->getColumn(index);
    const DATA_TYPE type = column->getType();
    const DATA_TYPE raw = column->getRawType();
    switch (kind) {
        case 's':
            if (type != DT_STRING && type != DT_SYMBOL) wrongColumn(index, "string");
            return;
        case 'l':
            if (type == DT_SYMBOL || (raw != DT_LONG && raw != DT_INT)) wrongColumn(index, "long or int");
            return;
        default:
            if (type != DT_DOUBLE && type != DT_FLOAT) wrongColumn(index, "double or float");
            return;
    }
}

}  // namespace

MidLowSnapshotEngine::MidLowSnapshotEngine(const std::string& name, const std::string& userName,
                                           const TableSP& dummyTable, const EngineArgument& argument,
                                           const ExtraType::MESExtraConfig& extra)
    : SymbolHandlerEngine<MidLowSnapshotHandler>("MATCHING_ENGINE_SNAP", name, userName, dummyTable, argument, extra,
                                                 "MidLowSnapshotEngine: invalid UserOrder symbol vector") {
    revertConfig(argument_.config);
}

MidLowSnapshotEngine::~MidLowSnapshotEngine() = default;

void MidLowSnapshotEngine::insertMsg(const std::string& symbol, const MidLowFreqHqInfo& bar) {
    handlerOf(symbol).insertQuote(bar);
}

void MidLowSnapshotEngine::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = getTableForStockFuturesMinuteSnapshot(msg, argument_);
    const BarQuoteTableIndex& ix = argument_.barIndex;
    // In the order the columns are read, so the first unreadable one is named.
    const std::pair<int, char> columns[] = {{ix.symbol, 's'}, {ix.tradeTime, 'l'},    {ix.open, 'd'},
                                            {ix.low, 'd'},    {ix.high, 'd'},         {ix.close, 'd'},
                                            {ix.volume, 'l'}, {ix.upLimitPrice, 'd'}, {ix.downLimitPrice, 'd'}};
    for (const auto& [index, kind] : columns) checkBarColumn(table, index, kind);
    ConstantSP symbolColumn = table->getColumn(ix.symbol);
    engine_rows::checkSymbolCodes(symbolColumn, "MidLowSnapshotEngine: invalid Quote symbol vector");
    const int rows = symbolColumn->size();
    const ConstantSP priceColumns[6] = {table->getColumn(ix.open),  table->getColumn(ix.low),
                                        table->getColumn(ix.high),  table->getColumn(ix.close),
                                        table->getColumn(ix.upLimitPrice), table->getColumn(ix.downLimitPrice)};
    ConstantSP timeColumn = table->getColumn(ix.tradeTime), volumeColumn = table->getColumn(ix.volume);
    constexpr int BLOCK = READ_BUFFER_SIZE;
    std::vector<double> doubles(6 * BLOCK);
    MidLowFreqHqInfo bar;
    // Consecutive rows of one symbol find their handler once.
    MidLowSnapshotHandler* handler = nullptr;
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, stringBuffer_.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, longBuffers_[0].data());
        const long long* volumes = volumeColumn->getLongConst(start, count, longBuffers_[1].data());
        const double* prices[6];
        for (int c = 0; c < 6; ++c)
            prices[c] = engine_rows::readDoubles(priceColumns[c], start, count, doubles.data() + c * BLOCK);
        for (int i = 0; i < count; ++i) {
            bar.time = times[i];
            // Null prices are no prices (0); a null volume is no volume.
            bar.open = ExtraType::priceToThousandths(prices[0][i]);
            bar.low = ExtraType::priceToThousandths(prices[1][i]);
            bar.high = ExtraType::priceToThousandths(prices[2][i]);
            bar.close = ExtraType::priceToThousandths(prices[3][i]);
            bar.upLimitPrice = ExtraType::priceToThousandths(prices[4][i]);
            bar.downLimitPrice = ExtraType::priceToThousandths(prices[5][i]);
            bar.volume = volumes[i] == LONG_NULL ? 0 : volumes[i];
            const QuorinString* name = symbols[i];
            if (handler == nullptr || handler->symbol.size() != name->size() ||
                std::memcmp(handler->symbol.data(), name->data(), name->size()) != 0)
                handler = &handlerOf(std::string_view(name->data(), name->size()));
            handler->insertQuote(bar);
        }
    }
}

namespace {

ObjectPtr<MatchEngine> buildBarEngine(EngineBuildContext& c) {
    EngineArgument& a = c.argument;
    SimulatorManager::getQuoteTableIndex(a, c.args);
    SimulatorManager::getUserOrderTableIndex(a.userOrderIndex, a.userOrderColumnNames, c.args, a.config,
                                             a.userOrderColumnIndices, a.userOrderColumnCategories,
                                             a.userOrderColumnIsArray);
    return new MidLowSnapshotEngine(a.name, c.userName, c.dummyTable, a, c.extraConfig);
}

const EngineRegistration minuteBars{DataType::StockMinuteBar, ANY_EXCHANGE, buildBarEngine};
const EngineRegistration dayBars{DataType::StockDayBar, ANY_EXCHANGE, buildBarEngine};

}  // namespace

}  // namespace MatchingEnginePlugin
}  // namespace qrn
