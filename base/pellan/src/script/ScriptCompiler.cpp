/*
 * Compiles a parsed script tree into runnable statement and expression nodes, deciding for each
 * name whether it is a local slot, a global cell, a user function, a built-in, a named constant
 * or, inside a query, a column. A Compiler walks the tree once. script() first gathers every def
 * name and every top-level assigned name so that later references resolve, then compiles each
 * statement. function() lays out a Scope of frame slots for parameters and assigned locals, and
 * lambdas copy the outer locals they read into slots of their own. UserFunction::call and invoke
 * fill a frame, apply defaults and run a body, and runStatements runs top-level code with a
 * per-thread current state set. runsApart and copyApart compile a function again in an empty
 * state, either to see which global names it reaches or to make a copy of it that stands alone.
 */
#include <unordered_map>
#include <unordered_set>

#include "FunctionUtil.h"
#include "Heap.h"
#include "HeldStorage.h"
#include "MetaCode.h"
#include "ScriptCompiledNodes.h"
#include "ScriptLexer.h"
#include "ScriptNodes.h"
#include "ScriptStack.h"
#include "Session.h"
#include "Void.h"
#include "../sql/SqlQuery.h"

namespace qrn::script {

// Evaluates the whole expression, then asks rawOfPlain for a raw scalar; value holds the evaluated
// constant whatever rawOfPlain returns.
bool Expr::evalRawOr(Frame& f, RawScalar& raw, ConstantSP& value) const {
    value = eval(f);
    return rawOfPlain(*value, raw);
}

// A constant expression's value goes through shareValue before it is returned, so a caller that
// changes it is not handed the value kept inside the compiled ConstExpr; any other expression's
// value is returned as evaluated.
ConstantSP Expr::evalToChange(Frame& f) const {
    ConstantSP v = eval(f);
    return isConstant() ? shareValue(v) : v;
}

namespace {

// Names a function body assigns (its locals), not looking into nested functions.
void collectAssigned(const Node* n, std::vector<std::string>& out) {
    // Names may appear more than once in out; callers either insert them into a set or skip names
    // that already have a slot.
    if (!n) return;
    auto var = [&](const Node* t) {
        if (t && t->kind == NodeKind::Var) out.push_back(t->as<VarExpr>()->name);
    };
    // Only plain variable targets count: x[i] = v or x.a = v write into an existing value and add
    // no name.
    switch (n->kind) {
        case NodeKind::Assign: var(n->as<AssignStmt>()->target); break;
        case NodeKind::MultiAssign:
            for (const Node* t : n->as<MultiAssignStmt>()->targets) var(t);
            break;
        case NodeKind::If:
            collectAssigned(n->as<IfStmt>()->then, out);
            collectAssigned(n->as<IfStmt>()->otherwise, out);
            break;
        // The init and step statements are scanned as well as the body, so a counter first
        // assigned in a for header becomes a local.
        case NodeKind::For: {
            auto* s = n->as<ForStmt>();
            collectAssigned(s->init, out);
            collectAssigned(s->step, out);
            collectAssigned(s->body, out);
            break;
        }
        case NodeKind::ForIn:
            // A for-in loop variable is assigned on each pass, so it is a local of the function.
            out.push_back(n->as<ForInStmt>()->var);
            collectAssigned(n->as<ForInStmt>()->body, out);
            break;
        case NodeKind::While:
        case NodeKind::DoWhile: collectAssigned(n->as<WhileStmt>()->body, out); break;
        case NodeKind::Try: {
            auto* t = n->as<TryStmt>();
            collectAssigned(t->body, out);
            // The catch variable receives the error value, so it is a local too.
            if (!t->catchVar.empty()) out.push_back(t->catchVar);
            collectAssigned(t->handler, out);
            break;
        }
        case NodeKind::Block:
            for (const Node* s : n->as<BlockStmt>()->stmts) collectAssigned(s, out);
            break;
        default: break;
    }
}

// Names given a `def` anywhere in the script.
void collectDefs(const Node* n, std::unordered_set<std::string>& out) {
    // Unlike collectAssigned this goes into function bodies, so a def nested in another def's body
    // is also recorded; only the statement kinds listed are searched, not expressions.
    if (!n) return;
    switch (n->kind) {
        case NodeKind::Function: {
            auto* f = n->as<FunctionExpr>();
            if (!f->name.empty()) out.insert(f->name);
            collectDefs(f->body, out);
            break;
        }
        case NodeKind::If:
            collectDefs(n->as<IfStmt>()->then, out);
            collectDefs(n->as<IfStmt>()->otherwise, out);
            break;
        case NodeKind::For: collectDefs(n->as<ForStmt>()->body, out); break;
        case NodeKind::ForIn: collectDefs(n->as<ForInStmt>()->body, out); break;
        case NodeKind::While:
        case NodeKind::DoWhile: collectDefs(n->as<WhileStmt>()->body, out); break;
        case NodeKind::Try:
            collectDefs(n->as<TryStmt>()->body, out);
            collectDefs(n->as<TryStmt>()->handler, out);
            break;
        case NodeKind::Block:
            for (const Node* s : n->as<BlockStmt>()->stmts) collectDefs(s, out);
            break;
        default: break;
    }
}

// Keeps the resolution context (current scope, query depth, loop depth, the plainNames_ flag) as
// member state, which is saved and restored around nested functions, lambdas and query clauses;
// each compile entry point makes a Compiler of its own.
class Compiler {
public:
    // With source_ null, compiled functions keep no node of their own (fn->node stays null), and
    // mayCompileApart then refuses them.
    explicit Compiler(std::shared_ptr<ScriptState> state, std::shared_ptr<const ScriptAst> source = nullptr)
        : state_(std::move(state)), source_(std::move(source)) {}

    // One function compiled on its own, as a top-level def or lambda is.
    std::shared_ptr<UserFunction> standalone(const FunctionExpr* f) {
        // The scope has no parent, so only the function's own parameters and assigned names are
        // locals; every other name resolves as a global, a function or a built-in.
        Scope scope;
        return function(f, scope, nullptr);
    }

