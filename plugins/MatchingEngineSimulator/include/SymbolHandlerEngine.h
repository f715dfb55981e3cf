// Base of every engine that keeps one handler per symbol (stock tick, snapshot and bar engines,
// and the families built the same way): the handler map and the engine operations that only
// walk it (finalize, reset, symbols, stop, open orders, limit prices), plus the user-order
// intake shared by the stock engines. A family supplies its handler class and its market-data
// intake. Bodies live in SymbolHandlerEngineImpl.h, included by the instantiating files only.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <vector>

#include "MESExtraType.h"
#include "MatchingEngineImp.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Handler requirements: `reset(bool)`, `getOpenOrders()`, `insertUserOrder(UserOrderInfo&)`,
// the members `upLimitPrice` and `downLimitPrice` (thousandths) and `symbol`.
template <class Handler>
class SymbolHandlerEngine : public MatchingEngineImp {
public:
    ~SymbolHandlerEngine() override;

    void finalize() override;
    void reset(bool cancelOpenOrders) override;
    ConstantSP getAllSymbol() override;
    void stopMatchEngine(const std::string& symbol) override;
    ConstantSP getOpenOrders(const std::string& symbol) override;
    // A zero up-limit means none; a price out of range, null or NaN, or an inverted pair is
    // refused before anything is stored.
    void setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice, double downLimitPrice) override;
    void checkLimitData(double upLimitPrice, double downLimitPrice) const override {
        limitPair(upLimitPrice, downLimitPrice);
    }
    // One ExtraType::UserOrderInfo per row, fresh for every row; new orders take the engine's
    // next order id, cancel requests (type 6) name their target and take none.
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;

    // The symbol's handler, created on first use. Lock-free: the backtests call it on their
    // own thread.
    Handler& handlerOf(std::string_view symbol);
    // nullptr when the symbol has no handler; creates none.
    Handler* findHandler(std::string_view symbol);
    size_t handlerCount() const { return handlers.size(); }
    // Grows whenever handlers leave the map: a handler reference kept at another count may be gone.
    unsigned long long handlerDrops() const { return handlerDrops_; }

protected:
    // userOrderSymbolMessage: the refusal of a SYMBOL order column whose codes are out of range.
    SymbolHandlerEngine(const std::string& engineType, const std::string& name, const std::string& userName,
                        const TableSP& dummyTable, const EngineArgument& argument,
                        const ExtraType::MESExtraConfig& extraConfig, const char* userOrderSymbolMessage);

    // A limit price in the handlers' price unit (stock handlers keep thousandths); a price out
    // of range is refused. A family with other units overrides it.
    using Limit = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<Handler&>().upLimitPrice)>>;
    virtual Limit limitUnits(double price) const;
    // The (up, down) pair a symbol's handler stores, or the refusal of the pair.
    std::pair<Limit, Limit> limitPair(double upLimitPrice, double downLimitPrice) const;
    // The same for a pair already in the handlers' unit: a zero up-limit is none, an up-limit
    // below the down-limit is refused.
    static std::pair<Limit, Limit> orderedLimits(Limit up, Limit down);
    // The open-order table without rows.
    virtual ConstantSP emptyOpenOrders() const;
    // Whether the user-order intake takes any integral column for the order type, direction,
    // quantity and order id (read in bulk, widened or checked to fit) instead of reading each
    // row with the reader of the role's own type.
    virtual bool takesAnyIntegralOrderColumn() const { return false; }

    // A new handler for the symbol; the default passes (symbol, exchange, &config, output
    // tables, extraConfig).
    virtual std::shared_ptr<Handler> makeHandler(const std::string& symbol);
    // Called before handlers leave the map: caches of handler pointers must go first.
    virtual void forgetHandlerCache() {}

    // Found by a view of the symbol's characters: no string is built per record.
    struct SymbolHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, std::shared_ptr<Handler>, SymbolHash, std::equal_to<>> handlers;

private:
    // The map's handlers by a cheap hash of the symbol's text in a small open-addressed table of
    // a power-of-two size: a market-data row finds its handler without touching the map's nodes
    // (short symbols are compared in the slot itself). Emptied whenever handlers leave the map.
    static constexpr size_t SLOT_TEXT = 22;
    struct HandlerSlot {
        char text[SLOT_TEXT];
        unsigned char size = 0;
        bool inSlot = false;
        const std::string* name = nullptr;  // the map's key
        Handler* handler = nullptr;
        bool holds(std::string_view s) const {
            if (!inSlot) return *name == s;
            return s.size() == size && std::memcmp(text, s.data(), size) == 0;
        }
    };
    static size_t slotHash(std::string_view s);
    void addSlot(const std::string& name, Handler* handler);
    void dropSlots() { slots_.clear(); }

    const char* userOrderSymbolMessage_;
    unsigned long long handlerDrops_ = 0;
    // The handlers finalize took out of the map (see finalize).
    std::vector<std::shared_ptr<Handler>> finalizedHandlers_;
    std::vector<HandlerSlot> slots_;
    size_t slotCount_ = 0;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
