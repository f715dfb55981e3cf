// The simulator's configuration reader and the column resolution of the market-data and
// user-order tables handed to createMatchEngine.
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "Dictionary.h"
#include "ScalarUtil.h"
#include "SimulatorFramework.h"
#include "Table.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Validates the arguments createMatchEngine receives and turns them into engine settings and
// column positions. A static table maps each config key to a setter that range-checks the key's
// double value and writes a Config field. Each per-layout resolver lists the columns a quotation
// or user-order table must hold. setIndexAndCheckColumnType then looks each column up through the
// optional column map, stores its position through a pointer into the index struct and checks its
// type. Each resolver then records the table's column names and the position, category and array
// flag of the checked columns in EngineArgument, and crypto layouts also require one decimal scale
// shared by the quotation and user-order tables.
const char* FUNCTION = "createMatchEngine";

// Every validation failure in this file goes through here, so each error carries createMatchEngine
// as the function name.
[[noreturn]] void refuse(const std::string& message) { throw IllegalArgumentException(FUNCTION, message); }

// Accepts only doubles that hold an int exactly: 3.0 gives 3, while 2.5, NaN (which never equals
// its floor), infinities and values outside the int range are refused.
int wholeNumber(const std::string& key, double value) {
    if (value != std::floor(value) || value < INT_MIN || value > INT_MAX)
        refuse("The value of " + key + " must be an integer.");
    return static_cast<int>(value);
}

// A setter receives the config, the key as the caller wrote it (used in error messages) and the
// raw double from the dictionary.
typedef std::function<void(Config&, const std::string&, double)> Setter;

// Keys of the same name as a field set it; the others name the output switches as callers
// know them. Keys read elsewhere (the plugin's own switches) are accepted and skipped here.
const std::unordered_map<std::string, Setter>& configKeys() {
    // Built once on the first call by the immediately invoked lambda; later calls return the same
    // map.
    static const std::unordered_map<std::string, Setter> keys = [] {
        std::unordered_map<std::string, Setter> k;
        // Any nonzero value turns the switch on, so 0.5 or -1 count as true and only 0 counts as
        // false.
        auto flag = [](bool Config::*field) {
            return Setter([field](Config& c, const std::string&, double v) { c.*field = v != 0; });
        };
        k["dataType"] = [](Config& c, const std::string& key, double v) { c.dataType = wholeNumber(key, v); };
        k["latency"] = [](Config& c, const std::string& key, double v) {
            int latency = wholeNumber(key, v);
            if (latency < -1) refuse("latency must be -1 or a non-negative number of milliseconds.");
            // -1 asks for no latency model and is stored as NO_LATENCY_MODEL, which extractInfo
            // reports back as -1; 5 stays 5, and -2 is refused above.
            c.latency = latency == -1 ? NO_LATENCY_MODEL : latency;
        };
        auto ratio = [](double Config::*field) {
            return Setter([field](Config& c, const std::string& key, double v) {
                // Written as !(v > 0) so that NaN fails along with zero and negative values.
                if (!(v > 0)) refuse(key + " must be greater than 0.");
                c.*field = v;
            });
        };
        k["orderBookMatchingRatio"] = ratio(&Config::orderBookMatchingRatio);
        k["matchingRatio"] = ratio(&Config::matchingRatio);
        k["depth"] = [](Config& c, const std::string& key, double v) {
            int depth = wholeNumber(key, v);
            if (depth <= 0) refuse("depth must be greater than 0.");
            c.depth = depth;
        };
        k["outputInterval"] = [](Config& c, const std::string& key, double v) {
            // Checked without wholeNumber, so whole values above the int range are allowed; 1.5
            // and 0 are refused.
            if (v != std::floor(v) || !(v > 0)) refuse("outputInterval must be a positive integer.");
            c.outputInterval = static_cast<long long>(v);
        };
        k["matchingMode"] = [](Config& c, const std::string& key, double v) { c.matchingMode = wholeNumber(key, v); };
        k["outputQueuePosition"] = [](Config& c, const std::string& key, double v) {
            // Read as an integer rather than a flag, so any whole value is kept as given.
            c.queuePositionOn = wholeNumber(key, v);
        };
        // Copies the setter, so both names write queuePositionOn; when a dictionary holds both
        // aliases of one field, whichever is applied last wins.
        k["queuePositionOn"] = k["outputQueuePosition"];
        k["outputOrderBook"] = flag(&Config::snapshotOutputOn);
        k["snapshotOutputOn"] = flag(&Config::snapshotOutputOn);
        k["compositeOutputOn"] = flag(&Config::compositeOutputOn);
        k["outputTimeInfo"] = flag(&Config::timeColumnsOn);
        k["timeColumnsOn"] = flag(&Config::timeColumnsOn);
        k["registerStreamEngine"] = flag(&Config::registerStreamEngine);
        k["outputOrderConfirmation"] = flag(&Config::acceptedRowsOn);
        k["acceptedRowsOn"] = flag(&Config::acceptedRowsOn);
        k["outputRejectDetails"] = flag(&Config::reasonColumnOn);
        k["reasonColumnOn"] = flag(&Config::reasonColumnOn);
        k["withYield"] = flag(&Config::xbondYieldOn);
        k["xbondYieldOn"] = flag(&Config::xbondYieldOn);
        k["outputOrderTradeFlag"] = flag(&Config::matchTypeColumnOn);
        k["matchTypeColumnOn"] = flag(&Config::matchTypeColumnOn);
        k["withUserOrderId"] = flag(&Config::userOrderIdOn);
        k["userOrderIdOn"] = flag(&Config::userOrderIdOn);
        k["priceQuoted"] = flag(&Config::xbondPriceMode);
        k["xbondPriceMode"] = flag(&Config::xbondPriceMode);
        // Keys mapped to this no-op pass the unknown-key check in getConfigFromArgument without
        // changing Config.
        Setter skip = [](Config&, const std::string&, double) {};
        for (const char* key : {"outputSeqNum", "mutualTrigger", "immediateOrderConfirmation", "immediateCancel",
                                "tradeInLots", "detectionInList"})
            k[key] = skip;
        return k;
    }();
    return keys;
}

