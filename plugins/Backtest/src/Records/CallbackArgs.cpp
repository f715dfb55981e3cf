/*
 * Builds the arguments handed to a strategy's onOrder and onTrade callbacks, calls them either as
 * interpreted functions or through JIT entry points, and loads a stock dividend table into
 * date-keyed lookups. OnOrderData fixes its key list from the config once, then refills one notice
 * dictionary in place for each order while the strategy holds no reference to it. Legs of algo
 * type 8 are first folded into their mother quote. OnTradeData makes a new, lazily built
 * dictionary for each fill and passes it either directly or inside a one-item tuple, depending on
 * passDictionary. The JIT paths and TradeRecordList copy fill values into records or JIT instances
 * instead.
 */
#include "CallbackArgs.h"

#include <cmath>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "AnyVector.h"
#include "BacktestSchema.h"
#include "ContainerUtil.h"
#include "DeferredDictionary.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserOrderCheck.h"
#include "Vector.h"
#include "PluginBasics.h"
#include "ReferenceValues.h"

namespace qrn::BacktestPlugin {

using Avolt::AvoltValue;

namespace {

// Every notice dictionary here maps string keys to values of any type.
DictionarySP stringToAny() { return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true); }

// This one-item tuple is the form a strategy receives when passDictionary is false.
ConstantSP tupleOf(const ConstantSP& item) { return new AnyVector(std::vector<ConstantSP>{item}, false); }

// One key's value before it is written: an integer, a double or a text.
struct KeyValue {
    long long i = 0;
    double d = 0;
    // Only the member that matches the target type is read; s points into the order info, so a
    // KeyValue must not outlive that order.
    const std::string* s = nullptr;
};

// Every type other than string, double and int goes to setLong, so DT_LONG and DT_TIMESTAMP values
// both come from v.i; a string key reads through v.s.
void writeScalar(const ConstantSP& target, DATA_TYPE type, const KeyValue& v) {
    switch (type) {
        case DT_STRING: target->setString(QuorinString(*v.s)); break;
        case DT_DOUBLE: target->setDouble(finiteOrNull(v.d)); break;
        case DT_INT: target->setInt(static_cast<int>(v.i)); break;
        default: target->setLong(v.i); break;
    }
}

ConstantSP newScalar(DATA_TYPE type, const KeyValue& v) {
    ConstantSP c = Util::createConstant(type);
    writeScalar(c, type, v);
    return c;
}

// For a string the String object is made in holder and the cell only points at it, so holder has
// to stay alive at least until the cell has been stored.
AvoltValue cellOf(DATA_TYPE type, const KeyValue& v, ConstantSP& holder) {
    AvoltValue cell;
    switch (type) {
        case DT_STRING:
            holder = new String(*v.s);
            cell.type = Avolt::COUNTER;
            cell.payload.obj = holder.get();
            break;
        case DT_DOUBLE:
            cell.type = Avolt::DOUBLE;
            cell.payload.d = finiteOrNull(v.d);
            // A double that finiteOrNull turns into DOUBLE_NULL is also flagged null on the cell
            // itself.
            if (cell.payload.d == DOUBLE_NULL) cell.setNull(true);
            break;
        case DT_INT:
            cell.type = Avolt::INT;
            cell.payload.bits = 0;
            cell.payload.i = static_cast<int>(v.i);
            break;
        case DT_TIMESTAMP:
            cell.type = Avolt::TIMESTAMP;
            cell.payload.l = v.i;
            break;
        // Every other type, DT_LONG included, becomes a LONG cell read from v.i.
        default:
            cell.type = Avolt::LONG;
            cell.payload.l = v.i;
            break;
    }
    return cell;
}

// The base key order shared by the notice dictionary and the JIT class; the constructor appends
// its optional keys after these.
const std::vector<std::pair<std::string, DATA_TYPE>>& plainOrderKeys() {
    static const std::vector<std::pair<std::string, DATA_TYPE>> keys{
        {"orderId", DT_LONG},   {"symbol", DT_STRING},    {"timestamp", DT_TIMESTAMP}, {"qty", DT_LONG},
        {"price", DT_DOUBLE},   {"status", DT_INT},       {"direction", DT_INT},       {"tradeQty", DT_LONG},
        {"tradeValue", DT_DOUBLE}, {"label", DT_STRING}, {"updateTime", DT_TIMESTAMP}};
    return keys;
}

// Bond notices replace qty, price, tradeQty and tradeValue with separate bid and ask keys.
const std::vector<std::pair<std::string, DATA_TYPE>>& bondOrderKeys() {
    static const std::vector<std::pair<std::string, DATA_TYPE>> keys{
        {"orderId", DT_LONG},        {"symbol", DT_STRING},     {"timestamp", DT_TIMESTAMP},
        {"bidQty", DT_LONG},         {"bidPrice", DT_DOUBLE},   {"bidTotalVolume", DT_LONG},
        {"askQty", DT_LONG},         {"askPrice", DT_DOUBLE},   {"askTotalVolume", DT_LONG},
        {"status", DT_INT},          {"direction", DT_INT},     {"bidTradeValue", DT_DOUBLE},
        {"askTradeValue", DT_DOUBLE}, {"label", DT_STRING},     {"updateTime", DT_TIMESTAMP}};
    return keys;
}

// The onOrder keys any engine writes, by code.
const char* const ORDER_KEYS[] = {"orderId",        "symbol",        "timestamp",     "qty",           "price",
                                  "status",         "direction",     "tradeQty",      "tradeValue",    "label",
                                  "updateTime",     "bidQty",        "bidPrice",      "bidTotalVolume", "askQty",
                                  "askPrice",       "askTotalVolume", "bidTradeValue", "askTradeValue", "symbolSource",
                                  "account",        "seqNum",        "tradeSeqNum"};

// A key's code, -1 for none of them.
int orderKeyCode(const std::string& key) {
    // Codes are indexes into ORDER_KEYS and must match the case labels of orderValue: "label" is
    // entry 9 and reaches case 9, which reads o.label. This is a linear scan over 23 texts, run
    // once per key at construction.
    for (size_t c = 0; c < std::size(ORDER_KEYS); ++c)
        if (key == ORDER_KEYS[c]) return static_cast<int>(c);
    return -1;
}

// The value of an onOrder key by its code; a status-2 notice reports what was cancelled and no traded value.
KeyValue orderValue(int code, const GeneralOrderInfo& o) {
    // A default KeyValue is all zeros with a null s, which is what any code without a case yields.
    KeyValue v;
    bool cancelled = o.status == 2;
    long long cancelQty = static_cast<long long>(o.cancelQty);
    switch (code) {
        case 0: v.i = o.orderId; break;
        case 1: v.s = &o.symbol; break;
        case 2: v.i = o.timestamp; break;
        case 3: v.i = o.orderQty; break;
        case 4: v.d = o.price; break;
        case 5: v.i = o.status; break;
        case 6: v.i = o.direction; break;
        // A cancelled notice with cancelQty 300 reports tradeQty 300 and tradeValue 0; any other
        // status reports the traded quantity and value.
        case 7: v.i = cancelled ? cancelQty : o.tradeQty; break;
        case 8: v.d = cancelled ? 0 : o.tradeValue; break;
        case 9: v.s = &o.label; break;
        case 10: v.i = o.updateTime; break;
        case 11: v.i = o.bidQty; break;
        case 12: v.d = o.bidPrice; break;
        // A cancelled quote puts cancelQty on one side only, chosen by cancelOnBidSide. With the
        // bid side and cancelQty 50, bidTotalVolume is 50 and askTotalVolume (case 16) is 0.
        case 13: v.i = cancelled ? (o.cancelOnBidSide ? cancelQty : 0) : o.bidTradeVolume; break;
        case 14: v.i = o.askQty; break;
        case 15: v.d = o.askPrice; break;
        case 16: v.i = cancelled ? (o.cancelOnBidSide ? 0 : cancelQty) : o.askTradeVolume; break;
        case 17: v.d = cancelled ? 0 : o.bidTradeValue; break;
        case 18: v.d = cancelled ? 0 : o.askTradeValue; break;
        case 19: v.s = &o.symbolSource; break;
        case 20: v.s = &o.account; break;
        case 21: v.i = o.seqNum; break;
        case 22: v.i = o.tradeSeqNum; break;
        default: break;
    }
    return v;
}

// The dictionary of a two-sided quote; `zeroRemainWhenCancelled` for onOrder notices.
void fillQuoteDict(const DictionarySP& dict, const GeneralOrderInfo& q, bool withSeqNum, bool withTradeSeqNum,
                   bool zeroRemainWhenCancelled) {
    // Cleared first, so a reused dictionary holds only the keys written below.
    dict->clear();
    auto put = [&](const char* key, DATA_TYPE type, KeyValue v) { dict->set(new String(key), newScalar(type, v)); };
    auto I = [](long long i) { KeyValue v; v.i = i; return v; };
    auto D = [](double d) { KeyValue v; v.d = d; return v; };
    KeyValue source;
    source.s = &q.symbolSource;
    put("orderId", DT_LONG, I(q.orderId));
    put("algoOrderType", DT_INT, I(q.algoOrderType));
    put("symbolSource", DT_STRING, source);
    put("orderType", DT_INT, I(q.orderType));
    put("bidOffsetFlag", DT_INT, I(q.bidOffsetFlag));
    put("bidPrice", DT_DOUBLE, D(q.bidPrice));
    put("bidVolume", DT_LONG, I(q.bidQty));
    put("askOffsetFlag", DT_INT, I(q.askOffsetFlag));
    put("askPrice", DT_DOUBLE, D(q.askPrice));
    put("askVolume", DT_LONG, I(q.askQty));
    put("bidOrderId", DT_LONG, I(q.bidOrderId));
    put("askOrderId", DT_LONG, I(q.askOrderId));
    put("bidOrderStatus", DT_INT, I(q.bidOrderStatus));
    put("askOrderStatus", DT_INT, I(q.askOrderStatus));
    put("orderStatus", DT_INT, I(q.status));
    if (withSeqNum) put("seqNum", DT_LONG, I(q.seqNum));
    if (withTradeSeqNum) put("tradeSeqNum", DT_LONG, I(q.tradeSeqNum));
    // With zeroRemainWhenCancelled, a side whose status is 2 shows 0 remaining. Otherwise the
    // remainder is quantity minus traded, so bidQty 100 with bidTradeVolume 30 gives 70, even for
    // a cancelled side in an onTrade dictionary.
    bool bidGone = zeroRemainWhenCancelled && q.bidOrderStatus == 2;
    bool askGone = zeroRemainWhenCancelled && q.askOrderStatus == 2;
    put("bidVolumeRemain", DT_LONG, I(bidGone ? 0 : q.bidQty - q.bidTradeVolume));
    put("bidTradeVolume", DT_LONG, I(q.bidTradeVolume));
    put("askVolumeRemain", DT_LONG, I(askGone ? 0 : q.askQty - q.askTradeVolume));
    put("askTradeVolume", DT_LONG, I(q.askTradeVolume));
}

// Finds the mother quote by the leg's motherOrderId and merges the leg's status into the stored
// entry, which is returned by reference so later legs see the merged state; with no such entry it
// throws.
GeneralOrderInfo& foldIntoQuote(const GeneralOrderInfo& leg, BilateralQuotes& quotes) {
    auto it = quotes.find(leg.motherOrderId);
    if (it == quotes.end())
        throw RuntimeException(PREFIX + "Can't get mother order info, order id is " + std::to_string(leg.motherOrderId));
    foldBilateralOrderStatus(it->second, leg);
    return it->second;
}

// Does nothing when the function has no JIT version. Otherwise it passes the context and the
// instance as a two-cell argument array, marking the instance non-temporary first; the call's
// result is discarded.
void callJitEntry(AvoltJitFuncPtr entry, Heap* heap, const AvoltValue& context, const JITInstanceSP& instance) {
    if (!entry) return;
    AvoltValue cells[2] = {context, AvoltValue()};
    cells[1].type = Avolt::COUNTER;
    cells[1].payload.obj = instance.get();
    instance->setTemporary(false);
    AvoltValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(cells), 2);
}
}  // namespace

