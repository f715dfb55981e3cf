// The account arguments of engines of one account and of engines of several accounts.
#include "AccountArguments.h"

#include "ArgStream.h"
#include "Constant.h"
#include "Exceptions.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// The argument layout for cancel filters: engine handle, symbol, an integral order-id vector,
// label and account. IArgStream pairs each `>>` with the next entry here, so the read order in
// cancelFilter must follow this list. The function-local static is built once, on the first call.
const std::vector<ArgField>& orderFilterArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"orders", DT_INT, DF_VECTOR, INTEGRAL},
                                              {"label", DT_STRING, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// The layout read by typedSymbolAccount and todayPnlArguments, in the same order as their `>>`
// chains.
const std::vector<ArgField>& engineSymbolAccountArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// The layout read by accountOnly: the engine handle, then the account.
const std::vector<ArgField>& engineAccountArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

// The same as orderFilterArgs with outputQueuePosition placed before account, matching the read
// order in openOrderFilter.
const std::vector<ArgField>& openOrderFilterArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"orders", DT_INT, DF_VECTOR, INTEGRAL},
                                              {"label", DT_STRING, DF_SCALAR, NOTHING},
                                              {"outputQueuePosition", DT_BOOL, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}

}  // namespace

// Maps "ohlc" to "kline" and "snapshot_ohlc" to "snapshot_kline". Any other string, including an
// unrecognised one, passes through unchanged and is not checked here.
std::string indicatorKindOf(const std::string& given) {
    if (given == "ohlc") return "kline";
    if (given == "snapshot_ohlc") return "snapshot_kline";
    return given;
}

// An absent index, a null pointer or a void value all give "". For example, with three arguments
// and i = 3 the result is "". A value that is present must be a string scalar, or
// IllegalArgumentException is thrown with fn and PREFIX + message.
std::string optionalStringArg(const std::vector<ConstantSP>& args, size_t i, const char* fn, const char* message) {
    if (args.size() <= i || args[i].isNull() || args[i]->getType() == DT_VOID) return "";
    if (!args[i]->isScalar() || args[i]->getType() != DT_STRING) throw IllegalArgumentException(fn, PREFIX + message);
    return args[i]->getString();
}

// The shared reader for one-account engines: severalAccounts is false, so account fields are never
// read or are ignored.
const AccountArguments& AccountArguments::oneAccount() {
    static const AccountArguments reader(false);
    return reader;
}

// The shared reader for engines of several accounts, where the account fields are read and
// returned.
const AccountArguments& AccountArguments::namedAccounts() {
    static const AccountArguments reader(true);
    return reader;
}

// Only the engine is required and at most `limit` fields are read. The handle is read only so that
// it is checked, and then it is dropped. When `limit` stops before the account, the account stays
// "".
std::pair<std::string, std::string> AccountArguments::typedSymbolAccount(const std::vector<ConstantSP>& args,
                                                                       int limit) {
    long long handle = 0;
    std::string symbol, account;
    IArgStream stream(args, engineSymbolAccountArgs(), {1, limit});
    stream >> handle >> symbol >> account;
    return {symbol, account};
}

// The cap is 5 fields with several accounts and 4 otherwise, so on a one-account engine the
// account is never read and filter.account keeps its default. The orders are read as vector<long>
// and then copied into filter.orders.
OrderFilter AccountArguments::cancelFilter(const std::vector<ConstantSP>& args) const {
    OrderFilter filter;
    long long handle = 0;
    std::vector<long> orders;
    IArgStream stream(args, orderFilterArgs(), {1, severalAccounts ? 5 : 4});
    stream >> handle >> filter.symbol >> orders >> filter.label >> filter.account;
    filter.orders.assign(orders.begin(), orders.end());
    return filter;
}

// Because outputQueuePosition comes before account, the caps are 6 and 5; a one-account engine
// stops just before the account.
OrderFilter AccountArguments::openOrderFilter(const std::vector<ConstantSP>& args) const {
    OrderFilter filter;
    long long handle = 0;
    std::vector<long> orders;
    IArgStream stream(args, openOrderFilterArgs(), {1, severalAccounts ? 6 : 5});
    stream >> handle >> filter.symbol >> orders >> filter.label >> filter.outputQueuePosition >> filter.account;
    filter.orders.assign(orders.begin(), orders.end());
    return filter;
}

