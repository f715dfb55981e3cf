// Bond engine, exchange bonds: dealer offers gathered per quote time into one
// snapshot per symbol (bids best first, asks best first by clean price), the
// snapshot sent to the bond matcher and handed to onSnapshot, trades handed to
// onTransaction and taken as the symbol's latest figures.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>

#include "Bond/BondAnalytics.h"
#include "PluginTypeUtils.h"
#include "Bond/BondBacktestEngine.h"
#include "CoreRows.h"
#include "Dictionary.h"
#include "BacktestTableUtil.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "Jit.h"
#include "UserPolicy.h"
#include "Util.h"
#include "VectorUtil.h"
#include "Void.h"
#include "XBond/XSHEXBondSnapshotEngine.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {

// A clean price the market data gave: neither null (the null double) nor NaN nor infinite.
bool givenClean(double clean) { return std::isfinite(clean) && clean != -DBL_MAX; }
// A trade's clean price: a vendor's 0 is none too, where an offer at 0 stays as given.
bool dealClean(double clean) { return givenClean(clean) && clean != 0; }

long long scaledPrice(double clean) {
    if (!givenClean(clean)) return 0;
    return std::llround(clean * sim::XBOND_PRICE_SCALE);
}

// Offers best first by clean price; those without one after them, in the order given.
template <class Better>
void sortOffers(std::vector<BondCFFEXOfferDetail>& offers, Better better) {
    // Unpriced offers sort after priced ones, and two unpriced offers compare false both ways, so
    // the stable sort keeps them in arrival order. For example, bids 101.2, null, 101.5 with
    // std::greater become 101.5, 101.2, null.
    std::stable_sort(offers.begin(), offers.end(), [&](const BondCFFEXOfferDetail& a, const BondCFFEXOfferDetail& b) {
        bool pa = givenClean(a.clean), pb = givenClean(b.clean);
        if (pa != pb) return pa;
        return pa && better(a.clean, b.clean);
    });
}

// The entries of `values` whose clean price is `kept`; a vector of another length is left alone.
template <class T>
void keepGivenClean(std::vector<T>& values, const std::vector<double>& clean, bool (*kept)(double) = givenClean) {
    // Leaving a vector of another length as it is keeps the parallel arrays from being cut against
    // a clean vector that does not line up with them.
    if (values.size() != clean.size()) return;
    // Compacts in place: `to` trails `i` and receives each kept entry. For clean {100, NaN, 99},
    // entries 0 and 2 move to slots 0 and 1, and the vector is resized to 2.
    size_t to = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (kept(clean[i])) values[to++] = std::move(values[i]);
    values.resize(to);
}

// True for an empty vector as well, so a side or a trade list with no entries never forces the
// filtered copy.
bool allGiven(const std::vector<double>& clean, bool (*kept)(double) = givenClean) {
    return std::all_of(clean.begin(), clean.end(), kept);
}

// What the matcher takes of a build: an offer without a clean price, or a trade without one or at 0,
// is none (at price 0 a level would end its side, and a trade would fill resting buys). onSnapshot
// still shows them as given.
const sim::XBondSnapshotExtraInfo& matchable(const BondCFFEXQuotationHandler::Snapshot& q,
                                             sim::XBondSnapshotExtraInfo& scratch) {
    // Fast path: when nothing has to be dropped, the build itself is returned with no copy.
    // Otherwise the result refers to `scratch`, so the caller must use it before the next call
    // overwrites `scratch`.
    if (allGiven(q.bidClean) && allGiven(q.askClean) && allGiven(q.tradeClean, dealClean)) return q.quote;
    // Every parallel array of a side is filtered by the same clean vector, so price, quantity,
    // settle type and party of level k stay together.
    scratch = q.quote;
    keepGivenClean(scratch.bidPrices, q.bidClean), keepGivenClean(scratch.bidQtys, q.bidClean);
    keepGivenClean(scratch.bidSettlTypes, q.bidClean), keepGivenClean(scratch.bidParties, q.bidClean);
    keepGivenClean(scratch.askPrices, q.askClean), keepGivenClean(scratch.askQtys, q.askClean);
    keepGivenClean(scratch.askSettlTypes, q.askClean), keepGivenClean(scratch.askParties, q.askClean);
    sim::TradeInfo& trades = scratch.trades;
    keepGivenClean(trades.tradePrice, q.tradeClean, dealClean);
    keepGivenClean(trades.tradeQty, q.tradeClean, dealClean);
    keepGivenClean(trades.tradeSettlType, q.tradeClean, dealClean);
    keepGivenClean(trades.tradeYield, q.tradeClean, dealClean);
    // The count is taken from the filtered prices, so it matches the arrays the matcher reads.
    trades.size = static_cast<long long>(trades.tradePrice.size());
    return scratch;
}