// ---- onOrder

OnOrderData::OnOrderData(const BacktestConfig& config)
    : strategyGroup(config.strategy.code),
      passDictionary(config.createdByCreateBacktester),
      withAccount(config.isMultiAssetAccount),
      withSeqNum(config.outputSeqNum),
      withTradeSeqNum(config.outputTradeSeqNum) {
    // Bond strategies take the two-sided key list. The optional keys follow in a fixed order, so
    // keys, keyTypes, keyCodes and keyTexts all stay index-aligned.
    for (auto& [key, type] : strategyGroup == BOND ? bondOrderKeys() : plainOrderKeys()) {
        keys.push_back(key);
        keyTypes.push_back(type);
    }
    auto add = [&](const char* key, DATA_TYPE type) {
        keys.push_back(key);
        keyTypes.push_back(type);
    };
    // symbolSource is added only for FUTURES strategies.
    if (strategyGroup == FUTURES) add("symbolSource", DT_STRING);
    if (withAccount) add("account", DT_STRING);
    if (withSeqNum) add("seqNum", DT_LONG);
    if (withTradeSeqNum) add("tradeSeqNum", DT_LONG);
    // Each notice writes every key: their codes are found once.
    for (const std::string& key : keys) keyCodes.push_back(orderKeyCode(key));
    // Slot 0 takes the context and slot 1 the notice on each call.
    callArgs.resize(2);
    // The key texts are made once and reused by every rebuild of the dictionary, so they have to
    // exist before newOrderDict runs.
    for (const std::string& key : keys) keyTexts.emplace_back(new String(key));
    newOrderDict();
    // Without algo orders no quote dictionary is made here; fillBilateralOnOrder then creates one
    // on first use, since it checks for null.
    if (config.enableAlgoOrder) {
        quoteDict = stringToAny();
        quoteTuple = tupleOf(quoteDict);
    }
}