    // Defs and top-level assignments are gathered before any statement is compiled. In `y = f(1)`
    // followed later by `def f(x) {...}`, f already counts as a user function, and a name assigned
    // further down counts as a global instead of a built-in of the same name.
    std::vector<StmtPtr> script(const ScriptAst& ast) {
        collectDefs(ast.root, defs_);
        std::vector<std::string> assigned;
        collectAssigned(ast.root, assigned);
        topAssigned_.insert(assigned.begin(), assigned.end());
        std::vector<StmtPtr> out;
        // scope_ is null here, so no top-level name gets a local slot; every statement is flagged
        // as top-level.
        for (const Node* s : ast.root->stmts) out.push_back(stmt(s, true));
        return out;
    }

private:
    // The locals of one function. A lambda's scope has the enclosing scope as
    // parent and copies the outer locals it reads into slots of its own.
    struct Scope {
        // Name to frame slot: parameters take 0..n-1 in order, then the body's other assigned
        // names; captured copies and rebound flags are appended later as compiling reaches them.
        std::unordered_map<std::string, int> slots;
        // Holds the non-mutable parameters and every captured name; target() refuses indexed or
        // member assignments that go through any of them.
        std::unordered_set<std::string> readOnly;
        // Parameters declared without `mutable` (captured names are read-only too, but are not these).
        std::unordered_set<std::string> readOnlyParams;
        // Per read-only parameter the function assigns to: the slot that says it has.
        std::unordered_map<std::string, int> reboundSlots;
        // Filled from collectAssigned; reboundSlot gives a read-only parameter a rebound slot only
        // when its name is here.
        std::unordered_set<std::string> assigned;   // names the function's body assigns to
        // The next free slot; after the body is compiled it becomes the function's frameSize.
        int size = 0;
        // Null for a def and for a standalone function; the enclosing scope for a lambda.
        Scope* parent = nullptr;
        std::vector<std::pair<int, int>> captures;   // (outer slot, own slot)
    };

    std::shared_ptr<ScriptState> state_;
    std::shared_ptr<const ScriptAst> source_;
    // Inside a query's clauses names resolve to the queried table's columns first.
    int queryDepth_ = 0;
    // Set while compiling the right side of a query comparison, so variable() skips the column
    // lookup.
    bool plainNames_ = false;
    // Every def name in the script, so a call compiled before the def runs still resolves to a
    // user function.
    std::unordered_set<std::string> defs_;
    // Names assigned at the top level of this script; names assigned only inside function bodies
    // are not included.
    std::unordered_set<std::string> topAssigned_;
    // Null at the top level and while compiling a query through queryOver, so names there never
    // resolve to locals.
    Scope* scope_ = nullptr;
    // Set to zero on entering a function body, so a break inside a def written within a loop is
    // still refused.
    int loopDepth_ = 0;

    // Throws a syntax error at the node's line and column; being [[noreturn]] lets callers such as
    // expr() follow a fail without a return.
    [[noreturn]] static void fail(const Node* n, const std::string& msg) {
        throw ScriptSyntaxError(n->line, n->col, msg);
    }

    // Looking a name up can add slots: a miss here that the parent finds gives this scope a new
    // slot and a capture. Example: a def has local n at slot 2 and its lambda has parameter x at
    // slot 0; reading n in the lambda adds slot 1 and the capture (2, 1). For a lambda within a
    // lambda the recursive lookup adds the capture to the middle scope first, so the value is
    // passed down through each level.
    static int lookup(Scope* s, const std::string& name) {
        if (!s) return -1;
        auto it = s->slots.find(name);
        if (it != s->slots.end()) return it->second;
        int outer = lookup(s->parent, name);
        if (outer < 0) return -1;
        int slot = s->size++;
        s->slots[name] = slot;
        s->captures.emplace_back(outer, slot);
        s->readOnly.insert(name);   // the copy shares its object with the enclosing frame
        // A captured read-only parameter stays one, so the guard on changing built-ins also
        // applies to the copy.
        if (s->parent->readOnlyParams.count(name)) s->readOnlyParams.insert(name);
        return slot;
    }

    // Always -1 at the top level, where scope_ is null.
    int localSlot(const std::string& name) const { return lookup(scope_, name); }

    // True when the script assigns the name at the top level or the state's variable already holds
    // a value.
    bool isGlobalVariable(const std::string& name) const {
        if (topAssigned_.count(name)) return true;
        const VariableCell* c = state_->findVariable(name);
        return c && c->value;
    }

    // True when the script defines the name with def or the state's function cell already holds a
    // function.
    bool isUserFunction(const std::string& name) const {
        if (defs_.count(name)) return true;
        const FunctionCell* c = state_->findFunction(name);
        return c && c->fn;
    }

    // ---- expressions ----

    std::vector<ExprPtr> exprs(const std::vector<Node*>& nodes) {
        std::vector<ExprPtr> out;
        out.reserve(nodes.size());
        for (const Node* n : nodes) out.push_back(expr(n));
        return out;
    }

    // An operator written alone as a value (reduce(+, v)): the function of
    // its meta-code key, which computes exactly what the operator does.
    static const char* operatorKey(const std::string& name) {
        static const std::pair<const char*, const char*> kKeys[] = {
            {"+", "+_2"},   {"-", "-_2"},   {"*", "*_2"},   {"/", "/_2"},   {"\\", "\\_2"}, {"%", "%_2"},
            {"<", "<_2"},   {"<=", "<=_2"}, {">", ">_2"},   {">=", ">=_2"}, {"==", "==_2"},   {"!=", "!=_2"},
            {"&", "&_2"},   {"|", "|_2"},   {"^", "^_2"},   {"and", "and"}, {"or", "or"},
        };
        // A linear scan; any other name returns null and variable() goes on to the usual lookup.
        for (const auto& k : kKeys)
            if (name == k.first) return k.second;
        return nullptr;
    }

    // Order of resolution: an operator name is the registered function of its key, then the plain
    // lookup; inside a query the plain result is passed on to columnReference along with the name,
    // unless plainNames_ is set.
    ExprPtr variable(const std::string& name) {
        if (const char* key = operatorKey(name))
            if (const SystemFunction* fn = FunctionRegistry::global().find(key)) return std::make_unique<ConstExpr>(fn->def);
        ExprPtr v = plainVariable(name);
        if (queryDepth_ > 0 && !plainNames_) return columnReference(name, std::move(v));
        return v;
    }

