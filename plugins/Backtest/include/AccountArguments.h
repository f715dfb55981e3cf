// How the plugin functions read the account of a call from their arguments. An engine of one
// account reads none (the argument is not even checked); an engine of several accounts reads an
// optional account text after the function's own arguments; the crypto owner reads its calls its
// own way. The engine answers with its reader (BacktestEngine::accountArguments).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

// Argument `i` when it is a string scalar, "" when absent or void; otherwise refused with `message`
// under the function name `fn`. The message is a literal: made only for a refusal.
std::string optionalStringArg(const std::vector<ConstantSP>& args, size_t i, const char* fn, const char* message);

// The market-data kind a caller's name stands for ("ohlc" is "kline").
std::string indicatorKindOf(const std::string& given);

// What an order filter of cancelOrder or backtestGetOpenOrders names.
struct OrderFilter {
    std::string symbol, label, account;
    std::vector<long long> orders;
    bool outputQueuePosition = false;
};

// A subscribeIndicator call: the market-data kind, the metrics and the account.
struct IndicatorSubscription {
    std::string kind;
    ConstantSP metrics;
    std::string account;
};

class AccountArguments {
public:
    explicit AccountArguments(bool severalAccounts) : severalAccounts(severalAccounts) {}
    virtual ~AccountArguments() = default;

    // The readers of an engine of one account and of an engine of several accounts.
    static const AccountArguments& oneAccount();
    static const AccountArguments& namedAccounts();

    // (symbol, account) read as the typed arguments (engine, symbol, account), at most `limit` of them.
    static std::pair<std::string, std::string> typedSymbolAccount(const std::vector<ConstantSP>& args, int limit);

    // submitOrder's arguments, checked before anything else of the call.
    virtual void checkOrderArguments(const std::vector<ConstantSP>& args) const {}
    virtual OrderFilter cancelFilter(const std::vector<ConstantSP>& args) const;
    virtual OrderFilter openOrderFilter(const std::vector<ConstantSP>& args) const;
    // getPosition and getDailyPosition: (symbol, account).
    virtual std::pair<std::string, std::string> positionArguments(const std::vector<ConstantSP>& args) const;
    virtual std::pair<std::string, std::string> dailyPositionArguments(const std::vector<ConstantSP>& args) const;
    // getLastestPrices: (symbol, account), both optional.
    std::pair<std::string, std::string> lastestPricesArguments(const std::vector<ConstantSP>& args) const;
    // A getter whose only argument after the engine is the account (getAvailableCash, the portfolio
    // getters, getReturnSummary).
    virtual std::string accountOnly(const std::vector<ConstantSP>& args, const char* fn) const;
    virtual std::string tradeDetailsAccount(const std::vector<ConstantSP>& args) const;
    // getTodayPnl: (symbol, account); the symbol is required.
    std::pair<std::string, std::string> todayPnlArguments(const std::vector<ConstantSP>& args) const;
    // args[1] to args[3]; the caller checked that there are at least three arguments.
    virtual IndicatorSubscription subscription(const std::vector<ConstantSP>& args) const;
    // How many of a function's `count` typed arguments, the last of them an account, are read: the
    // account only by an engine of several accounts.
    int typedArgumentCount(int count) const { return severalAccounts ? count : count - 1; }
    // The symbol of the trading-statistics getters; the account is read and checked only.
    std::string statisticsSymbol(const std::vector<ConstantSP>& args) const;
    // setSecurityReferenceData's account (args[2]): required by an engine of several accounts, not
    // read by the others.
    std::string referenceAccount(const std::vector<ConstantSP>& args) const;

private:
    bool severalAccounts;
};

}  // namespace qrn::BacktestPlugin
