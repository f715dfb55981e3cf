// Symbols by exchange, account names, the session user and its rights, host
// functions reached by name, and the names of data categories.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BacktestConfig.h"
#include "Dictionary.h"
#include "SmartPointer.h"
#include "Types.h"

namespace qrn {

// "NOTHING", "LOGICAL", ... "DENARY"; "UNKNOWN" for any other code.
std::string getCategoryString(int category);

namespace BacktestPlugin {

// A number of a reason text: six decimals.
std::string cashText(double v);

// 51xxxx.XSHG or 15xxxx.XSHE, at least 8 characters.
bool isETFSymbol(const std::string& symbol);
// True for ".XSHG", false for ".XSHE"; ".XBJE" is false unless `strict`, which refuses it.
bool isXSHGSymbol(const std::string& symbol, bool strict);
// The exchange a tick symbol's suffix names, as tick data numbers it: 0 for ".XSHG", 1 for
// ".XSHE", -1 for any other suffix or none.
int exchangeOfSuffix(std::string_view symbol);
// "stock(s)", "futures", "option(s)"; other groups give "" with `allowOther`, else an error.
std::string getAccountString(const Strategy& strategy, bool allowOther, bool plural);

// Where a context entry written at every step was last found: the member object, which the context
// dictionary holds while its version stays, so the next write skips the lookup. Not a reference of
// its own: the context's may be the only one.
struct ContextEntrySlot {
    const Dictionary* dictionary = nullptr;
    unsigned long long version = 0;
    Constant* member = nullptr;

    // The member is still the context's entry, and nothing but the context holds it.
    bool writable(const ConstantSP& context) const {
        return member != nullptr && dictionary == context.get() && dictionary->version() == version &&
               member->getRefCount() == 1;
    }
};

void writeContextEntry(const ConstantSP& context, std::string_view key, DATA_TYPE type, long long value,
                       ContextEntrySlot& slot);

// Writes the date (DATE) or time (TIMESTAMP) entry `key` of a strategy's context: in place while
// nothing but the context holds it, else as a new value in the context, so that a value handed out
// of it (kept by a strategy, by Python) keeps the value it had. `slot` is the writer's own for
// this key.
inline void writeContextDate(const ConstantSP& context, std::string_view key, int date, ContextEntrySlot& slot) {
    if (slot.writable(context)) slot.member->setInt(date);
    else writeContextEntry(context, key, DT_DATE, date, slot);
}
inline void writeContextTime(const ConstantSP& context, std::string_view key, long long time,
                             ContextEntrySlot& slot) {
    if (slot.writable(context)) slot.member->setLong(time);
    else writeContextEntry(context, key, DT_TIMESTAMP, time, slot);
}

std::string getSessionUser(Heap* heap);
bool isAdminUser(Heap* heap, const std::string& user);

FunctionDefSP getFunctionDef(Heap* heap, const std::string& name);
ConstantSP callServerFunc(Heap* heap, const std::string& name, std::vector<ConstantSP>& args);

// Host statistics functions looked up once per computation, called by id.
class DerevoDOFunctions {
public:
    enum Id : int { MAX = 0, IMAX, DELTAS, PREV, CUMMAX, SUB, RATIO, STD, SKEW, KURTOSIS, COVAR };

    explicit DerevoDOFunctions(Heap* heap);
    // An id that was not looked up raises std::out_of_range.
    ConstantSP call(Heap* heap, int id, std::vector<ConstantSP>& args) const;

private:
    std::unordered_map<int, FunctionDefSP> functions;
};

}  // namespace BacktestPlugin
}  // namespace qrn