// After sortOffers, element 0 is the best level. An empty side gives 0 rather than throwing.
double firstOf(const std::vector<double>& v) { return v.empty() ? 0.0 : v[0]; }

template <class T>
void fill(const VectorSP& vector, const std::vector<T>& values) {
    // Cleared first, so a side that is empty in this build leaves an empty vector and not the
    // previous symbol's values.
    vector->clear();
    if (values.empty()) return;
    // The append is chosen at compile time from the element type. Any type other than double or
    // long long goes through appendInt, which is how the settle-type vectors are filled.
    if constexpr (std::is_same_v<T, double>)
        vector->appendDouble(values.data(), static_cast<int>(values.size()));
    else if constexpr (std::is_same_v<T, long long>)
        vector->appendLong(values.data(), static_cast<int>(values.size()));
    else
        vector->appendInt(values.data(), static_cast<int>(values.size()));
}

void fillParties(const VectorSP& vector, const std::vector<QuorinString>& parties) {
    // Clears and refills the string vector of parties, in the same way as fill.
    vector->clear();
    if (!parties.empty()) vector->appendString(parties.data(), static_cast<int>(parties.size()));
}

// A message of its own: the reused one is refilled for the next symbol.
DictionarySP copyOf(const DictionarySP& dict) {
    // Walks the keys in the order keys() returns them and sets each to getValue() of the current
    // member.
    DictionarySP copy = corerows::newDict();
    ConstantSP keys = dict->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        ConstantSP key = keys->get(i);
        copy->set(key, dict->getMember(key)->getValue());
    }
    return copy;
}

// Stands in for the indicator argument when a callback gets no indicator.
ConstantSP nothingValue() { return new Void(); }

// The fields of a trade message, in the order of its JIT class.
const std::vector<Field>& transactionFields() {
    // Built once on first use. parseCffexRow pushes the row's values in this order, and the JIT
    // instance is filled from them by position, so the order here fixes the message layout.
    static const std::vector<Field> fields{
        {"symbol", DT_STRING, 0},      {"timestamp", DT_TIMESTAMP, 0},
        {"symbolName", DT_STRING, 0},  {"tradeTime", DT_TIMESTAMP, 0},
        {"tradeClean", DT_DOUBLE, 0},  {"tradeAccruedInterest", DT_DOUBLE, 0},
        {"tradeDirty", DT_DOUBLE, 0},  {"yield", DT_DOUBLE, 0},
        {"tradeVolume", DT_INT, 0},    {"tradeValue", DT_DOUBLE, 0},
        {"tradeType", DT_INT, 0}};
    return fields;
}

// The snapshot message's fields; the arrays are the interpreted message's entries of the same name.
const std::vector<Field>& snapshotFields() {
    // prepareCffexJit binds instance slots from index 3 onward to the vectors named here, and
    // publishCffexSnapshots sets slots 0 and 2. Moving the first three fields would break both.
    static const std::vector<Field> fields{
        {"symbol", DT_STRING, 0},     {"symbolSource", DT_STRING, 0}, {"timestamp", DT_TIMESTAMP, 0},
        {"bidSettlType", DT_INT, 1},  {"bidQty", DT_LONG, 1},         {"bidClean", DT_DOUBLE, 1},
        {"bidDirty", DT_DOUBLE, 1},   {"bidYield", DT_DOUBLE, 1},     {"bidParty", DT_STRING, 1},
        {"askSettlType", DT_INT, 1},  {"askQty", DT_LONG, 1},         {"askClean", DT_DOUBLE, 1},
        {"askDirty", DT_DOUBLE, 1},   {"askYield", DT_DOUBLE, 1},     {"askParty", DT_STRING, 1},
        {"tradePrice", DT_DOUBLE, 1}, {"tradeQty", DT_LONG, 1},       {"settlType", DT_INT, 1},
        {"yield", DT_DOUBLE, 1}};
    return fields;
}