// The interpreted function is always stored. With jit, a JIT class is also built whose attributes
// follow the key order, which lets fillOnOrderJIT set attribute k from key k.
void OnOrderData::initOnOrderFunc(const FunctionDefSP& function, bool jit) {
    onOrder = function;
    if (!jit) return;
    jitInstance = createJITClass("onOrderMsg", convertSchemaField(keys, keyTypes), true).second;
    jitOnOrder = getJITVersionFunction(function, "onOrder");
}

// values[k] is the same object the dictionary holds under keyTexts[k], so writing into values[k]
// updates the dictionary without calling set. filledVersion records the version right after
// building, so a later write by the strategy shows up as a version change.
void OnOrderData::newOrderDict() {
    orderDict = stringToAny();
    values.clear();
    for (size_t k = 0; k < keys.size(); ++k) {
        values.push_back(Util::createConstant(keyTypes[k]));
        orderDict->set(keyTexts[k], values.back());
    }
    orderTuple = tupleOf(orderDict);
    filledVersion = orderDict->version();
}

void OnOrderData::fillOnOrder(const GeneralOrderInfo& order) {
    // The notice is refilled in place for the next order only while it is the engine's alone: one
    // the strategy kept (the dictionary, its tuple or a field) or wrote to stays as it was.
    if (orderDict.isNull() || orderDict->heldOutside(2) || orderTuple->heldOutside(1) ||
        orderDict->version() != filledVersion)
        newOrderDict();
    // A value the strategy holds elsewhere is replaced by a new scalar and set back into the
    // dictionary, which leaves the held copy with its old content.
    for (size_t k = 0; k < keys.size(); ++k) {
        ConstantSP& value = values[k];
        if (value->heldOutside(2)) {
            value = Util::createConstant(keyTypes[k]);
            writeScalar(value, keyTypes[k], orderValue(keyCodes[k], order));
            orderDict->set(keyTexts[k], value);
            continue;
        }
        writeScalar(value, keyTypes[k], orderValue(keyCodes[k], order));
    }
    // The set calls above may change the version, so it is recorded again; without this, the
    // engine's own writes would force a rebuild on the next order.
    filledVersion = orderDict->version();
}