    // Compiles a query's clauses with column names in view.
    class QueryScope : public SqlCompileContext {
    public:
        explicit QueryScope(Compiler& c) : c_(c) {}
        ExprPtr inQuery(const Node* n) override {
            ++c_.queryDepth_;
            struct Leave { int& d; ~Leave() { --d; } } leave{c_.queryDepth_};
            return c_.expr(n);
        }
        ExprPtr outside(const Node* n) override {
            int saved = c_.queryDepth_;
            c_.queryDepth_ = 0;
            struct Restore { int& d; int v; ~Restore() { d = v; } } restore{c_.queryDepth_, saved};
            return c_.expr(n);
        }
        bool callsBuiltin(const std::string& name) override {
            // A local or a def of the same name hides the built-in, so this is true only when
            // neither exists and the registry has the name.
            return c_.localSlot(name) < 0 && !c_.isUserFunction(name) && FunctionRegistry::global().find(name);
        }
        bool isLocal(const std::string& name) override { return c_.localSlot(name) >= 0; }

    private:
        Compiler& c_;
    };

    // A query whose table is a value already at hand (a query object built
    // from meta-code).
    class QueryOverValue : public QueryScope {
    public:
        QueryOverValue(Compiler& c, const Node* from, ConstantSP table)
            : QueryScope(c), from_(from), table_(std::move(table)) {}
        // Only the query's from node is replaced by the table already at hand; other nodes, or a
        // null table, compile as usual.
        ExprPtr outside(const Node* n) override {
            if (n == from_ && table_) return std::make_unique<ConstExpr>(table_);
            return QueryScope::outside(n);
        }

    private:
        const Node* from_;
        ConstantSP table_;
    };

public:
    // Compiles a query whose from part is the given table value; scope_ is null here, so the other
    // names resolve as globals, functions or columns.
    ExprPtr queryOver(const SqlExpr* q, const ConstantSP& table) {
        QueryOverValue scope(*this, q->from, table);
        return compileQuery(q, scope);
    }

private:
    static bool isComparison(Op op) {
        return op == Op::Eq || op == Op::Ne || op == Op::Lt || op == Op::Le || op == Op::Gt || op == Op::Ge;
    }

    // In a query, the right side of a comparison that names a parameter or
    // local is that variable, even when a column has the same name.
    ExprPtr comparisonRight(const BinaryExpr* b) {
        // Only a bare local variable on the right is taken out of the column lookup. With a local
        // named price, `price > price` compares the column on the left with the local on the
        // right; a global of that name still goes through the column lookup.
        if (queryDepth_ > 0 && isComparison(b->op) && b->right->kind == NodeKind::Var &&
            localSlot(b->right->as<VarExpr>()->name) >= 0) {
            bool saved = plainNames_;
            plainNames_ = true;
            ExprPtr e = expr(b->right);
            plainNames_ = saved;
            return e;
        }
        return expr(b->right);
    }

    // Order: local slot, then (only if the name is not a global variable) a user function, a
    // built-in or a named constant, and failing all these the state's global cell. So a top-level
    // `sum = 0` makes sum a global even though a built-in has that name.
    ExprPtr plainVariable(const std::string& name) {
        int slot = localSlot(name);
        if (slot >= 0) {
            bool readOnlyParam = readOnlyParamSlot(name) >= 0;
            // Read-only parameters carry their rebound slot, which stays -1 when the function
            // never assigns to them.
            return std::make_unique<LocalVarExpr>(slot, name, readOnlyParam, readOnlyParam ? reboundSlot(name) : -1);
        }
        if (!isGlobalVariable(name)) {
            if (isUserFunction(name)) return std::make_unique<FunctionRefExpr>(state_->functionCell(name));
            if (const SystemFunction* fn = FunctionRegistry::global().find(name))
                return std::make_unique<ConstExpr>(fn->def);
            if (ConstantSP k = namedConstant(name)) return std::make_unique<ConstExpr>(k);
        }
        return std::make_unique<GlobalVarExpr>(state_->variableCell(name));
    }

    // The slot of a parameter of the function being compiled that is declared without `mutable`.
    int readOnlyParamSlot(const std::string& name) const {
        if (!scope_ || !scope_->readOnlyParams.count(name)) return -1;
        auto it = scope_->slots.find(name);
        return it == scope_->slots.end() ? -1 : it->second;
    }

    // The slot that records an assignment to the read-only parameter `name` of this function, made
    // on first use; -1 for other names.
    int reboundSlot(const std::string& name) {
        // A read-only parameter the function never assigns gets -1, so no extra frame slot is
        // spent on it.
        if (!scope_ || !scope_->readOnlyParams.count(name) || !scope_->assigned.count(name)) return -1;
        auto it = scope_->reboundSlots.find(name);
        if (it != scope_->reboundSlots.end()) return it->second;
        // The slot is appended after all slots handed out so far; frameSize is read only after the
        // body is compiled, so it counts it.
        int slot = scope_->size++;
        scope_->reboundSlots.emplace(name, slot);
        return slot;
    }

    // f!(x, ...) with x (or a part of it) a read-only parameter: refused when it runs unless x is a table
    // or the function has since assigned x a value of its own.
    void guardChangedArgument(const std::string& fn, const Node* first, std::vector<ExprPtr>& args) {
        // Only names ending in '!' are checked, and a user-defined function with such a name is
        // left alone.
        if (args.empty() || fn.empty() || fn.back() != '!' || isUserFunction(fn)) return;
        // The first argument's root variable: in `append!(p.items, 1)` the root is p.
        const VarExpr* root = rootVariable(first);
        if (!root) return;
        int slot = readOnlyParamSlot(root->name);
        if (slot < 0) return;
        // Only the first argument is wrapped, with the parameter's slot and its rebound slot (or
        // -1).
        args[0] = std::make_unique<ReadOnlyParamGuard>(std::move(args[0]), slot, root->name, reboundSlot(root->name));
    }

