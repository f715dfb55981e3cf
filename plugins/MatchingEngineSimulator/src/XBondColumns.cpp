// Column resolution of the XBond quote and user-order tables.
#include "Dictionary.h"
#include "SimulatorPlugin.h"
#include "Table.h"
#include "Vector.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Every refusal is raised as an IllegalArgumentException tagged "createMatchEngine", whichever
// table or map is at fault.
[[noreturn]] void refuseColumns(const std::string& message) { throw IllegalArgumentException("createMatchEngine", message); }

TableSP tableAt(std::vector<ConstantSP>& args, size_t position, const std::string& name) {
    // A position past the end, a null entry or a non-table throws here, so the cast on the next
    // line only ever sees a table.
    if (args.size() <= position || args[position].isNull() || !args[position]->isTable())
        refuseColumns(name + " must be a table object.");
    return TableSP(static_cast<Table*>(args[position].get()));
}

ObjectPtr<Dictionary> stringMapAt(std::vector<ConstantSP>& args, size_t position, const std::string& name) {
    if (args.size() <= position || args[position].isNull() || !args[position]->isDictionary())
        refuseColumns(name + " must be a dictionary.");
    ObjectPtr<Dictionary> map(static_cast<Dictionary*>(args[position].get()));
    // Both key and value types are checked, so a dictionary with any other key or value type is
    // refused even when it holds entries.
    if (map->getKeyType() != DT_STRING || map->getValueType() != DT_STRING)
        refuseColumns(name + " must be a dictionary with string key and string value.");
    return map;
}

// The engine reads XBond tables by position: "col0", "col1", ...
void internalNames(const TableSP& table, std::vector<std::string>& names) {
    // The names follow the table's column count: a three-column table yields "col0", "col1" and
    // "col2", appended after whatever names already holds.
    for (int i = 0; i < table->columns(); ++i) names.push_back("col" + std::to_string(i));
}

}  // namespace

// Arguments 3 to 6 carry the quote table, its column map, the user-order table and its map. A
// missing or wrongly typed argument throws before any index of a later table is set. quoteNames
// and orderNames receive positional names appended to what they already hold.
void MatchingEngineSimulatorPlugin::getXBondSnapshotTableIndex(std::vector<std::string>& quoteNames,
                                                               std::vector<std::string>& orderNames,
                                                               XBondSnapshotQuoteTableExtraIndex& q,
                                                               XBondUserOrderTableIndex& o,
                                                               std::vector<ConstantSP>& args, Config& config,
                                                               EngineArgument& argument) {
    TableSP quotes = tableAt(args, 3, "dummyQuoteTable");
    internalNames(quotes, quoteNames);
    ObjectPtr<Dictionary> quoteMap = stringMapAt(args, 4, "quotationColMap");
    // xbondPriceMode picks price-named columns over yield-named ones for the bid, ask and trade
    // fields of both tables.
    bool byPrice = config.xbondPriceMode;
    // Slots, types, column names and array flags are parallel lists: entry i of each describes the
    // same field. Adding a field means adding it at the same place in all four.
    std::vector<int*> quoteSlots{&q.symbol,     &q.symbolSource, &q.timestamp,  &q.bidPrice,
                                 &q.bidQty,     &q.bidSettlType, &q.askPrice,   &q.askQty,
                                 &q.askSettlType, &q.tradePrice, &q.tradeQty,   &q.settlType};
    std::vector<DATA_TYPE> quoteTypes{DT_STRING, DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT,
                                      DT_DOUBLE, DT_LONG,   DT_INT,       DT_DOUBLE, DT_LONG, DT_INT};
    std::vector<std::string> quoteColumns{"symbol",
                                          "symbolSource",
                                          "timestamp",
                                          byPrice ? "bidMDEntryPx" : "bidYield",
                                          "bidMDEntrySize",
                                          "bidSettlType",
                                          byPrice ? "askMDEntryPx" : "askYield",
                                          "askMDEntrySize",
                                          "askSettlType",
                                          byPrice ? "tradePrice" : "yield",
                                          "tradeQty",
                                          "settlType"};
    // Symbol, source and timestamp are flagged false. The nine book and trade fields after them
    // are flagged true.
    std::vector<bool> quoteArrays{false, false, false, true, true, true, true, true, true, true, true, true};
    // The same scale variable is handed to every check below, the quote and the order calls alike.
    int scale = -1;
    setIndexAndCheckColumnType(quoteSlots, quoteTypes, quoteColumns, quoteArrays, scale, quotes, quoteMap,
                               "XBond snapshot");
    // The yield field is resolved only when xbondYieldOn is set; otherwise q.yield is not written
    // here.
    if (config.xbondYieldOn)
        setIndexAndCheckColumnType({&q.yield}, {DT_DOUBLE}, {"yield"}, {true}, scale, quotes, quoteMap,
                                   "XBond snapshot");
    // Party columns are resolved only when the exchange is "CFFEX". They must hold array or tuple
    // columns, hence the tuple check rather than a type check.
    if (argument.exchange == "CFFEX")
        setIndexAndCheckColumnTupleType({&q.bidParty, &q.askParty}, {"bidParty", "askParty"}, quotes, quoteMap,
                                        "XBond snapshot");

    TableSP orders = tableAt(args, 5, "dummyUserOrderTable");
    internalNames(orders, orderNames);
    ObjectPtr<Dictionary> orderMap = stringMapAt(args, 6, "userOrderColMap");
    std::vector<int*> orderSlots{&o.symbol,  &o.timestamp, &o.orderType, &o.direction, &o.orderId, &o.settlType,
                                 &o.bidPrice, &o.bidQty,   &o.askPrice,  &o.askQty,    &o.channel};
    std::vector<DATA_TYPE> orderTypes{DT_STRING, DT_TIMESTAMP, DT_INT,    DT_INT,  DT_LONG, DT_INT,
                                      DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_LONG, DT_STRING};
    std::vector<std::string> orderColumns{"symbol",   "timestamp", "orderType",
                                          "direction", "orderId",  "settlType",
                                          byPrice ? "bidPrice" : "bidYield", "bidQty",
                                          byPrice ? "askPrice" : "askYield", "askQty",
                                          "channel"};
    // Every order field is flagged false, one flag per column name.
    std::vector<bool> orderArrays(orderColumns.size(), false);
    setIndexAndCheckColumnType(orderSlots, orderTypes, orderColumns, orderArrays, scale, orders, orderMap,
                               "XBond user order");
}

void MatchingEngineSimulatorPlugin::setIndexAndCheckColumnTupleType(const std::vector<int*>& indexPtrs,
                                                                    const std::vector<std::string>& names,
                                                                    const TableSP& table,
                                                                    const ObjectPtr<Dictionary>& columnMap,
                                                                    const std::string& tableName) {
    // Mismatched lengths would leave a slot without a name or a name without a slot, so this is
    // refused before any slot is written.
    if (indexPtrs.size() != names.size())
        throw RuntimeException(tableName + " tableIndex and columnName must have the same size");
    for (size_t i = 0; i < names.size(); ++i) {
        int index = getColumnIndexFromDummyTable(table, columnMap, names[i], tableName);
        *indexPtrs[i] = index;
        ConstantSP column = table->getColumn(index);
        // A column passes when it is an array, or a vector that is a tuple. A vector of scalars
        // fails.
        bool tupleLike = column->isArray() || (column->isVector() && static_cast<Vector*>(column.get())->isTuple());
        if (!tupleLike) throw RuntimeException(names[i] + " in " + tableName + " must be a table column");
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
