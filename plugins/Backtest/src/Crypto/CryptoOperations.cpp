// The crypto owner's operations by account: the plugin functions' calls read the owner's way and
// answered by the account type they name, on the caller's heap.
#include "ArgStream.h"
#include "Crypto/Cryptocurrency.h"
#include "Exceptions.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

const std::vector<ArgField>& engineAccountArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// The owner's calls: the account is an argument of its own (read for every getter that names
// one), the open-order filter has no queue positions, a subscription names a contract type.
class CryptoArguments : public AccountArguments {
public:
    CryptoArguments() : AccountArguments(false) {}

    void checkOrderArguments(const std::vector<ConstantSP>& args) const override {
        if (args.size() != 5)
            throw IllegalArgumentException(
                "submitOrder",
                PREFIX + "cryptocurrency submitOrder(engine, msg, label, algoType, account) need 5 arguments");
    }
    OrderFilter cancelFilter(const std::vector<ConstantSP>& args) const override {
        return namedAccounts().cancelFilter(args);
    }
    OrderFilter openOrderFilter(const std::vector<ConstantSP>& args) const override {
        return namedAccounts().cancelFilter(args);
    }
    std::pair<std::string, std::string> positionArguments(const std::vector<ConstantSP>& args) const override {
        return typedSymbolAccount(args, 3);
    }
    std::pair<std::string, std::string> dailyPositionArguments(const std::vector<ConstantSP>& args) const override {
        return {std::string(), accountOnly(args, "getDailyPosition")};
    }
    std::string accountOnly(const std::vector<ConstantSP>& args, const char*) const override {
        long long handle = 0;
        std::string account;
        IArgStream stream(args, engineAccountArgs(), {1, 2});
        stream >> handle >> account;
        return account;
    }
    std::string tradeDetailsAccount(const std::vector<ConstantSP>& args) const override {
        if (args.size() < 2 || args[1]->isNothing()) return "";
        if (!args[1]->isScalar() || args[1]->getType() != DT_STRING)
            fail("Param account should be string scalar.");
        return args[1]->getString();
    }
    IndicatorSubscription subscription(const std::vector<ConstantSP>& args) const override {
        std::string contract = args.size() > 3 && !args[3]->isNothing() ? args[3]->getString() : std::string();
        return {args[1]->getString(), args[2], contract};
    }
};

// The caller's heap for the owner's call, restored however the call ends.
class CallerHeap {
public:
    CallerHeap(Cryptocurrency& owner, Heap* heap) : owner(owner) { owner.pushHeap(heap); }
    ~CallerHeap() { owner.popHeap(); }
    CallerHeap(const CallerHeap&) = delete;
    CallerHeap& operator=(const CallerHeap&) = delete;

private:
    Cryptocurrency& owner;
};

}  // namespace

const AccountArguments& Cryptocurrency::accountArguments() const {
    static const CryptoArguments reader;
    return reader;
}

ConstantSP Cryptocurrency::submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg, int,
                                           const std::string& account) {
    CallerHeap scope(*this, h);
    return submitOrder(account, label, msg);
}

void Cryptocurrency::cancelAccountOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                        const std::string& label, const std::string& account) {
    CallerHeap scope(*this, h);
    cancelOrder(account, label, orders, symbol);
}

ConstantSP Cryptocurrency::getAccountOpenOrders(Heap* h, const std::string& symbol,
                                                const std::vector<long long>& orders, const std::string& label, bool,
                                                const std::string& account) {
    CallerHeap scope(*this, h);
    return getOpenOrders(account, orders, symbol, label);
}

ConstantSP Cryptocurrency::getAccountPosition(Heap* h, const std::string& symbol, const std::string& account) {
    CallerHeap scope(*this, h);
    std::string name = account;
    return getAccountPosition(name, symbol);
}

ConstantSP Cryptocurrency::getAccountDailyPosition(Heap* h, const std::string&, const std::string& account) {
    CallerHeap scope(*this, h);
    return getPositionHistory(account);
}

ConstantSP Cryptocurrency::getAccountEnableCash(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return getCash(account);
}

ConstantSP Cryptocurrency::getAccountTradeDetails(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return getTradeHistory(account);
}

ConstantSP Cryptocurrency::getAccountDailyTotalPortfolios(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return getEquityHistory(account);
}

ConstantSP Cryptocurrency::getAccountTotalPortfolios(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return getEquity(account.empty() ? "spot" : account);
}

ConstantSP Cryptocurrency::getAccountReturnSummary(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return getSummary(account);
}

ConstantSP Cryptocurrency::subscribeAccountIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                                     const std::string& contract) {
    CallerHeap scope(*this, h);
    accountSubscribeIndicator(kind, metrics, contract);
    return new Void();
}

ConstantSP Cryptocurrency::genAccountIndicatorColumns(Heap* h, const std::string& given,
                                                      const std::string& accountType) {
    return genCryptoIndicatorColumns(h, given, accountType.empty() ? "stock" : accountType);
}

void Cryptocurrency::setAccountOutputTables(Heap* h, const ConstantSP& tables) {
    auto record = [&](const char* key) {
        ConstantSP v = tables->getMember(key);
        return v.isNull() || v->isNothing() ? ConstantSP() : v;
    };
    setRealTimeOutputTables(h, record("spot"), record("futures"), record("option"));
}

}  // namespace qrn::BacktestPlugin
