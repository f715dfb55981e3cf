// Bond engine: construction and its checks, the security reference, the host's
// bond functions, the interbank bond matcher and the interbank quotation rows.
#include "Bond/BondBacktestEngine.h"
#include "Bond/BondAccrual.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <type_traits>

#include "ArrayVector.h"
#include "BacktestEngineRegistry.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Bond/BondAnalytics.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "PluginTypeUtils.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "StringVector.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "PluginBasics.h"
#include "ReferenceValues.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {

const std::vector<std::string> REFERENCE_NAMES{"symbol", "couponRate", "frequency", "valueDate", "maturityDate"};
const std::vector<DATA_TYPE> REFERENCE_TYPES{DT_STRING, DT_DOUBLE, DT_INT, DT_DATE, DT_DATE};

const FastArrayVector& arrayOf(const ConstantSP& column) { return *static_cast<const FastArrayVector*>(column.get()); }

// Row `row` of an array column into `out`; nulls of a price read as 0.
template <class T>
void readArrayRow(const ConstantSP& column, int row, std::vector<T>& out) {
    const FastArrayVector& av = arrayOf(column);
    INDEX start = av.getRowStart(row);
    int n = static_cast<int>(av.getRowEnd(row) - start);
    out.resize(n);
    if (n == 0) return;
    const Vector& v = *av.getValueVector();
    if constexpr (std::is_same_v<T, double>) {
        const double* p = v.getDoubleConst(start, n, out.data());
        if (p != out.data()) std::copy(p, p + n, out.begin());
    } else if constexpr (std::is_same_v<T, long long>) {
        const long long* p = v.getLongConst(start, n, out.data());
        if (p != out.data()) std::copy(p, p + n, out.begin());
    } else {
        const int* p = v.getIntConst(start, n, out.data());
        if (p != out.data()) std::copy(p, p + n, out.begin());
    }
}

template <class T>
constexpr DATA_TYPE elementTypeOf() {
    return std::is_same_v<T, double> ? DT_DOUBLE : std::is_same_v<T, long long> ? DT_LONG : DT_INT;
}

// Row `row` of an array column straight from its contiguous values when it has them.
template <class T>
void readArrayRow(BondBacktestEngine::RawArray& raw, const ConstantSP& column, int row, std::vector<T>& out) {
    if (raw.source != column.get()) {
        raw.source = column.get();
        const FastArrayVector& av = arrayOf(column);
        const Vector& v = *av.getValueVector();
        const Vector& index = *av.getIndexVector();
        raw.offsets = index.getType() == DT_INT ? static_cast<const INDEX*>(index.getDataArray()) : nullptr;
        raw.data = v.getType() == elementTypeOf<T>() ? v.getDataArray() : nullptr;
    }
    if (raw.data == nullptr || raw.offsets == nullptr) return readArrayRow(column, row, out);
    INDEX start = row == 0 ? 0 : raw.offsets[row - 1];
    const T* p = static_cast<const T*>(raw.data) + start;
    size_t n = static_cast<size_t>(raw.offsets[row] - start);
    out.resize(n);
    T* d = out.data();
    // Quote rows hold a few levels: element copies cost less than a library call.
    switch (n) {
        case 4: d[3] = p[3]; [[fallthrough]];
        case 3: d[2] = p[2]; [[fallthrough]];
        case 2: d[1] = p[1]; [[fallthrough]];
        case 1: d[0] = p[0]; [[fallthrough]];
        case 0: break;
        default: std::copy(p, p + n, d);
    }
}

// The first element of row `row` of a DOUBLE[] column; 0 for an empty row or a null.
double firstOfRow(BondBacktestEngine::RawArray& raw, const ConstantSP& column, int row) {
    static thread_local std::vector<double> one;
    if (raw.source == column.get() && raw.data != nullptr && raw.offsets != nullptr) {
        INDEX start = row == 0 ? 0 : raw.offsets[row - 1];
        if (raw.offsets[row] == start) return 0.0;
        double v = static_cast<const double*>(raw.data)[start];
        return v == -DBL_MAX ? 0.0 : v;
    }
    readArrayRow(raw, column, row, one);
    return one.empty() || one[0] == -DBL_MAX ? 0.0 : one[0];
}

