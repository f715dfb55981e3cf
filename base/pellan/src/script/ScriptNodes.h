// Executable nodes of a compiled script and the state they run against. One
// virtual call per node and evaluation; values are whole engine values, so
// loops over elements happen inside the operators, never here.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Exceptions.h"
#include "FunctionDef.h"
#include "ScriptAst.h"
#include "ScriptInterpreter.h"
#include "ScriptValues.h"

namespace qrn::script {

struct UserFunction;

// A global variable; `value` is null while the name is undefined.
struct VariableCell {
    std::string name;
    ConstantSP value;
};

// A user-defined function by name; `fn` is null until its `def` has run. A definition replaced or
// undefined goes when nothing else holds it: a call running it, a function value and the compiled
// `def` that made it each hold their own reference.
struct FunctionCell {
    std::string name;
    std::shared_ptr<UserFunction> fn;
};

// Variables and functions of one interpreter. Cells live in deques, so their
// addresses stay valid for the compiled code that points at them.
struct ScriptState : std::enable_shared_from_this<ScriptState> {
    Heap* heap = nullptr;
    std::deque<VariableCell> variables;
    std::unordered_map<std::string, VariableCell*> variableIndex;
    std::deque<FunctionCell> functions;
    std::unordered_map<std::string, FunctionCell*> functionIndex;
    std::function<void(const std::string&)> printer;
    Mutex* callLock = nullptr;
    int callDepth = 0;

    VariableCell* variableCell(const std::string& name);
    FunctionCell* functionCell(const std::string& name);
    VariableCell* findVariable(const std::string& name) const;
    FunctionCell* findFunction(const std::string& name) const;
};

struct Frame {
    ScriptState* state;
    Heap* heap;
    ConstantSP* locals;   // the running function's slots; null at top level
    ConstantSP result;    // the returned value, or the last expression value at top level
};

enum class Flow : uint8_t { Normal, Break, Continue, Return };

class Expr {
public:
    virtual ~Expr() = default;
    virtual ConstantSP eval(Frame& f) const = 0;
    virtual bool isConstant() const { return false; }
    // Where a variable or constant keeps its value, so that a reader can skip
    // the count updates of a copy; null for computed values. Throws like eval
    // for an undefined variable.
    virtual const ConstantSP* ref(Frame&) const { return nullptr; }
    // Pure expressions (variables, constants and scalar arithmetic on them)
    // have no effects, so evalRaw may be tried before eval.
    virtual bool isPure() const { return false; }
    // The value unboxed, when it is a plain numeric scalar; false otherwise
    // (then eval gives the value).
    virtual bool evalRaw(Frame&, RawScalar&) const { return false; }
    // The value computed once: true with `raw` set when it is a plain non-null INT, LONG, DOUBLE
    // or BOOL scalar (`value` may then be empty), false with `value` holding it otherwise.
    // Conditions, operators and assignments read through it, so a scalar on its way between
    // them needs no object of its own.
    virtual bool evalRawOr(Frame& f, RawScalar& raw, ConstantSP& value) const;
    // The value an in-place call (a `!` built-in, a mutable parameter) changes: a variable's own
    // value or a dictionary's or tuple's member as it is; a literal, a column of a table or matrix,
    // or a vector a built-in answered that something else still holds, as a copy, so the change
    // stays with the value the script got.
    virtual ConstantSP evalToChange(Frame& f) const;
};
typedef std::unique_ptr<Expr> ExprPtr;

inline bool rawTruth(const RawScalar& r) { return r.type == DT_DOUBLE ? r.d != 0 : r.l != 0; }

// A condition's truth, without making a BOOL value when it can.
inline bool conditionHolds(const Expr& e, Frame& f) {
    RawScalar r;
    ConstantSP v;
    if (e.evalRawOr(f, r, v)) return rawTruth(r);
    return isTrue(v);
}

// The value of an evalRawOr result as an object: the one read when there was one.
inline const ConstantSP& boxedOf(const RawScalar& r, ConstantSP& value) {
    if (!value) value = box(r);
    return value;
}

// The value of e, borrowed from where it is kept when possible.
inline const ConstantSP& operand(const Expr& e, Frame& f, ConstantSP& holder) {
    if (const ConstantSP* r = e.ref(f)) return *r;
    holder = e.eval(f);
    return holder;
}

class Stmt {
public:
    virtual ~Stmt() = default;
    virtual Flow exec(Frame& f) const = 0;
    virtual bool isExpression() const { return false; }
};
typedef std::unique_ptr<Stmt> StmtPtr;

// Where an assignment stores.
class Target {
public:
    virtual ~Target() = default;
    virtual void store(Frame& f, ConstantSP value) const = 0;
    // The current value, for compound assignment.
    virtual ConstantSP load(Frame& f) const = 0;
    // A plain numeric scalar: variables write it into their current value
    // when nothing else holds that.
    virtual void storeRaw(Frame& f, const RawScalar& r) const { store(f, box(r)); }
    virtual bool loadRaw(Frame&, RawScalar&) const { return false; }
    // The element i of a vector a loop runs over.
    virtual void storeElement(Frame& f, const ConstantSP& vec, INDEX i) const { store(f, vec->get(i)); }
};
typedef std::unique_ptr<Target> TargetPtr;

struct UserParam {
    std::string name;
    ExprPtr defaultValue;
    bool isMutable = false;
};

struct UserFunction {
    std::string name;                // empty for lambdas and anonymous defs
    std::vector<UserParam> params;
    int frameSize = 0;
    std::vector<int> captureSlots;   // slots filled from the values captured at creation
    StmtPtr body;
    bool emptyBody = false;          // a def whose body has no statement: a call only binds its arguments
    // The tree it was compiled from, when kept: another state may compile it again.
    std::shared_ptr<const ScriptAst> source;
    const FunctionExpr* node = nullptr;