// A missing, null or non-dictionary argument is refused, and so is any key or value type other
// than string.
ObjectPtr<Dictionary> columnMapArgument(const std::vector<ConstantSP>& args, size_t position,
                                        const std::string& name) {
    if (args.size() <= position || args[position].isNull() || !args[position]->isDictionary())
        refuse(name + " must be a dictionary.");
    ObjectPtr<Dictionary> map(static_cast<Dictionary*>(args[position].get()));
    if (map->getKeyType() != DT_STRING || map->getValueType() != DT_STRING)
        refuse(name + " must be a dictionary with string key and string value.");
    return map;
}

TableSP tableArgument(const std::vector<ConstantSP>& args, size_t position, const std::string& name) {
    if (args.size() <= position || args[position].isNull() || !args[position]->isTable())
        refuse(name + " must be a table object.");
    // The table is taken as given; its columns are validated afterwards by the resolvers.
    return TableSP(static_cast<Table*>(args[position].get()));
}

// DT_STRING accepts any literal-category type, DT_TIMESTAMP only itself, DT_ANY anything, and
// every other wanted type stands for its category, so an INT column satisfies DT_LONG.
bool typeFits(DATA_TYPE expected, int actual) {
    if (expected == DT_STRING) return Util::getCategory(actual) == LITERAL;
    if (expected == DT_TIMESTAMP || expected == DT_ANY) return expected == DT_ANY || actual == expected;
    return Util::getCategory(actual) == Util::getCategory(expected);
}

// Appends every column name in table order, resolved or not; names is not cleared first.
void allNames(const TableSP& table, std::vector<std::string>& names) {
    for (int i = 0; i < table->columns(); ++i) names.push_back(table->getColumnName(i));
}

// Reads the positions already written through the slots, so it must run after
// setIndexAndCheckColumnType has filled them; everything is appended.
void describe(const std::vector<int*>& slots, const std::vector<DATA_TYPE>& types, const std::vector<bool>& arrays,
              std::vector<int>& indices, std::vector<DATA_CATEGORY>& categories, std::vector<bool>& isArray) {
    for (size_t i = 0; i < slots.size(); ++i) {
        indices.push_back(*slots[i]);
        categories.push_back(Util::getCategory(types[i]));
        isArray.push_back(arrays[i]);
    }
}


// Column resolution of one table: required columns through setIndexAndCheckColumnType, optional
// ones (-1 when neither the map nor the table names them), and the record of which columns an
// inserted table is checked against.
struct ColumnPlan {
    // Four parallel vectors with one entry per add call, kept in the order
    // setIndexAndCheckColumnType checks them.
    std::vector<int*> slots;
    std::vector<DATA_TYPE> types;
    std::vector<std::string> names;
    std::vector<bool> arrays;
    // Only these many leading columns are checked again at insertion.
    size_t checked = SIZE_MAX;