// std::llround without the library call: the fraction left by truncation is exact below 2^52.
inline long long roundHalfAway(double x) {
    if (!(std::fabs(x) < 4e15)) return std::llround(x);
    long long t = static_cast<long long>(x);
    double fraction = x - static_cast<double>(t);
    if (fraction >= 0.5) return t + 1;
    if (fraction <= -0.5) return t - 1;
    return t;
}

// A price the market data gave: neither null (the null double) nor NaN nor infinite.
inline bool givenPrice(double p) { return std::isfinite(p) && p != -DBL_MAX; }
// A deal's price: a vendor's 0 is none too, where a level at 0 is an empty level.
inline bool dealPrice(double p) { return givenPrice(p) && p != 0; }

void storePrices(const std::vector<double>& in, std::vector<long long>& out) {
    out.resize(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out[i] = givenPrice(in[i]) ? roundHalfAway(in[i] * sim::XBOND_PRICE_SCALE) : 0;
}

// The index of the first given price, or -1.
long firstGiven(const std::vector<double>& prices) {
    for (size_t i = 0; i < prices.size(); ++i)
        if (givenPrice(prices[i])) return static_cast<long>(i);
    return -1;
}

// The entries of `values` whose price is `kept` (`prices` as read); entries past the prices stay.
template <class T>
void keepGiven(std::vector<T>& values, const std::vector<double>& prices, bool (*kept)(double) = givenPrice) {
    size_t to = 0, i = 0;
    for (; i < values.size(); ++i)
        if (i >= prices.size() || kept(prices[i])) values[to++] = std::move(values[i]);
    values.resize(to);
}

void storeQtys(std::vector<long long>& v) {
    for (long long& q : v) q = sim::xbondStoredQty(q);
}

// A LONG[] column as INT[], element by element, nulls kept.
ConstantSP intArrayOf(const ConstantSP& column) {
    const FastArrayVector& av = arrayOf(column);
    const VectorSP& values = av.getValueVector();
    INDEX n = values->size();
    VectorSP ints = Util::createVector(DT_INT, n, n);
    std::vector<long long> buffer(1024);
    std::vector<int> out(1024);
    for (INDEX start = 0; start < n; start += 1024) {
        int len = static_cast<int>(std::min<INDEX>(1024, n - start));
        const long long* p = values->getLongConst(start, len, buffer.data());
        for (int i = 0; i < len; ++i) out[i] = p[i] == LLONG_MIN ? INT_MIN : static_cast<int>(p[i]);
        ints->setInt(start, len, out.data());
    }
    VectorSP index = av.getIndexVector()->getValue().getAs<Vector>();
    return new FastArrayVector(index, ints);
}

void checkSameCount(size_t prices, size_t other, const char* message) {
    if (prices != other) throw RuntimeException(message);
}
}  // namespace

// ---- construction

