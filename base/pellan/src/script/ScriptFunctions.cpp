// Function values of the evaluator and the table of built-ins.
#include <mutex>
#include <shared_mutex>

#include "Expression.h"
#include "ScriptNodes.h"

namespace qrn::script {

// ---------------------------------------------------------------- registry

namespace {

struct RegistryData {
    std::shared_mutex mutex;
    std::deque<SystemFunction> entries;
    std::unordered_map<std::string, SystemFunction*> index;
};

RegistryData& registryData() {
    static RegistryData data;
    return data;
}

}  // namespace

FunctionRegistry& FunctionRegistry::global() {
    static FunctionRegistry registry;
    return registry;
}

void FunctionRegistry::add(const std::string& name, SystemFunctionEntry entry, int minArgs, int maxArgs) {
    RegistryData& d = registryData();
    std::unique_lock lock(d.mutex);
    auto it = d.index.find(name);
    SystemFunction* fn;
    if (it != d.index.end()) {
        fn = it->second;
    } else {
        fn = &d.entries.emplace_back();
        d.index.emplace(name, fn);
        fn->name = name;
    }
    fn->entry = entry;
    fn->minArgs = minArgs;
    fn->maxArgs = maxArgs;
    if (!fn->value) {
        fn->value = new BuiltinFunctionDef(fn);
        fn->value->setTemporary(false);
    }
    static_cast<FunctionDef*>(fn->value.get())->setParamCount(minArgs, maxArgs);
}

const SystemFunction* FunctionRegistry::find(const std::string& name) const {
    RegistryData& d = registryData();
    std::shared_lock lock(d.mutex);
    auto it = d.index.find(name);
    return it == d.index.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- function values

namespace {

std::vector<ParamSP> paramsOf(const UserFunction& fn) {
    std::vector<ParamSP> out;
    for (const UserParam& p : fn.params)
        out.push_back(ParamSP(new qrn::Param(p.name, !p.isMutable, p.defaultValue ? Expression::default_ : ConstantSP())));
    return out;
}

}  // namespace

ScriptFunctionDef::ScriptFunctionDef(std::shared_ptr<ScriptState> state, std::shared_ptr<UserFunction> fn,
                                     std::vector<ConstantSP> captured)
    : FunctionDef(USERDEFFUNC, fn->displayName(), paramsOf(*fn)),
      state_(std::move(state)),
      fn_(std::move(fn)),
      captured_(std::move(captured)) {}

ScriptFunctionDef::~ScriptFunctionDef() = default;

ConstantSP ScriptFunctionDef::call(Heap* heap, std::vector<ConstantSP>& arguments) {
    return fn_->call(*state_, heap ? heap : state_->heap, arguments, captured_.data());
}

ConstantSP ScriptFunctionDef::getInstance() const { return new ScriptFunctionDef(*this); }
ConstantSP ScriptFunctionDef::getValue() const { return new ScriptFunctionDef(*this); }

BuiltinFunctionDef::BuiltinFunctionDef(const SystemFunction* fn)
    : FunctionDef(SYSFUNC, fn->name, fn->minArgs, fn->maxArgs), fn_(fn) {}

BuiltinFunctionDef::~BuiltinFunctionDef() = default;

ConstantSP BuiltinFunctionDef::call(Heap* heap, std::vector<ConstantSP>& arguments) {
    checkArgumentCount(*fn_, arguments.size());
    ConstantSP r = fn_->entry(heap, arguments);
    return r ? r : nothing();
}

ConstantSP BuiltinFunctionDef::getInstance() const { return new BuiltinFunctionDef(*this); }
ConstantSP BuiltinFunctionDef::getValue() const { return new BuiltinFunctionDef(*this); }

namespace {

int openCount(const std::vector<ConstantSP>& fixed) {
    int n = 0;
    for (const ConstantSP& v : fixed) n += v ? 0 : 1;
    return n;
}

}  // namespace

PartialFunctionDef::PartialFunctionDef(const ConstantSP& fn, std::vector<ConstantSP> fixed)
    : FunctionDef(PARTIALFUNC, static_cast<FunctionDef*>(fn.get())->getName(), openCount(fixed),
                  std::max(openCount(fixed),
                           static_cast<FunctionDef*>(fn.get())->getMaxParamCount() -
                               (static_cast<int>(fixed.size()) - openCount(fixed)))),
      fn_(fn),
      fixed_(std::move(fixed)) {}

PartialFunctionDef::~PartialFunctionDef() = default;

ConstantSP PartialFunctionDef::call(Heap* heap, std::vector<ConstantSP>& arguments) {
    std::vector<ConstantSP> all;
    all.reserve(fixed_.size() + arguments.size());
    size_t next = 0;
    for (const ConstantSP& v : fixed_) {
        if (v) {
            all.push_back(v);
        } else {
            if (next >= arguments.size())
                throw RuntimeException("The partial application of '" + getName() + "' needs " +
                                       std::to_string(openCount(fixed_)) + " arguments but got " +
                                       std::to_string(arguments.size()));
            all.push_back(arguments[next++]);
        }
    }
    for (; next < arguments.size(); ++next) all.push_back(arguments[next]);
    return static_cast<FunctionDef*>(fn_.get())->call(heap, all);
}

ConstantSP PartialFunctionDef::getInstance() const { return new PartialFunctionDef(*this); }
ConstantSP PartialFunctionDef::getValue() const { return new PartialFunctionDef(*this); }

ConstantSP callValue(Heap* heap, const ConstantSP& fn, std::vector<ConstantSP>& args) {
    if (fn->getType() != DT_FUNCTIONDEF) throw RuntimeException("The value called is not a function");
    ConstantSP r = static_cast<FunctionDef*>(fn.get())->call(heap, args);
    return r ? r : nothing();
}

// ---------------------------------------------------------------- state

VariableCell* ScriptState::variableCell(const std::string& name) {
    auto it = variableIndex.find(name);
    if (it != variableIndex.end()) return it->second;
    VariableCell* cell = &variables.emplace_back();
    cell->name = name;
    variableIndex.emplace(name, cell);
    return cell;
}

FunctionCell* ScriptState::functionCell(const std::string& name) {
    auto it = functionIndex.find(name);
    if (it != functionIndex.end()) return it->second;
    FunctionCell* cell = &functions.emplace_back();
    cell->name = name;
    functionIndex.emplace(name, cell);
    return cell;
}

VariableCell* ScriptState::findVariable(const std::string& name) const {
    auto it = variableIndex.find(name);
    return it == variableIndex.end() ? nullptr : it->second;
}

FunctionCell* ScriptState::findFunction(const std::string& name) const {
    auto it = functionIndex.find(name);
    return it == functionIndex.end() ? nullptr : it->second;
}

}  // namespace qrn::script