    // Columns added after checked has been set are still resolved and type-checked, but
    // describeInto leaves them out.
    void add(int* slot, DATA_TYPE type, const char* name, bool array = false) {
        slots.push_back(slot);
        types.push_back(type);
        names.push_back(name);
        arrays.push_back(array);
    }
    void resolve(const TableSP& table, const ObjectPtr<Dictionary>& map, const std::string& tableName) {
        // The scale reported here is dropped; decimalScale compares all decimal columns instead of
        // taking the last one.
        int scale = -1;
        SimulatorManager::setIndexAndCheckColumnType(slots, types, names, arrays, scale, table, map, tableName);
    }
    void describeInto(std::vector<int>& indices, std::vector<DATA_CATEGORY>& categories,
                      std::vector<bool>& isArray) const {
        // The default of SIZE_MAX describes every slot; the futures snapshot plan sets checked to
        // 11 (symbol, timestamp and nine depth columns), so highPrice and lowPrice are skipped.
        for (size_t i = 0; i < slots.size() && i < checked; ++i) {
            indices.push_back(*slots[i]);
            // A DT_ANY column is recorded as MIXED so the insertion check does not tie it to one
            // category.
            categories.push_back(types[i] == DT_ANY ? MIXED : Util::getCategory(types[i]));
            isArray.push_back(arrays[i]);
        }
    }
    // The scale of every decimal column among the resolved ones; -1 when there is none, -2
    // when they differ.
    int decimalScale(const TableSP& table) const {
        // Example: price and orderQty both of scale 8 give 8, while scales 8 and 4 return -2 at
        // the second column. It reads *slots, so call it only after resolve.
        int scale = -1;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (Util::getCategory(types[i]) != DENARY || types[i] == DT_ANY) continue;
            int own = table->getColumnExtraParam(*slots[i]);
            if (scale == -1)
                scale = own;
            else if (own != scale)
                return -2;
        }
        return scale;
    }
};

// Position of an optional column: the mapped name, else the name itself; -1 when absent.
int optionalColumn(const TableSP& table, const ObjectPtr<Dictionary>& map, const std::string& name) {
    std::string mapped = name;
    if (!map.isNull()) {
        ConstantSP value = map->getMember(name);
        // A null entry in the map, like an absent one, leaves the column's own name in use.
        if (!value.isNull() && !value->isNull()) mapped = value->getString();
    }
    return table->getColumnIndex(mapped);
}

}  // namespace

// Fields whose keys are absent or null keep the values config already holds, so the caller's
// defaults survive.
void SimulatorManager::getConfigFromArgument(const ConstantSP& configDict, Config& config) {
    if (configDict.isNull() || !configDict->isDictionary()) refuse("config must be a dictionary");
    const Dictionary* dict = static_cast<const Dictionary*>(configDict.get());
    if (dict->getKeyType() != DT_STRING || dict->getValueType() != DT_DOUBLE)
        refuse("The config dictionary must be <STRING, double>");
    ConstantSP keys = dict->keys();
    ConstantSP values = dict->values();
    const auto& known = configKeys();
    for (int i = 0; i < keys->size(); ++i) {
        std::string key = keys->getString(i);
        auto it = known.find(key);
        // The unknown-key check runs before the null check, so a misspelt key is refused even when
        // its value is null.
        if (it == known.end()) refuse("Unknown config key: " + key);
        if (values->isNull(i)) continue;  // a null value counts as absent
        it->second(config, key, values->getDouble(i));
    }
}

// Resolves a required column: with map {"price": "px"}, "price" is looked up as "px", and a
// missing px is refused with both names in the message.
int SimulatorManager::getColumnIndexFromDummyTable(const TableSP& table, const ObjectPtr<Dictionary>& columnMap,
                                                   const std::string& name, const std::string& tableName) {
    std::string mapped = name;
    if (!columnMap.isNull()) {
        ConstantSP value = columnMap->getMember(name);
        if (!value.isNull() && !value->isNull()) mapped = value->getString();
    }
    int index = table->getColumnIndex(mapped);
    if (index < 0) {
        refuse("The column " + mapped + " that " + tableName + " maps to " + name +
               " is not in the dummy table.");
    }
    return index;
}