// The input of snapshot indicators: symbol, timestamp and the message's arrays without the parties;
// empty without a message, else the message's one row.
TableSP snapshotIndicatorInput(const DictionarySP& msg, const std::string& symbol, long long time) {
    // Zero rows gives only the schema, used when subscribing; one row is used for each published
    // snapshot.
    int rows = msg.isNull() ? 0 : 1;
    std::vector<std::string> names{"symbol", "timestamp"};
    VectorSP symbols = Util::createVector(DT_STRING, rows), times = Util::createVector(DT_TIMESTAMP, rows);
    if (rows == 1) symbols->setString(0, QuorinString(symbol)), times->setLong(0, time);
    std::vector<ConstantSP> cols{symbols, times};
    for (const Field& f : snapshotFields()) {
        // Scalar fields and the string arrays (the parties) are skipped, so the input is symbol,
        // timestamp and the numeric arrays.
        if (!f.isArray || f.type == DT_STRING) continue;
        names.push_back(f.name);
        if (rows == 0) {
            // An empty array vector of the field's array type gives the column its type with no
            // rows.
            cols.push_back(Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + f.type)));
            continue;
        }
        // One row holding the whole vector. With 3 bids, the end offset is {3} and the row spans
        // all 3 values.
        VectorSP values = msg->getMember(f.name)->getValue().getAs<Vector>();
        VectorSP end = Util::createVector(DT_INT, 1);
        end->setInt(0, values->size());
        cols.push_back(Util::createArrayVector(end, values));
    }
    return Util::createTable(names, cols);
}
}  // namespace

// ---- building

void BondCFFEXQuotationHandler::handleQuotation() {
    // Symbols with no new offers are skipped, so an earlier unpublished build for them keeps its
    // offers.
    for (auto& [symbol, cache] : offerCaches) {
        if (cache.bids.empty() && cache.asks.empty()) continue;
        sortOffers(cache.bids, std::greater<double>());
        sortOffers(cache.asks, std::less<double>());
        // operator[] creates the symbol's build if this is its first quote since the last publish.
        Snapshot& q = totalQuotations[symbol];
        q.quote.timestamp = lastQuoteTime;
        q.accruedInterest = cache.accruedInterest;
        q.sent = false;
        // A later build replaces the offers of an earlier one that was not published yet.
        q.quote.bidPrices.clear(), q.quote.bidQtys.clear(), q.quote.bidSettlTypes.clear(), q.quote.bidParties.clear();
        q.quote.askPrices.clear(), q.quote.askQtys.clear(), q.quote.askSettlTypes.clear(), q.quote.askParties.clear();
        q.bidClean.clear(), q.bidDirty.clear(), q.bidYield.clear();
        q.askClean.clear(), q.askDirty.clear(), q.askYield.clear();
        for (const BondCFFEXOfferDetail& o : cache.bids) {
            // Every offer and trade is given settle type 2 here.
            q.quote.bidSettlTypes.push_back(2);
            q.quote.bidQtys.push_back(o.qty);
            // The matcher gets the scaled integer price. The raw clean, dirty and yield values are
            // kept in parallel for onSnapshot and for filtering in matchable.
            q.quote.bidPrices.push_back(scaledPrice(o.clean));
            q.quote.bidParties.push_back(QuorinString(o.party));
            q.bidClean.push_back(o.clean), q.bidDirty.push_back(o.dirty), q.bidYield.push_back(o.yield);
        }
        for (const BondCFFEXOfferDetail& o : cache.asks) {
            q.quote.askSettlTypes.push_back(2);
            q.quote.askQtys.push_back(o.qty);
            q.quote.askPrices.push_back(scaledPrice(o.clean));
            q.quote.askParties.push_back(QuorinString(o.party));
            q.askClean.push_back(o.clean), q.askDirty.push_back(o.dirty), q.askYield.push_back(o.yield);
        }
        // Emptied so the next quote time starts with no offers. accruedInterest is simply
        // overwritten by the next offer row.
        cache.bids.clear();
        cache.asks.clear();
    }
    // Only symbols that traded since the last build are touched. Their trades replace, rather than
    // add to, the trades already in the build.
    for (auto& [symbol, t] : tradeInfos) {
        if (t.clean.empty()) continue;
        Snapshot& q = totalQuotations[symbol];
        // A timestamp of 0 means no offers were built for the symbol since its entry was created,
        // so the latest trade's time is used instead.
        if (q.quote.timestamp == 0) q.quote.timestamp = t.time;
        q.sent = false;
        q.quote.trades = t.info;
        q.tradeClean = t.clean;
        // Reset so each trade reaches exactly one build.
        t.info = sim::TradeInfo();
        t.clean.clear();
    }
}

