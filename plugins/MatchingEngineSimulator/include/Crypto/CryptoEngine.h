// What both crypto engines (snapshots, bars) share: the one decimal scale, the check of the
// order-details table against it, the decimal limit table, the user-order intake and the
// backtests' direct order entry. Bodies in CryptoEngineImpl.h.
#pragma once

#include <memory>
#include <string>

#include "Crypto/CryptoHandler.h"
#include "SymbolHandlerEngine.h"

namespace qrn {
namespace MatchingEnginePlugin {

// An engine whose limit prices come as a table of exact decimals (symbol, upLimitPrice,
// downLimitPrice); the plugin's limit-price entry sends crypto tables here.
class DecimalLimitTarget {
public:
    virtual ~DecimalLimitTarget() = default;
    // Every row is checked before any is set (a limit below 0, above MAX_PRICE or null, an
    // up-limit below its down-limit): a refused table changes no limit and makes no handler.
    virtual void setDecimalLimitData(const TableSP& data) = 0;
};

template <class Handler>
class CryptoEngine : public SymbolHandlerEngine<Handler>, public DecimalLimitTarget {
public:
    void setDecimalLimitData(const TableSP& data) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;
    // The backtests' order entry: the caller's orderId stands; no lock.
    void submitOrder(const std::string& symbol, CryptoUserOrderInfo& order);

    const int scale;

protected:
    CryptoEngine(const std::string& engineType, const std::string& name, const std::string& userName,
                 const TableSP& dummyTable, const EngineArgument& argument, int scale,
                 const ExtraType::MESExtraConfig& extraConfig);

    std::shared_ptr<Handler> makeHandler(const std::string& symbol) override;
    // The inserted quotes as a table whose columns have the kinds and the scale the engine reads.
    TableSP checkedQuoteTable(const ConstantSP& msg, int symbolIndex, const char* symbolMessage) const;
    // Reads the quotes' symbols, times and seven decimal columns block by block at the engine's
    // scale; row(symbol, time, values, i) sees one row, values[c][i] its column c.
    template <class Row>
    void forEachQuoteRow(const ConstantSP& symbolColumn, const ConstantSP& timeColumn, const ConstantSP (&decimals)[7],
                         Row&& row);
    int128 limitUnits(double price) const override {
        return decimalPriceUnits(price, scale, PriceSource::Limits, -1);
    }
    ConstantSP emptyOpenOrders() const override;
    // Bars match without a time in force: their engine leaves the column unread (0).
    virtual bool readsTimeInForce() const { return true; }
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