void SimulatorManager::setIndexAndCheckColumnType(const std::vector<int*>& indexPtrs,
                                                  const std::vector<DATA_TYPE>& types,
                                                  const std::vector<std::string>& names,
                                                  const std::vector<bool>& isArray, int& scale, const TableSP& table,
                                                  const ObjectPtr<Dictionary>& columnMap,
                                                  const std::string& tableName) {
    // The four vectors are parallel; sizes that disagree are thrown as RuntimeException rather
    // than as an argument error.
    if (indexPtrs.size() != names.size() || types.size() != names.size() || isArray.size() != names.size())
        throw RuntimeException(tableName + " tableIndex and columnName must have the same size");
    for (size_t i = 0; i < names.size(); ++i) {
        int index = getColumnIndexFromDummyTable(table, columnMap, names[i], tableName);
        *indexPtrs[i] = index;
        int type = table->getColumnType(index);
        // An array column's type is its element type plus ARRAY_TYPE_BASE; subtracting the base
        // recovers the element type for typeFits.
        bool array = type >= ARRAY_TYPE_BASE;
        int elementType = array ? type - ARRAY_TYPE_BASE : type;
        if (array != isArray[i] || !typeFits(types[i], elementType)) {
            std::string want = Util::getDataTypeString(types[i]);
            if (isArray[i]) want += "[]";
            refuse("The column " + table->getColumnName(index) + " (" + names[i] + ") of " + tableName +
                   " must be of type " + want + ", but it is " + Util::getDataTypeString(type) + ".");
        }
        // Each decimal column overwrites scale, so it ends up as the scale of the last decimal
        // column in names order.
        if (Util::getCategory(elementType) == DENARY) scale = table->getColumnExtraParam(index);
    }
}

// Chooses the layout by config.dataType (0 tick, 1 snapshot, 4, 5, 7 or 8 bar) and refuses any
// other value before the table is examined, so the config must be read first.
void SimulatorManager::getQuoteTableIndex(EngineArgument& argument, std::vector<ConstantSP>& args) {
    TableSP table = tableArgument(args, 3, "dummyQuoteTable");
    ObjectPtr<Dictionary> map = columnMapArgument(args, 4, "quotationColMap");
    const int dataType = argument.config.dataType;
    std::vector<int*> slots;
    std::vector<DATA_TYPE> types;
    std::vector<std::string> required;
    std::vector<bool> arrays;
    std::string tableName;
    // Each column as (slot, type, name, array); DT_DOUBLE, DT_LONG and DT_DATETIME stand for
    // their category (floating, integral, temporal).
    auto add = [&](int* slot, DATA_TYPE type, const char* name, bool array) {
        slots.push_back(slot);
        types.push_back(type);
        required.push_back(name);
        arrays.push_back(array);
    };
    if (dataType == 0) {
        TickQuoteTableIndex& tick = argument.tickIndex;
        add(&tick.symbol, DT_STRING, "symbol", false);
        add(&tick.symbolSource, DT_STRING, "symbolSource", false);
        add(&tick.timestamp, DT_TIMESTAMP, "timestamp", false);
        add(&tick.sourceType, DT_INT, "sourceType", false);
        add(&tick.orderType, DT_INT, "orderType", false);
        add(&tick.price, DT_DOUBLE, "price", false);
        add(&tick.qty, DT_LONG, "qty", false);
        add(&tick.buyNo, DT_LONG, "buyNo", false);
        add(&tick.sellNo, DT_LONG, "sellNo", false);
        add(&tick.direction, DT_INT, "direction", false);
        add(&tick.seqNum, DT_LONG, "seqNum", false);
        tableName = "tick quotation table";
    } else if (dataType == 1) {
        SnapshotQuoteTableIndex& snap = argument.snapshotIndex;
        add(&snap.symbol, DT_STRING, "symbol", false);
        add(&snap.timestamp, DT_TIMESTAMP, "timestamp", false);
        add(&snap.lastPrice, DT_DOUBLE, "lastPrice", false);
        add(&snap.upLimitPrice, DT_DOUBLE, "upLimitPrice", false);
        add(&snap.downLimitPrice, DT_DOUBLE, "downLimitPrice", false);
        add(&snap.totalBidQty, DT_LONG, "totalBidQty", false);
        add(&snap.totalOfferQty, DT_LONG, "totalOfferQty", false);
        add(&snap.bidPrice, DT_DOUBLE, "bidPrice", true);
        add(&snap.bidQty, DT_LONG, "bidQty", true);
        add(&snap.offerPrice, DT_DOUBLE, "offerPrice", true);
        add(&snap.offerQty, DT_LONG, "offerQty", true);
        // The trade arrays are required only when matchingMode is 2; otherwise tradePrice and
        // tradeQty are neither resolved nor checked.
        if (argument.config.matchingMode == 2) {
            add(&snap.tradePrice, DT_DOUBLE, "tradePrice", true);
            add(&snap.tradeQty, DT_LONG, "tradeQty", true);
        }
        tableName = "snapshot quotation table";
    } else if (dataType == 4 || dataType == 5 || dataType == 7 || dataType == 8) {
        BarQuoteTableIndex& bar = argument.barIndex;
        add(&bar.symbol, DT_STRING, "symbol", false);
        add(&bar.tradeTime, DT_DATETIME, "tradeTime", false);
        add(&bar.open, DT_DOUBLE, "open", false);
        add(&bar.low, DT_DOUBLE, "low", false);
        add(&bar.high, DT_DOUBLE, "high", false);
        add(&bar.close, DT_DOUBLE, "close", false);
        add(&bar.volume, DT_LONG, "volume", false);
        add(&bar.upLimitPrice, DT_DOUBLE, "upLimitPrice", false);
        add(&bar.downLimitPrice, DT_DOUBLE, "downLimitPrice", false);
        tableName = "bar quotation table";
    } else {
        refuse("unsupported data type " + std::to_string(dataType));
    }
    int scale = -1;
    setIndexAndCheckColumnType(slots, types, required, arrays, scale, table, map, tableName);
    // Collects the names of all columns, while describe records only the resolved ones.
    allNames(table, argument.quoteColumnNames);
    describe(slots, types, arrays, argument.quoteColumnIndices, argument.quoteColumnCategories,
             argument.quoteColumnIsArray);
}