// ---- indicators

void BondBacktestEngine::checkIndicatorKind(const std::string& kind) const {
    // The transaction indicator kind is accepted only for XSHG_BOND; every other case goes to the
    // base check.
    if (kind == "transaction" && bondType == XSHG_BOND) return;
    BacktestEngine::checkIndicatorKind(kind);
}

bool BondBacktestEngine::subscribeOwnIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics) {
    // False lets the caller handle other bond types. A kind may be subscribed only once.
    if (bondType != XSHG_BOND) return false;
    if (ownIndicators.count(kind)) fail("Can't subscribe multiple times indicator on the same mode.");
    if (kind == "transaction") {
        if (callbacks.onTransaction.isNull())
            fail("Can't subscribe transaction indicator when not set onTransaction callback.");
        // Fed with the trade rows only, so that trade k and indicator row k go together.
        tradeIndicatorInput = getEmptyQuotationSchema(resubscribeTable);
        // The indicator is created on an empty table with the quotation schema.
        createOwnIndicator(h, kind, metrics, getEmptyQuotationSchema(resubscribeTable), "BondTransactionIndicator");
        return true;
    }
    // "snapshot": one row per published snapshot.
    createOwnIndicator(h, kind, metrics, snapshotIndicatorInput(DictionarySP(), "", 0), "BondOnSnapshotIndicator");
    return true;
}

// In JIT mode the whole output is converted only when row 0 is asked for, so callers must ask for
// row 0 before any later row. Both callers here do so. Otherwise a dictionary of column name to
// that row's value is returned.
ConstantSP BondBacktestEngine::indicatorRow(OwnIndicator& indicator, int row) {
    const TableSP& out = indicator.output;
    if (config.jit) {
        // The whole output at its first row: the instances then hold every row.
        if (row == 0) convertEngineTableToDictOfClass(out, indicator.jitInstances, indicator.jitClass);
        return indicator.jitInstances[row];
    }
    DictionarySP dict = corerows::newDict();
    for (int j = 0; j < out->columns(); ++j) dict->set(new String(out->getColumnName(j)), out->getColumn(j)->get(row));
    return dict;
}

ConstantSP BondBacktestEngine::cffexSnapshotIndicator(const std::string& symbol, long long time) {
    // Returns null when no snapshot indicator is subscribed.
    auto it = ownIndicators.find("snapshot");
    if (it == ownIndicators.end()) return ConstantSP();
    // Computed once per symbol on a one-row input, then the output is cleared, so the next
    // symbol's result is again row 0.
    computeOwnIndicator("snapshot", snapshotIndicatorInput(cffexMsg.dict, symbol, time),
                        "Fail to subscribe snapshot quotation of xshg bond.");
    ConstantSP values = indicatorRow(it->second, 0);
    it->second.output->clear();
    return values;
}

void BondBacktestEngine::keepTradeIndicatorRow(int row) {
    // Copies row `row` of the current table into one-element vectors, one per column, and appends
    // them as a single row.
    std::vector<ConstantSP> values;
    for (int j = 0; j < currentTable->columns(); ++j) {
        VectorSP value = Util::createVector(currentTable->getColumnType(j), 0, 1);
        value->append(currentTable->getColumn(j)->get(row));
        values.push_back(value);
    }
    appendTableCols(tradeIndicatorInput, values);
}

// ---- rows