ConstantSP OnOrderData::getOnOrderArgs(const GeneralOrderInfo& order) {
    fillOnOrder(order);
    return passDictionary ? ConstantSP(orderDict) : orderTuple;
}

// There is no version check here, unlike fillOnOrder, because fillQuoteDict clears the dictionary
// and rewrites every key anyway.
void OnOrderData::fillBilateralOnOrder(const GeneralOrderInfo& quote) {
    // A notice the strategy kept stays as it was.
    if (quoteDict.isNull() || quoteDict->heldOutside(2) || quoteTuple->heldOutside(1)) {
        quoteDict = stringToAny();
        quoteTuple = tupleOf(quoteDict);
    }
    fillQuoteDict(quoteDict, quote, withSeqNum, withTradeSeqNum, true);
}

ConstantSP OnOrderData::getOnOrderBilateralArgs(const GeneralOrderInfo& leg, BilateralQuotes& quotes) {
    fillBilateralOnOrder(foldIntoQuote(leg, quotes));
    return passDictionary ? ConstantSP(quoteDict) : quoteTuple;
}

void OnOrderData::callOnOrder(Heap* heap, const GeneralOrderInfo& order, const ConstantSP& context,
                              BilateralQuotes& quotes) {
    callArgs[0] = context;
    // Orders whose mother algo type is 8 are reported as their folded two-sided quote; all others
    // as a plain order notice.
    callArgs[1] = order.motherAlgoOrderType == 8 ? getOnOrderBilateralArgs(order, quotes) : getOnOrderArgs(order);
    if (!onOrder.isNull()) onOrder->call(heap, callArgs);
    // Not one of the notice's holders between calls.
    callArgs[1] = ConstantSP();
}

