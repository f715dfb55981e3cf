/*
 * Helpers shared by the backtest plugin. They raise errors with the plugin prefix, check symbols
 * by exchange suffix and name account kinds. They also look up and call built-in server functions,
 * check the session user and admin rights, and update date and timestamp entries in a script's
 * context dictionary in place. DerevoDOFunctions looks up its built-ins once, so later calls go
 * through the stored definitions.
 */
#include "PluginTypeUtils.h"

#include <cstdio>

#include "Exceptions.h"
#include "FunctionDef.h"
#include "Dictionary.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "PluginBasics.h"

namespace qrn {

std::string getCategoryString(int category) {
    static const char* const names[] = {"NOTHING", "LOGICAL", "INTEGRAL", "FLOATING", "TEMPORAL", "LITERAL",
                                        "SYSTEM",  "MIXED",   "BINARY",   "COMPLEX",  "ARRAY",    "DENARY"};
    // The category indexes the table directly; anything outside 0 to 11 reads as UNKNOWN.
    if (category < 0 || category > 11) return "UNKNOWN";
    return names[category];
}

namespace BacktestPlugin {

namespace {
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

void fail(const std::string& message) { throw RuntimeException(PREFIX + message); }

std::string cashText(double v) {
    char buf[64];
    // %f keeps six decimals, so 1.5 prints as 1.500000.
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

bool isETFSymbol(const std::string& symbol) {
    // A prefix of 51 with .XSHG, or 15 with .XSHE, counts as an ETF: "510001.XSHG" passes and
    // "510001.XSHE" does not.
    if (symbol.size() < 8) return false;
    return (symbol.compare(0, 2, "51") == 0 && endsWith(symbol, ".XSHG")) ||
           (symbol.compare(0, 2, "15") == 0 && endsWith(symbol, ".XSHE"));
}

bool isXSHGSymbol(const std::string& symbol, bool strict) {
    size_t dot = symbol.find('.');
    if (dot == std::string::npos)
        throw RuntimeException(PREFIX + "Invalid symbol format, it should be like 'xxxxxx.XSHG'.");
    // The suffix runs from the first dot, so "a.b.XSHG" has suffix ".b.XSHG" and is refused.
    std::string suffix = symbol.substr(dot);
    if (suffix == ".XSHE") return false;
    if (suffix == ".XSHG") return true;
    // .XBJE is accepted, as not XSHG, only when strict is false; strict mode refuses it with a
    // message listing two sources.
    if (suffix == ".XBJE" && !strict) return false;
    if (strict) throw RuntimeException(PREFIX + "Invalid symbol source, must be 'XSHG' or 'XSHE'.");
    throw RuntimeException(PREFIX + "Invalid symbol source, must be 'XSHG', 'XSHE' or 'XBJE'.");
}

int exchangeOfSuffix(std::string_view symbol) {
    size_t dot = symbol.find('.');
    if (dot == std::string_view::npos) return -1;
    std::string_view suffix = symbol.substr(dot);
    // Same first-dot rule, but it never throws: 0 for XSHG, 1 for XSHE, and -1 for no dot or any
    // other suffix.
    return suffix == ".XSHG" ? 0 : suffix == ".XSHE" ? 1 : -1;
}

std::string getAccountString(const Strategy& strategy, bool allowOther, bool plural) {
    switch (strategy.code) {
        case STOCK:
            return plural ? "stocks" : "stock";
        case FUTURES:
            return "futures";
        case OPTION:
            return plural ? "options" : "option";
        default:
            // allowOther turns an unknown account code into an empty name instead of an error.
            if (allowOther) return "";
            throw RuntimeException(PREFIX + "Invalid account strategy.");
    }
}

// The plugin calls built-ins only; a script's function of the same name is never one of them.
FunctionDefSP getFunctionDef(Heap*, const std::string& name) {
    FunctionDefSP def = Util::getBuiltinFunction(name);
    if (def.isNull()) throw RuntimeException(PREFIX + "Fail to get function " + name + ".");
    return def;
}

ConstantSP callServerFunc(Heap* heap, const std::string& name, std::vector<ConstantSP>& args) {
    return getFunctionDef(heap, name)->call(heap, args);
}

void writeContextEntry(const ConstantSP& context, std::string_view key, DATA_TYPE type, long long value,
                       ContextEntrySlot& slot) {
    // Cleared first, so every early return leaves the slot unset.
    slot.member = nullptr;
    if (context.isNull() || !context->isDictionary()) return;
    const std::string name(key);
    ConstantSP held = context->getMember(name);
    // The context's reference and this one.
    if (!held.isNull() && held->isScalar() && held->getType() == type && held.count() <= 2) {
        // A held scalar of the right type is written in place. A shared or mistyped entry is
        // instead replaced by a new Date or Timestamp, and other holders keep the old object.
        if (type == DT_DATE) held->setInt(static_cast<int>(value));
        else held->setLong(value);
    } else {
        held = type == DT_DATE ? ConstantSP(new Date(static_cast<int>(value))) : ConstantSP(new Timestamp(value));
        context->set(new String(name), held);
    }
    const auto* dict = static_cast<const Dictionary*>(context.get());
    // The slot is filled only when the dictionary tracks its members by version and the name still
    // maps to the scalar just written. It records the dictionary, its version and that member.
    if (dict->membersFollowVersion() && context->getMember(name).get() == held.get()) {
        slot.dictionary = dict;
        slot.version = dict->version();
        slot.member = held.get();
    }
}

std::string getSessionUser(Heap* heap) {
    std::vector<ConstantSP> args;
    ConstantSP info = callServerFunc(heap, "getCurrentSessionAndUser", args);
    // The result must be a vector whose second element is the user name as a string.
    if (info.isNull() || !info->isVector() || info->size() <= 1 || info->get(1)->getType() != DT_STRING)
        throw RuntimeException(PREFIX + "Fail to get user info.");
    return info->getString(1);
}

bool isAdminUser(Heap* heap, const std::string& user) {
    std::vector<ConstantSP> args{new String(user)};
    ConstantSP access = callServerFunc(heap, "getUserAccess", args);
    bool ok = !access.isNull() && access->isTable();
    if (ok) {
        TableSP table = access.getAs<Table>();
        // Only a one-row table whose third column is a boolean isAdmin is understood; any other
        // shape ends in the exception below.
        ok = table->columns() >= 3 && table->size() == 1 && table->getColumnName(2) == "isAdmin" &&
             table->getColumnType(2) == DT_BOOL;
        if (ok) return table->getColumn(2)->getBool(0) != 0;
    }
    throw RuntimeException(PREFIX + "Fail to get access info for user: " + user + ".");
}

DerevoDOFunctions::DerevoDOFunctions(Heap* heap) {
    static const char* const names[] = {"max", "imax", "deltas", "prev", "cummax", "sub",
                                        "ratio", "std", "skew", "kurtosis", "covar"};
    // names is indexed by id, so the ids from MAX to COVAR must follow the array's order. A
    // missing built-in throws after its slot is set.
    for (int id = MAX; id <= COVAR; ++id) {
        FunctionDefSP def = Util::getBuiltinFunction(names[id]);
        functions[id] = def;
        if (def.isNull()) throw RuntimeException(PREFIX + "Can't get DerevoDO function: " + names[id]);
    }
}

ConstantSP DerevoDOFunctions::call(Heap* heap, int id, std::vector<ConstantSP>& args) const {
    // at() throws for an id outside functions instead of reading past it.
    return functions.at(id)->call(heap, args);
}

}  // namespace BacktestPlugin
}  // namespace qrn