    ExprPtr call(const Node* callee, const std::vector<Node*>& argNodes) {
        // obj.f(args) becomes f(obj, args) when f is a def or a built-in; otherwise the member is
        // read from obj and the result is called as a value.
        if (callee->kind == NodeKind::Member) {
            // obj.f(args) calls the function f with obj first, when f is one.
            auto* m = callee->as<MemberExpr>();
            if (isUserFunction(m->name) || FunctionRegistry::global().find(m->name)) {
                std::vector<ExprPtr> args;
                args.push_back(expr(m->object));
                for (const Node* a : argNodes) args.push_back(expr(a));
                guardChangedArgument(m->name, m->object, args);
                return namedCall(m->name, std::move(args));
            }
        }
        // A callee that is not a bare name (a member read, an index, a lambda) is evaluated and
        // its result is called.
        if (callee->kind != NodeKind::Var) {
            ExprPtr fn = expr(callee);
            return std::make_unique<ValueCallExpr>(std::move(fn), exprs(argNodes));
        }
        const std::string& name = callee->as<VarExpr>()->name;
        // A local holding a function is called as a value, even when a def or built-in has the
        // same name.
        if (localSlot(name) >= 0) return std::make_unique<ValueCallExpr>(variable(name), exprs(argNodes));
        std::vector<ExprPtr> args = exprs(argNodes);
        if (!argNodes.empty() && argNodes[0]) guardChangedArgument(name, argNodes[0], args);
        return namedCall(name, std::move(args));
    }

    // `expr as name` among call arguments names a column of table(...).
    ExprPtr namedColumnsCall(const CallExpr* c) {
        // Only the built-in table, when no local or def hides it, accepts named arguments;
        // anything else fails.
        const SystemFunction* fn = nullptr;
        if (c->callee->kind == NodeKind::Var) {
            const std::string& name = c->callee->as<VarExpr>()->name;
            if (name == "table" && localSlot(name) < 0 && !isUserFunction(name))
                fn = FunctionRegistry::global().find(name);
        }
        if (!fn) fail(c, "'as' names a column only in table(...)");
        // The names are padded to one per argument; an argument without a name of its own that is
        // a bare variable takes that variable's name, and any other stays empty.
        std::vector<std::string> names = c->argNames;
        names.resize(c->args.size());
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i].empty() && c->args[i] && c->args[i]->kind == NodeKind::Var) names[i] = c->args[i]->as<VarExpr>()->name;
        return std::make_unique<NamedColumnsCallExpr>(fn, exprs(c->args), std::move(names));
    }

    // table(k, x) names the columns of variables after the variables.
    bool isTableOfVariables(const CallExpr* c) {
        if (c->callee->kind != NodeKind::Var || c->callee->as<VarExpr>()->name != "table") return false;
        if (localSlot("table") >= 0 || isUserFunction("table")) return false;
        for (const Node* a : c->args)
            if (a && a->kind == NodeKind::Var) return true;
        return false;
    }

    // Order: user function, built-in, global variable holding a callable, and lastly a call whose
    // target is decided when it runs.
    ExprPtr namedCall(const std::string& name, std::vector<ExprPtr> args) {
        if (isUserFunction(name))
            return std::make_unique<UserCallExpr>(state_->functionCell(name), nullptr, std::move(args));
        if (const SystemFunction* fn = FunctionRegistry::global().find(name)) {
            // A one-argument isNull or isValid gets its own node; the flag is true for isValid.
            if (args.size() == 1 && (name == "isNull" || name == "isValid"))
                return std::make_unique<NullTestExpr>(fn, std::move(args[0]), name == "isValid");
            return std::make_unique<SystemCallExpr>(fn, std::move(args));
        }
        if (isGlobalVariable(name)) return std::make_unique<ValueCallExpr>(variable(name), std::move(args));
        // Not known yet: a function defined later, or a variable holding one.
        return std::make_unique<UserCallExpr>(state_->functionCell(name), state_->variableCell(name),
                                              std::move(args));
    }

    static ExprPtr not_(ExprPtr e) { return std::make_unique<UnaryOpExpr>(Op::Not, std::move(e)); }

    ExprPtr binary(const BinaryExpr* b) {
        // The negative forms (not in, not between, not like) compile as Not applied to the
        // positive form.
        switch (b->op) {
            case Op::And:
            // The flag passed is true for And and false for Or.
            case Op::Or: return std::make_unique<LogicalExpr>(b->op == Op::And, expr(b->left), expr(b->right));
            case Op::NotIn:
                return not_(std::make_unique<BinaryOpExpr>(Op::In, expr(b->left), expr(b->right)));
            case Op::Between:
            case Op::NotBetween: {
                // The right side of between is a pair node whose two ends are the bounds.
                auto* range = b->right->as<PairExpr>();
                ExprPtr e = std::make_unique<BetweenExpr>(expr(b->left), expr(range->first), expr(range->second));
                return b->op == Op::Between ? std::move(e) : not_(std::move(e));
            }
            case Op::Like:
            case Op::NotLike: {
                // the built-in of that name
                std::vector<ExprPtr> args;
                args.push_back(expr(b->left));
                args.push_back(expr(b->right));
                ExprPtr e;
                // When no built-in is registered as "like", an UnsupportedExpr stands in its
                // place.
                if (const SystemFunction* fn = FunctionRegistry::global().find("like"))
                    e = std::make_unique<SystemCallExpr>(fn, std::move(args));
                else
                    e = std::make_unique<UnsupportedExpr>("'like'");
                return b->op == Op::Like ? std::move(e) : not_(std::move(e));
            }
            default: {
                ExprPtr left = expr(b->left);
                // The left side is compiled as usual; the right side may skip the column lookup
                // (see comparisonRight).
                return std::make_unique<BinaryOpExpr>(b->op, std::move(left), comparisonRight(b));
            }
        }
    }