// Attribute k is set from key k through its code; each holder lives only through its one
// setAttribute call.
void OnOrderData::fillOnOrderJIT(const GeneralOrderInfo& order, const JITInstanceSP& instance) {
    for (size_t k = 0; k < keys.size(); ++k) {
        ConstantSP holder;
        instance->setAttribute(static_cast<int>(k), cellOf(keyTypes[k], orderValue(keyCodes[k], order), holder));
    }
}

void OnOrderData::callOnOrderJIT(Heap* heap, const GeneralOrderInfo& order, const AvoltValue& context) {
    // jitInstance exists only after initOnOrderFunc was called with jit, so a non-JIT setup
    // returns here.
    if (jitInstance.isNull()) return;
    fillOnOrderJIT(order, jitInstance);
    callJitEntry(jitOnOrder, heap, context, jitInstance);
}

// ---- onTrade

OnTradeData::OnTradeData(const BacktestConfig& config)
    : strategyGroup(config.strategy.code),
      passDictionary(config.createdByCreateBacktester),
      withAccount(config.isMultiAssetAccount),
      withSeqNum(config.outputSeqNum),
      withTradeSeqNum(config.outputTradeSeqNum) {}

// The 12 base names, followed by the optional account, seqNum and tradeSeqNum, must stay in the
// same order as the values fillOnTradeMsgInstance sets, because that method sets them by index.
void OnTradeData::initOnTradeFunc(const FunctionDefSP& function, bool jit) {
    onTrade = function;
    if (!jit) return;
    std::vector<std::string> names{"orderId",   "symbol",   "tradePrice", "tradeQty", "tradeValue", "totalFee",
                                   "totalVolume", "totalValue", "direction", "tradeTime", "orderPrice", "label"};
    std::vector<DATA_TYPE> types{DT_LONG,   DT_STRING, DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE,
                                 DT_LONG,   DT_DOUBLE, DT_INT,    DT_TIMESTAMP, DT_DOUBLE, DT_STRING};
    if (withAccount) names.push_back("account"), types.push_back(DT_STRING);
    if (withSeqNum) names.push_back("seqNum"), types.push_back(DT_LONG);
    if (withTradeSeqNum) names.push_back("tradeSeqNum"), types.push_back(DT_LONG);
    jitInstance = createJITClass("onOrderMsg", convertSchemaField(names, types), true).second;
    jitOnTrade = getJITVersionFunction(function, "onTrade");
}

// This caches one fill in current for the single-fill callOnTradeJIT, so it must run before that
// call; tradeValue is derived, for example 200 × 10.5 = 2100.
void OnTradeData::getOnTradeInfo(const GeneralOrderInfo& order, double orderPrice, long long tradeTime,
                                 double tradePrice, long long tradeQty, double fee) {
    current.direction = order.direction;
    current.orderId = order.orderId;
    current.totalVolume = order.tradeQty;
    current.totalValue = order.tradeValue;
    current.symbol = order.symbol;
    current.label = order.label;
    current.tradeQty = tradeQty;
    current.tradeTime = tradeTime;
    current.tradePrice = tradePrice;
    current.totalFee = fee;
    current.orderPrice = orderPrice;
    current.tradeValue = tradeQty * tradePrice;
}