BondBacktestEngine::BondBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg, long long id,
                                       const ConstantSP& reference)
    : BacktestEngine(heap, name, cfg, id), positionResult(config) {
    jitContextClass = "bondContext";
    windowClosingAt(72000000);  // interbank days close at 20:00
    addSettlementPart<BondAccrual>(positions);
    bondType = config.bondType;
    if (config.outputQueuePosition != 0) fail("Invalid config: not support outputQueuePosition in bond backtest.");
    int dataType = config.dataType;
    if ((dataType == MINUTE_BAR || dataType == DAILY_BAR) && bondType != CFETS_BOND)
        fail("only support cfets bond type backtest in data type 3 and 4.");
    if (dataType == SNAPSHOT_WITH_TRADES && bondType == XSHG_BOND && !config.createdByCreateBacktester)
        fail("Must use createBacktester to craete a XSHGBond backtest engine.");
    if (dataType != SNAPSHOT_WITH_TRADES && dataType != MINUTE_BAR && dataType != DAILY_BAR)
        fail("bond backtest engine only support data type 2, 3 and 4.");
    readIndicatorOptimize();
    checkImmediateFillConfig();
    readSnapshotMode();  // checked only: bond snapshots run in mode 0
    if (config.matchingMode == 3 && bondType != CFETS_BOND) fail("only support matching mode 3 in cfets bond type backtest.");
    if (config.matchingMode != 3 && (dataType == MINUTE_BAR || dataType == DAILY_BAR))
        fail("Matching mode should be 3 in data type 3 and 4.");
    setBondQuotationBuffer(dataType, quotationBuffer, bondType, config.createdByCreateBacktester);
    snapshots = dataType == SNAPSHOT_WITH_TRADES;
    const std::vector<std::string>& schema = quotationBuffer.expectedColNames;
    for (size_t i = 0; i < schema.size(); ++i) col[schema[i]] = static_cast<int>(i);
    if (snapshots && bondType == CFETS_BOND) {
        CfetsColumns& k = cfetsCols;
        k.symbolSource = col.at("symbolSource"), k.timestamp = col.at("timestamp");
        k.bidPrice = col.at("bidPrice"), k.bidQty = col.at("bidQty"), k.bidSettlType = col.at("bidSettlType");
        k.bidYield = col.at("bidYield"), k.askPrice = col.at("askPrice"), k.askQty = col.at("askQty");
        k.askSettlType = col.at("askSettlType"), k.askYield = col.at("askYield"), k.tradePrice = col.at("tradePrice");
        k.tradeQty = col.at("tradeQty"), k.settlType = col.at("settlType"), k.yield = col.at("yield");
    }
    accountName = "bond";
    turnoverWithPositionRows = true;
    if (reference.isNull() || !reference->isTable()) fail("Invalid security info: the security reference must be a table.");
    loadReference(reference.getAs<Table>());
    lookUpBondFunctions(heap);
    dailyPositionTable = positionResult.getDailyTable();
    dailyPositionLayout = ResultLayout(dailyPositionTable, "getDailyPosition");
    if (bondType == XSHG_BOND) prepareCffexMessages();
    // Last: nothing after it may fail, or the simulator engine would outlive a refused creation.
    if (config.matchingMode != 3) {
        createSimulators(heap);
        matcher = dynamic_cast<sim::XSHEXBondSnapshotEngine*>(simulators[0].get());
        if (matcher == nullptr) {
            stopSimulators(heap);
            fail("Create match engine failed.");
        }
    }
}

BondBacktestEngine::~BondBacktestEngine() = default;

void BondBacktestEngine::loadReference(const TableSP& table) {
    std::vector<ConstantSP> cols = securityReferenceColumns(table, REFERENCE_NAMES, REFERENCE_TYPES);
    for (INDEX r = 0; r < table->size(); ++r) {
        std::string symbol = cols[0]->getString(r);
        if (secuRefDatas.count(symbol)) continue;  // the first row of a symbol wins
        BondSecuRefData ref;
        // A null or non-finite rate stays unknown (NaN): the bond is refused when it is traded, not here,
        // since a reference may list bonds the strategy never touches.
        double rate = cols[1]->getDouble(r);
        ref.couponRate = cols[1]->isNull(r) || !std::isfinite(rate) ? std::nan("") : rate / 100;
        int frequency = cols[2]->isNull(r) ? 0 : cols[2]->getInt(r);
        // Coupons fall every 12 / frequency months: another count would fail each valuation, naming nothing.
        if (frequency > 0 && frequency != 1 && frequency != 2 && frequency != 4 && frequency != 12)
            fail("Invalid " + SECURITY_INFO + ": frequency of " + symbol + " must be 1, 2, 4 or 12, got " +
                 std::to_string(frequency) + ".");
        ref.frequency = frequency <= 0 ? 1 : frequency;
        ref.valueDate = cols[3]->getInt(r);
        ref.maturityDate = cols[4]->getInt(r);
        secuRefDatas.emplace(symbol, ref);
    }
}

void BondBacktestEngine::lookUpBondFunctions(Heap* h) {
    bondDurationFunc = getFunctionDef(h, "bondDuration");
    bondConvexityFunc = getFunctionDef(h, "bondConvexity");
    bondDirtyPriceFunc = getFunctionDef(h, "bondDirtyPrice");
    bondYieldFunc = getFunctionDef(h, "bondYield");
    bondFunctionsLongForm = bondDurationFunc->getMinParamCount() == 10 && bondDurationFunc->getMaxParamCount() <= 11;
}