    ExprPtr expr(const Node* n) {
        // Stops deep nesting in the input with a syntax error before compile recursion exhausts
        // the native stack.
        if (stackNearlyExhausted()) fail(n, "The expression is nested too deeply");
        switch (n->kind) {
            case NodeKind::Literal: return std::make_unique<ConstExpr>(literalValue(*n->as<Literal>()));
            case NodeKind::Vector: {
                auto* v = n->as<VectorExpr>();
                bool allLiterals = true;
                // An empty vector also counts as all literals, so [] becomes a single constant
                // too.
                for (const Node* item : v->items) allLiterals &= item->kind == NodeKind::Literal;
                if (allLiterals) {
                    // A literal vector is built once.
                    std::vector<ConstantSP> vals;
                    for (const Node* item : v->items) vals.push_back(literalValue(*item->as<Literal>()));
                    return std::make_unique<ConstExpr>(makeVector(vals));
                }
                return std::make_unique<CollectionExpr>(CollectionExpr::Vector, exprs(v->items));
            }
            case NodeKind::Tuple:
                return std::make_unique<CollectionExpr>(CollectionExpr::Tuple, exprs(n->as<TupleExpr>()->items));
            case NodeKind::Pair: {
                auto* p = n->as<PairExpr>();
                // A missing side of a pair stays a null expression.
                return std::make_unique<PairExprC>(p->first ? expr(p->first) : nullptr,
                                                   p->second ? expr(p->second) : nullptr);
            }
            case NodeKind::Dict: {
                auto* d = n->as<DictExpr>();
                return std::make_unique<DictExprC>(exprs(d->keys), exprs(d->values));
            }
            case NodeKind::Var: return variable(n->as<VarExpr>()->name);
            case NodeKind::Unary: {
                auto* u = n->as<UnaryExpr>();
                return std::make_unique<UnaryOpExpr>(u->op, expr(u->operand));
            }
            case NodeKind::Binary: return binary(n->as<BinaryExpr>());
            case NodeKind::Call: {
                auto* c = n->as<CallExpr>();
                if (!c->argNames.empty() || isTableOfVariables(c)) return namedColumnsCall(c);
                return call(c->callee, c->args);
            }
            case NodeKind::Index: {
                auto* ix = n->as<IndexExpr>();
                // x["name"] reads as x.name does.
                if (ix->index->kind == NodeKind::Literal) {
                    auto* lit = ix->index->as<Literal>();
                    if (lit->type == LitType::String && !lit->isNull)
                        return std::make_unique<MemberReadExpr>(expr(ix->object), lit->s);
                }
                return std::make_unique<IndexCode>(expr(ix->object), expr(ix->index));
            }
            case NodeKind::Member: {
                auto* m = n->as<MemberExpr>();
                return std::make_unique<MemberReadExpr>(expr(m->object), m->name);
            }
            case NodeKind::Partial: {
                auto* p = n->as<PartialExpr>();
                std::vector<ExprPtr> args;
                // Missing arguments stay null, leaving holes in the partial application.
                for (const Node* a : p->args) args.push_back(a ? expr(a) : nullptr);
                return std::make_unique<PartialExprC>(expr(p->callee), std::move(args));
            }
            case NodeKind::Function: {
                // A lambda's names are its own (parameters, locals, globals), not the columns of
                // a query it is written in: it runs later, on whatever its caller passes.
                int savedDepth = queryDepth_;
                queryDepth_ = 0;
                struct Restore { int& d; int v; ~Restore() { d = v; } } restore{queryDepth_, savedDepth};
                Scope scope;
                // The lambda's scope has the current scope as parent, so reading an outer local
                // records a capture.
                std::shared_ptr<UserFunction> fn = function(n->as<FunctionExpr>(), scope, scope_);
                std::vector<int> outerSlots;
                // The outer slots are listed in capture order, the same order function() uses for
                // captureSlots, so invoke puts the i-th captured value into the i-th capture slot.
                for (auto& c : scope.captures) outerSlots.push_back(c.first);
                return std::make_unique<LambdaExpr>(std::move(fn), std::move(outerSlots));
            }
            case NodeKind::MetaCode:
                // Written by the login whose script is compiled: it runs as that login wherever it goes.
                return std::make_unique<ConstExpr>(new MetaCode(n->as<MetaCodeExpr>()->text, makerNow(state_->heap)));
            case NodeKind::Sql: {
                QueryScope scope(*this);
                return compileQuery(n->as<SqlExpr>(), scope);
            }
            case NodeKind::Star:
                // Outside a query, fail() throws, so control never reaches the default case.
                if (queryDepth_ > 0) return rowsInView();
                fail(n, "'*' is only allowed in a query");
            default: fail(n, "A statement cannot be used as an expression");
        }
    }

    // ---- assignment targets ----

    // The variable an indexed or member assignment writes into.
    static const VarExpr* rootVariable(const Node* n) {
        // Walks through index and member steps: a.b[0].c gives a; the result is null when the root
        // is a call or another expression.
        while (n->kind == NodeKind::Index || n->kind == NodeKind::Member)
            n = n->kind == NodeKind::Index ? n->as<IndexExpr>()->object : n->as<MemberExpr>()->object;
        return n->kind == NodeKind::Var ? n->as<VarExpr>() : nullptr;
    }

    TargetPtr target(const Node* n) {
        // Assigning a whole new value to a variable is allowed even for a read-only parameter (see
        // variableTarget).
        if (n->kind == NodeKind::Var) return variableTarget(n->as<VarExpr>()->name);
        if (scope_) {
            const VarExpr* root = rootVariable(n);
            // Changing part of a read-only local is refused while compiling: with p a non-mutable
            // parameter, `p[0] = 1` fails, while `p = [1]` compiles.
            if (root && localSlot(root->name) >= 0 && scope_->readOnly.count(root->name))
                fail(n, "Cannot modify the read-only parameter '" + root->name + "'; declare it mutable");
        }
        if (n->kind == NodeKind::Index) {
            auto* ix = n->as<IndexExpr>();
            // t.x[i] = v or t[`x][i] = v writes into a column of t.
            ExprPtr table;
            const Node* part = ix->object;
            const Node* whole = part->kind == NodeKind::Member  ? part->as<MemberExpr>()->object
                                : part->kind == NodeKind::Index ? part->as<IndexExpr>()->object
                                                                : nullptr;
            // A table is passed only when the column's owner is a bare variable, as in t.x[i] or
            // t[`x][i].
            if (whole != nullptr && whole->kind == NodeKind::Var) table = expr(whole);
            return std::make_unique<IndexTarget>(targetObject(ix->object), expr(ix->index), std::move(table));
        }
        auto* m = n->as<MemberExpr>();
        // a.name = v writes into a with the member's name as a string key.
        return std::make_unique<IndexTarget>(targetObject(m->object), std::make_unique<ConstExpr>(makeString(m->name)));
    }

    // What an indexed assignment writes into: t.x in t.x[0] = 1 is the table's own column.
    ExprPtr targetObject(const Node* n) {
        if (n->kind == NodeKind::Index) {
            auto* ix = n->as<IndexExpr>();
            // The intermediate steps are compiled with the flag set, unlike an ordinary read of
            // x[i].
            return std::make_unique<IndexCode>(targetObject(ix->object), expr(ix->index), true);
        }
        if (n->kind == NodeKind::Member) {
            auto* m = n->as<MemberExpr>();
            return std::make_unique<IndexCode>(targetObject(m->object), std::make_unique<ConstExpr>(makeString(m->name)),
                                               true);
        }
        if (n->kind == NodeKind::Var) return expr(n);
        // A root that is neither an index, a member nor a variable is wrapped in ChangedValueExpr.
        return std::make_unique<ChangedValueExpr>(expr(n));
    }

