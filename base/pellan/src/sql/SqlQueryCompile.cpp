// The query compiler: a parsed select/exec/update/delete into a QueryExpr, the
// names of its result columns, the where conditions a table applies at its source
// and having conditions over the grouped kernel's values.

#include "SqlQueryPlan.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "../functions/Executors.h"
#include "../functions/FunctionSupport.h"
#include "../functions/VectorSupport.h"
#include "GroupedAggregates.h"
#include "AnyVector.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Expression.h"
#include "HeldStorage.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "StreamTable.h"
#include "Table.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn::script {

namespace sqlplan {
namespace {

// A name inside a query. It searches the row contexts from innermost to outermost, so a column of
// a nested query's table hides a column of the same name in an outer query's table. Only when no
// context has the column, including when no query is running, does it evaluate the variable or
// function it was compiled with.
class ColumnRefExpr : public Expr {
public:
    ColumnRefExpr(std::string name, ExprPtr fallback) : name_(std::move(name)), fallback_(std::move(fallback)) {}
    ConstantSP eval(Frame& f) const override {
        // The first context holding the column wins. RowContext::column caches the gathered
        // column, so a second read of the same name within one context gathers nothing again.
        for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
            ConstantSP col = (*it)->column(name_);
            if (!col.isNull()) return col;
        }
        return fallback_->eval(f);
    }
    // What a `!` call or a mutable parameter gets in a query: a share of the column, so a change
    // never reaches the table.
    ConstantSP evalToChange(Frame& f) const override {
        // The same search as eval. Only the column path is wrapped in shareValue; the fallback
        // keeps its own evalToChange behaviour.
        for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
            ConstantSP col = (*it)->column(name_);
            if (!col.isNull()) return shareValue(col);
        }
        return fallback_->evalToChange(f);
    }

private:
    std::string name_;
    ExprPtr fallback_;
};

// count(*): the number of rows in view.
class RowCountExpr : public Expr {
public:
    // Only the innermost context counts: inside a nested query the count is that query's rows.
    // With no context it is 0.
    ConstantSP eval(Frame&) const override {
        return new Long(contexts.empty() ? 0 : contexts.back()->size());
    }
};

// `*` as an argument, as in count(*). It gives an index vector as long as the innermost context's
// rows, so an aggregate over it sees one non-null value per row in view.
class RowsInViewExpr : public Expr {
public:
    ConstantSP eval(Frame&) const override {
        return Util::createIndexVector(0, contexts.empty() ? 0 : contexts.back()->size());
    }
};

// ---------------------------------------------------------------- naming

std::string nameOf(const Node* n, size_t index) {
    // Result column names: a bare name keeps its own name. fn(a, ...) becomes fn_a from the first
    // argument when that argument is a name, so sum(price) gives "sum_price" and max(a, b) gives
    // "max_a". A call without a name first argument gives just fn. Anything else gives "col" plus
    // its position, so `x + 1` as the third item is "col2".
    if (n->kind == NodeKind::Var) return n->as<VarExpr>()->name;
    if (n->kind == NodeKind::Call) {
        const CallExpr* c = n->as<CallExpr>();
        if (c->callee->kind == NodeKind::Var) {
            std::string fn = c->callee->as<VarExpr>()->name;
            if (!c->args.empty() && c->args[0]->kind == NodeKind::Var) return fn + "_" + c->args[0]->as<VarExpr>()->name;
            return fn;
        }
    }
    return "col" + std::to_string(index);
}