bool BondBacktestEngine::takeStepRow(Heap* h, const std::string& symbol, int row) {
    // Only XSHG_BOND rows are parsed here. False leaves the row to the caller.
    if (bondType != XSHG_BOND) return false;
    parseCffexRow(h, symbol, row);
    return true;
}

void BondBacktestEngine::parseCffexRow(Heap* h, const std::string& symbol, int r) {
    const std::vector<ConstantSP>& c = columns;
    auto number = [&](const char* name) { return c[col.at(name)]->getDouble(r); };
    auto integer = [&](const char* name) { return c[col.at(name)]->getLong(r); };
    ConstantSP msgTypeCol = c[col.at("msgType")];
    // msgType 0 is an offer row and 1 is a trade row; anything else throws.
    int msgType = msgTypeCol->getInt(r);
    long long time = integer("timestamp");
    if (msgType == 0) {
        // A quote row with a later timestamp closes the previous quote time before its own offer
        // is cached. Rows at t=10 for bonds A and B, then a row at t=11, build the t=10 offers
        // when the t=11 row arrives. Rows with the same timestamp accumulate.
        if (cffex.hasPendingQuote && cffex.lastQuoteTime < time) {
            cffex.handleQuotation();
            cffex.hasNewSnapshot = true;
        }
        cffex.lastQuoteTime = time;
        cffex.hasPendingQuote = true;
        BondCFFEXQuotationHandler::OfferCache& cache = cffex.offerCaches[symbol];
        cache.accruedInterest = number("accruedInterest");
        auto side = [&](const char* prefix) {
            std::string p(prefix);
            BondCFFEXOfferDetail o;
            o.party = c[col.at(p + "Party")]->getString(r);
            o.time = c[col.at(p + "Time")]->getLong(r);
            o.qty = c[col.at(p + "Qty")]->getLong(r);
            o.clean = c[col.at(p + "Clean")]->getDouble(r);
            o.dirty = c[col.at(p + "Dirty")]->getDouble(r);
            o.yield = c[col.at(p + "Yield")]->getDouble(r);
            o.id = c[col.at(p + "Id")]->getInt(r);
            return o;
        };
        // One row can carry an ask, a bid or both. A side is present when its Id is not null.
        if (!c[col.at("askId")]->isNull(r)) cache.asks.push_back(side("ask"));
        if (!c[col.at("bidId")]->isNull(r)) cache.bids.push_back(side("bid"));
    } else if (msgType == 1) {
        std::vector<ConstantSP> values;
        // Takes the row's values in the order of transactionFields.
        for (const Field& f : transactionFields()) values.push_back(c[col.at(f.name)]->get(r));
        if (config.jit) {
            // A new instance per trade: a strategy may keep the messages it was handed.
            ConstantSP msg = new Avolt::JITQuorinInstance(transactionClass);
            fillInstance(msg, values);
            transactionMsgs.push_back(msg);
        } else {
            DictionarySP msg = corerows::newDict();
            for (size_t k = 0; k < values.size(); ++k) msg->set(new String(transactionFields()[k].name), values[k]);
            transactionMsgs.push_back(msg);
        }
        // The indicator input grows one row per trade message, which keeps input row k matched to
        // trade k.
        if (!tradeIndicatorInput.isNull()) keepTradeIndicatorRow(r);
        // Recorded for deliverTransactions, which updates the bond's latest figures.
        stepTrades.push_back(CffexTrade{symbol, number("tradeClean"), number("tradeAccruedInterest"),
                                        number("tradeDirty"), number("yield")});
        // Any pending quote time is built before this trade is added to tradeInfos. The trade
        // therefore waits for the next build: the next quote time closing, another trade with a
        // pending quote, or the end of the data.
        if (cffex.hasPendingQuote) {
            cffex.handleQuotation();
            cffex.hasPendingQuote = false;
            cffex.hasNewSnapshot = true;
        }
        BondCFFEXQuotationHandler::Trades& t = cffex.tradeInfos[symbol];
        double clean = number("tradeClean");
        // A null volume becomes 0.
        long long volume = c[col.at("tradeVolume")]->isNull(r) ? 0 : integer("tradeVolume");
        // An unpriced trade gets scaled price 0. matchable later drops it by its clean price.
        t.info.tradePrice.push_back(scaledPrice(clean));
        t.info.tradeQty.push_back(volume);
        t.info.tradeSettlType.push_back(2);
        t.info.tradeYield.push_back(number("yield"));
        t.info.size += 1;
        t.clean.push_back(clean);
        t.time = time;
    } else {
        throw RuntimeException(PREFIX + "Invalid msgType " + std::to_string(msgType));
    }
    // Runs after every row, but sends only when this row caused a build.
    sendCffexSnapshots(h);
}