    TargetPtr variableTarget(const std::string& name) {
        // At the top level every assignment goes to a global cell.
        int slot = scope_ ? localSlot(name) : -1;
        if (slot >= 0) {
            int rebound = reboundSlot(name);
            // A read-only parameter the function assigns to writes through its rebound slot, the
            // same slot LocalVarExpr and ReadOnlyParamGuard read to tell whether the function has
            // given it a value of its own.
            if (rebound >= 0) return std::make_unique<ReboundParamTarget>(slot, name, rebound);
            return std::make_unique<LocalTarget>(slot, name);
        }
        return std::make_unique<GlobalTarget>(state_->variableCell(name));
    }

    // ---- statements ----

    StmtPtr loopBody(const Node* n) {
        // Only loop bodies raise the depth; a for loop's init, condition and step are compiled
        // outside it, so a break in them is refused.
        ++loopDepth_;
        StmtPtr s = stmt(n);
        --loopDepth_;
        return s;
    }

    StmtPtr stmt(const Node* n, bool top = false) {
        // The same depth check as in expr(), for nested blocks.
        if (stackNearlyExhausted()) fail(n, "The statement is nested too deeply");
        switch (n->kind) {
            case NodeKind::ExprStmt: {
                const Node* e = n->as<ExprStmt>()->expr;
                // A named function as an expression statement is a definition; an anonymous one is
                // an expression whose value is kept.
                if (e->kind == NodeKind::Function && !e->as<FunctionExpr>()->name.empty()) return define(e);
                return std::make_unique<ExprStmtC>(expr(e), top);
            }
            case NodeKind::Function:
                if (!n->as<FunctionExpr>()->name.empty()) return define(n);
                return std::make_unique<ExprStmtC>(expr(n), top);
            case NodeKind::Assign: {
                auto* a = n->as<AssignStmt>();
                ExprPtr value = expr(a->value);
                return std::make_unique<AssignStmtC>(target(a->target), std::move(value), a->op);
            }
            case NodeKind::MultiAssign: {
                auto* m = n->as<MultiAssignStmt>();
                std::vector<TargetPtr> targets;
                for (const Node* t : m->targets) targets.push_back(target(t));
                return std::make_unique<MultiAssignC>(std::move(targets), exprs(m->values));
            }
            case NodeKind::If: {
                auto* s = n->as<IfStmt>();
                ExprPtr cond = expr(s->cond);
                // The then branch is compiled even when it is replaced below, so a break or
                // continue outside a loop still fails here.
                StmtPtr then = stmt(s->then);
                const NodeKind jump = s->then->kind;
                // `if (c) break` or `if (c) continue` with no else becomes a single conditional
                // jump node.
                if (!s->otherwise && (jump == NodeKind::Break || jump == NodeKind::Continue))
                    return std::make_unique<IfJumpC>(std::move(cond), jump == NodeKind::Break ? Flow::Break : Flow::Continue);
                return std::make_unique<IfC>(std::move(cond), std::move(then), s->otherwise ? stmt(s->otherwise) : nullptr);
            }
            case NodeKind::While:
            case NodeKind::DoWhile: {
                auto* w = n->as<WhileStmt>();
                ExprPtr cond = expr(w->cond);
                // The last flag is true for while and false for do-while; these loops have no init
                // or step.
                return std::make_unique<LoopC>(nullptr, std::move(cond), nullptr, loopBody(w->body),
                                               n->kind == NodeKind::While);
            }
            case NodeKind::For: {
                auto* s = n->as<ForStmt>();
                StmtPtr init = s->init ? stmt(s->init) : nullptr;
                ExprPtr cond = s->cond ? expr(s->cond) : nullptr;
                StmtPtr step = s->step ? stmt(s->step) : nullptr;
                return std::make_unique<LoopC>(std::move(init), std::move(cond), std::move(step), loopBody(s->body),
                                               true);
            }
            case NodeKind::ForIn: {
                auto* s = n->as<ForInStmt>();
                // The iterable is compiled before the loop variable's target.
                ExprPtr iterable = expr(s->iterable);
                TargetPtr var = variableTarget(s->var);
                return std::make_unique<ForInC>(std::move(var), std::move(iterable), loopBody(s->body));
            }
            case NodeKind::Break:
            case NodeKind::Continue:
                // Compiling a function body resets loopDepth_, so this also catches a break in a
                // def written inside a loop.
                if (loopDepth_ == 0)
                    fail(n, std::string(n->kind == NodeKind::Break ? "break" : "continue") + " outside a loop");
                return std::make_unique<JumpC>(n->kind == NodeKind::Break ? Flow::Break : Flow::Continue);
            case NodeKind::Return: {
                const Node* v = n->as<ReturnStmt>()->value;
                return std::make_unique<ReturnC>(v ? expr(v) : nullptr);
            }
            case NodeKind::Print: return std::make_unique<PrintC>(exprs(n->as<PrintStmt>()->args));
            case NodeKind::Try: {
                auto* t = n->as<TryStmt>();
                StmtPtr tryBody = stmt(t->body);
                // A try without a catch variable passes a null target.
                TargetPtr var = t->catchVar.empty() ? nullptr : variableTarget(t->catchVar);
                return std::make_unique<TryC>(std::move(tryBody), std::move(var), stmt(t->handler));
            }
            case NodeKind::Block: {
                std::vector<StmtPtr> stmts;
                for (const Node* s : n->as<BlockStmt>()->stmts) stmts.push_back(stmt(s));
                return std::make_unique<BlockC>(std::move(stmts));
            }
            case NodeKind::Share: {
                auto* sh = n->as<ShareStmt>();
                return std::make_unique<ShareC>(expr(sh->value), sh->name);
            }
            // Any other node kind compiles as an expression statement.
            default: return std::make_unique<ExprStmtC>(expr(n), top);
        }
    }

    // def name(...) { ... } as a statement: binds the function to its name when it runs.
    StmtPtr define(const Node* n) {
        auto* f = n->as<FunctionExpr>();
        // A scope with no parent: a named def never captures, even inside another function, so the
        // enclosing function's locals are not visible to it and such names resolve as globals.
        Scope scope;
        std::shared_ptr<UserFunction> fn = function(f, scope, nullptr);
        return std::make_unique<DefC>(state_->functionCell(f->name), std::move(fn));
    }

