// The crypto owner's operations by account: the plugin functions' calls read the owner's way and
// answered by the account type they name, on the caller's heap.
#include "ArgStream.h"
#include "BacktestTableUtil.h"
#include "Crypto/Cryptocurrency.h"
#include "Exceptions.h"
#include "Table.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// Field list for an (engine, account) call. It is built once and the same vector is returned to
// every caller.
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

    // Only the count is checked here: any number of arguments other than 5 is refused, naming the
    // order the five must come in.
    void checkOrderArguments(const std::vector<ConstantSP>& args) const override {
        if (args.size() != 5)
            throw IllegalArgumentException(
                "submitOrder",
                PREFIX + "cryptocurrency submitOrder(engine, msg, label, algoType, account) need 5 arguments");
    }
    OrderFilter cancelFilter(const std::vector<ConstantSP>& args) const override {
        return namedAccounts().cancelFilter(args);
    }
    // Open orders are filtered the same way cancels are, so no queue-position argument is read.
    OrderFilter openOrderFilter(const std::vector<ConstantSP>& args) const override {
        return namedAccounts().cancelFilter(args);
    }
    std::pair<std::string, std::string> positionArguments(const std::vector<ConstantSP>& args) const override {
        return typedSymbolAccount(args, 3);
    }
    // The symbol is left empty, so the daily position is chosen by account alone.
    std::pair<std::string, std::string> dailyPositionArguments(const std::vector<ConstantSP>& args) const override {
        return {std::string(), accountOnly(args, "getDailyPosition")};
    }
    std::string accountOnly(const std::vector<ConstantSP>& args, const char*) const override {
        // The handle is read only so the stream moves past the engine argument to the account.
        long long handle = 0;
        std::string account;
        IArgStream stream(args, engineAccountArgs(), {1, 2});
        stream >> handle >> account;
        return account;
    }
    std::string tradeDetailsAccount(const std::vector<ConstantSP>& args) const override {
        return namedAccounts().tradeDetailsAccount(args);
    }
    IndicatorSubscription subscription(const std::vector<ConstantSP>& args) const override {
        // The contract is args[3] when that argument is given and not nothing, otherwise empty.
        // The kind comes from args[1] and the metrics from args[2].
        std::string contract = args.size() > 3 && !args[3]->isNothing() ? args[3]->getString() : std::string();
        return {args[1]->getString(), args[2], contract};
    }
};

// The answers of the accounts a name selects (all three for ""), in account order in one table.
template <class Answer>
ConstantSP ofAccounts(std::pair<crypto::CryptocurrencyEngine*, crypto::CryptocurrencyEngine*> range, Answer answer) {
    // The first account's table becomes the result, even when it is empty, and each later
    // non-empty table is appended in account order. For "" the range covers all three, so the rows
    // come spot first, then futures, then option.
    TableSP result = answer(*range.first).template getAs<Table>();
    for (crypto::CryptocurrencyEngine* a = range.first + 1; a < range.second; ++a) {
        TableSP part = answer(*a).template getAs<Table>();
        if (part->size() > 0) appendTable(result, part);
    }
    return result;
}

// The caller's heap for the owner's call, restored however the call ends.
class CallerHeap {
public:
    // Construction pushes the caller's heap and destruction pops it, so a throw out of the call
    // still restores the earlier heap. Copying is deleted so each push is matched by exactly one
    // pop.
    CallerHeap(Cryptocurrency& owner, Heap* heap) : owner(owner) { owner.pushHeap(heap); }
    ~CallerHeap() { owner.popHeap(); }
    CallerHeap(const CallerHeap&) = delete;
    CallerHeap& operator=(const CallerHeap&) = delete;

private:
    Cryptocurrency& owner;
};

}  // namespace

const AccountArguments& Cryptocurrency::accountArguments() const {
    // One reader is built on first use and shared by every engine of this type.
    static const CryptoArguments reader;
    return reader;
}

ConstantSP Cryptocurrency::submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg, int algoType,
                                           const std::string& account) {
    CallerHeap scope(*this, h);
    auto known = accountTypeMap.find(account);
    if (!account.empty() && known == accountTypeMap.end()) {
        // The message is read, and its id taken, before the account type is refused.
        crypto::readOrderMessage(msg, label, *nextOrderId);
        getAccount(account);  // refuses the name
    }
    // An unknown non-empty name has already thrown in getAccount, so known->second is only read
    // for a name found in accountTypeMap. An empty name goes to accounts[0], the spot account.
    CryptocurrencyEngine& target = account.empty() ? accounts[0] : accounts[known->second];
    // The chosen account gets an empty account name, so it does not pick an account again. It
    // works on heap, which the scope has just set to the caller's h.
    return target.submitUserOrder(heap, label, msg, algoType, "");
}