void BondBacktestEngine::sendCffexSnapshots(Heap* h) {
    // The flag is left for publishCffexSnapshots, which clears it along with the builds.
    if (!cffex.hasNewSnapshot || matcher == nullptr) return;
    bool sent = false;
    // One scratch buffer serves every symbol, because insertMsg consumes matchable's result before
    // the next call overwrites it.
    sim::XBondSnapshotExtraInfo scratch;
    // Each build reaches the matcher once, right after the row that made it.
    for (auto& [symbol, q] : cffex.totalQuotations) {
        if (q.sent) continue;
        q.sent = true;
        matcher->insertMsg(symbol, matchable(q, scratch), sim::CFFEX_BOND);
        sent = true;
    }
    // Trade records are processed once, after all symbols have been sent.
    if (sent) handleTradeRecordData(h);
}

// ---- the step's callbacks

void BondBacktestEngine::flushOwnStep(Heap* h) {
    // Publishes the snapshots built during the step, then delivers the step's trades.
    if (bondType != XSHG_BOND) return;
    publishCffexSnapshots(h);
    if (isEnded()) {
        // The offers of the last quote time reach onSnapshot (not the matcher) at the end of the data.
        bool pendingTrades = std::any_of(cffex.tradeInfos.begin(), cffex.tradeInfos.end(),
                                         [](const auto& entry) { return !entry.second.clean.empty(); });
        if (cffex.hasPendingQuote || pendingTrades) {
            // This final build goes straight to publishing, without sendCffexSnapshots.
            cffex.handleQuotation();
            cffex.hasPendingQuote = false;
            cffex.hasNewSnapshot = true;
            publishCffexSnapshots(h);
        }
    }
    deliverTransactions(h);
}

// Builds the reused snapshot dictionary once. It keeps a handle to each vector so that
// fillCffexSnapshotMsg refills them in place. symbolSource stays an empty string.
void BondBacktestEngine::prepareCffexMessages() {
    BondCFFEXSnapshotMsg& m = cffexMsg;
    m.dict = corerows::newDict();
    m.symbol = new String("");
    m.timestamp = new Timestamp(0);
    m.dict->set(new String("symbol"), m.symbol);
    m.dict->set(new String("symbolSource"), new String(""));
    m.dict->set(new String("timestamp"), m.timestamp);
    auto vec = [&](const char* key, DATA_TYPE type) {
        VectorSP v = Util::createVector(type, 0, 8);
        m.dict->set(new String(key), v);
        return v;
    };
    m.bidSettlType = vec("bidSettlType", DT_INT), m.bidQty = vec("bidQty", DT_LONG);
    m.bidClean = vec("bidClean", DT_DOUBLE), m.bidDirty = vec("bidDirty", DT_DOUBLE);
    m.bidYield = vec("bidYield", DT_DOUBLE), m.bidParty = vec("bidParty", DT_STRING);
    m.askSettlType = vec("askSettlType", DT_INT), m.askQty = vec("askQty", DT_LONG);
    m.askClean = vec("askClean", DT_DOUBLE), m.askDirty = vec("askDirty", DT_DOUBLE);
    m.askYield = vec("askYield", DT_DOUBLE), m.askParty = vec("askParty", DT_STRING);
    m.tradePrice = vec("tradePrice", DT_DOUBLE), m.tradeQty = vec("tradeQty", DT_LONG);
    m.settlType = vec("settlType", DT_INT), m.yield = vec("yield", DT_DOUBLE);
    // The trade message class exists only in JIT mode.
    if (config.jit) transactionClass = createJITClass("JITTransactionMsg", transactionFields(), false).first;
}