namespace {
// What a fill's onTrade dictionary says, copied at the fill.
struct TradeFields {
    // The fields are copied at the fill rather than referenced, because the deferred dictionary
    // may be built later, after the order has changed.
    long long orderId = 0, tradeQty = 0, totalVolume = 0, bidTotalQty = 0, askTotalQty = 0, tradeTime = 0;
    long long seqNum = 0, tradeSeqNum = 0;
    double tradePrice = 0, fee = 0, totalValue = 0, bidTotalValue = 0, askTotalValue = 0, orderPrice = 0;
    int direction = 0;
    std::string symbol, label, account;
};

DictionarySP tradeDict(const TradeFields& f, bool bond, bool withAccount, bool withSeqNum, bool withTradeSeqNum) {
    DictionarySP dict = stringToAny();
    // The key texts are made once: a trade's dictionary is new (a strategy may keep it), its keys never change.
    static const std::unordered_map<std::string_view, ConstantSP> keys = [] {
        std::unordered_map<std::string_view, ConstantSP> made;
        for (const char* key : {"orderId", "symbol", "tradePrice", "tradeQty", "tradeValue", "totalFee", "bidTotalQty",
                                "bidTotalValue", "askTotalQty", "askTotalValue", "direction", "totalVolume",
                                "totalValue", "tradeTime", "orderPrice", "label", "account", "seqNum", "tradeSeqNum"})
            made.emplace(key, ConstantSP(new String(key)));
        return made;
    }();
    auto put = [&](const char* key, ConstantSP v) { dict->set(keys.at(key), v); };
    put("orderId", new Long(f.orderId));
    put("symbol", new String(f.symbol));
    put("tradePrice", new Double(finiteOrNull(f.tradePrice)));
    put("tradeQty", new Long(f.tradeQty));
    // tradeValue is derived here as quantity times price, not read from the order.
    put("tradeValue", new Double(finiteOrNull(f.tradeQty * f.tradePrice)));
    put("totalFee", new Double(finiteOrNull(f.fee)));
    // Bond trades report per-side totals in place of totalVolume and totalValue.
    if (bond) {
        put("bidTotalQty", new Long(f.bidTotalQty));
        put("bidTotalValue", new Double(finiteOrNull(f.bidTotalValue)));
        put("askTotalQty", new Long(f.askTotalQty));
        put("askTotalValue", new Double(finiteOrNull(f.askTotalValue)));
    } else {
        put("totalVolume", new Long(f.totalVolume));
        put("totalValue", new Double(finiteOrNull(f.totalValue)));
    }
    put("direction", new Int(f.direction));
    put("tradeTime", new Timestamp(f.tradeTime));
    put("orderPrice", new Double(finiteOrNull(f.orderPrice)));
    put("label", new String(f.label));
    if (withAccount) put("account", new String(f.account));
    if (withSeqNum) put("seqNum", new Long(f.seqNum));
    if (withTradeSeqNum) put("tradeSeqNum", new Long(f.tradeSeqNum));
    return dict;
}
}  // namespace

// An order of algo type 8 gets its quote dictionary built at once, with zeroRemainWhenCancelled
// false, so a cancelled side still shows quantity minus traded.
ConstantSP OnTradeData::setTradeDict(const GeneralOrderInfo& order, double orderPrice, long long tradeTime,
                                     double tradePrice, long long tradeQty, double fee, long long seqNum,
                                     long long tradeSeqNum, BilateralQuotes& quotes, int side) {
    if (order.motherAlgoOrderType == 8) {
        DictionarySP dict = stringToAny();
        fillQuoteDict(dict, foldIntoQuote(order, quotes), withSeqNum, withTradeSeqNum, false);
        return dict;
    }
    TradeFields f;
    f.orderId = order.orderId;
    f.symbol = order.symbol;
    f.tradePrice = tradePrice;
    f.tradeQty = tradeQty;
    f.fee = fee;
    const bool bond = strategyGroup == BOND;
    if (bond) {
        f.bidTotalQty = order.bidTradeVolume;
        f.bidTotalValue = order.bidTradeValue;
        f.askTotalQty = order.askTradeVolume;
        f.askTotalValue = order.askTradeValue;
        // Bond trades take their direction from the side argument; others take it from the order.
        f.direction = side;
    } else {
        f.totalVolume = order.tradeQty;
        f.totalValue = order.tradeValue;
        f.direction = order.direction;
    }
    f.tradeTime = tradeTime;
    f.orderPrice = orderPrice;
    f.label = order.label;
    if (withAccount) f.account = order.account;
    f.seqNum = seqNum;
    f.tradeSeqNum = tradeSeqNum;
    // Built when first read: the values are the fill's, whenever that is; a callback that never
    // reads its trade costs no dictionary.
    return new DeferredDictionary(DT_STRING, DT_ANY,
                                  [f = std::move(f), bond, account = withAccount, seq = withSeqNum,
                                   tradeSeq = withTradeSeqNum] { return tradeDict(f, bond, account, seq, tradeSeq); });
}

void OnTradeData::callOnTrade(Heap* heap, const ConstantSP& trade, const ConstantSP& context) {
    if (onTrade.isNull()) return;
    std::vector<ConstantSP> args{context, passDictionary ? trade : tupleOf(trade)};
    onTrade->call(heap, args);
}

// With passDictionary, each trade becomes its own argument; otherwise all trades travel in one
// tuple. Three fills therefore mean three onTrade calls or one call with a three-item tuple, and
// no fills mean no call.
std::vector<ConstantSP> OnTradeData::batchArgs(const std::vector<ConstantSP>& trades) const {
    if (trades.empty()) return {};
    if (passDictionary) return trades;
    return {ConstantSP(new AnyVector(trades, false))};
}