void BondBacktestEngine::setSymbolAssetMap(std::map<std::string, Strategy>& map) const {
    for (const auto& [symbol, ref] : secuRefDatas) map[symbol] = Strategy(BOND);
}

void BondBacktestEngine::initializeEngine(Heap* h, const StrategyCallbacks& given) {
    initializeEngineHelper(h, given);
    if (bondType == XSHG_BOND && config.jit) prepareCffexJit();
}

void BondBacktestEngine::appendQuotationMsg(Heap* h, const TableSP& table) {
    bool oldLayout = config.dataType == SNAPSHOT_WITH_TRADES && bondType == CFETS_BOND && !config.createdByCreateBacktester;
    appendQuotationMsgHelper(h, oldLayout ? parseOldQuotation(h, table) : table);
}

void BondBacktestEngine::walkQuotation(Heap* h, const TableSP& table) {
    // A table appended again may have moved its values.
    rawArrays.assign(columns.size(), RawArray());
    symbolSourceColumn = nullptr;
    BacktestEngine::walkQuotation(h, table);
}

TableSP BondBacktestEngine::parseOldQuotation(Heap*, const TableSP& table) {
    const int count = static_cast<int>(cfetsBondSnapshotColNames.size());
    if (table->columns() != count)
        fail("Old schema of bond backtest not support no order quotation and should has " + std::to_string(count) +
             " columns.");
    std::vector<ConstantSP> cols;
    for (int k = 0; k < count; ++k) {
        int old = oldBondQuotationColIndex.at(k);
        ConstantSP column = table->getColumn(old);
        // The settlement types of the older layout may be LONG[]; the current one takes INT[].
        if ((old == 9 || old == 10 || old == 11) && column->getType() == ARRAY_TYPE_BASE + DT_LONG)
            column = intArrayOf(column);
        cols.push_back(column);
    }
    return Util::createTable(cfetsBondSnapshotColNames, cols);
}

// ---- the matcher

std::vector<SimulatorSettings> BondBacktestEngine::simulatorSettings(Heap*) {
    DictionarySP cfg = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    auto put = [&](const char* key, double v) { cfg->set(new String(key), new Double(v)); };
    put("dataType", 3);
    put("matchingMode", config.matchingMode);
    put("latency", config.latency);
    put("outputRejectDetails", config.outputOrderInfo ? 1.0 : 0.0);
    put("tradeInLots", config.tradeInLots ? 1.0 : 0.0);
    put("immediateCancel", config.immediateCancel ? 1.0 : 0.0);
    if (config.matchingRatio > 0) put("matchingRatio", config.matchingRatio);
    if (config.immediateOrderConfirmation) put("immediateOrderConfirmation", 1.0);

    bool cffexExchange = bondType == XSHG_BOND;
    SimulatorSettings settings;
    settings.engineName = name + "_backtest";
    settings.exchange = cffexExchange ? "CFFEX" : "CCFX";
    settings.config = cfg;
    settings.quoteNames = cffexExchange ? simBondPartyQuoteColNames : simBondQuoteColNames;
    std::vector<DATA_TYPE> quoteTypes = simBondQuoteColTypes;
    // The party columns only need a list type: quotes reach the matcher as records, not as tables.
    if (cffexExchange) quoteTypes.insert(quoteTypes.end(), 2, static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE));
    settings.dummyQuotes = Util::createTable(settings.quoteNames, quoteTypes, 0, 1);
    settings.orderNames = simBondUserOrderColNames;
    settings.orderTypes = simBondUserOrderColTypes;
    settings.sinkExtras.push_back(Field{"yield", DT_DOUBLE, 0});
    if (cffexExchange) settings.sinkExtras.push_back(Field{"quoteParty", DT_STRING, 0});
    return {settings};
}