// This method, dailyPositionArguments and lastestPricesArguments all read the engine, symbol and
// account in the same way.
std::pair<std::string, std::string> AccountArguments::positionArguments(const std::vector<ConstantSP>& args) const {
    return typedSymbolAccount(args, typedArgumentCount(3));
}

std::pair<std::string, std::string> AccountArguments::dailyPositionArguments(
    const std::vector<ConstantSP>& args) const {
    return typedSymbolAccount(args, typedArgumentCount(3));
}

std::pair<std::string, std::string> AccountArguments::lastestPricesArguments(
    const std::vector<ConstantSP>& args) const {
    return typedSymbolAccount(args, typedArgumentCount(3));
}

// The second parameter is unnamed and never used. Only the engine handle is required.
std::string AccountArguments::accountOnly(const std::vector<ConstantSP>& args, const char*) const {
    long long handle = 0;
    std::string account;
    IArgStream stream(args, engineAccountArgs(), {1, typedArgumentCount(2)});
    stream >> handle >> account;
    return account;
}

// Reads args[1] directly instead of through IArgStream, with no engine handle check.
std::string AccountArguments::tradeDetailsAccount(const std::vector<ConstantSP>& args) const {
    // Checked on every engine, read by those of several accounts.
    if (args.size() < 2 || args[1].isNull() || args[1]->isNothing() || args[1]->getType() == DT_VOID) return "";
    // The type check runs before severalAccounts is consulted, so a non-string account is refused
    // even on a one-account engine, which then still returns "".
    if (!args[1]->isScalar() || args[1]->getType() != DT_STRING) fail("Param account should be string scalar.");
    return severalAccounts ? args[1]->getString() : std::string();
}

// Unlike the other readers, two fields are required here (engine and symbol), so a call without a
// symbol fails inside IArgStream.
std::pair<std::string, std::string> AccountArguments::todayPnlArguments(const std::vector<ConstantSP>& args) const {
    long long handle = 0;
    std::string symbol, account;
    IArgStream stream(args, engineSymbolAccountArgs(), {2, typedArgumentCount(3)});
    stream >> handle >> symbol >> account;
    return {symbol, account};
}

// args[1] and args[2] are indexed without a size check, so the caller must pass at least three
// arguments. The dictionary is passed on as the same ConstantSP, and the account at index 3 is
// optional.
IndicatorSubscription AccountArguments::subscription(const std::vector<ConstantSP>& args) const {
    const char* fn = "subscribeIndicator";
    if (!args[1]->isScalar() || args[1]->getType() != DT_STRING)
        throw IllegalArgumentException(fn, PREFIX + "marketDataType should be a string scalar.");
    std::string kind = indicatorKindOf(args[1]->getString());
    if (!args[2]->isDictionary()) throw IllegalArgumentException(fn, PREFIX + "dict should be a dictionary.");
    // Every engine reads the account of a subscription: it names the sub-engine where there are several.
    std::string account = optionalStringArg(args, 3, fn, "account should be string scalar.");
    return {kind, args[2], account};
}

// The account is read and type-checked, but only the symbol is returned.
std::string AccountArguments::statisticsSymbol(const std::vector<ConstantSP>& args) const {
    return typedSymbolAccount(args, typedArgumentCount(3)).first;
}

// One-account engines ignore args[2] entirely. Engines of several accounts require a string scalar
// there, so a missing argument throws instead of giving "".
std::string AccountArguments::referenceAccount(const std::vector<ConstantSP>& args) const {
    if (!severalAccounts) return "";
    if (args.size() < 3 || !args[2]->isScalar() || args[2]->getType() != DT_STRING)
        throw IllegalArgumentException("setSecurityReferenceData",
                                       PREFIX + "Fail to get account argumnet, should be string scalar type.");
    return args[2]->getString();
}

}  // namespace qrn::BacktestPlugin