void BondBacktestEngine::prepareCffexJit() {
    // Reads cffexMsg.dict, so prepareCffexMessages must run first.
    if (!callbacks.onSnapshot.isNull()) jitOnSnapshot = getJITVersionFunction(callbacks.onSnapshot, "onSnapshot");
    if (!callbacks.onTransaction.isNull())
        jitOnTransaction = getJITVersionFunction(callbacks.onTransaction, "onTransaction");
    JITInstanceSP instance = createJITClass("BondOnSnapshot", snapshotFields(), true).second;
    // Slot 1 is symbolSource. Slots 0 and 2 are set for each symbol when publishing.
    instance->set(new Int(1), new String(""));
    // Sharing the vectors: refilling the message refills the instance.
    const std::vector<Field>& fields = snapshotFields();
    for (size_t k = 3; k < fields.size(); ++k)
        instance->set(new Int(static_cast<int>(k)), cffexMsg.dict->getMember(fields[k].name));
    snapshotInstance = instance;
}

void BondBacktestEngine::callStrategy(Heap* h, const FunctionDefSP& callback, AvoltJitFuncPtr entry,
                                      const ConstantSP& msg, const ConstantSP& indicator) {
    // In JIT mode the compiled entry is called through the policy. In interpreted mode a null
    // callback is skipped, and a null indicator is passed as a Void value.
    if (config.jit) {
        static_cast<UserPolicyJIT*>(policy.get())->callEntry(h, entry, msg, indicator);
        return;
    }
    if (callback.isNull()) return;
    std::vector<ConstantSP> args{callbackContext(), msg, indicator.isNull() ? nothingValue() : indicator};
    callback->call(h, args);
}

void BondBacktestEngine::fillCffexSnapshotMsg(const std::string& symbol, const BondCFFEXQuotationHandler::Snapshot& q) {
    BondCFFEXSnapshotMsg& m = cffexMsg;
    // tradePrice is filled from the raw clean prices and not from the matcher's scaled ones.
    m.symbol->setString(QuorinString(symbol));
    m.timestamp->setLong(q.quote.timestamp);
    fill(m.bidSettlType, q.quote.bidSettlTypes), fill(m.bidQty, q.quote.bidQtys);
    fill(m.bidClean, q.bidClean), fill(m.bidDirty, q.bidDirty), fill(m.bidYield, q.bidYield);
    fillParties(m.bidParty, q.quote.bidParties);
    fill(m.askSettlType, q.quote.askSettlTypes), fill(m.askQty, q.quote.askQtys);
    fill(m.askClean, q.askClean), fill(m.askDirty, q.askDirty), fill(m.askYield, q.askYield);
    fillParties(m.askParty, q.quote.askParties);
    fill(m.tradePrice, q.tradeClean), fill(m.tradeQty, q.quote.trades.tradeQty);
    fill(m.settlType, q.quote.trades.tradeSettlType), fill(m.yield, q.quote.trades.tradeYield);
}