void BondBacktestEngine::writeOrderMessage(const GeneralOrderInfo& order, int) {
    const TableSP& t = orderMessageTable;
    t->getColumn(0)->setString(0, order.symbol);
    t->getColumn(1)->setLong(0, order.timestamp);
    t->getColumn(2)->setInt(0, order.orderType);
    t->getColumn(3)->setInt(0, order.settlType);
    t->getColumn(4)->setDouble(0, sentBondPrice(order, true));
    t->getColumn(5)->setLong(0, order.bidQty);
    t->getColumn(6)->setDouble(0, sentBondPrice(order, false));
    t->getColumn(7)->setLong(0, order.askQty);
    t->getColumn(8)->setInt(0, order.direction);
    t->getColumn(9)->setLong(0, order.matchOrderId < 0 ? 0 : order.matchOrderId);
    t->getColumn(10)->setString(0, order.channel);
}

int BondBacktestEngine::simulatorDirection(const GeneralOrderInfo& order) const { return order.direction; }

// ---- quotation rows

void BondBacktestEngine::updateLastPrice(const std::string& symbol, double price) {
    lastPrices[symbol] = price;
    noteBenchmarkPrice(symbol, price);
}

BondBacktestEngine::CfetsSymbolSlot& BondBacktestEngine::cfetsSlotOf(const std::string& symbol) {
    // A row the core is adding brings its symbol's record: the slot is found there.
    if (rowRecord != nullptr && rowRecord->engineSlot != nullptr) return *static_cast<CfetsSymbolSlot*>(rowRecord->engineSlot);
    auto it = cfetsSlots.find(symbol);
    if (it == cfetsSlots.end()) {
        CfetsSymbolSlot slot;
        slot.info = &getLastestInfo(symbol, false);
        // A symbol with no valid price yet has no last price (the market-data text applies).
        auto known = lastPrices.find(symbol);
        if (known != lastPrices.end()) slot.lastPrice = &known->second;
        it = cfetsSlots.emplace(symbol, slot).first;
    }
    if (rowRecord != nullptr) rowRecord->engineSlot = &it->second;
    return it->second;
}