void Cryptocurrency::cancelAccountOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                        const std::string& label, const std::string& account) {
    CallerHeap scope(*this, h);
    // An empty name selects all three accounts, and each one is asked to cancel.
    auto [begin, end] = getAccount(account);
    for (CryptocurrencyEngine* a = begin; a != end; ++a) a->cancelOrder(heap, symbol, orders, label);
}

ConstantSP Cryptocurrency::getAccountOpenOrders(Heap* h, const std::string& symbol,
                                                const std::vector<long long>& orders, const std::string& label,
                                                bool queue, const std::string& account) {
    CallerHeap scope(*this, h);
    // An empty name means the spot account here. Only the first account of the range answers.
    return getAccount(account.empty() ? "spot" : account).first->getOpenOrders(heap, symbol, orders, label, queue);
}

ConstantSP Cryptocurrency::getAccountPosition(Heap* h, const std::string& symbol, const std::string& account) {
    CallerHeap scope(*this, h);
    std::string name = account;
    return getAccountPosition(name, symbol);
}

ConstantSP Cryptocurrency::getAccountDailyPosition(Heap* h, const std::string& symbol, const std::string& account) {
    CallerHeap scope(*this, h);
    // The lambda captures the member heap by reference, and it holds h while the scope lives.
    return ofAccounts(getAccount(account), [&](CryptocurrencyEngine& a) { return a.getDailyPosition(heap, symbol); });
}

ConstantSP Cryptocurrency::getAccountEnableCash(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    // The name goes to getCash exactly as given. Unlike the open-orders and total-portfolio calls,
    // an empty name is not turned into "spot" here.
    return getCash(account);
}

ConstantSP Cryptocurrency::getAccountTradeDetails(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return ofAccounts(getAccount(account), [](CryptocurrencyEngine& a) { return a.getTradeDetails(); });
}

ConstantSP Cryptocurrency::getAccountDailyTotalPortfolios(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return ofAccounts(getAccount(account), [](CryptocurrencyEngine& a) { return a.getDailyTotalPortfolios(); });
}

ConstantSP Cryptocurrency::getAccountTotalPortfolios(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    // An empty name is read as "spot" before the equity is fetched.
    return getEquity(account.empty() ? "spot" : account);
}

ConstantSP Cryptocurrency::getAccountReturnSummary(Heap* h, const std::string& account) {
    CallerHeap scope(*this, h);
    return ofAccounts(getAccount(account), [&](CryptocurrencyEngine& a) { return a.getReturnSummary(heap); });
}

ConstantSP Cryptocurrency::subscribeAccountIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                                     const std::string& contract) {
    CallerHeap scope(*this, h);
    accountSubscribeIndicator(kind, metrics, contract);
    // Subscribing has no answer, so a Void is returned.
    return new Void();
}

ConstantSP Cryptocurrency::genAccountIndicatorColumns(Heap* h, const std::string& given,
                                                      const std::string& accountType) {
    // No heap scope is opened: h is passed straight on, and an empty account type is given as
    // "stock".
    return genCryptoIndicatorColumns(h, given, accountType.empty() ? "stock" : accountType);
}

void Cryptocurrency::setAccountOutputTables(Heap* h, const ConstantSP& tables) {
    // The three records are made, and so every account's entries checked, before any account takes one.
    ConstantSP spot = realTimeOutputRecord(tables->getMember("spot"));
    ConstantSP futures = realTimeOutputRecord(tables->getMember("futures"));
    ConstantSP option = realTimeOutputRecord(tables->getMember("option"));
    // Each record is checked under its own account name. A refusal throws before
    // setRealTimeOutputTables runs, so no account's output tables change.
    refuseEngineResultTables(spot, "spot");
    refuseEngineResultTables(futures, "futures");
    refuseEngineResultTables(option, "option");
    setRealTimeOutputTables(h, spot, futures, option);
}

}  // namespace qrn::BacktestPlugin
