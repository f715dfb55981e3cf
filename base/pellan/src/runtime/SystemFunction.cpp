/*
 * Runs built-in functions and partial applications as callable function values, checks their
 * argument counts, and defines Resource, a scalar that runs an optional close handler.
 * SystemFunctionDef::call checks the count and stack depth, gives a "!" built-in its own share of
 * a shared first argument, then dispatches to either the procedure (whose result is void) or the
 * function, whose tables a builtin::CallTables helper views before the call and answers after it.
 * PartialFunctionDef fills the open positions of its stored argument list with the caller's
 * arguments in order, appends any left over, and calls the wrapped function acting as the user who
 * made it.
 */
#include "SystemFunction.h"

#include "../functions/ReadingCalls.h"
#include "Expression.h"
#include "Heap.h"
#include "HeldStorage.h"
#include "SystemUtil.h"

namespace qrn {

namespace {

// One gives "1 argument", any other count "n arguments".
std::string countText(int n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

}  // namespace

void checkFunctionArgumentCount(const std::string& name, int minCount, int maxCount, size_t given) {
    // Negative bounds count as 0; for bounds 1 and 2, a count of 3 fails with "takes 1 to 2
    // arguments but got 3", while equal bounds of 1 give "takes 1 argument".
    if (given >= static_cast<size_t>(minCount < 0 ? 0 : minCount) && given <= static_cast<size_t>(maxCount < 0 ? 0 : maxCount))
        return;
    std::string expected =
        minCount == maxCount ? countText(minCount) : std::to_string(minCount) + " to " + countText(maxCount);
    throw RuntimeException("Function '" + name + "' takes " + expected + " but got " + std::to_string(given));
}

// ---------------------------------------------------------------- system functions

SystemFunctionDef::SystemFunctionDef(const std::string& name, SysFunc entry, int minParamCount, int maxParamCount,
                                     bool aggregation)
    : FunctionDef(SYSFUNC, name, minParamCount, maxParamCount, true, aggregation, false), function_(entry) {}

SystemFunctionDef::SystemFunctionDef(const std::string& name, SysProc entry, int minParamCount, int maxParamCount)
    : FunctionDef(SYSPROC, name, minParamCount, maxParamCount, false, false, false), procedure_(entry) {}

SystemFunctionDef::~SystemFunctionDef() = default;

ConstantSP SystemFunctionDef::call(Heap* heap, std::vector<ConstantSP>& arguments) {
    // The count is checked against this definition's bounds before anything else runs, so
    // implementations may index their arguments freely.
    checkFunctionArgumentCount(getFullName(), getMinParamCount(), getMaxParamCount(), arguments.size());
    // A higher-order built-in handed itself (cross(cross, cross)) recurses here, past the
    // script's own call-depth guard.
    if (Util::stackNearlyExhausted())
        throw RuntimeException("Function calls are nested too deeply for the thread's stack");
    // Called as a value (by a higher-order function, a partial application, a query), a built-in
    // that changes its first argument changes a share of what something else holds.
    if (!arguments.empty() && !getName().empty() && getName().back() == '!' && arguments[0].count() > 1)
        arguments[0] = shareValue(arguments[0]);
    // A procedure returns nothing, so the call reports void.
    if (procedure_) {
        procedure_(heap, arguments);
        return Expression::void_;
    }
    if (!function_) throw RuntimeException("Function '" + getFullName() + "' has no implementation");
    builtin::CallTables tables;
    // The tables are viewed before the function runs and its result is passed through answer
    // after, so the two calls must stay in this order around function_.
    builtin::viewTablesOfCall(function_, arguments, tables);
    // A null result becomes void.
    ConstantSP result = tables.answer(function_(heap, arguments));
    return result ? result : Expression::void_;
}

ConstantSP SystemFunctionDef::getInstance() const { return new SystemFunctionDef(*this); }
ConstantSP SystemFunctionDef::getValue() const { return new SystemFunctionDef(*this); }

void SystemFunctionDef::registerAvoltImplementation(void* implementation) {
    bindAvoltEntry(reinterpret_cast<AvoltJitFuncPtr>(implementation));
}

AvoltJitFuncPtr SystemFunctionDef::getAvoltJitFuncPtr() {
    if (AvoltJitFuncPtr entry = registeredAvoltEntry()) return entry;
    return FunctionDef::getAvoltJitFuncPtr();
}

// ---------------------------------------------------------------- partial applications

namespace {

int countOpen(const std::vector<ConstantSP>& arguments) {
    int n = 0;
    for (const ConstantSP& a : arguments) n += PartialFunctionDef::isOpenPosition(a) ? 1 : 0;
    return n;
}

const FunctionDefSP& checkedFunction(const FunctionDefSP& function) {
    if (function.isNull()) throw RuntimeException("A partial application needs a function");
    return function;
}

}  // namespace

PartialFunctionDef::PartialFunctionDef(const FunctionDefSP& function, const std::vector<ConstantSP>& arguments,
                                       std::string maker)
    : FunctionDef(PARTIALFUNC, checkedFunction(function)->getName(), 0, 0, checkedFunction(function)->hasReturnValue(),
                  checkedFunction(function)->isAggregatedFunction(), checkedFunction(function)->isSequentialFunction()),
      function_(function),
      arguments_(arguments),
      openCount_(countOpen(arguments)),
      maker_(std::move(maker)) {
    // Open positions must be filled; beyond the fixed list the function's own
    // counts decide how many arguments may follow.
    int fixedLength = static_cast<int>(arguments_.size());
    // For a function taking 2 to 3 arguments, built with the list [open, 5], there are 2 fixed
    // positions and 1 open one, so extraMin is 0, extraMax is 1 and the partial takes 1 to 2
    // arguments.
    int extraMin = function_->getMinParamCount() - fixedLength;
    int extraMax = function_->getMaxParamCount() - fixedLength;
    setParamCount(openCount_ + (extraMin > 0 ? extraMin : 0), openCount_ + (extraMax > 0 ? extraMax : 0));
    setModule(function_->getModule());
}

PartialFunctionDef::~PartialFunctionDef() = default;

ConstantSP PartialFunctionDef::call(Heap* heap, std::vector<ConstantSP>& arguments) {
    // Fewer arguments than open positions fail before any are placed, so the indexing below cannot
    // run past the end.
    if (arguments.size() < static_cast<size_t>(openCount_))
        throw RuntimeException("The partial application of '" + getFullName() + "' needs " +
                               std::to_string(openCount_) + " arguments but got " + std::to_string(arguments.size()));
    std::vector<ConstantSP> all;
    all.reserve(arguments_.size() + arguments.size() - openCount_);
    size_t next = 0;
    // Continuing the example, a call with (a, b) gives a for the open position, keeps 5, then
    // appends b: the function gets (a, 5, b).
    for (const ConstantSP& fixed : arguments_) all.push_back(isOpenPosition(fixed) ? arguments[next++] : fixed);
    for (; next < arguments.size(); ++next) all.push_back(arguments[next]);
    // The fixed arguments are the maker's choice: the call runs with the maker's rights, not the
    // rights of whatever code on the stack calls it (a shared dictionary, a handler, a metric).
    ActingAs as(&maker_);
    // The wrapped function does its own count check on the assembled list.
    return function_->call(heap, all);
}

std::string PartialFunctionDef::getScript() const {
    std::string text = function_->getScript() + "{";
    for (size_t i = 0; i < arguments_.size(); ++i) {
        if (i) text += ", ";
        // An open position prints as nothing between its commas, so [open, 5] shows as "f{, 5}".
        if (!isOpenPosition(arguments_[i])) text += arguments_[i]->getScript();
    }
    return text + "}";
}

ConstantSP PartialFunctionDef::getInstance() const { return new PartialFunctionDef(*this); }
ConstantSP PartialFunctionDef::getValue() const { return new PartialFunctionDef(*this); }

// ---------------------------------------------------------------- resources

Resource::Resource(long long id, const std::string& description, const FunctionDefSP& onClose)
    : Constant(DF_SCALAR, DT_RESOURCE, SYSTEM),
      id_(id),
      description_(description),
      onClose_(onClose),
      closed_(std::make_shared<std::atomic<bool>>(false)) {}

Resource::~Resource() = default;

void Resource::close(Heap* heap) {
    // The exchange lets only the first close run the handler; later ones return at once, and
    // objects that share closed_ close at most once between them.
    if (closed_->exchange(true, std::memory_order_acq_rel)) return;
    if (onClose_.isNull()) return;
    // The handler is given the resource itself as its only argument.
    std::vector<ConstantSP> arguments{ConstantSP(const_cast<Resource*>(this))};
    onClose_->call(heap, arguments);
}

// The hash depends only on id_, so resources with the same id hash alike.
uint64_t Resource::hash() const { return static_cast<uint64_t>(id_) * 0x9E3779B97F4A7C15ULL; }

ConstantSP Resource::getInstance() const { return new Resource(*this); }
ConstantSP Resource::getValue() const { return new Resource(*this); }

}  // namespace qrn