    std::shared_ptr<UserFunction> function(const FunctionExpr* f, Scope& scope, Scope* parent) {
        // fn->node points into the tree only when source_ keeps that tree alive.
        auto fn = std::make_shared<UserFunction>();
        fn->name = f->name;
        fn->source = source_;
        fn->node = source_ ? f : nullptr;
        scope.parent = parent;
        for (const Param& p : f->params) {
            // Repeated parameter names are refused, so parameters keep slots 0..n-1 in order;
            // invoke relies on that layout.
            if (scope.slots.count(p.name)) fail(f, "Duplicate parameter '" + p.name + "'");
            scope.slots[p.name] = scope.size++;
            if (!p.isMutable) {
                scope.readOnly.insert(p.name);
                scope.readOnlyParams.insert(p.name);
            }
        }
        std::vector<std::string> assigned;
        collectAssigned(f->body, assigned);
        // Assigned names that are also parameters keep the parameter's slot, and duplicates from
        // collectAssigned are skipped the same way.
        for (const std::string& name : assigned)
            if (!scope.slots.count(name)) scope.slots[name] = scope.size++;
        scope.assigned.insert(assigned.begin(), assigned.end());

        Scope* outerScope = scope_;
        int outerLoops = loopDepth_;
        // scope_ is switched before default values are compiled, so a default can refer to the
        // function's other parameters.
        scope_ = &scope;
        loopDepth_ = 0;
        for (const Param& p : f->params)
            fn->params.push_back(UserParam{p.name, p.defaultValue ? expr(p.defaultValue) : nullptr, p.isMutable});
        if (f->isLambda)
            fn->body = std::make_unique<ReturnC>(expr(f->body));
        else
            fn->body = stmt(f->body);
        // True only for a def whose body is an empty block.
        fn->emptyBody = !f->isLambda && f->body != nullptr && f->body->kind == NodeKind::Block &&
                        static_cast<const BlockStmt*>(f->body)->stmts.empty();
        scope_ = outerScope;
        loopDepth_ = outerLoops;
        // Taken after the body is compiled, so capture and rebound slots added along the way are
        // counted.
        fn->frameSize = scope.size;
        for (auto& c : scope.captures) fn->captureSlots.push_back(c.second);
        return fn;
    }
};

}  // namespace

ConstantSP adoptValue(ConstantSP value, bool counted) {
    // The shared VOID values are returned without any change.
    if (value->getType() == DT_VOID) return value;   // the shared VOID values stay untouched
    // A vector keeps the temporary mark it was made with when a table, a matrix or a tuple takes it
    // in, and built-ins hand such parts out as they are: a value something else still holds is
    // copied, whatever its mark.
    bool heldElsewhere = counted && value.count() > 1;
    // A temporary value that nothing else holds is adopted in place by clearing its mark; one held
    // elsewhere is adopted in place only when copiedOnAssignment is false for it. With counted set
    // and a use count of 2, a shareable temporary goes on to the switch.
    if (value->isTemporary() && !(heldElsewhere && copiedOnAssignment(*value))) {
        value->setTemporary(false);
        return value;
    }
    switch (value->getForm()) {
        case DF_VECTOR:
        case DF_PAIR:
        case DF_MATRIX: {
            // Vectors, pairs and matrices for which copiedOnAssignment is false are returned
            // unchanged.
            if (!copiedOnAssignment(*value)) return value;
            // The value is passed through shareValue, and that result is the one marked as not
            // temporary.
            ConstantSP copy = shareValue(value);
            copy->setTemporary(false);
            return copy;
        }
        // Other forms (scalars, tables, dictionaries and so on) are returned as they are.
        default: return value;
    }
}

// The same test as isShareable.
bool copiedOnAssignment(const Constant& value) { return isShareable(value); }

namespace {

// Null while this thread runs no script code.
thread_local ScriptState* tCurrentState = nullptr;

// Marks the state whose code the calling thread runs, for built-ins that run meta-code.
class CurrentState {
public:
    // Saves the previous state and restores it on destruction, so a run nested in another state's
    // run leaves the outer state current.
    explicit CurrentState(ScriptState* s) : saved_(tCurrentState) { tCurrentState = s; }
    ~CurrentState() { tCurrentState = saved_; }

private:
    ScriptState* saved_;
};

}  // namespace

ScriptState* currentScriptState() { return tCurrentState; }

namespace {

// The number of user function bodies running on this thread.
thread_local int tScriptCalls = 0;

// Counts up while in scope and down on leaving it; copying is deleted so each increment has
// exactly one decrement.
class ScriptCallCount {
public:
    ScriptCallCount() { ++tScriptCalls; }
    ~ScriptCallCount() { --tScriptCalls; }
    ScriptCallCount(const ScriptCallCount&) = delete;
    ScriptCallCount& operator=(const ScriptCallCount&) = delete;
};

}  // namespace

int scriptCallsRunning() noexcept { return tScriptCalls; }

namespace {

bool isDefaultPlaceholder(const ConstantSP& value) {
    // True only for a non-null scalar VOID that is a Void object reporting isDefault; any other
    // VOID argument is a real value.
    if (value.isNull() || value->getType() != DT_VOID || !value->isScalar()) return false;
    auto* v = dynamic_cast<const Void*>(value.get());
    return v != nullptr && v->isDefault();
}

}  // namespace

ConstantSP UserFunction::invoke(ScriptState& state, Heap* heap, ConstantSP* locals, size_t given,
                                const ConstantSP* captured) const {
    // locals must have at least frameSize slots, with the first `given` holding the arguments in
    // parameter order.
    Frame f{&state, heap, locals, nullptr};
    CurrentState current(&state);
    // Captured values go into their slots first, so default values evaluated below can read them.
    for (size_t i = 0; i < captureSlots.size(); ++i) locals[captureSlots[i]] = captured[i];
    // A default placeholder passed in any position (a partial application, a
    // host caller's bound arguments) takes the parameter's own default.
    for (size_t i = 0; i < given; ++i) {
        // A placeholder is replaced only when the parameter has a default; otherwise it stays as
        // the argument.
        if (params[i].defaultValue && isDefaultPlaceholder(locals[i])) locals[i] = params[i].defaultValue->eval(f);
    }
    // Missing trailing parameters take their defaults, evaluated in this frame. Example: def f(a,
    // b = a + 1) called as f(2) gives given = 1, then b = 3; with no default for b the call throws
    // instead.
    for (size_t i = given; i < params.size(); ++i) {
        if (!params[i].defaultValue)
            throw RuntimeException("Function '" + displayName() + "' needs a value for parameter '" +
                                   params[i].name + "'");
        locals[i] = params[i].defaultValue->eval(f);
    }
    // The depth guard and the call count cover only the body, not the default values evaluated
    // above.
    DepthGuard depth(state.callDepth);
    ScriptCallCount counted;
    body->exec(f);
    // A body that sets no result returns nothing().
    return f.result ? f.result : nothing();
}

