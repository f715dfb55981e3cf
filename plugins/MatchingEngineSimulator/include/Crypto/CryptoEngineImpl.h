// Bodies of CryptoEngine; included by the files that instantiate it.
#pragma once

#include <algorithm>
#include <vector>

#include "Crypto/CryptoEngine.h"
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
    const bool withPosition = this->argument_.config.queuePositionOn != 0;
    this->openOrderTypes_ = withPosition ? SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION
                                         : SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
    revertConfig(this->argument_.config);
    const TableSP& details = this->argument_.outputTables.orderDetailsTable;
    for (int i = 0; !details.isNull() && i < details->columns(); ++i) {
        if (details->getColumnType(i) == DT_DECIMAL128 && details->getColumnExtraParam(i) != scale)
            throw RuntimeException("the scale of orderDetailsOutput must be equal to the config scale " +
                                   std::to_string(scale));
    }
}

template <class Handler>
std::shared_ptr<Handler> CryptoEngine<Handler>::makeHandler(const std::string& symbol) {
    return std::make_shared<Handler>(symbol, this->argument_.exchange, &this->argument_.config,
                                     this->argument_.outputTables, scale, this->extraConfig);
}

template <class Handler>
TableSP CryptoEngine<Handler>::checkedQuoteTable(const ConstantSP& msg, int symbolIndex,
                                                 const char* symbolMessage) const {
    const EngineArgument& a = this->argument_;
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
    for (int i = 0; i < rows; ++i) {
        int128 up = ups->getDecimal128(i, scale);
        int128 down = downs->getDecimal128(i, scale);
        // A null limit is no limit.
        if (up == INT128_NULL) up = 0;
        if (down == INT128_NULL) down = 0;
        // Checked before anything is stored: a refused row leaves the symbol's limits as they were.
        if (up == 0)
            up = Handler::NO_UP_LIMIT;
        else if (up < down)
            throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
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
    const CryptoUserOrderTableIndex& ix = a.cryptoUserOrderIndex;
    ConstantSP symbolColumn = table->getColumn(ix.symbol), timeColumn = table->getColumn(ix.timestamp),
               typeColumn = table->getColumn(ix.orderType), priceColumn = table->getColumn(ix.price),
               qtyColumn = table->getColumn(ix.orderQty), directionColumn = table->getColumn(ix.direction),
               idColumn = table->getColumn(ix.orderId);
    ConstantSP forceColumn = ix.timeInForce >= 0 ? table->getColumn(ix.timeInForce) : ConstantSP();
    engine_rows::checkSymbolCodes(symbolColumn, "CryptoEngine invalid UserOrder symbol vector");
    const int rows = directionColumn->size();
    VectorSP ids = Util::createVector(DT_LONG, 0, std::max(rows, 1));
    constexpr int BLOCK = MatchEngine::READ_BUFFER_SIZE;
    std::vector<int128> decimals(2 * BLOCK);
    long long batchIds[BLOCK];
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, this->stringBuffer_.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, this->longBuffers_[0].data());
        const int* types = typeColumn->getIntConst(start, count, this->intBuffers_[0].data());
        const int128* prices = priceColumn->getDecimal128Const(start, count, scale, decimals.data());
        const int128* qtys = qtyColumn->getDecimal128Const(start, count, scale, decimals.data() + BLOCK);
        const int* directions = directionColumn->getIntConst(start, count, this->intBuffers_[1].data());
        const long long* orderIds = idColumn->getLongConst(start, count, this->longBuffers_[1].data());
        const int* forces =
            forceColumn.isNull() ? nullptr : forceColumn->getIntConst(start, count, this->intBuffers_[2].data());
        for (int i = 0; i < count; ++i) {
            CryptoUserOrderInfo order;
            order.orderType = types[i];
            order.orderTime = times[i];
            order.direction = directions[i];
            order.isBuy = order.direction == 1 || order.direction == 4;
            order.receiveTime = Util::getNanoEpochTime() + this->localTimeOffset_;
            if (order.orderType == CANCEL_ORDER) {
                order.orderId = orderIds[i];
            } else {
                order.orderId = this->nextOrderId_++;
                if (a.config.userOrderIdOn) order.userOrderId = orderIds[i];
            }
            order.price = order.orderPrice = prices[i] == INT128_NULL ? 0 : prices[i];
            order.qty = order.remainQty = qtys[i];
            order.timeInForce = forces == nullptr || forces[i] == INT_MIN ? 0 : forces[i];
            batchIds[i] = order.orderId;
            this->handlerOf(std::string_view(symbols[i]->data(), symbols[i]->size())).insertUserOrder(order);
        }
        if (returnIds) ids->appendLong(batchIds, count);
    }
    if (!returnIds) return MatchEngine::void_;
    return ids;
}

template <class Handler>
void CryptoEngine<Handler>::submitOrder(const std::string& symbol, CryptoUserOrderInfo& order) {
    order.isBuy = order.direction == 1 || order.direction == 4;
    order.receiveTime = Util::getNanoEpochTime() + this->localTimeOffset_;
    order.remainQty = order.qty;
    order.orderPrice = order.price;
    this->handlerOf(symbol).insertUserOrder(order);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
