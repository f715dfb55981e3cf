// A crypto account's answers to the core's operations of one account, in the
// owner's layouts: trade details, day rows, the return summary, open orders and
// cancels, the position and the portfolio of the moment.
#include "BacktestJit.h"
#include "Crypto/CryptoAccount.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Table.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin::crypto {

namespace {
// Refills a kept instance, attribute by attribute in field order.
void fillInstance(JITInstanceSP& instance, const std::vector<ConstantSP>& values) {
    // Value i goes to attribute i, so the caller must pass values in the class's field order.
    for (size_t i = 0; i < values.size(); ++i) {
        Avolt::AvoltValue cell;
        constantToAvoltValue(values[i], cell, false);
        instance->setAttribute(static_cast<int>(i), cell);
    }
}
}  // namespace

// The heap goes unused and the arguments are passed in a different order: ids first, then the
// symbol and label.
void CryptocurrencyEngine::cancelOrder(Heap*, const std::string& symbol, const std::vector<long long>& ids,
                                       const std::string& label) {
    cancelOrders(ids, symbol, label);
}

// The heap and the trailing flag are ignored, and the answer is the account's open orders for
// these ids, symbol and label.
ConstantSP CryptocurrencyEngine::getOpenOrders(Heap*, const std::string& symbol, const std::vector<long long>& ids,
                                               const std::string& label, bool) {
    return getAccountOpenOrders(ids, symbol, label);
}

// The symbol argument is ignored, so the table always holds the whole position history in the
// daily position layout.
ConstantSP CryptocurrencyEngine::getDailyPosition(Heap*, const std::string&) {
    OTableStream out(dailyPositionSchema);
    getPositionHistory(out);
    return out.getTable();
}

ConstantSP CryptocurrencyEngine::getTradeDetails() {
    OTableStream out(tradeDetailsSchema);
    // Each trade-history entry becomes one row of twelve columns, ending with the account name,
    // and this order must match tradeDetailsSchema.
    for (const auto& [id, info] : tradeHistory) {
        out.setValue(id).setValue(info.symbol).setValue(info.direction).setValue(info.timestamp);
        out.setValue(info.price).setValue(info.qty).setValue(info.updateTime).setValue(info.tradePrice);
        out.setValue(info.tradeQty).setValue(info.status).setValue(info.label).setValue(accountName);
        out.endRow();
    }
    return out.getTable();
}

ConstantSP CryptocurrencyEngine::getDailyTotalPortfolios() {
    OTableStream out(portfoliosSchema);
    for (const auto& [date, equity] : equityHistory) {
        // Each row starts with the date and the account name, and the streamed equity fills the
        // remaining portfolio columns.
        out.setValue(date).setValue(accountName);
        out << equity;
        out.endRow();
    }
    return out.getTable();
}

ConstantSP CryptocurrencyEngine::getReturnSummary(Heap* h) {
    Schema schema;
    // The schema is rebuilt from the field list on each call, and the table has a single row: the
    // account name followed by the summary figures.
    schema.setFields(cryptoReturnSummarySchema, "returnSummary");
    OTableStream out(schema);
    out.setValue(accountName);
    out << returnSummary(h);
    out.endRow();
    return out.getTable();
}

ConstantSP CryptocurrencyEngine::getPosition(Heap*, const std::string& symbol) {
    // An empty symbol asks for every symbol as a table; a named symbol gets a dictionary, or an
    // instance of the position class when compiled strategies are on.
    if (symbol.empty()) {
        OTableStream out(positionSchema);
        getAccountPosition(out);
        return out.getTable();
    }
    AccountPosition p = getAccountPosition(symbol);
    ODictStream& dict = *kept->positionDict;
    // The kept dictionary stream is rewound and refilled on each call, so it is written in the
    // same order every time: symbol, account, then the ten figures below.
    dict.rewind();
    dict.setValue(symbol).setValue(accountName);
    for (decimal128 v : {p.lastDayLongPosition, p.lastDayShortPosition, p.longPosition, p.longPositionAvgPrice,
                         p.shortPosition, p.shortPositionAvgPrice, p.todayBuyVolume, p.todayBuyValue,
                         p.todaySellVolume, p.todaySellValue})
        dict.setValue(v);
    if (!config.jit) return dict.getDict();
    // Compiled strategies read the same figures as an instance of the position class.
    if (kept->positionInstance.isNull())
        kept->positionInstance = createJITInstance(getCryptocurrencyPositionClass(), gCryptocurrencyPositionFields);
    std::vector<ConstantSP> values;
    // Members are fetched from the dictionary by field name, so the instance gets them in the
    // class's field order.
    for (const Field& f : gCryptocurrencyPositionFields) values.push_back(dict.getDict()->getMember(f.name));
    fillInstance(kept->positionInstance, values);
    return kept->positionInstance;
}

void CryptocurrencyEngine::writeEquityRow(OTableStream& out) const {
    // The row carries the account's current trade date, and the equity is computed now rather than
    // read from equityHistory.
    out.setValue(tradeDateOfAccount).setValue(accountName);
    out << calcEquity();
    out.endRow();
}

ConstantSP CryptocurrencyEngine::computeRealTimeTotalPortfolios() {
    OTableStream out(portfoliosSchema);
    writeEquityRow(out);
    TableSP row = out.getTable();
    if (!config.jit) return row;
    if (kept->equityInstance.isNull())
        kept->equityInstance = createJITInstance(getCryptocurrencyEquityClass(), gCryptocurrencyEquityFields);
    std::vector<ConstantSP> values;
    // Cell 0 of each column, in column order, feeds the instance, so the equity class's fields
    // must line up with the portfolios layout.
    for (int i = 0; i < row->columns(); ++i) values.push_back(row->getColumn(i)->get(0));
    fillInstance(kept->equityInstance, values);
    return kept->equityInstance;
}

}  // namespace qrn::BacktestPlugin::crypto