    // locals[0, given) hold the arguments; fills the captures and defaults
    // and runs the body.
    ConstantSP invoke(ScriptState& state, Heap* heap, ConstantSP* locals, size_t given,
                      const ConstantSP* captured) const;
    ConstantSP call(ScriptState& state, Heap* heap, std::vector<ConstantSP>& args,
                    const ConstantSP* captured = nullptr) const;
    std::string displayName() const { return name.empty() ? "lambda" : name; }
};

// ---- function values ----

// The native entry a script function holds (ScriptJitEntries.cpp).
struct ScriptJitEntry;

// A user function (or lambda with its captured values) as a FUNCTIONDEF.
class ScriptFunctionDef : public FunctionDef {
public:
    ScriptFunctionDef(std::shared_ptr<ScriptState> state, std::shared_ptr<UserFunction> fn,
                      std::vector<ConstantSP> captured);
    // A copy asks for its own entry: one without captured values finds the one its function has.
    ScriptFunctionDef(const ScriptFunctionDef& other);
    ScriptFunctionDef& operator=(const ScriptFunctionDef&) = delete;
    ~ScriptFunctionDef() override;
    using FunctionDef::call;
    ConstantSP call(Heap* heap, std::vector<ConstantSP>& arguments) override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    // A native entry that runs this function through the interpreter (ScriptJitEntries.cpp). The
    // entry is given back when the last value holding it goes, and may then go to another function:
    // whoever keeps the pointer keeps the function too.
    AvoltJitFuncPtr getAvoltJitFuncPtr() override;
    const std::shared_ptr<ScriptState>& state() const { return state_; }
    const std::shared_ptr<UserFunction>& function() const { return fn_; }
    const std::vector<ConstantSP>& captured() const { return captured_; }
    // The login its calls run as; runAs makes another one that (a copy compiled in a worker's session).
    std::string runsAs() const;
    void runAs(const std::string& user);

private:
    std::shared_ptr<ScriptState> state_;
    std::shared_ptr<UserFunction> fn_;
    std::vector<ConstantSP> captured_;
    std::shared_ptr<ScriptJitEntry> jitEntry_;  // set by the table's lock
    // Set when made by code that runs as another login than its session's (a lambda in meta-code one
    // login made and another evaluates): calls run as that login instead of the session's user.
    std::string maker_;
};

// Calls a FUNCTIONDEF value; throws for any other value.
ConstantSP callValue(Heap* heap, const ConstantSP& fn, std::vector<ConstantSP>& args);

// Calls a built-in: straight into its native entry when it has one.
ConstantSP callSystem(const SystemFunction& fn, Heap* heap, std::vector<ConstantSP>& args);
// Whether callSystem would call the built-in's registered native entry (in a JIT version).
bool callsNativeEntry(const SystemFunction& fn);

// Compiles the statements of a parsed script.
std::vector<StmtPtr> compileScript(const std::shared_ptr<ScriptState>& state, const ScriptAst& ast);
// The same, keeping the tree for the functions it defines (see copyApart).
std::vector<StmtPtr> compileScript(const std::shared_ptr<ScriptState>& state, std::shared_ptr<const ScriptAst> ast);

// Compiles a query tree whose table (when given) is that value rather than
// the tree's `from` expression.
ExprPtr compileQueryOver(const std::shared_ptr<ScriptState>& state, const SqlExpr* q, const ConstantSP& table);

// The state whose script or function the calling thread runs; null outside one.
ScriptState* currentScriptState();

// Runs meta-code (an expression, or a query object made by "sql") against the
// state's variables and functions.
ConstantSP evaluateCode(const std::shared_ptr<ScriptState>& state, const ConstantSP& code);

// Runs a compiled statement list at top level.
ConstantSP runStatements(ScriptState& state, const std::vector<StmtPtr>& stmts);

// A value kept in a variable or a container: a temporary value is adopted,
// a vector, pair or matrix held elsewhere is copied, anything else shared.
// With `counted` the caller passes the only handle it holds, so a count above
// one means something else (a table, a matrix, a tuple) holds the value too.
ConstantSP adoptValue(ConstantSP value, bool counted = true);
// Whether assignment copies a value of this form and type held elsewhere.
bool copiedOnAssignment(const Constant& value);

}  // namespace qrn::script