// fn(column) with fn one of the built-in aggregates the grouped kernel computes.
void kernelAggregate(const Node* n, SelectItem& item, SqlCompileContext& ctx) {
    // The item is left untouched unless every test passes, so callers read an empty item.aggregate
    // as "not a kernel aggregate". Every argument must be a bare name, so sum(x + 1) is left to
    // general evaluation.
    if (n->kind != NodeKind::Call) return;
    const CallExpr* c = n->as<CallExpr>();
    if (c->callee->kind != NodeKind::Var || c->args.empty() || c->args.size() > 2) return;
    for (const Node* a : c->args)
        if (a->kind != NodeKind::Var) return;
    const std::string& fn = c->callee->as<VarExpr>()->name;
    bool weighted = fn == "wavg" || fn == "wsum";
    // wavg and wsum take exactly two names (value, weight), every other aggregate exactly one. For
    // example, wavg(price, qty) gives aggregate "wavg", column "price" and weight "qty", while
    // sum(a, b) is rejected.
    if (c->args.size() != (weighted ? 2u : 1u)) return;
    if (!weighted && fn != "sum" && fn != "avg" && fn != "count" && fn != "min" && fn != "max" && fn != "first" &&
        fn != "last" && !isSpreadAggregate(fn))
        return;
    // A user function or local of the same name shadows the built-in, and then the kernel must not
    // stand in for it.
    if (!ctx.callsBuiltin(fn)) return;
    item.aggregate = fn;
    item.aggregateColumn = c->args[0]->as<VarExpr>()->name;
    if (weighted) item.aggregateWeight = c->args[1]->as<VarExpr>()->name;
}

// Literals, negated literals and vectors of them: the same value inside the
// query as outside it.
bool literalOnly(const Node* n) {
    // Unlike rowFree, names are never accepted here, so the result does not depend on which
    // function is being compiled.
    switch (n->kind) {
        case NodeKind::Literal: return true;
        case NodeKind::Unary: return n->as<UnaryExpr>()->op == Op::Neg && literalOnly(n->as<UnaryExpr>()->operand);
        case NodeKind::Vector:
            for (const Node* i : n->as<VectorExpr>()->items)
                if (!literalOnly(i)) return false;
            return true;
        default: return false;
    }
}

// fn(names and literals) of a built-in with a grouped form, called with an
// argument count it takes. Whether each name is a column is known only when
// the query runs.
void groupedCall(const Node* n, SelectItem& item, SqlCompileContext& ctx) {
    if (n->kind != NodeKind::Call) return;
    const CallExpr* c = n->as<CallExpr>();
    // Named arguments rejected, as are argument counts outside the built-in's minimum and maximum.
    if (c->callee->kind != NodeKind::Var || c->args.empty() || !c->argNames.empty()) return;
    const std::string& fn = c->callee->as<VarExpr>()->name;
    if (!ctx.callsBuiltin(fn)) return;
    builtin::FunctionInfo row = builtin::groupedRow(fn);
    int count = static_cast<int>(c->args.size());
    if (!row.grouped || count < row.minArgs || count > row.maxArgs) return;
    std::vector<std::string> columns;
    std::vector<ExprPtr> literals;
    // Columns and literals stay parallel, one entry per argument. A name gets its column name
    // plus, for a local, the local's value; a literal gets an empty name plus its value. Any other
    // argument (for example, a nested call) returns before the item is changed.
    for (const Node* a : c->args) {
        if (a->kind == NodeKind::Var) {
            // a local stands for itself unless the table has a column of its name
            const std::string& name = a->as<VarExpr>()->name;
            columns.push_back(name);
            literals.push_back(ctx.isLocal(name) ? ctx.outside(a) : ExprPtr());
        } else if (literalOnly(a)) {
            columns.emplace_back();
            literals.push_back(ctx.outside(a));
        } else {
            return;
        }
    }
    // Set only once every argument has been accepted, so a partly matched call leaves the item as
    // it was.
    item.overGroups = row;
    item.groupedColumns = std::move(columns);
    item.groupedLiterals = std::move(literals);
}

bool isCountStar(const Node* n) {
    // Exactly one argument, which is `*`, to a callee named count. Whether count is shadowed is
    // not checked here.
    if (n->kind != NodeKind::Call) return false;
    const CallExpr* c = n->as<CallExpr>();
    return c->args.size() == 1 && c->args[0]->kind == NodeKind::Star && c->callee->kind == NodeKind::Var &&
           c->callee->as<VarExpr>()->name == "count";
}

