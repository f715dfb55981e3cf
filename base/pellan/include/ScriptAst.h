// Syntax tree of the script language.
//
// Nodes are plain structs owned by a ScriptAst (an arena of nodes); they refer
// to each other by raw pointer and live as long as the ScriptAst. Every node
// keeps the line and column (1-based) of its first token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qrn::script {

// Literal kinds carry the engine's DATA_TYPE codes so that the evaluator maps
// them one to one.
enum class LitType : uint8_t {
    Void = 0,
    Bool = 1,
    Char = 2,
    Short = 3,
    Int = 4,
    Long = 5,
    Date = 6,
    Month = 7,
    Time = 8,
    Minute = 9,
    Second = 10,
    DateTime = 11,
    Timestamp = 12,
    NanoTime = 13,
    NanoTimestamp = 14,
    Float = 15,
    Double = 16,
    Symbol = 17,
    String = 18,
    DateHour = 28,
    Duration = 36,
};

// Upper-case type name ("INT", "NANOTIMESTAMP", ...).
const char* litTypeName(LitType t);

enum class NodeKind : uint8_t {
    // expressions
    Literal,
    Vector,     // [a, b] or blank-separated literals
    Tuple,      // (a, b)
    Pair,       // a:b
    Dict,       // {k: v}
    Var,        // name, name!, Module::name
    Unary,
    Binary,
    Call,       // f(x), and x f y (infix form)
    Partial,    // f{a, }
    Index,      // v[i]
    Member,     // t.col
    Function,   // def name(...) {...}, def (...) {...}, x -> expr
    MetaCode,   // <expr>
    Sql,        // select / exec / update / delete
    Star,       // * in a select list or count(*)
    // statements
    ExprStmt,
    Assign,
    MultiAssign,
    If,
    For,
    ForIn,
    While,
    DoWhile,
    Break,
    Continue,
    Return,
    Share,
    Print,
    Try,
    Block,
};

enum class Op : uint8_t {
    // binary
    Add, Sub, Mul, Div, Ratio, Mod, Pow,
    Lt, Le, Gt, Ge, Eq, Ne,
    And, Or,
    BitAnd, BitOr, BitXor,
    In, NotIn, Like, NotLike, Between, NotBetween,
    // unary
    Neg, Not,
    // marks a plain '=' in Assign
    None,
};

// Source spelling of an operator ("+", "and", "not in", ...).
const char* opText(Op op);

struct Node {
    NodeKind kind;
    int line = 0;
    int col = 0;
    explicit Node(NodeKind k) : kind(k) {}
    virtual ~Node() = default;

    template <class T> T* as() { return static_cast<T*>(this); }
    template <class T> const T* as() const { return static_cast<const T*>(this); }
};

struct Literal : Node {
    LitType type = LitType::Void;
    bool isNull = false;
    int64_t i = 0;      // integral, temporal counts, BOOL 0/1, DURATION count
    double d = 0;       // FLOAT, DOUBLE
    std::string s;      // STRING, SYMBOL; DURATION unit ("ms", "d", ...)
    Literal() : Node(NodeKind::Literal) {}
};

struct VectorExpr : Node {
    std::vector<Node*> items;
    bool blankSeparated = false;
    VectorExpr() : Node(NodeKind::Vector) {}
};

struct TupleExpr : Node {
    std::vector<Node*> items;
    TupleExpr() : Node(NodeKind::Tuple) {}
};

// Either side may be null in an index: v[:3], v[2:].
struct PairExpr : Node {
    Node* first = nullptr;
    Node* second = nullptr;
    PairExpr() : Node(NodeKind::Pair) {}
};

struct DictExpr : Node {
    std::vector<Node*> keys;     // a bare identifier key is a STRING literal
    std::vector<Node*> values;
    DictExpr() : Node(NodeKind::Dict) {}
};

struct VarExpr : Node {
    std::string name;
    VarExpr() : Node(NodeKind::Var) {}
};

struct UnaryExpr : Node {
    Op op = Op::Neg;
    Node* operand = nullptr;
    UnaryExpr() : Node(NodeKind::Unary) {}
};

struct BinaryExpr : Node {
    Op op = Op::Add;
    Node* left = nullptr;
    Node* right = nullptr;   // for Between: a Pair
    BinaryExpr() : Node(NodeKind::Binary) {}
};

struct CallExpr : Node {
    Node* callee = nullptr;
    std::vector<Node*> args;
    // `expr as name` arguments: the name per argument, empty when none
    // (the whole vector stays empty when no argument has one).
    std::vector<std::string> argNames;
    bool infix = false;      // written as `x f y`
    CallExpr() : Node(NodeKind::Call) {}
};

// Null entries are the open positions: f{a, } leaves the second open.
struct PartialExpr : Node {
    Node* callee = nullptr;
    std::vector<Node*> args;
    PartialExpr() : Node(NodeKind::Partial) {}
};

struct IndexExpr : Node {
    Node* object = nullptr;
    Node* index = nullptr;
    IndexExpr() : Node(NodeKind::Index) {}
};

struct MemberExpr : Node {
    Node* object = nullptr;
    std::string name;
    MemberExpr() : Node(NodeKind::Member) {}
};