void OnTradeData::callOnTrade(Heap* heap, const std::vector<ConstantSP>& trades, const ConstantSP& context) {
    if (onTrade.isNull()) return;
    for (const ConstantSP& arg : batchArgs(trades)) {
        std::vector<ConstantSP> args{context, arg};
        onTrade->call(heap, args);
    }
}

// Values are set by index in the order initOnTradeFunc gave the JIT class; the account comes from
// fill.second.
void OnTradeData::fillOnTradeMsgInstance(const std::pair<GeneralOnTradeInfo, std::string>& fill,
                                         const JITInstanceSP& instance, long long seqNum, long long tradeSeqNum) {
    const GeneralOnTradeInfo& t = fill.first;
    std::vector<ConstantSP> values{new Long(t.orderId),        new String(t.symbol),
                                   new Double(t.tradePrice),   new Long(t.tradeQty),
                                   new Double(t.tradeValue),   new Double(t.totalFee),
                                   new Long(t.totalVolume),    new Double(t.totalValue),
                                   new Int(t.direction),       new Timestamp(t.tradeTime),
                                   new Double(t.orderPrice),   new String(t.label)};
    if (withAccount) values.emplace_back(new String(fill.second));
    if (withSeqNum) values.emplace_back(new Long(seqNum));
    if (withTradeSeqNum) values.emplace_back(new Long(tradeSeqNum));
    for (size_t i = 0; i < values.size(); ++i) instance->set(new Int(static_cast<int>(i)), values[i]);
}

void OnTradeData::callJit(Heap* heap, const AvoltValue& context) { callJitEntry(jitOnTrade, heap, context, jitInstance); }

void OnTradeData::callOnTradeJIT(Heap* heap, const AvoltValue& context, const std::string& account, long long seqNum,
                                 long long tradeSeqNum) {
    if (jitInstance.isNull()) return;
    // This reads current, so getOnTradeInfo must already hold this fill.
    fillOnTradeMsgInstance({current, account}, jitInstance, seqNum, tradeSeqNum);
    callJit(heap, context);
}

void OnTradeData::callOnTradeJIT(Heap* heap, const std::vector<std::pair<GeneralOnTradeInfo, std::string>>& fills,
                                 const AvoltValue& context) {
    if (jitInstance.isNull()) return;
    for (const auto& fill : fills) {
        // Each fill carries its own sequence numbers, unlike the single-fill overload, which takes
        // them as arguments.
        fillOnTradeMsgInstance(fill, jitInstance, fill.first.seqNum, fill.first.tradeSeqNum);
        callJit(heap, context);
    }
}

// rows is initialised from pendingRows before the body clears pendingRows, and the trade list then
// reserves rows.size() entries.
TradeRecordList::TradeRecordList(std::vector<std::vector<ConstantSP>>& pendingRows) : rows(pendingRows) {
    pendingRows.clear();
    AnyVector* list = new AnyVector(0, false);
    trades = list;
    list->reserve(static_cast<INDEX>(rows.size()));
}

// Fills jitTrade the way getOnTradeInfo fills current, but the per-fill values come from a
// TradeRecordData.
void TradeRecordList::onTradeResultJIT(const GeneralOrderInfo& order, const TradeRecordData& fill, double fee) {
    jitTrade.direction = order.direction;
    jitTrade.orderId = order.orderId;
    jitTrade.symbol = order.symbol;
    jitTrade.label = order.label;
    jitTrade.totalVolume = order.tradeQty;
    jitTrade.totalValue = order.tradeValue;
    jitTrade.tradeQty = fill.tradeQty;
    jitTrade.tradeTime = fill.tradeTime;
    jitTrade.tradePrice = fill.tradePrice;
    jitTrade.orderPrice = fill.orderPrice;
    jitTrade.tradeValue = fill.tradeQty * fill.tradePrice;
    jitTrade.totalFee = fee;
}

// ---- dividends