// A node whose value does not depend on the rows: literals, vectors of
// them, and parameters or locals of the running function.
bool rowFree(const Node* n, SqlCompileContext& c) {
    // Like literalOnly, but it also accepts parameters and locals. These are fixed for the query's
    // run and may be evaluated once outside the rows.
    switch (n->kind) {
        case NodeKind::Literal: return true;
        case NodeKind::Var: return c.isLocal(n->as<VarExpr>()->name);
        case NodeKind::Unary: return n->as<UnaryExpr>()->op == Op::Neg && rowFree(n->as<UnaryExpr>()->operand, c);
        case NodeKind::Vector:
            for (const Node* i : n->as<VectorExpr>()->items)
                if (!rowFree(i, c)) return false;
            return true;
        default: return false;
    }
}

void pushCondition(const Node* w, QueryExpr& e, SqlCompileContext& c) {
    // A source condition needs a bare column on the left. A name that is a local is the variable,
    // not a column, so `where schema = schema` with a parameter schema is not pushed as a column
    // test. Operators other than the seven mapped below are not pushed.
    if (w->kind != NodeKind::Binary) return;
    const BinaryExpr* b = w->as<BinaryExpr>();
    if (b->left->kind != NodeKind::Var || c.isLocal(b->left->as<VarExpr>()->name)) return;
    PushedCondition p;
    p.column = b->left->as<VarExpr>()->name;
    switch (b->op) {
        case Op::Eq: p.kind = ScanCondition::EQ; break;
        case Op::Lt: p.kind = ScanCondition::LT; break;
        case Op::Le: p.kind = ScanCondition::LE; break;
        case Op::Gt: p.kind = ScanCondition::GT; break;
        case Op::Ge: p.kind = ScanCondition::GE; break;
        case Op::In: p.kind = ScanCondition::IN; break;
        case Op::Between: p.kind = ScanCondition::BETWEEN; break;
        default: return;
    }
    // `between` needs a pair whose two ends are both row-free; a missing end abandons the push.
    // For example, `where price > lo` with lo a parameter gives GT with value lo, while `where
    // price > qty` with qty a column is not pushed.
    if (p.kind == ScanCondition::BETWEEN) {
        if (b->right->kind != NodeKind::Pair) return;
        const PairExpr* range = b->right->as<PairExpr>();
        if (!range->first || !range->second || !rowFree(range->first, c) || !rowFree(range->second, c)) return;
        p.value = c.outside(range->first);
        p.high = c.outside(range->second);
    } else {
        if (!rowFree(b->right, c)) return;
        p.value = c.outside(b->right);
    }
    // The condition is pushed in addition to its copy in e.where, compiled before this call.
    e.pushed.push_back(std::move(p));
}

// Built-ins whose value at a row is a function of their arguments at that row.
bool elementWiseBuiltin(const std::string& fn) {
    // Checked by linear search. A name on this list also has to pass callsBuiltin, so a user
    // function of the same name is not taken as element-wise.
    static const char* const names[] = {
        "abs", "add", "and", "bar", "between", "bool", "ceil", "char", "date", "datetime", "dayOfMonth", "div",
        "double", "endsWith", "eq", "exp", "float", "floor", "ge", "gt", "hour", "iif", "ifNull", "ilike", "int",
        "isNull", "isValid", "le", "left", "like", "log", "log10", "long", "lower", "lt", "minute", "mod", "month",
        "monthOfYear", "mul", "nanotimestamp", "ne", "neg", "not", "nullFill", "or", "pow", "ratio", "right", "round",
        "second", "short", "signum", "sqrt", "startsWith", "string", "strlen", "sub", "substr", "symbol",
        "temporalAdd", "time", "timestamp", "upper", "weekday", "year"};
    return std::find(std::begin(names), std::end(names), fn) != std::end(names);
}

