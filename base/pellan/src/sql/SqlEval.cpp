// Running meta-code: an expression by its text; a "sql" query object by a
// query tree made of its parts, compiled as the same query in a script would be.
#include <deque>
#include <new>

#include "../script/ScriptNodes.h"
#include "Heap.h"
#include "MetaCode.h"
#include "ScriptParser.h"
#include "SqlCode.h"
#include "SqlEngine.h"

namespace qrn::script {

namespace {

// The parsed parts of one query object and the tree over them; the trees
// live as long as the builder.
class QueryTree {
public:
    // Builds the query tree for one query object. The kind starts as Exec or Select from the exec
    // flag, and an Update or Delete statement overrides it. Each part is parsed from its own text.
    // Ascending flags are stored inverted as descending flags. Several having conditions are
    // folded left into And nodes, so h1, h2, h3 become ((h1 and h2) and h3). The returned tree
    // points into arena_ and parts_, so it is valid only while this builder lives.
    SqlExpr* build(const sql::SqlCode& code) {
        q_ = arena_.make<SqlExpr>(1, 1);
        q_->sqlKind = code.exec ? SqlKind::Exec : SqlKind::Select;
        if (code.statement == sql::SqlCode::Statement::Update) q_->sqlKind = SqlKind::Update;
        if (code.statement == sql::SqlCode::Statement::Delete) q_->sqlKind = SqlKind::Delete;
        for (const ConstantSP& part : code.select) q_->columns.push_back(column(part));
        // A from that is meta-code is parsed as an expression naming the table. Any other from
        // gets a bare variable node, because evaluateCode passes the table value itself to
        // compileQueryOver.
        q_->from = isCode(code.from) ? parse(sql::codeText(code.from)) : arena_.make<VarExpr>(1, 1);
        for (const ConstantSP& w : code.where) q_->where.push_back(condition(w));
        // The grouping mode is set only when there are keys, so an empty groupBy leaves the query
        // ungrouped whatever contextBy says.
        if (!code.groupBy.empty()) q_->group = code.contextBy ? SqlGroup::ContextBy : SqlGroup::GroupBy;
        for (const ConstantSP& g : code.groupBy) q_->groupBy.push_back(key(g));
        // csort and csortAsc are indexed together. flagsOf sizes csortAsc to csort, so every index
        // is valid.
        for (size_t i = 0; i < code.csort.size(); ++i) {
            q_->csort.push_back(key(code.csort[i]));
            q_->csortDesc.push_back(!code.csortAsc[i]);
        }
        if (!code.having.empty()) {
            // several conditions must all hold
            Node* h = condition(code.having[0]);
            for (size_t i = 1; i < code.having.size(); ++i) {
                auto* both = arena_.make<BinaryExpr>(1, 1);
                both->op = Op::And;
                both->left = h;
                both->right = condition(code.having[i]);
                h = both;
            }
            q_->having = h;
        }
        for (size_t i = 0; i < code.orderBy.size(); ++i) {
            SqlOrder o;
            o.expr = key(code.orderBy[i]);
            o.desc = !code.orderAsc[i];
            q_->orderBy.push_back(o);
        }
        // limit is a scalar that sqlFn checked to be integral or logical. It becomes a Long
        // literal node.
        if (code.limit) {
            auto* lit = arena_.make<Literal>(1, 1);
            lit->type = LitType::Long;
            lit->i = code.limit->getLong();
            q_->limit = lit;
        }
        return q_;
    }

private:
    // arena_ owns the nodes built directly here. parts_ owns one parsed tree per part. A deque
    // keeps earlier elements in place as new ones are added, so node pointers into earlier trees
    // stay valid.
    ScriptAst arena_;
    std::deque<ScriptAst> parts_;
    SqlExpr* q_ = nullptr;

    static bool isCode(const ConstantSP& v) { return v && v->getType() == DT_CODE; }
    static bool isName(const ConstantSP& v) {
        return v && v->isScalar() && (v->getType() == DT_STRING || v->getType() == DT_SYMBOL);
    }