// Resolves seven user-order columns from arguments 5 and 6 into index, then appends the table's
// column names and the checked columns' descriptions to the caller's vectors.
void SimulatorManager::getUserOrderTableIndex(UserOrderTableIndex& index, std::vector<std::string>& names,
                                              std::vector<ConstantSP>& args, Config& config,
                                              std::vector<int>& indices, std::vector<DATA_CATEGORY>& categories,
                                              std::vector<bool>& isArray) {
    TableSP table = tableArgument(args, 5, "dummyUserOrderTable");
    ObjectPtr<Dictionary> map = columnMapArgument(args, 6, "userOrderColMap");
    // In the order the user-order check reads them: keys first, then price and quantity.
    std::vector<int*> slots{&index.symbol,  &index.timestamp, &index.orderType, &index.direction,
                            &index.orderId, &index.price,     &index.qty};
    std::vector<DATA_TYPE> types{DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_LONG, DT_DOUBLE, DT_LONG};
    // The wanted column is called orderQty, while its position goes to index.qty.
    std::vector<std::string> required{"symbol", "timestamp", "orderType", "direction", "orderId", "price", "orderQty"};
    // No user-order column resolved here may be an array.
    std::vector<bool> arrays(required.size(), false);
    int scale = -1;
    setIndexAndCheckColumnType(slots, types, required, arrays, scale, table, map, "user order table");
    allNames(table, names);
    describe(slots, types, arrays, indices, categories, isArray);
}

namespace {

// The snapshot columns futures and crypto share after their keys: the levels as arrays, the
// totals, last price and limits (all checked), then highPrice and lowPrice (any type).
template <class Index>
void addDepthSnapshotColumns(ColumnPlan& plan, Index& q, DATA_TYPE price, DATA_TYPE qty) {
    // price and qty are the wanted types for the level arrays and totals: DT_DOUBLE and DT_LONG
    // for futures, DT_DECIMAL128 for crypto.
    plan.add(&q.bidPrice, price, "bidPrice", true);
    plan.add(&q.bidQty, qty, "bidQty", true);
    plan.add(&q.offerPrice, price, "offerPrice", true);
    plan.add(&q.offerQty, qty, "offerQty", true);
    plan.add(&q.totalBidQty, qty, "totalBidQty");
    plan.add(&q.totalOfferQty, qty, "totalOfferQty");
    plan.add(&q.lastPrice, price, "lastPrice");
    plan.add(&q.downLimitPrice, price, "downLimitPrice");
    plan.add(&q.upLimitPrice, price, "upLimitPrice");
    // Marks the end of the columns checked at insertion; the two after it only get positions.
    plan.checked = plan.slots.size();
    plan.add(&q.highPrice, DT_ANY, "highPrice");
    plan.add(&q.lowPrice, DT_ANY, "lowPrice");
}

}  // namespace