class RowWise {
public:
    RowWise(QueryExpr& e, SqlCompileContext& c) : e_(e), c_(c) {}

    // Result column names that order by may refer to. They are filled only after where, group keys
    // and select have been checked, so only order by can match them.
    std::vector<std::string> resultNames;
    // How many names matched resultNames. When it is non-zero, orderReadsResult is set.
    int resultRead = 0;

    // Whether n's value at a row depends on that row only; records the names it reads.
    bool check(const Node* n) {
        switch (n->kind) {
            case NodeKind::Literal: return true;
            case NodeKind::Var: {
                // order by may name a column of the result
                const std::string& v = n->as<VarExpr>()->name;
                if (std::find(resultNames.begin(), resultNames.end(), v) != resultNames.end()) {
                    ++resultRead;
                    return true;
                }
                // A name that is not a result column is recorded as a free name. Whether it is a
                // column or an outside value is settled when the query runs, so this never fails.
                return name(n, true);
            }
            // Any unary operator is accepted when its operand is row-wise.
            case NodeKind::Unary: return check(n->as<UnaryExpr>()->operand);
            case NodeKind::Binary: {
                const BinaryExpr* b = n->as<BinaryExpr>();
                if (!check(b->left)) return false;
                switch (b->op) {
                    case Op::In: case Op::NotIn: case Op::Like: case Op::NotLike:
                        // a set or a pattern: a literal, or a value from outside the rows
                        if (literalOnly(b->right)) return true;
                        // The right of in/like must be a whole value, not one element per row. So
                        // a name there is recorded with element false, and any expression other
                        // than a literal or name fails.
                        return b->right->kind == NodeKind::Var && name(b->right, false);
                    case Op::Between: case Op::NotBetween: {
                        if (b->right->kind != NodeKind::Pair) return false;
                        const PairExpr* range = b->right->as<PairExpr>();
                        // Both ends of the range must be present and row-wise themselves.
                        return range->first && range->second && check(range->first) && check(range->second);
                    }
                    default: return check(b->right);
                }
            }
            case NodeKind::Call: {
                const CallExpr* call = n->as<CallExpr>();
                // Named arguments and computed callees are not row-wise.
                if (call->callee->kind != NodeKind::Var || !call->argNames.empty()) return false;
                const std::string& fn = call->callee->as<VarExpr>()->name;
                if (!elementWiseBuiltin(fn) || !c_.callsBuiltin(fn)) return false;
                for (const Node* a : call->args)
                    if (!check(a)) return false;
                return true;
            }
            default: return false;
        }
    }

private:
    // Records n with its value compiled outside the rows. It always returns true so that check can
    // tail-call it.
    bool name(const Node* n, bool element) {
        FreeName free;
        free.name = n->as<VarExpr>()->name;
        free.value = c_.outside(n);
        free.element = element;
        e_.freeNames.push_back(std::move(free));
        return true;
    }

    QueryExpr& e_;
    SqlCompileContext& c_;
};

bool collectNames(const Node* n, std::vector<std::string>& out);