    // The text is parsed as a query expression, and its first statement is expected to be an
    // expression statement whose expression is returned.
    Node* parse(const std::string& text) {
        parts_.push_back(parseQueryExpression(text));
        return parts_.back().root->stmts[0]->as<ExprStmt>()->expr;
    }

    Node* star() { return arena_.make<StarExpr>(1, 1); }

    // A plain string names a column; meta-code is its expression.
    Node* key(const ConstantSP& part) {
        // A name is used as written, and meta-code by its script text. Either one may be "*",
        // which becomes a star node.
        std::string text = isName(part) ? part->getString() : sql::codeText(part);
        if (text == "*") return star();
        if (!isName(part)) return parse(text);
        // The name must read back as itself: "a-b" would be a subtraction.
        Node* n = nullptr;
        // A bad_alloc is rethrown. Any other parse failure leaves n null, so the name is refused
        // below. For example, "price" parses to the variable price and is kept, while "a-b" parses
        // to a subtraction and is refused.
        try {
            n = parse(text);
        } catch (const std::bad_alloc&) {
            throw;  // no fault of the name
        } catch (const std::exception&) {
        }
        if (n == nullptr || n->kind != NodeKind::Var || n->as<VarExpr>()->name != text)
            throw RuntimeException("sql: The column name '" + text +
                                   "' cannot be written in a query: a name there is ASCII letters, digits and _, not "
                                   "starting with a digit and not a keyword; rename the column first (rename!)");
        return n;
    }

    Node* condition(const ConstantSP& part) { return parse(sql::codeText(part)); }

    // A column alias object gives its expression text and its alias. Any other part is treated as
    // a key, so a string names a column and meta-code becomes its expression.
    SqlColumn column(const ConstantSP& part) {
        SqlColumn c;
        ConstantSP obj = sql::codeObject(part);
        if (auto* a = dynamic_cast<sql::ColumnAliasCode*>(obj.get())) {
            c.expr = a->expr() == "*" ? star() : parse(a->expr());
            c.alias = a->alias();
            return c;
        }
        c.expr = key(part);
        return c;
    }
};

}  // namespace

// Three cases are handled in turn: a query object is compiled and run over the table, a call
// object runs its function value on its evaluated arguments, and any other meta-code is parsed
// from its text and run as script.
ConstantSP evaluateCode(const std::shared_ptr<ScriptState>& state, const ConstantSP& code) {
    if (!code) throw RuntimeException("Only meta-code can be evaluated");
    // Meta-code runs as the login that made it, whoever evaluates it.
    const std::string maker = makerOfCode(code);
    // ActingAs keeps a pointer to maker, so maker is declared first and outlives it for the whole
    // evaluation.
    ActingAs as(&maker);
    ConstantSP obj = sql::codeObject(code);
    if (auto* q = dynamic_cast<sql::SqlCode*>(obj.get())) {
        QueryTree tree;
        const SqlExpr* query = tree.build(*q);
        // When from is meta-code, the tree already names the table, so no table value is passed.
        ConstantSP table = q->from->getType() == DT_CODE ? ConstantSP() : q->from;
        ExprPtr compiled = compileQueryOver(state, query, table);
        Frame f{state.get(), state->heap, nullptr, nullptr};
        return compiled->eval(f);
    }
    if (auto* c = dynamic_cast<sql::CallCode*>(obj.get())) {
        std::vector<ConstantSP> args;
        // Arguments that are meta-code are evaluated first, recursively and as the same maker.
        // Other arguments are passed as they are.
        for (const ConstantSP& a : c->arguments())
            args.push_back(a->getType() == DT_CODE ? evaluateCode(state, a) : a);
        return callValue(state->heap, c->function(), args);
    }
    // Reached by values that are neither a query nor a call object. A value that is not code is
    // refused here.
    if (code->getType() != DT_CODE) throw RuntimeException("Only meta-code can be evaluated");
    ScriptAst ast = parseExpression(sql::codeText(code));
    std::vector<StmtPtr> compiled = compileScript(state, ast);
    return runStatements(*state, compiled);
}

}  // namespace qrn::script