struct Param {
    std::string name;
    Node* defaultValue = nullptr;
    bool isMutable = false;
};

// def name(...) {...} (a statement when named), def (...) {...} and lambdas.
// A lambda's body is an expression; a def's body is a Block.
struct FunctionExpr : Node {
    std::string name;
    std::vector<Param> params;
    Node* body = nullptr;
    bool isLambda = false;
    FunctionExpr() : Node(NodeKind::Function) {}
};

struct MetaCodeExpr : Node {
    Node* expr = nullptr;
    std::string text;   // the source between '<' and '>', trimmed
    MetaCodeExpr() : Node(NodeKind::MetaCode) {}
};

enum class SqlKind : uint8_t { Select, Exec, Update, Delete };
enum class SqlGroup : uint8_t { None, GroupBy, ContextBy };

struct SqlColumn {
    Node* expr = nullptr;
    std::string alias;
};

struct SqlOrder {
    Node* expr = nullptr;
    bool desc = false;
};

// The clauses of a query; absent ones stay empty or null.
struct SqlExpr : Node {
    SqlKind sqlKind = SqlKind::Select;
    std::vector<SqlColumn> columns;   // select / exec list; update: `set` items (alias = column)
    Node* top = nullptr;
    Node* from = nullptr;
    std::vector<Node*> where;         // conditions, all must hold
    SqlGroup group = SqlGroup::None;
    std::vector<Node*> groupBy;
    std::vector<Node*> csort;
    std::vector<bool> csortDesc;      // per csort item: `desc` given
    Node* having = nullptr;
    std::vector<SqlOrder> orderBy;
    Node* limit = nullptr;
    bool distinct = false;            // select distinct: each result row once
    SqlExpr() : Node(NodeKind::Sql) {}
};

struct StarExpr : Node {
    StarExpr() : Node(NodeKind::Star) {}
};

// ---- statements ----

struct ExprStmt : Node {
    Node* expr = nullptr;
    ExprStmt() : Node(NodeKind::ExprStmt) {}
};

// target = value, or target op= value (op is Op::None for '=').
struct AssignStmt : Node {
    Node* target = nullptr;   // Var, Index or Member
    Op op = Op::None;
    Node* value = nullptr;
    AssignStmt() : Node(NodeKind::Assign) {}
};

// a, b = 1, 2 (as many values as targets) or a, b = f() (one value to unpack).
struct MultiAssignStmt : Node {
    std::vector<Node*> targets;
    std::vector<Node*> values;
    MultiAssignStmt() : Node(NodeKind::MultiAssign) {}
};

struct IfStmt : Node {
    Node* cond = nullptr;
    Node* then = nullptr;
    Node* otherwise = nullptr;
    IfStmt() : Node(NodeKind::If) {}
};

struct ForStmt : Node {
    Node* init = nullptr;    // each part may be null
    Node* cond = nullptr;
    Node* step = nullptr;
    Node* body = nullptr;
    ForStmt() : Node(NodeKind::For) {}
};

struct ForInStmt : Node {
    std::string var;
    Node* iterable = nullptr;
    Node* body = nullptr;
    ForInStmt() : Node(NodeKind::ForIn) {}
};

struct WhileStmt : Node {
    Node* cond = nullptr;
    Node* body = nullptr;
    explicit WhileStmt(NodeKind k = NodeKind::While) : Node(k) {}
};

struct JumpStmt : Node {   // Break, Continue
    explicit JumpStmt(NodeKind k) : Node(k) {}
};

struct ReturnStmt : Node {
    Node* value = nullptr;
    ReturnStmt() : Node(NodeKind::Return) {}
};

struct ShareStmt : Node {
    Node* value = nullptr;
    std::string name;
    ShareStmt() : Node(NodeKind::Share) {}
};

struct PrintStmt : Node {
    std::vector<Node*> args;
    PrintStmt() : Node(NodeKind::Print) {}
};

struct TryStmt : Node {
    Node* body = nullptr;
    std::string catchVar;    // empty when `catch` names no variable
    Node* handler = nullptr;
    TryStmt() : Node(NodeKind::Try) {}
};

struct BlockStmt : Node {
    std::vector<Node*> stmts;
    BlockStmt() : Node(NodeKind::Block) {}
};

// Owns every node of one parsed script.
class ScriptAst {
public:
    ScriptAst() = default;
    ScriptAst(ScriptAst&&) = default;
    ScriptAst& operator=(ScriptAst&&) = default;

    template <class T, class... A> T* make(int line, int col, A&&... args) {
        auto node = std::make_unique<T>(std::forward<A>(args)...);
        node->line = line;
        node->col = col;
        T* raw = node.get();
        nodes_.push_back(std::move(node));
        return raw;
    }

    BlockStmt* root = nullptr;
    size_t nodeCount() const { return nodes_.size(); }

private:
    std::vector<std::unique_ptr<Node>> nodes_;
};

// Canonical text of a tree for tests and diagnostics: binary expressions fully
// parenthesised, statements separated by "; ".
std::string printAst(const Node* node);
// The root statements of a script, separated by "; ".
std::string printScript(const ScriptAst& ast);

}  // namespace qrn::script