void checkRowWise(const SqlExpr* q, QueryExpr& e, SqlCompileContext& c) {
    RowWise rows(e, c);
    // The where conditions, group keys and select items are tested first, while resultNames is
    // still empty. `*` counts as row-wise.
    e.whereRowWise = std::all_of(q->where.begin(), q->where.end(), [&](const Node* w) { return rows.check(w); });
    e.keysRowWise = std::all_of(q->groupBy.begin(), q->groupBy.end(), [&](const Node* g) { return rows.check(g); });
    e.selectRowWise = std::all_of(q->columns.begin(), q->columns.end(), [&](const SqlColumn& col) {
        return col.expr->kind == NodeKind::Star || rows.check(col.expr);
    });
    // Bare columns and `*` are skipped: their names are already table columns.
    for (const SelectItem& item : e.select)
        if (!item.star && !item.plainColumn) rows.resultNames.push_back(item.name);
    e.orderRowWise =
        std::all_of(q->orderBy.begin(), q->orderBy.end(), [&](const SqlOrder& o) { return rows.check(o.expr); });
    e.orderReadsResult = rows.resultRead > 0;
    // names collects the where names first. whereColumns is set only when every where condition
    // could be read fully; otherwise it stays empty, meaning "unknown".
    std::vector<std::string> names;
    bool known = true;
    for (const Node* w : q->where) known = known && collectNames(w, names);
    if (known) {
        e.whereColumns = names;
        std::sort(e.whereColumns.begin(), e.whereColumns.end());
        e.whereColumns.erase(std::unique(e.whereColumns.begin(), e.whereColumns.end()), e.whereColumns.end());
    }
    // The same vector then gathers the order by names on top of the where names, so orderColumns
    // covers both.
    for (const SqlOrder& o : q->orderBy) known = known && collectNames(o.expr, names);
    // a name of the select list in order by reads the columns of that item
    for (size_t i = 0; i < e.select.size() && known; ++i) {
        const SelectItem& item = e.select[i];
        // names also holds where names, so a match is rechecked against order by alone below. For
        // example, `select x*2 as y ... order by y` records y's position in orderAliases and adds
        // x to names.
        if (item.star || item.plainColumn || std::find(names.begin(), names.end(), item.name) == names.end()) continue;
        bool ordered = std::any_of(q->orderBy.begin(), q->orderBy.end(), [&](const SqlOrder& o) {
            std::vector<std::string> mentioned;
            collectNames(o.expr, mentioned);
            return std::find(mentioned.begin(), mentioned.end(), item.name) != mentioned.end();
        });
        if (!ordered) continue;
        e.orderAliases.push_back(i);
        // An unreadable item expression makes the whole set unknown, and the loop stops.
        known = collectNames(q->columns[i].expr, names);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // Sorted and deduplicated; left empty when any part could not be read.
    if (known) e.orderColumns = std::move(names);
}

// from: a join built-in called on its arguments, kept apart so that the query
// may narrow the partitions its tables read.
void compileJoin(const SqlExpr* q, QueryExpr& e, SqlCompileContext& c) {
    // Only worth doing when some where condition was pushed. It needs a join call with at least
    // two positional arguments.
    if (e.pushed.empty() || !q->from || q->from->kind != NodeKind::Call) return;
    const CallExpr* call = q->from->as<CallExpr>();
    if (call->callee->kind != NodeKind::Var || !call->argNames.empty() || call->args.size() < 2) return;
    const std::string& fn = call->callee->as<VarExpr>()->name;
    // joins that keep each left row's columns as they are; equi joins drop the rows either side lacks
    bool inner = fn == "ej" || fn == "sej";
    if (!inner && fn != "lj" && fn != "lsj" && fn != "aj") return;
    if (!c.callsBuiltin(fn)) return;
    // The callee and arguments are compiled outside the rows: they are evaluated once to build the
    // tables.
    e.joinFunction = c.outside(call->callee);
    for (const Node* a : call->args) e.joinArgs.push_back(c.outside(a));
    e.joinNarrowsRight = inner;
}

// The names a query mentions; false when it cannot tell (a star, a nested
// function or query), so that every column must be read.
bool collectNames(const Node* n, std::vector<std::string>& out) {
    // An absent node, such as a missing having clause or pair end, mentions nothing and counts as
    // known.
    if (!n) return true;
    switch (n->kind) {
        case NodeKind::Literal: return true;
        case NodeKind::Var: out.push_back(n->as<VarExpr>()->name); return true;
        case NodeKind::Unary: return collectNames(n->as<UnaryExpr>()->operand, out);
        case NodeKind::Binary:
            return collectNames(n->as<BinaryExpr>()->left, out) && collectNames(n->as<BinaryExpr>()->right, out);
        case NodeKind::Pair: return collectNames(n->as<PairExpr>()->first, out) && collectNames(n->as<PairExpr>()->second, out);
        case NodeKind::Vector:
            for (const Node* i : n->as<VectorExpr>()->items)
                if (!collectNames(i, out)) return false;
            return true;
        case NodeKind::Tuple:
            for (const Node* i : n->as<TupleExpr>()->items)
                if (!collectNames(i, out)) return false;
            return true;
        case NodeKind::Call: {
            const CallExpr* call = n->as<CallExpr>();
            if (!collectNames(call->callee, out)) return false;
            for (size_t i = 0; i < call->args.size(); ++i) {
                // count(*) needs no column
                if (call->args[i]->kind == NodeKind::Star && call->args.size() == 1) continue;
                if (!collectNames(call->args[i], out)) return false;
            }
            return true;
        }
        case NodeKind::Partial: {
            const PartialExpr* p = n->as<PartialExpr>();
            if (!collectNames(p->callee, out)) return false;
            for (const Node* a : p->args)
                if (!collectNames(a, out)) return false;
            return true;
        }
        case NodeKind::Index: return collectNames(n->as<IndexExpr>()->object, out) && collectNames(n->as<IndexExpr>()->index, out);
        case NodeKind::Member: return collectNames(n->as<MemberExpr>()->object, out);
        // Stars, nested queries and any other kind give false, so the caller must read every
        // column.
        default: return false;
    }
}

void collectUsedColumns(const SqlExpr* q, QueryExpr& e) {
    std::vector<std::string> names;
    bool ok = true;
    // A `*` in the select list means every column. Because `ok &&` short-circuits, collection
    // stops at the first unknown part, so usedColumns may be partial while allColumns is true.
    for (const SqlColumn& col : q->columns) ok = ok && col.expr->kind != NodeKind::Star && collectNames(col.expr, names);
    for (const Node* w : q->where) ok = ok && collectNames(w, names);
    for (const Node* g : q->groupBy) ok = ok && collectNames(g, names);
    for (const Node* g : q->csort) ok = ok && collectNames(g, names);
    ok = ok && collectNames(q->having, names);
    for (const SqlOrder& o : q->orderBy) ok = ok && collectNames(o.expr, names);
    e.allColumns = !ok;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    e.usedColumns = std::move(names);
}

// A copy of a having condition over the grouped kernel's values: each
// aggregate it computes becomes a name of a hidden item; null when the
// condition holds anything else than operators, literals, such aggregates
// and aliases of the select list's aggregates.
class HavingOverGroups {
public:
    HavingOverGroups(QueryExpr& e, SqlCompileContext& c) : e_(e), c_(c) {}

    const Node* copy(const Node* n) {
        switch (n->kind) {
            // Literals are shared with the original tree. Only changed nodes are new, and these
            // are owned by made_.
            case NodeKind::Literal: return n;
            case NodeKind::Var: {
                // A name passes only as the alias of a select item that the kernel computes as an
                // aggregate. Any other name (a column, a local, an unaliased item) needs the
                // group's rows and makes the copy fail.
                const std::string& name = n->as<VarExpr>()->name;
                for (const SelectItem& item : e_.select)
                    if (item.aliased && item.name == name && !item.aggregate.empty()) return n;
                return nullptr;
            }
            case NodeKind::Unary: {
                const UnaryExpr* u = n->as<UnaryExpr>();
                const Node* operand = copy(u->operand);
                if (!operand) return nullptr;
                auto out = std::make_unique<UnaryExpr>();
                out->op = u->op;
                out->operand = const_cast<Node*>(operand);
                return keep(std::move(out));
            }
            case NodeKind::Binary: {
                const BinaryExpr* b = n->as<BinaryExpr>();
                // element-wise operators: over vectors of per-group values each element is a group's test
                if (b->op > Op::Or) return nullptr;
                const Node* left = copy(b->left);
                // The right side is copied only when the left succeeded, so a failure adds no
                // further hidden items.
                const Node* right = left ? copy(b->right) : nullptr;
                if (!right) return nullptr;
                auto out = std::make_unique<BinaryExpr>();
                out->op = b->op;
                out->left = const_cast<Node*>(left);
                out->right = const_cast<Node*>(right);
                return keep(std::move(out));
            }
            case NodeKind::Call: {
                SelectItem item;
                // count(*) is taken as the kernel's row count. Any other call must be a kernel
                // aggregate, else the copy fails.
                if (isCountStar(n)) {
                    item.aggregate = kCountRows;
                    item.expr = std::make_unique<RowCountExpr>();
                } else {
                    kernelAggregate(n, item, c_);
                    if (item.aggregate.empty()) return nullptr;
                    item.expr = c_.inQuery(n);
                }
                // Calls are matched by their printed text. For example, `having sum(x) > 10 and
                // sum(x) < 20` adds one hidden item, having_0_, and both places read that name.
                std::string text = printAst(n);
                auto seen = std::find(texts_.begin(), texts_.end(), text);
                size_t at = seen - texts_.begin();
                if (seen == texts_.end()) {
                    texts_.push_back(text);
                    item.name = "having_" + std::to_string(at) + "_";
                    e_.havingItems.push_back(std::move(item));
                }
                auto var = std::make_unique<VarExpr>();
                var->name = e_.havingItems[at].name;
                return keep(std::move(var));
            }
            default: return nullptr;
        }
    }

private:
    // Copies point into made_, so the vector must outlive the compiled expression. Here they are
    // used only up to the inQuery call in compileHavingOverGroups.
    const Node* keep(std::unique_ptr<Node> n) {
        made_.push_back(std::move(n));
        return made_.back().get();
    }

    QueryExpr& e_;
    SqlCompileContext& c_;
    std::vector<std::string> texts_;
    std::vector<std::unique_ptr<Node>> made_;
};

void compileHavingOverGroups(const Node* having, QueryExpr& e, SqlCompileContext& c) {
    HavingOverGroups over(e, c);
    const Node* n = over.copy(having);
    // the hidden names must not meet the select list's
    bool clash = std::any_of(e.havingItems.begin(), e.havingItems.end(), [&](const SelectItem& h) {
        return std::any_of(e.select.begin(), e.select.end(), [&](const SelectItem& s) { return s.name == h.name; });
    });
    // On failure havingItems is cleared and havingOverGroups stays null, so having runs over each
    // group's rows through e.having.
    if (!n || clash) {
        e.havingItems.clear();
        return;
    }
    e.havingOverGroups = c.inQuery(n);
}

}  // namespace
}  // namespace sqlplan

