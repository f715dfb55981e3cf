// Bodies of CryptoEngine; included by the files that instantiate it.
#pragma once

#include <algorithm>
#include <vector>

#include "Crypto/CryptoEngine.h"
#include "DepthOrderIntake.h"
#include "SymbolHandlerEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template <class Handler>
CryptoEngine<Handler>::CryptoEngine(const std::string& engineType, const std::string& name,
                                    const std::string& userName, const TableSP& dummyTable,
                                    const EngineArgument& argument, int scale,
                                    const ExtraType::MESExtraConfig& extra)
    : SymbolHandlerEngine<Handler>(engineType, name, userName, dummyTable, argument, extra,
                                   "CryptoEngine invalid UserOrder symbol vector"),
      scale(scale) {
    // With queue positions on, open orders use the WITH_POSITION list of column types.
    // emptyOpenOrders later builds its empty table from whichever list is chosen here.
    const bool withPosition = this->argument_.config.queuePositionOn != 0;
    this->openOrderTypes_ = withPosition ? SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION
                                         : SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
    revertConfig(this->argument_.config);
    const TableSP& details = this->argument_.outputTables.orderDetailsTable;
    // The loop guard tests isNull on every pass, so a null details table skips the whole check.
    // Only DECIMAL128 columns are compared: one of scale 4 under an engine scale of 8 throws,
    // while columns of other types pass whatever their extra parameter.
    for (int i = 0; !details.isNull() && i < details->columns(); ++i) {
        if (details->getColumnType(i) == DT_DECIMAL128 && details->getColumnExtraParam(i) != scale)
            throw RuntimeException("the scale of orderDetailsOutput must be equal to the config scale " +
                                   std::to_string(scale));
    }
}

template <class Handler>
std::shared_ptr<Handler> CryptoEngine<Handler>::makeHandler(const std::string& symbol) {
    // Each handler gets the address of the engine's own config, so every handler of the engine
    // shares that one object rather than a copy.
    return std::make_shared<Handler>(symbol, this->argument_.exchange, &this->argument_.config,
                                     this->argument_.outputTables, scale, this->extraConfig);
}

template <class Handler>
template <class Row>
void CryptoEngine<Handler>::forEachQuoteRow(const ConstantSP& symbolColumn, const ConstantSP& timeColumn,
                                            const ConstantSP (&decimals)[7], Row&& row) {
    // The rows are read in blocks of BLOCK rows so the buffers stay bounded. For example, rows =
    // 2*BLOCK + 5 gives passes of BLOCK, BLOCK and 5 rows. row receives the in-block index (for
    // values[c][i]) and the absolute row index.
    const int rows = timeColumn->size();
    constexpr int BLOCK = SymbolHandlerEngine<Handler>::READ_BUFFER_SIZE;
    // Each of the seven decimal columns gets its own slice of this buffer, starting at c*BLOCK.
    std::vector<int128> buffers(7 * BLOCK);
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        // The symbol pointers may point into stringBuffer_, which the next block overwrites. The
        // string_view handed to row must therefore not be kept past the call.
        QuorinString** symbols = symbolColumn->getStringConst(start, count, this->stringBuffer_.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, this->longBuffers_[0].data());
        const int128* values[7];
        for (int c = 0; c < 7; ++c)
            values[c] = decimals[c]->getDecimal128Const(start, count, scale, buffers.data() + c * BLOCK);
        for (int i = 0; i < count; ++i)
            row(std::string_view(symbols[i]->data(), symbols[i]->size()), times[i], values, i, start + i);
    }
}

template <class Handler>
TableSP CryptoEngine<Handler>::checkedQuoteTable(const ConstantSP& msg, int symbolIndex,
                                                 const char* symbolMessage) const {
    const EngineArgument& a = this->argument_;
    // The table is built and its types, scale and symbol codes are checked before any row is
    // applied. A bad table therefore throws with no quote taken in.
    TableSP table = MatchingEngineImp::createTableWithDataExtra(msg, a.quoteColumnNames);
    checkColumnsType(table, a.quoteColumnIndices, a.quoteColumnCategories, a.quoteColumnIsArray, scale);
    engine_rows::checkSymbolCodes(table->getColumn(symbolIndex), symbolMessage);
    return table;
}

template <class Handler>
ConstantSP CryptoEngine<Handler>::emptyOpenOrders() const {
    std::vector<ConstantSP> columns;
    for (DATA_TYPE type : this->openOrderTypes_)
        columns.push_back(Util::createVector(type, 0, 1, true, type == DT_DECIMAL128 ? scale : 0));
    return Util::createTable(this->openOrderNames_, columns);
}