void BondBacktestEngine::publishCffexSnapshots(Heap* h) {
    if (!cffex.hasNewSnapshot) return;
    // Every symbol gets its own call in JIT mode.
    bool pieces = config.msgAsPiecesOnSnapshot && !config.jit;
    DictionarySP msgs, indicators;
    if (pieces) msgs = corerows::newDict(), indicators = corerows::newDict();
    FunctionDefSP onSnapshot = callbacks.onSnapshot;
    // The engine's time is restored after each symbol, so the build's timestamp holds only while
    // its callback runs.
    long long saved = lastQuotationTime;
    for (auto& [symbol, q] : cffex.totalQuotations) {
        BondLastestInfos& info = getLastestInfo(symbol, false);
        // Offers without a clean price set nothing; a figure they lack keeps the bond's last.
        double mid = bondMidValue(firstOf(q.bidClean), firstOf(q.askClean));
        // Quotes move the last price only while no trade has set updatedByTrade, which nothing
        // here resets, and only when the mid is positive.
        if (!info.updatedByTrade && mid > 0) {
            updateLastPrice(symbol, mid);
            if (bondYieldQuoted(firstOf(q.bidYield), firstOf(q.askYield)))
                info.yield = bondMidYield(firstOf(q.bidYield), firstOf(q.askYield)) / 100;
            double dirty = bondMidValue(firstOf(q.bidDirty), firstOf(q.askDirty));
            if (dirty > 0) info.dirtyPrice = dirty;
            keepBondFigure(info.accruedInterest, q.accruedInterest);
        }
        fillCffexSnapshotMsg(symbol, q);
        writeContextTime(context, "tradeTime", q.quote.timestamp, contextTradeTime);
        policy->setTradeTime(q.quote.timestamp);
        ConstantSP indicator = cffexSnapshotIndicator(symbol, q.quote.timestamp);
        if (config.jit) {
            // Only the scalar slots need setting; the array slots share the refilled vectors.
            snapshotInstance->set(new Int(0), cffexMsg.symbol->getValue());
            snapshotInstance->set(new Int(2), cffexMsg.timestamp->getValue());
            callStrategy(h, onSnapshot, jitOnSnapshot, snapshotInstance, indicator);
        } else if (pieces) {
            // Each symbol gets its own copy, because cffexMsg.dict is refilled for the next
            // symbol.
            msgs->set(new String(symbol), copyOf(cffexMsg.dict));
            indicators->set(new String(symbol), indicator.isNull() ? nothingValue() : indicator);
        } else {
            callStrategy(h, onSnapshot, nullptr, cffexMsg.dict, indicator);
        }
        writeContextTime(context, "tradeTime", saved, contextTradeTime);
        policy->setTradeTime(saved);
    }
    // In pieces mode, onSnapshot runs once with dictionaries keyed by symbol.
    if (pieces && !onSnapshot.isNull()) {
        std::vector<ConstantSP> args{callbackContext(), msgs, indicators};
        onSnapshot->call(h, args);
    }
    cffex.hasNewSnapshot = false;
    // Builds are dropped once published, so the next step starts with none.
    cffex.totalQuotations.clear();
}

void BondBacktestEngine::deliverTransactions(Heap* h) {
    if (transactionMsgs.empty()) return;
    // Every trade of the step sets its own symbol's latest figures, in row order, whether or not
    // onTransaction runs: a bond's trade counts whatever other bonds traded in the same step.
    // A trade without a price sets none of its bond's figures; one without a yield (or accrued interest, or
    // dirty price) keeps the bond's last.
    for (const CffexTrade& trade : stepTrades) {
        BondLastestInfos& info = getLastestInfo(trade.symbol, false);
        // An unpriced trade is skipped whole, even if it has a yield or dirty price.
        if (!bondPrice(trade.clean)) continue;
        updateLastPrice(trade.symbol, trade.clean);
        // A trade's yield is divided by 100, as quoted yields are.
        if (bondFigure(trade.yield)) info.yield = trade.yield / 100;
        keepBondFigure(info.accruedInterest, trade.accrued);
        keepBondFigure(info.dirtyPrice, trade.dirty);
        // From now on, quote mids in publishCffexSnapshots no longer move this bond's last price.
        info.updatedByTrade = true;
    }
    stepTrades.clear();
    std::vector<ConstantSP> msgs;
    // The swap leaves transactionMsgs empty for the next step before any callback runs.
    msgs.swap(transactionMsgs);
    FunctionDefSP onTransaction = callbacks.onTransaction;
    auto indicator = ownIndicators.find("transaction");
    // Computed only when the indicator is subscribed, onTransaction is set and rows were
    // collected. Those rows were appended one per trade, matching msgs index for index.
    bool indicated = indicator != ownIndicators.end() && !onTransaction.isNull() && tradeIndicatorInput->size() > 0;
    if (indicated) computeOwnIndicator("transaction", tradeIndicatorInput);
    // The loop never starts without onTransaction, and k rises from 0 as indicatorRow requires.
    for (size_t k = 0; k < msgs.size() && !onTransaction.isNull(); ++k)
        callStrategy(h, onTransaction, jitOnTransaction, msgs[k],
                     indicated ? indicatorRow(indicator->second, static_cast<int>(k)) : ConstantSP());
    if (indicated) indicator->second.output->clear();
    // The input is cleared even when the indicator was not computed, so no rows carry into the
    // next step.
    if (!tradeIndicatorInput.isNull()) tradeIndicatorInput->clear();
}

}  // namespace qrn::BacktestPlugin