void convertDividendTb(const TableSP& table, DividendInfo& info) {
    // The table must have exactly 12 columns; each one is then checked by position against
    // dividendColTypes and dividendColNames.
    if (table->columns() != 12)
        throw RuntimeException(PREFIX + "Invalid config: invalid schema of stockDividend, the num of columns should be 12.");
    for (int i = 0; i < 12; ++i) {
        DATA_TYPE type = table->getColumnType(i);
        const std::string& name = table->getColumnName(i);
        // Column 0 may also be SYMBOL in place of its listed type; every other column must match
        // the listed type and name exactly.
        bool ok = (type == dividendColTypes[i] || (i == 0 && type == DT_SYMBOL)) && name == dividendColNames[i];
        if (!ok)
            throw RuntimeException(PREFIX + "Column " + std::to_string(i) + " is invalid, should be " +
                                   dividendColNames[i] + " (" + Util::getDataTypeString(dividendColTypes[i]) + " type).");
    }
    // A copy of the ratio columns with nulls as 0.0: the caller's table stays as given.
    std::vector<ConstantSP> columns;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        ConstantSP column = table->getColumn(i);
        if (i >= 7) {
            column = column->getValue();
            for (int r = 0; r < column->size(); ++r)
                if (column->isNull(r)) column->setDouble(r, 0.0);
            // The copy's null flag is cleared after the nulls have been replaced.
            column->setNullFlag(false);
        }
        columns.push_back(column);
        names.push_back(dividendColNames[i]);
    }
    TableSP copy = Util::createTable(names, columns);
    int rows = copy->size();
    ConstantSP record = columns[3], ex = columns[4], pay = columns[5], list = columns[6];
    ConstantSP bonus = columns[7], conversion = columns[8], cash = columns[9], allotPrice = columns[10],
               allotRatio = columns[11];
    for (int r = 0; r < rows; ++r) {
        // Each row must have recordDate strictly before exDate, so equal dates throw.
        if (record->getInt(r) >= ex->getInt(r)) throw RuntimeException(PREFIX + "recordDate should less than exDate.");
        // When bonus plus conversion is above 0, exDate may not fall after divListDate.
        if (bonus->getDouble(r) + conversion->getDouble(r) > 0 && ex->getInt(r) > list->getInt(r))
            throw RuntimeException(PREFIX +
                                   "exDate should not greater than divListDate when bonusRatio add capitalConversion "
                                   "is greater than zero.");
        if (cash->getDouble(r) > 0 && ex->getInt(r) > pay->getInt(r))
            throw RuntimeException(PREFIX + "exDate should not greater than payDate when afterTaxCashDiv is greater than zero.");
        // A positive allotRatio needs a positive allotPrice; an allotRatio of 0 skips this check.
        if (allotRatio->getDouble(r) > 0 && allotPrice->getDouble(r) <= 0)
            throw RuntimeException(PREFIX + "allotPrice should greater than zero when allotRatio is greater than zero.");
        std::string symbol = columns[0]->getString(r);
        checkReferenceValue(STOCK_DIVIDEND, "afterTaxCashDiv", symbol, cash->getDouble(r));
        checkReferenceValue(STOCK_DIVIDEND, "allotRatio", symbol, allotRatio->getDouble(r));
        checkDividendShareRatios(symbol, bonus->getDouble(r), conversion->getDouble(r), allotRatio->getDouble(r));
    }
    // The four dictionaries are made only when byRecordDate is null, so later calls add their rows
    // to the existing dictionaries.
    if (info.byRecordDate.isNull()) {
        for (DictionarySP* d : {&info.byRecordDate, &info.byExDate, &info.byPayDate, &info.byListDate})
            *d = Util::createDictionary(DT_INT, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    }
    ConstantSP symbols = columns[0];
    // Each row is filed under all four of its date keys, in an inner dictionary keyed by symbol; a
    // second row with the same date and symbol overwrites the first.
    for (int r = 0; r < rows; ++r) {
        ConstantSP row = copy->get(r);
        ConstantSP symbol = new String(symbols->getString(r));
        std::pair<DictionarySP*, ConstantSP*> targets[] = {
            {&info.byRecordDate, &record}, {&info.byExDate, &ex}, {&info.byPayDate, &pay}, {&info.byListDate, &list}};
        for (auto& [dict, dates] : targets) {
            ConstantSP key = new Int((*dates)->getInt(r));
            ConstantSP bySymbol = (*dict)->getMember(key);
            // A missing entry, or one that is not a dictionary, is replaced with a new per-symbol
            // dictionary holding this row.
            if (bySymbol.isNull() || !bySymbol->isDictionary()) {
                DictionarySP fresh = stringToAny();
                fresh->set(symbol, row);
                (*dict)->set(key, fresh);
            } else {
                bySymbol->set(symbol, row);
            }
        }
    }
}

}  // namespace qrn::BacktestPlugin