// Resolves the quotation columns from arguments 3 and 4, then the user-order columns from 5 and 6;
// the quotation side is fully recorded before the user-order table is examined.
void SimulatorManager::getFutureSnapshotTableIndex(std::vector<ConstantSP>& args, Config&, EngineArgument& argument) {
    TableSP quotes = tableArgument(args, 3, "dummyQuoteTable");
    ObjectPtr<Dictionary> quoteMap = columnMapArgument(args, 4, "quotationColMap");
    FuturesSnapshotQuoteTableIndex& q = argument.futuresSnapshotIndex;
    ColumnPlan plan;
    plan.add(&q.symbol, DT_STRING, "symbol");
    plan.add(&q.timestamp, DT_TIMESTAMP, "timestamp");
    addDepthSnapshotColumns(plan, q, DT_DOUBLE, DT_LONG);
    plan.resolve(quotes, quoteMap, "futures snapshot quotation table");
    allNames(quotes, argument.quoteColumnNames);
    plan.describeInto(argument.quoteColumnIndices, argument.quoteColumnCategories, argument.quoteColumnIsArray);

    TableSP orders = tableArgument(args, 5, "dummyUserOrderTable");
    ObjectPtr<Dictionary> orderMap = columnMapArgument(args, 6, "userOrderColMap");
    FuturesUserOrderTableIndex& o = argument.futuresUserOrderIndex;
    ColumnPlan orderPlan;
    orderPlan.add(&o.symbol, DT_STRING, "symbol");
    orderPlan.add(&o.timestamp, DT_TIMESTAMP, "timestamp");
    orderPlan.add(&o.orderType, DT_INT, "orderType");
    orderPlan.add(&o.direction, DT_INT, "direction");
    orderPlan.add(&o.orderId, DT_LONG, "orderId");
    orderPlan.add(&o.price, DT_DOUBLE, "price");
    orderPlan.add(&o.orderQty, DT_LONG, "orderQty");
    orderPlan.add(&o.timeInForce, DT_INT, "timeInForce");
    orderPlan.resolve(orders, orderMap, "user order table");
    // symbolSource and stopPrice are optional: resolved after the required columns and left out of
    // the description, so inserted tables are not checked against them.
    o.unread[0] = optionalColumn(orders, orderMap, "symbolSource");
    o.unread[1] = optionalColumn(orders, orderMap, "stopPrice");
    allNames(orders, argument.userOrderColumnNames);
    orderPlan.describeInto(argument.userOrderColumnIndices, argument.userOrderColumnCategories,
                           argument.userOrderColumnIsArray);
}

