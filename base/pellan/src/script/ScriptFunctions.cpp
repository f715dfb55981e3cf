// Function values of the evaluator and the table of built-ins.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "Concurrent.h"
#include "../containers/Reachable.h"
#include "../functions/ReadingCalls.h"
#include "Expression.h"
#include "FunctionEffects.h"
#include "FunctionUtil.h"
#include "Heap.h"
#include "Jit.h"
#include "ScriptNodes.h"
#include "Table.h"

namespace qrn::script {

// ---------------------------------------------------------------- registry

namespace {

// Entries live in a std::deque because emplace_back on a deque never moves existing elements, so
// the SystemFunction pointers kept in index and handed out by find stay valid as more functions
// are registered.
struct RegistryData {
    qrn::RWLock mutex;
    std::deque<SystemFunction> entries;
    std::unordered_map<std::string, SystemFunction*> index;
};

// A function-local static is built on its first call, so registration from other static
// initialisers cannot run before the registry exists.
RegistryData& registryData() {
    static RegistryData data;
    return data;
}

}  // namespace

FunctionRegistry& FunctionRegistry::global() {
    static FunctionRegistry registry;
    return registry;
}

void FunctionRegistry::add(const FunctionDefSP& def) { add(def->getFullName(), def); }

// Adding a name that is already registered reuses its SystemFunction in place, so a pointer
// returned earlier by find sees the new definition; name and rows are set only on the first add.
void FunctionRegistry::add(const std::string& name, const FunctionDefSP& def) {
    RegistryData& d = registryData();
    def->setTemporary(false);   // shared by every compiled script
    std::unique_lock lock(d.mutex);
    auto it = d.index.find(name);
    SystemFunction* fn;
    if (it != d.index.end()) {
        fn = it->second;
    } else {
        fn = &d.entries.emplace_back();
        d.index.emplace(name, fn);
        fn->name = name;
        fn->rows = rowReadingOf(name);
    }
    // Only a SystemFunctionDef supplies a native entry; any other definition leaves entry null,
    // which sends callSystem to def->call instead.
    auto* native = dynamic_cast<SystemFunctionDef*>(def.get());
    fn->entry = native ? native->getFunctionEntry() : nullptr;
    fn->minArgs = def->getMinParamCount();
    fn->maxArgs = def->getMaxParamCount();
    fn->def = def;
}

void FunctionRegistry::add(const std::string& name, SysFunc entry, int minArgs, int maxArgs, bool aggregation) {
    add(Util::createSystemFunction(name, entry, minArgs, maxArgs, aggregation));
}

// No method here erases entries, so the returned pointer outlives the shared lock; null means the
// name was never added.
const SystemFunction* FunctionRegistry::find(const std::string& name) const {
    RegistryData& d = registryData();
    std::shared_lock lock(d.mutex);
    auto it = d.index.find(name);
    return it == d.index.end() ? nullptr : it->second;
}

// The index is unordered, so the names are copied and sorted to give a stable order.
std::vector<std::string> FunctionRegistry::names() const {
    RegistryData& d = registryData();
    std::shared_lock lock(d.mutex);
    std::vector<std::string> out;
    out.reserve(d.index.size());
    for (const auto& [name, fn] : d.index) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// ---------------------------------------------------------------- shared objects

namespace {

struct SharedData {
    qrn::RWLock mutex;
    std::unordered_map<std::string, ConstantSP> values;
};

SharedData& sharedData() {
    static SharedData data;
    return data;
}

}  // namespace

SharedObjects& SharedObjects::global() {
    static SharedObjects shared;
    return shared;
}

// Sharing the same object again under its own name is allowed, because the check compares
// pointers; a different object under a taken name throws.
void SharedObjects::share(const std::string& name, const ConstantSP& value) {
    SharedData& d = sharedData();
    auto refuseTaken = [&] {
        auto it = d.values.find(name);
        if (it != d.values.end() && it->second.get() != value.get())
            throw RuntimeException("An object is already shared as '" + name + "'");
    };
    {
        // The first check, under the shared lock, refuses a taken name before any tables are
        // locked.
        std::shared_lock lock(d.mutex);
        refuseTaken();
    }
    // Every table the value holds, at any depth, is locked before another session can reach it
    // (outside the registry's lock: a lock may wait for a change under way to end).
    containers::lockReachableTables(value);
    std::unique_lock lock(d.mutex);
    // The check runs again under the exclusive lock, since another session may have shared the
    // name after the first check.
    refuseTaken();
    value->setTemporary(false);
    // A second share of the same object overwrites the entry with the same pointer, so the entry
    // count does not change.
    d.values[name] = value;
    // A shared table is marked shared and takes the shared name, which topics
    // and persistence use; an engine keeps its own name.
    if (value->isTable()) {
        auto* table = static_cast<Table*>(value.get());
        table->setShared(true);
        // For example, a plain table shared as "t1" is renamed "t1", while a table of type
        // STREAMENGINE keeps whatever name it had.
        if (table->getTableType() != STREAMENGINE) table->setName(name);
        table->share();
    }
}

ConstantSP SharedObjects::get(const std::string& name) const {
    SharedData& d = sharedData();
    std::shared_lock lock(d.mutex);
    auto it = d.values.find(name);
    return it == d.values.end() ? nullptr : it->second;
}

// This returns false when the name was not shared; the removed value keeps the shared flag and
// name it was given by share.
bool SharedObjects::remove(const std::string& name) {
    SharedData& d = sharedData();
    std::unique_lock lock(d.mutex);
    return d.values.erase(name) > 0;
}

// Unlike FunctionRegistry::names, these names are not sorted.
std::vector<std::string> SharedObjects::names() const {
    SharedData& d = sharedData();
    std::shared_lock lock(d.mutex);
    std::vector<std::string> out;
    for (const auto& entry : d.values) out.push_back(entry.first);
    return out;
}

// ---------------------------------------------------------------- function values

namespace {

// Each parameter is read-only unless it was declared mutable; only the existence of a default is
// recorded, as Expression::default_, and the default value itself is not passed on.
std::vector<ParamSP> paramsOf(const UserFunction& fn) {
    std::vector<ParamSP> out;
    for (const UserParam& p : fn.params)
        out.push_back(ParamSP(new qrn::Param(p.name, !p.isMutable, p.defaultValue ? Expression::default_ : ConstantSP())));
    return out;
}

}  // namespace

// maker_ comes from actingApartFrom on the creating heap; an empty maker_ means the function runs
// as the user of its own session.
ScriptFunctionDef::ScriptFunctionDef(std::shared_ptr<ScriptState> state, std::shared_ptr<UserFunction> fn,
                                     std::vector<ConstantSP> captured)
    : FunctionDef(USERDEFFUNC, fn->displayName(), paramsOf(*fn)),
      state_(std::move(state)),
      fn_(std::move(fn)),
      captured_(std::move(captured)),
      maker_(actingApartFrom(state_->heap)) {}

ScriptFunctionDef::ScriptFunctionDef(const ScriptFunctionDef& other)
    : FunctionDef(other), state_(other.state_), fn_(other.fn_), captured_(other.captured_), maker_(other.maker_) {}

ScriptFunctionDef::~ScriptFunctionDef() = default;

ConstantSP ScriptFunctionDef::call(Heap* heap, std::vector<ConstantSP>& arguments) {
    // Calls into the same ScriptState are serialised by its callLock, even when they come from
    // different sessions.
    LockGuard<Mutex> guard(state_->callLock);
    // A function runs as the user of the session that made it, whoever calls it: a login's handler
    // run by a worker, its callback run by another session's feed; or as the login whose code made it
    // in another's session.
    ActingAs author(maker_.empty() ? state_->heap : nullptr);
    ActingAs apart(maker_.empty() ? nullptr : &maker_);
    // A null heap falls back to the session's heap, and the captured values reach the body as a
    // raw array.
    return fn_->call(*state_, heap ? heap : state_->heap, arguments, captured_.data());
}

std::string ScriptFunctionDef::runsAs() const {
    if (!maker_.empty()) return maker_;
    return state_->heap ? state_->heap->user() : std::string();
}

void ScriptFunctionDef::runAs(const std::string& user) {
    // For example, when the session heap's user is "u1", runAs("u1") clears maker_ and runAs("u2")
    // stores "u2"; without a heap, any user is stored.
    maker_ = state_->heap && user == state_->heap->user() ? std::string() : user;
}

// getInstance and getValue both return a copy that shares the state, body and captures of this
// definition.
ConstantSP ScriptFunctionDef::getInstance() const { return new ScriptFunctionDef(*this); }

}  // namespace qrn::script

namespace qrn {

// An EMPTYFUNC always does nothing, and a USERDEFFUNC does nothing only when it is a
// ScriptFunctionDef whose body is empty; every other type returns false.
bool callDoesNothing(const FunctionDef& fn) {
    // Only the empty function (the one maker of its kind) and script defs can do nothing; the
    // others (Python callables in a loop) leave without a cast.
    if (fn.getDefType() == EMPTYFUNC) return true;
    if (fn.getDefType() != USERDEFFUNC) return false;
    auto* defined = dynamic_cast<const script::ScriptFunctionDef*>(&fn);
    return defined != nullptr && defined->function()->emptyBody;
}

}  // namespace qrn

namespace qrn::script {

ConstantSP ScriptFunctionDef::getValue() const { return new ScriptFunctionDef(*this); }

// There are three paths: the registered JIT entry, the native entry, or the definition's own call.
// The first two check the argument count here, while the third leaves that to def->call. A null
// result from any path becomes nothing().
ConstantSP callSystem(const SystemFunction& fn, Heap* heap, std::vector<ConstantSP>& args) {
    ConstantSP r;
    if (AvoltJitFuncPtr jit = fn.def->registeredAvoltEntry(); jit && Avolt::inJitVersion()) {
        // Compiled code would call the registered entry; so does the stand-in.
        checkFunctionArgumentCount(fn.name, fn.minArgs, fn.maxArgs, args.size());
        r = Avolt::callAvoltEntry(jit, heap, args);
    } else if (fn.entry) {
        checkFunctionArgumentCount(fn.name, fn.minArgs, fn.maxArgs, args.size());
        builtin::CallTables tables;
        // The tables reachable from the arguments are gathered before the entry runs, and the
        // result is passed back through tables.answer.
        builtin::viewTablesOfCall(fn.entry, args, tables);
        r = tables.answer(fn.entry(heap, args));
    } else {
        r = fn.def->call(heap, args);
    }
    return r ? r : nothing();
}

// This is true exactly when callSystem would take its JIT branch.
bool callsNativeEntry(const SystemFunction& fn) {
    return fn.def->registeredAvoltEntry() && Avolt::inJitVersion();
}

ConstantSP callValue(Heap* heap, const ConstantSP& fn, std::vector<ConstantSP>& args) {
    // Any value that is not a function definition is refused before the cast.
    if (fn->getType() != DT_FUNCTIONDEF) throw RuntimeException("The value called is not a function");
    auto* def = static_cast<FunctionDef*>(fn.get());
    if (AvoltJitFuncPtr jit = def->registeredAvoltEntry(); jit && Avolt::inJitVersion()) {
        checkFunctionArgumentCount(def->getFullName(), def->getMinParamCount(), def->getMaxParamCount(), args.size());
        ConstantSP r = Avolt::callAvoltEntry(jit, heap, args);
        return r ? r : nothing();
    }
    // Without a JIT entry there is no native shortcut here, unlike in callSystem; the definition's
    // call handles everything, and a null result becomes nothing().
    ConstantSP r = def->call(heap, args);
    return r ? r : nothing();
}

// ---------------------------------------------------------------- state

VariableCell* ScriptState::variableCell(const std::string& name) {
    // This finds or creates the cell: repeated calls with one name return the same cell, whose
    // pointer is also kept in variableIndex.
    auto it = variableIndex.find(name);
    if (it != variableIndex.end()) return it->second;
    VariableCell* cell = &variables.emplace_back();
    cell->name = name;
    variableIndex.emplace(name, cell);
    return cell;
}

// This follows the same find-or-create pattern as variableCell, but for function cells.
FunctionCell* ScriptState::functionCell(const std::string& name) {
    auto it = functionIndex.find(name);
    if (it != functionIndex.end()) return it->second;
    FunctionCell* cell = &functions.emplace_back();
    cell->name = name;
    functionIndex.emplace(name, cell);
    return cell;
}

// Unlike variableCell, this lookup never creates a cell and returns null when the name is unknown.
VariableCell* ScriptState::findVariable(const std::string& name) const {
    auto it = variableIndex.find(name);
    return it == variableIndex.end() ? nullptr : it->second;
}

FunctionCell* ScriptState::findFunction(const std::string& name) const {
    auto it = functionIndex.find(name);
    return it == functionIndex.end() ? nullptr : it->second;
}

}  // namespace qrn::script