ConstantSP UserFunction::call(ScriptState& state, Heap* heap, std::vector<ConstantSP>& args,
                              const ConstantSP* captured) const {
    // Too many arguments throw; too few are left to invoke, which uses defaults or throws.
    if (args.size() > params.size())
        throw RuntimeException("Function '" + displayName() + "' takes at most " + countText(int(params.size())) +
                               " but got " + std::to_string(args.size()));
    LocalFrame frame(frameSize);
    // A value handed in by a built-in, a query, a partial application or a host is the function's
    // own: a mutable parameter changes a share of what something else holds.
    for (size_t i = 0; i < args.size(); ++i)
        frame.data()[i] = params[i].isMutable && args[i].count() > 1 ? shareValue(args[i]) : args[i];
    return invoke(state, heap, frame.data(), args.size(), captured);
}

std::vector<StmtPtr> compileScript(const std::shared_ptr<ScriptState>& state, const ScriptAst& ast) {
    // No source is kept, so the compiled functions keep no node and cannot be compiled apart
    // later.
    return Compiler(state).script(ast);
}

std::vector<StmtPtr> compileScript(const std::shared_ptr<ScriptState>& state, std::shared_ptr<const ScriptAst> ast) {
    // The reference is taken before ast is moved into the Compiler, which then keeps the tree
    // alive for the functions' nodes.
    const ScriptAst& tree = *ast;
    return Compiler(state, std::move(ast)).script(tree);
}

namespace {

// The function compiled again in a state of its own, whose cells stand for
// every global name the function reaches.
std::shared_ptr<ScriptState> compileApart(const UserFunction& fn, Heap* heap, std::shared_ptr<UserFunction>& copy) {
    // An empty state: every global name the function reaches gets a cell here, so listing the
    // cells lists those names.
    auto state = std::make_shared<ScriptState>();
    state->heap = heap;
    // Throws if the function fails to compile; runsApart catches this and copyApart does not.
    copy = Compiler(state, fn.source).standalone(fn.node);
    return state;
}

bool mayCompileApart(const ConstantSP& value) {
    auto* def = dynamic_cast<const ScriptFunctionDef*>(value.get());
    // Refuses anything that is not a script function, and closures holding captured values.
    if (!def || !def->captured().empty()) return false;
    const UserFunction& fn = *def->function();
    // Also refused: functions compiled without their tree, lambdas with capture slots, and any
    // function with a mutable parameter.
    if (!fn.source || !fn.node || !fn.captureSlots.empty()) return false;
    for (const UserParam& p : fn.params)
        if (p.isMutable) return false;
    return true;
}

}  // namespace

bool runsApart(const ConstantSP& value) {
    if (!mayCompileApart(value)) return false;
    auto* def = static_cast<const ScriptFunctionDef*>(value.get());
    const UserFunction& fn = *def->function();
    const ScriptState& origin = *def->state();
    std::shared_ptr<UserFunction> copy;
    std::shared_ptr<ScriptState> apart;
    // A function that does not compile on its own does not run apart.
    try {
        apart = compileApart(fn, nullptr, copy);
    } catch (const std::exception&) {
        return false;
    }
    // A name the defining session gives a value or a function would mean
    // something else apart; names it does not know mean the same anywhere
    // (columns inside queries, shared tables, built-ins).
    for (const VariableCell& v : apart->variables) {
        const VariableCell* c = origin.findVariable(v.name);
        if (c && c->value) return false;
    }
    for (const FunctionCell& f : apart->functions) {
        const FunctionCell* c = origin.findFunction(f.name);
        if (!c || !c->fn) continue;
        // A call to itself is allowed only when the session's cell under that name holds this very
        // function.
        if (f.name == fn.name && c->fn.get() == &fn) continue;   // calls itself
        return false;
    }
    return true;
}

ConstantSP copyApart(const ConstantSP& value, Heap* heap) {
    // Returns null when the function is not eligible.
    if (!mayCompileApart(value)) return nullptr;
    auto* original = static_cast<const ScriptFunctionDef*>(value.get());
    const UserFunction& fn = *original->function();
    std::shared_ptr<UserFunction> copy;
    std::shared_ptr<ScriptState> state = compileApart(fn, heap, copy);
    if (!fn.name.empty())
        if (FunctionCell* self = state->findFunction(fn.name)) self->fn = copy;
    // The copy carries no captured values, which mayCompileApart has already required.
    ObjectPtr<ScriptFunctionDef> copied = new ScriptFunctionDef(state, copy, {});
    // The copy runs as the original does, whoever's worker compiled it.
    copied->runAs(original->runsAs());
    return copied;
}

ExprPtr compileQueryOver(const std::shared_ptr<ScriptState>& state, const SqlExpr* q, const ConstantSP& table) {
    // The query is compiled with no local scope, so its names resolve to columns, globals,
    // functions or built-ins.
    return Compiler(state).queryOver(q, table);
}

ConstantSP runStatements(ScriptState& state, const std::vector<StmtPtr>& stmts) {
    // No locals array: top-level code is compiled with no scope, so it never reads a local slot.
    Frame f{&state, state.heap, nullptr, nullptr};
    CurrentState current(&state);
    for (const StmtPtr& s : stmts) {
        // The result is cleared before each statement that is not an expression, so an earlier
        // expression's value does not survive a later assignment or loop.
        if (!s->isExpression()) f.result = nullptr;
        // A return statement ends the run and leaves its value as the result.
        if (s->exec(f) == Flow::Return) break;
    }
    return f.result ? f.result : nothing();
}

}  // namespace qrn::script