namespace {

// The crypto user-order columns; timeInForce is required when the engine reads it.
void cryptoUserOrderIndex(std::vector<ConstantSP>& args, EngineArgument& argument, CryptoUserOrderTableIndex& o,
                          bool timeInForce, int scale) {
    TableSP orders = tableArgument(args, 5, "dummyUserOrderTable");
    ObjectPtr<Dictionary> orderMap = columnMapArgument(args, 6, "userOrderColMap");
    ColumnPlan plan;
    plan.add(&o.symbol, DT_STRING, "symbol");
    plan.add(&o.symbolSource, DT_STRING, "symbolSource");
    plan.add(&o.timestamp, DT_TIMESTAMP, "timestamp");
    plan.add(&o.orderType, DT_INT, "orderType");
    plan.add(&o.direction, DT_INT, "direction");
    plan.add(&o.orderId, DT_LONG, "orderId");
    plan.add(&o.price, DT_DECIMAL128, "price");
    plan.add(&o.orderQty, DT_DECIMAL128, "orderQty");
    if (timeInForce) plan.add(&o.timeInForce, DT_INT, "timeInForce");
    plan.resolve(orders, orderMap, "user order table");
    // When timeInForce is not required, it is found by name if present and never type-checked.
    if (!timeInForce) o.timeInForce = optionalColumn(orders, orderMap, "timeInForce");
    // Example: quotation scale 8 with price DECIMAL128(8) and orderQty DECIMAL128(4) gives -2 and
    // is refused; both at scale 8 pass.
    if (plan.decimalScale(orders) != scale)
        refuse("The price and orderQty columns of the user order table must be DECIMAL128 of scale " +
               std::to_string(scale) + ", the scale of the quotation table.");
    allNames(orders, argument.userOrderColumnNames);
    plan.describeInto(argument.userOrderColumnIndices, argument.userOrderColumnCategories,
                      argument.userOrderColumnIsArray);
}

// Resolves a crypto quotation plan, then the user-order columns at the quotation's one scale.
int resolveCrypto(ColumnPlan& plan, const TableSP& quotes, const ObjectPtr<Dictionary>& quoteMap,
                  const std::string& tableName, std::vector<ConstantSP>& args, EngineArgument& argument,
                  CryptoUserOrderTableIndex& orderIndex, bool timeInForce) {
    plan.resolve(quotes, quoteMap, tableName);
    int scale = plan.decimalScale(quotes);
    // Both -1 (no decimal column) and -2 (differing scales) are refused here.
    if (scale < 0) refuse("The decimal columns of the quotation table must be DECIMAL128 of one scale.");
    allNames(quotes, argument.quoteColumnNames);
    plan.describeInto(argument.quoteColumnIndices, argument.quoteColumnCategories, argument.quoteColumnIsArray);
    cryptoUserOrderIndex(args, argument, orderIndex, timeInForce, scale);
    // The copies into argument happen only after both tables have passed, so a refusal leaves
    // these fields unchanged.
    argument.cryptoUserOrderIndex = orderIndex;
    argument.decimalScale = scale;
    return scale;
}

}  // namespace

int SimulatorManager::getCryptoSnapshotTableIndex(std::vector<ConstantSP>& args, Config&, EngineArgument& argument,
                                                  CryptoSnapshotQuoteTableIndex& q,
                                                  CryptoUserOrderTableIndex& orderIndex) {
    TableSP quotes = tableArgument(args, 3, "dummyQuoteTable");
    ObjectPtr<Dictionary> quoteMap = columnMapArgument(args, 4, "quotationColMap");
    ColumnPlan plan;
    plan.add(&q.symbol, DT_STRING, "symbol");
    plan.add(&q.symbolSource, DT_STRING, "symbolSource");
    plan.add(&q.timestamp, DT_TIMESTAMP, "timestamp");
    addDepthSnapshotColumns(plan, q, DT_DECIMAL128, DT_DECIMAL128);
    // The snapshot layout requires timeInForce on user orders; q is copied into argument only
    // after resolution succeeds.
    int scale = resolveCrypto(plan, quotes, quoteMap, "crypto snapshot quotation table", args, argument, orderIndex,
                              true);
    argument.cryptoSnapshotIndex = q;
    return scale;
}

int SimulatorManager::getCryptoMidLowTableIndex(std::vector<ConstantSP>& args, Config&, EngineArgument& argument,
                                                CryptoMidLowFreqTableIndex& b, CryptoUserOrderTableIndex& orderIndex) {
    TableSP quotes = tableArgument(args, 3, "dummyQuoteTable");
    ObjectPtr<Dictionary> quoteMap = columnMapArgument(args, 4, "quotationColMap");
    ColumnPlan plan;
    plan.add(&b.symbol, DT_STRING, "symbol");
    plan.add(&b.symbolSource, DT_STRING, "symbolSource");
    plan.add(&b.time, DT_DATETIME, "tradeTime");
    plan.add(&b.open, DT_DECIMAL128, "open");
    plan.add(&b.low, DT_DECIMAL128, "low");
    plan.add(&b.high, DT_DECIMAL128, "high");
    plan.add(&b.close, DT_DECIMAL128, "close");
    plan.add(&b.volume, DT_DECIMAL128, "volume");
    plan.add(&b.upLimitPrice, DT_DECIMAL128, "upLimitPrice");
    plan.add(&b.downLimitPrice, DT_DECIMAL128, "downLimitPrice");
    // Bars leave timeInForce optional on the user-order table.
    int scale = resolveCrypto(plan, quotes, quoteMap, "crypto bar quotation table", args, argument, orderIndex, false);
    // amount is optional and is looked up after the plan has been described, so inserted tables
    // are not checked against it.
    b.amount = optionalColumn(quotes, quoteMap, "amount");
    argument.cryptoBarIndex = b;
    return scale;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
