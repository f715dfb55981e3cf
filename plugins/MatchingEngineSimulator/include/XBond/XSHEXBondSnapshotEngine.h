// The interbank bond engine (data type 3): one handler per channel and symbol, fed with the rows
// of quote and user-order tables (or, from the bond backtest, with quote records directly). The
// engine matches nothing itself; it routes, and answers the engine-wide queries.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "XBond/XBondHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

class XSHEXBondSnapshotEngine : public MatchingEngineImp {
public:
    XSHEXBondSnapshotEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                            const EngineArgument& argument, const XBondSnapshotQuoteTableExtraIndex& quoteIndex,
                            const XBondUserOrderTableIndex& orderIndex, const XBondExtraConfig& xbondConfig,
                            const ExtraType::MESExtraConfig& extraConfig);
    ~XSHEXBondSnapshotEngine() override;

    void finalize() override;
    void reset(bool cancelOpenOrders) override;
    ConstantSP getAllSymbol() override;
    void stopMatchEngine(const std::string& symbol) override;
    // Open legs of the symbol on every channel; the empty symbol lists every handler's.
    ConstantSP getOpenOrders(const std::string& symbol) override;
    // Limits in price units for every channel of the symbol; up 0 means no upper limit.
    void setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice, double downLimitPrice) override;
    void checkLimitData(double upLimitPrice, double downLimitPrice) const override;
    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;

    // One order leg or cancel request to its handler; the caller holds the engine mutex.
    void appendToHandles(XBondUserOrderExtraInfo& order, std::string_view symbol, SourceTypeExtra channel);
    // Direct quote entry for an engine nobody else uses: no table, no checks, no lock. The quote
    // is only read; every row it causes is written when this returns.
    void insertMsg(std::string_view symbol, const XBondSnapshotExtraInfo& quote, SourceTypeExtra channel);

    // The handler of (channel, symbol), created on first use.
    XSHEXBondSnapshotHandler& handlerOf(SourceTypeExtra channel, std::string_view symbol);
    // Changes whenever handlers are dropped: a handler reference taken under another value is stale.
    unsigned long long handlerGeneration() const { return handlerGeneration_; }

private:
    // The (up, down) pair every channel of a symbol stores, or the refusal of the pair.
    std::pair<long long, long long> limitPair(double upLimitPrice, double downLimitPrice) const;
    struct SymbolHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    typedef std::unordered_map<std::string, std::shared_ptr<XSHEXBondSnapshotHandler>, SymbolHash, std::equal_to<>>
        HandlerMap;

    // Indexed by channel; slot 0 belongs to no channel.
    HandlerMap handlers[CHANNEL_SLOTS];
    XBondSnapshotQuoteTableExtraIndex quoteIndex;
    XBondUserOrderTableIndex orderIndex;
    XBondExtraConfig xbondConfig;
    bool isCFFEX;
    unsigned long long handlerGeneration_ = 1;
    // The handlers finalize took out of the maps, kept to the engine's end (see finalize).
    std::vector<std::shared_ptr<XSHEXBondSnapshotHandler>> finalizedHandlers_;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