using namespace sqlplan;

ExprPtr compileQuery(const SqlExpr* q, SqlCompileContext& c) {
    auto e = std::make_unique<QueryExpr>();
    e->kind = q->sqlKind;
    e->group = q->group;
    // from is evaluated once, outside the rows.
    e->from = c.outside(q->from);
    for (size_t i = 0; i < q->columns.size(); ++i) {
        const SqlColumn& col = q->columns[i];
        SelectItem item;
        if (col.expr->kind == NodeKind::Star) {
            item.star = true;
        } else {
            // count(*) gets a row counter instead of a call. With no alias it is named "count"
            // rather than nameOf's "count".
            item.expr = isCountStar(col.expr) ? std::make_unique<RowCountExpr>() : c.inQuery(col.expr);
            item.name = !col.alias.empty() ? col.alias : (isCountStar(col.expr) ? "count" : nameOf(col.expr, i));
            item.plainColumn = col.expr->kind == NodeKind::Var && col.alias.empty();
            item.aliased = !col.alias.empty();
            // kernelAggregate runs first. For context by, groupedCall may also fill the
            // grouped-form fields. count(*) then overrides the aggregate name with kCountRows.
            kernelAggregate(col.expr, item, c);
            if (q->group == SqlGroup::ContextBy) groupedCall(col.expr, item, c);
            if (isCountStar(col.expr)) item.aggregate = kCountRows;
        }
        e->select.push_back(std::move(item));
    }
    // All where conditions are compiled before any is pushed. Pushing only adds source conditions.
    for (const Node* w : q->where) e->where.push_back(c.inQuery(w));
    for (const Node* w : q->where) pushCondition(w, *e, c);
    collectUsedColumns(q, *e);
    if (q->sqlKind == SqlKind::Select || q->sqlKind == SqlKind::Exec) {
        // Row-wise analysis and join narrowing run only for select and exec. checkRowWise reads
        // e->select, so it must come after the select loop.
        checkRowWise(q, *e, c);
        compileJoin(q, *e, c);
    }
    for (size_t i = 0; i < q->groupBy.size(); ++i) {
        e->groupBy.push_back(c.inQuery(q->groupBy[i]));
        e->groupNames.push_back(nameOf(q->groupBy[i], i));
        e->groupPlain.push_back(q->groupBy[i]->kind == NodeKind::Var);
    }
    // a last key interval(X, duration, fill, ...) fills the buckets without rows
    if (q->group == SqlGroup::GroupBy && !q->groupBy.empty() && q->groupBy.back()->kind == NodeKind::Call) {
        const CallExpr* call = q->groupBy.back()->as<CallExpr>();
        if (call->callee->kind == NodeKind::Var && call->callee->as<VarExpr>()->name == "interval" &&
            call->args.size() >= 3 && c.callsBuiltin("interval")) {
            e->intervalWidth = c.outside(call->args[1]);
            e->intervalFill = c.outside(call->args[2]);
        }
    }
    for (size_t i = 0; i < q->csort.size(); ++i)
        e->csort.push_back({c.inQuery(q->csort[i]), i < q->csortDesc.size() && q->csortDesc[i]});
    if (q->having) e->having = c.inQuery(q->having);
    // The select list is already built, so its aliased aggregates can be resolved here. The
    // over-groups form is tried only for group by.
    if (q->having && q->group == SqlGroup::GroupBy) compileHavingOverGroups(q->having, *e, c);
    for (const SqlOrder& o : q->orderBy) {
        OrderItem item{c.inQuery(o.expr), o.desc, {}, false};
        // an expression of the select list orders by its result column
        std::string text = printAst(o.expr);
        // The loop does not stop at a match, so the last select item with the same printed text
        // wins. Bare names are excluded; they are matched as result names instead. For example,
        // `select sum(x) ... group by k order by sum(x)` sets selected to "sum_x".
        for (size_t i = 0; i < q->columns.size(); ++i)
            if (q->columns[i].expr->kind != NodeKind::Star && o.expr->kind != NodeKind::Var &&
                printAst(q->columns[i].expr) == text)
                item.selected = e->select[i].name;
        // A call after group by that matches no select item, such as `order by max(y)` with max(y)
        // not selected, is evaluated over each group's rows.
        item.perGroup = item.selected.empty() && q->group == SqlGroup::GroupBy && o.expr->kind == NodeKind::Call;
        e->orderBy.push_back(std::move(item));
    }
    e->distinct = q->distinct;
    // top and limit are compiled outside the rows: each is one value for the whole query.
    if (q->top) e->top = c.outside(q->top);
    if (q->limit) e->limit = c.outside(q->limit);
    return e;
}

ExprPtr rowsInView() { return std::make_unique<RowsInViewExpr>(); }

ExprPtr columnReference(const std::string& name, ExprPtr fallback) {
    return std::make_unique<ColumnRefExpr>(name, std::move(fallback));
}


}  // namespace qrn::script