sim::SourceTypeExtra BondBacktestEngine::parseCfetsSnapshotRow(int r, sim::XBondSnapshotExtraInfo& q) {
    const std::vector<ConstantSP>& c = columns;
    const CfetsColumns& k = cfetsCols;
    // The channel text read where it stands when the column keeps its strings itself.
    const Constant* sourceColumn = c[k.symbolSource].get();
    if (sourceColumn != symbolSourceColumn) {
        symbolSourceColumn = sourceColumn;
        symbolSourceStrings = dynamic_cast<const StringVector*>(sourceColumn);
    }
    sim::SourceTypeExtra channel;
    if (symbolSourceStrings != nullptr && r < symbolSourceStrings->size()) {
        const QuorinString& text = symbolSourceStrings->data()[r];
        channel = sim::channelOfText(std::string_view(text.data(), text.size()));
    } else {
        channel = sim::channelOfText(c[k.symbolSource]->getString(r));
    }
    q.timestamp = c[k.timestamp]->getLong(r);
    std::vector<double>& prices = priceBuf;
    if (rawArrays.size() < c.size()) rawArrays.resize(c.size());
    auto read = [&](int index, auto& out) { readArrayRow(rawArrays[index], c[index], r, out); };
    read(k.bidPrice, prices);
    storePrices(prices, q.bidPrices);
    read(k.bidQty, q.bidQtys);
    storeQtys(q.bidQtys);
    read(k.bidSettlType, q.bidSettlTypes);
    read(k.askPrice, askPriceBuf);
    storePrices(askPriceBuf, q.askPrices);
    read(k.askQty, q.askQtys);
    storeQtys(q.askQtys);
    read(k.askSettlType, q.askSettlTypes);
    checkSameCount(q.bidPrices.size(), q.bidQtys.size(), "the number of bidPrice and bidQty must be equal. ");
    checkSameCount(q.askPrices.size(), q.askQtys.size(), "the number of offerPrice and offerQty must be equal. ");
    checkSameCount(q.bidPrices.size(), q.bidSettlTypes.size(), "the number of bidPrice and bidSettlType must be equal. ");
    checkSameCount(q.askPrices.size(), q.askSettlTypes.size(),
                   "the number of offerPrice and offerSettlType must be equal. ");
    if (q.bidPrices.size() > 1024 || q.askPrices.size() > 1024)
        throw RuntimeException("the number of bidPrice, offerPrice, bidQty, offerQty must be less than 1024");
    if (channel == sim::NO_CHANNEL) throw RuntimeException("symbolSource must be X_BOND, ESP or CFFEX_BOND");
    // A level without a price is no level: at price 0 it would end its side for the matcher. The best
    // level is the first one priced.
    bestBidLevel = firstGiven(prices), bestAskLevel = firstGiven(askPriceBuf);
    bestBid = bestBidLevel < 0 ? 0.0 : prices[bestBidLevel];
    bestAsk = bestAskLevel < 0 ? 0.0 : askPriceBuf[bestAskLevel];
    if (!std::all_of(prices.begin(), prices.end(), givenPrice))
        keepGiven(q.bidPrices, prices), keepGiven(q.bidQtys, prices), keepGiven(q.bidSettlTypes, prices);
    if (!std::all_of(askPriceBuf.begin(), askPriceBuf.end(), givenPrice)) {
        keepGiven(q.askPrices, askPriceBuf), keepGiven(q.askQtys, askPriceBuf);
        keepGiven(q.askSettlTypes, askPriceBuf);
    }
    q.bidParties.clear();
    q.askParties.clear();
    sim::TradeInfo& trades = q.trades;
    trades.clear();
    read(k.tradePrice, tradePriceBuf);
    tradeYieldBuf.clear();
    if (firstGiven(tradePriceBuf) >= 0) {
        storePrices(tradePriceBuf, trades.tradePrice);
        read(k.tradeQty, trades.tradeQty);
        storeQtys(trades.tradeQty);
        read(k.settlType, trades.tradeSettlType);
        read(k.yield, trades.tradeYield);
        // A trade without a price (null, NaN or 0) is no trade: at price 0 it would fill resting buys.
        if (!std::all_of(tradePriceBuf.begin(), tradePriceBuf.end(), dealPrice)) {
            keepGiven(trades.tradePrice, tradePriceBuf, dealPrice);
            keepGiven(trades.tradeQty, tradePriceBuf, dealPrice);
            keepGiven(trades.tradeSettlType, tradePriceBuf, dealPrice);
            keepGiven(trades.tradeYield, tradePriceBuf, dealPrice);
            tradePriceBuf.erase(std::remove_if(tradePriceBuf.begin(), tradePriceBuf.end(),
                                               [](double p) { return !dealPrice(p); }),
                                tradePriceBuf.end());
        }
        trades.size = static_cast<long long>(trades.tradePrice.size());
        tradeYieldBuf = trades.tradeYield;
    } else {
        tradePriceBuf.clear();
    }
    return channel;
}

void BondBacktestEngine::updateCfetsQuotation(const std::string& symbol, const std::vector<double>& tradePrices,
                                              const std::vector<double>& tradeYields, double bid, double ask,
                                              double bidYield, double askYield) {
    applyCfetsQuotation(cfetsSlotOf(symbol), symbol, tradePrices, tradeYields, bid, ask, bidYield, askYield);
}

void BondBacktestEngine::applyCfetsQuotation(CfetsSymbolSlot& slot, const std::string& symbol,
                                             const std::vector<double>& tradePrices,
                                             const std::vector<double>& tradeYields, double bid, double ask,
                                             double bidYield, double askYield) {
    BondLastestInfos& info = *slot.info;
    auto setPrice = [&](double price) {
        if (slot.lastPrice == nullptr) slot.lastPrice = &lastPrices[symbol];
        *slot.lastPrice = price;
        noteBenchmarkPrice(symbol, price);
    };
    // The row's last trade with a price; a trade without one (null or NaN) is no trade, and a trade
    // without a yield keeps the bond's last one.
    for (size_t k = tradePrices.size(); k-- > 0;) {
        if (!bondPrice(tradePrices[k])) continue;
        setPrice(tradePrices[k]);
        info.updatedByTrade = true;
        if (k < tradeYields.size() && bondFigure(tradeYields[k])) info.yield = tradeYields[k] / 100;
        return;
    }
    if (info.updatedByTrade) return;
    // Without a quoted price the row sets nothing: the bond keeps its last price and yield.
    double price = bondMidValue(bid, ask);
    if (!(price > 0)) return;
    setPrice(price);
    if (bondYieldQuoted(bidYield, askYield)) info.yield = bondMidYield(bidYield, askYield) / 100;
}