template <class Handler>
void CryptoEngine<Handler>::setDecimalLimitData(const TableSP& data) {
    // The lock covers the checks and both passes, so no order or quote sees a half-applied limit
    // table.
    LockGuard<Mutex> guard(&this->mutex);
    if (data->columns() != 3) throw RuntimeException("the columns of data must be equal to 3");
    ConstantSP symbols = data->getColumn(0), ups = data->getColumn(1), downs = data->getColumn(2);
    if (symbols->getType() != DT_SYMBOL && symbols->getType() != DT_STRING)
        throw RuntimeException("the symbol column must be a string vector or symbol vector");
    if (ups->getType() != DT_DECIMAL128) throw RuntimeException("the upLimitPrice column must be a decimal128 vector");
    if (downs->getType() != DT_DECIMAL128)
        throw RuntimeException("the downLimitPrice column must be a decimal128 vector");
    if (ups->getExtraParam() != scale)
        throw RuntimeException("the scale of upLimitPrice must be equal to the config scale");
    if (downs->getExtraParam() != scale)
        throw RuntimeException("the scale of downLimitPrice must be equal to the config scale");
    const int rows = symbols->size();
    // A null is no price, as in the other engines' limits: 0 is the way to ask for none.
    auto pairOf = [&](int row) {
        const int128 up = checkedDecimalPrice(ups->getDecimal128(row, scale), scale, PriceSource::Limits, -1, true);
        const int128 down =
            checkedDecimalPrice(downs->getDecimal128(row, scale), scale, PriceSource::Limits, -1, true);
        // checkedDecimalPrice and orderedLimits run again in the store pass. A row therefore gets
        // the same pair in both passes.
        return this->orderedLimits(up, down);
    };
    // Every row is checked before any is stored: a refused table changes no limit and makes no handler.
    for (int i = 0; i < rows; ++i) pairOf(i);
    for (int i = 0; i < rows; ++i) {
        const auto [up, down] = pairOf(i);
        // A symbol seen for the first time gets its handler here. With duplicate symbols the later
        // row's limits overwrite the earlier ones.
        Handler& handler = this->handlerOf(symbols->getString(i));
        handler.upLimitPrice = up;
        handler.downLimitPrice = down;
    }
}

template <class Handler>
ConstantSP CryptoEngine<Handler>::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    LockGuard<Mutex> guard(&this->mutex);
    const EngineArgument& a = this->argument_;
    TableSP table = MatchingEngineImp::createTableWithDataExtra(msg, a.userOrderColumnNames);
    checkColumnsType(table, a.userOrderColumnIndices, a.userOrderColumnCategories, a.userOrderColumnIsArray, scale);
    const int digits = scale;
    // The price and quantity blocks are read at the engine scale into the caller's arrays. A
    // result returned in the column's own storage is copied in, so the caller always reads prices
    // and qtys.
    auto readNumbers = [digits](const ConstantSP& priceColumn, const ConstantSP& qtyColumn, int start, int count,
                                int128* prices, int128* qtys) {
        const int128* read = priceColumn->getDecimal128Const(start, count, digits, prices);
        if (read != prices) std::copy(read, read + count, prices);
        // A null quantity stays null and is refused by the handler.
        read = qtyColumn->getDecimal128Const(start, count, digits, qtys);
        if (read != qtys) std::copy(read, read + count, qtys);
    };
    // A null price is no price; a limit needs one.
    auto priceOf = [digits](int128 raw, int orderType, long long row) {
        // Only LIMIT_ORDER passes true, so only a limit order needs a price; a market order may
        // leave it null.
        return checkedDecimalPrice(raw, digits, PriceSource::UserOrders, row, orderType == LIMIT_ORDER);
    };
    DepthOrderColumns columns = depthOrderColumns(a.cryptoUserOrderIndex);
    // The bar engine overrides readsTimeInForce to false. For it the time-in-force column index is
    // set to -1.
    if (!readsTimeInForce()) columns.timeInForce = -1;
    return readDepthUserOrders<int128, int128>(
        table, columns, a.config.userOrderIdOn, this->localTimeOffset_,
        "CryptoEngine invalid UserOrder symbol vector", this->nextOrderId_, returnIds, readNumbers, priceOf,
        [this](std::string_view symbol, CryptoUserOrderInfo& order) { this->handlerOf(symbol).insertUserOrder(order); });
}

template <class Handler>
void CryptoEngine<Handler>::submitOrder(const std::string& symbol, CryptoUserOrderInfo& order) {
    // Directions 1 and 4 count as buys, every other code as a sell; direction 2, for example, is a
    // sell. Unlike handleUserOrder, this takes no lock.
    order.isBuy = order.direction == 1 || order.direction == 4;
    order.receiveTime = Util::getNanoEpochTime() + this->localTimeOffset_;
    // The order starts fully open, and orderPrice keeps the price as submitted before any matcher
    // rewrites price.
    order.remainQty = order.qty;
    order.orderPrice = order.price;
    this->handlerOf(symbol).insertUserOrder(order);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
