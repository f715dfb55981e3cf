#include "ScriptInterpreter.h"

#include <algorithm>

#include "Exceptions.h"
#include "MetaCode.h"
#include "ScriptNodes.h"
#include "ScriptParser.h"

namespace qrn::script {

Interpreter::Interpreter(Heap* heap) : state_(std::make_shared<ScriptState>()) { state_->heap = heap; }

Interpreter::~Interpreter() {
    // Function values kept in variables point back at the state; dropping
    // them breaks that cycle. Function values held elsewhere (handlers,
    // callbacks) keep the state, without its variables but with its
    // functions, which they go on calling as before; the functions hold no
    // reference to the state, so they make no cycle.
    state_->callLock = nullptr;   // the lock's owner goes with the interpreter
    for (VariableCell& cell : state_->variables) cell.value = nullptr;
}

Heap* Interpreter::getHeap() const { return state_->heap; }

ConstantSP Interpreter::run(std::string_view script) {
    auto ast = std::make_shared<const ScriptAst>(parseScript(script));
    const std::vector<Node*>& stmts = ast->root->stmts;
    const Node* last = stmts.empty() ? nullptr : stmts.back();
    bool bare = last && last->kind == NodeKind::ExprStmt && last->as<ExprStmt>()->expr->kind == NodeKind::Var;
    std::vector<StmtPtr> code = compileScript(state_, ast);
    ConstantSP result = runStatements(*state_, code);
    answeredVariable_ = bare;   // after the run: a script it ran in this interpreter set it too
    return result;
}

ConstantSP Interpreter::evalCode(const ConstantSP& code) { return evaluateCode(state_, code); }

namespace {

SqlExpr* selectOf(ScriptAst& ast) {
    Node* n = ast.root->stmts.empty() ? nullptr : ast.root->stmts[0];
    if (n && n->kind == NodeKind::ExprStmt) n = n->as<ExprStmt>()->expr;
    if (!n || n->kind != NodeKind::Sql) throw RuntimeException("The code must be a select or exec query");
    auto* q = n->as<SqlExpr>();
    if ((q->sqlKind != SqlKind::Select && q->sqlKind != SqlKind::Exec) || !q->from)
        throw RuntimeException("The code must be a select or exec query");
    return q;
}

}  // namespace

ConstantSP Interpreter::queryTable(const std::string& query) {
    ScriptAst ast = parseQueryExpression(query);
    SqlExpr* q = selectOf(ast);
    ast.root->stmts[0]->as<ExprStmt>()->expr = q->from;
    std::vector<StmtPtr> code = compileScript(state_, ast);
    return runStatements(*state_, code);
}

ConstantSP Interpreter::runQueryOver(const std::string& query, const ConstantSP& table) {
    ScriptAst ast = parseQueryExpression(query);
    ExprPtr compiled = compileQueryOver(state_, selectOf(ast), table);
    Frame f{state_.get(), state_->heap, nullptr, nullptr};
    return compiled->eval(f);
}

void Interpreter::setVariable(const std::string& name, const ConstantSP& value) {
    // The caller keeps its handle: the mark alone says whether the value is new.
    state_->variableCell(name)->value = value ? adoptValue(value, false) : nullptr;
}

ConstantSP Interpreter::getVariable(const std::string& name) const {
    const VariableCell* cell = state_->findVariable(name);
    return cell ? cell->value : nullptr;
}

bool Interpreter::isDefined(const std::string& name) const {
    const VariableCell* cell = state_->findVariable(name);
    return cell && cell->value;
}

bool Interpreter::undefine(const std::string& name) {
    VariableCell* cell = state_->findVariable(name);
    if (!cell || !cell->value) return false;
    // The cell stays: compiled code may point at it.
    cell->value = nullptr;
    return true;
}

std::vector<std::string> Interpreter::variableNames() const {
    std::vector<std::string> names;
    for (const VariableCell& cell : state_->variables)
        if (cell.value) names.push_back(cell.name);
    return names;
}

bool Interpreter::hasUserFunction(const std::string& name) const {
    const FunctionCell* cell = state_->findFunction(name);
    return cell && cell->fn;
}

std::vector<std::string> Interpreter::userFunctionNames() const {
    std::vector<std::string> names;
    for (const FunctionCell& cell : state_->functions)
        if (cell.fn) names.push_back(cell.name);
    std::sort(names.begin(), names.end());
    return names;
}

bool Interpreter::undefineFunction(const std::string& name) {
    FunctionCell* cell = state_->findFunction(name);
    if (!cell || !cell->fn) return false;
    cell->fn = nullptr;
    return true;
}

ConstantSP Interpreter::getFunction(const std::string& name) const {
    const FunctionCell* cell = state_->findFunction(name);
    if (cell && cell->fn) return new ScriptFunctionDef(state_, cell->fn, {});
    const SystemFunction* fn = FunctionRegistry::global().find(name);
    return fn ? ConstantSP(fn->def) : nullptr;
}

ConstantSP Interpreter::callFunction(const std::string& name, std::vector<ConstantSP>& args) {
    const FunctionCell* cell = state_->findFunction(name);
    if (cell && cell->fn) {
        std::shared_ptr<UserFunction> held = cell->fn;  // the call may replace its own definition
        return held->call(*state_, state_->heap, args);
    }
    if (const SystemFunction* fn = FunctionRegistry::global().find(name)) {
        return callSystem(*fn, state_->heap, args);
    }
    throw RuntimeException("Undefined function '" + name + "'");
}

void Interpreter::setCallLock(Mutex* lock) { state_->callLock = lock; }

void Interpreter::setPrinter(std::function<void(const std::string&)> printer) { state_->printer = std::move(printer); }

}  // namespace qrn::script