void BondBacktestEngine::updateRowPrices(Heap*, const std::string& symbol, int r) {
    const std::vector<ConstantSP>& c = columns;
    if (!snapshots) {
        BondLastestInfos& info = getLastestInfo(symbol, false);
        double clean = c[col.at("tradeClean")]->getDouble(r);
        // A bar without a price sets none of the bond's figures; one without a yield (or accrued interest,
        // or dirty price) keeps the bond's last.
        if (!bondPrice(clean)) return;
        info.updatedByTrade = true;
        keepBondFigure(info.yield, c[col.at("yield")]->getDouble(r));
        keepBondFigure(info.accruedInterest, c[col.at("tradeAccruedInterest")]->getDouble(r));
        keepBondFigure(info.dirtyPrice, c[col.at("tradeDirty")]->getDouble(r));
        updateLastPrice(symbol, clean);
        return;
    }
    sim::SourceTypeExtra channel = parseCfetsSnapshotRow(r, cfetsQuote);
    const CfetsColumns& k = cfetsCols;
    // The yield of the best level (the first one priced; the first level when none is).
    auto yieldAt = [&](int index, long level) {
        if (level <= 0) return firstOfRow(rawArrays[index], c[index], r);
        readArrayRow(rawArrays[index], c[index], r, levelYieldBuf);
        double v = static_cast<size_t>(level) < levelYieldBuf.size() ? levelYieldBuf[level] : 0.0;
        return v == -DBL_MAX ? 0.0 : v;
    };
    rowSlot = &cfetsSlotOf(symbol);
    applyCfetsQuotation(*rowSlot, symbol, tradePriceBuf, tradeYieldBuf, bestBid, bestAsk,
                        yieldAt(k.bidYield, bestBidLevel), yieldAt(k.askYield, bestAskLevel));
    cfetsChannel = channel;
}

void BondBacktestEngine::onQuotationRow(Heap* h, const std::string& symbol, int) {
    if (!snapshots || bondType != CFETS_BOND || matcher == nullptr) return;
    // The symbol's handler matches resting orders against the quote at once; it is looked up
    // once per symbol and channel while the matcher keeps its handlers.
    CfetsSymbolSlot& slot = rowSlot != nullptr ? *rowSlot : cfetsSlotOf(symbol);
    rowSlot = nullptr;
    if (slot.handlerGeneration != matcher->handlerGeneration()) {
        std::fill(std::begin(slot.handlers), std::end(slot.handlers), nullptr);
        slot.handlerGeneration = matcher->handlerGeneration();
    }
    sim::XSHEXBondSnapshotHandler*& handler = slot.handlers[cfetsChannel];
    if (handler == nullptr) handler = &matcher->handlerOf(cfetsChannel, symbol);
    handler->insertQuote(cfetsQuote);
    handleTradeRecordData(h);
}

void BondBacktestEngine::onDayStart(Heap*, int previousDate, int) {
    // The positions' accrual ran before (BondAccrual); the first day has nothing to roll.
    if (previousDate == 0) return;
    for (auto& [symbol, p] : positions) p->rollDay(priceOfBond(symbol, p->lastPrice));
}

double BondBacktestEngine::priceOfBond(const std::string& symbol, double otherwise) const {
    auto it = lastPrices.find(symbol);
    return it == lastPrices.end() ? otherwise : it->second;
}

namespace {
BacktestEngine* buildBondEngine(const EngineCreation& c) {
    return new BondBacktestEngine(c.heap, c.name, c.config, c.id, c.securityReference);
}
const BacktestEngineRegistration bondRegistration(BOND, buildBondEngine);
}  // namespace

}  // namespace qrn::BacktestPlugin
