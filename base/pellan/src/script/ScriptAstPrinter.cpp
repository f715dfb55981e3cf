/*
 * Turns a parsed script tree back into one line of script text. printAst prints a single node and
 * printScript prints the top-level statements joined by "; ". Both run a Printer that appends to
 * its out string while it recurses through the nodes. Binary and unary expressions and infix calls
 * are always parenthesised, so the grouping is explicit in the text. Literals carry type suffixes,
 * typed nulls or constructor forms. litTypeName and opText name literal types and operators, and
 * the printer uses them for unsuffixed literals and binary operators.
 */
#include <charconv>

#include "ScriptAst.h"

namespace qrn::script {

// Answers "?" for a value outside the listed cases. literal() uses it for the constructor form of
// types without a suffix.
const char* litTypeName(LitType t) {
    switch (t) {
        case LitType::Void: return "VOID";
        case LitType::Bool: return "BOOL";
        case LitType::Char: return "CHAR";
        case LitType::Short: return "SHORT";
        case LitType::Int: return "INT";
        case LitType::Long: return "LONG";
        case LitType::Date: return "DATE";
        case LitType::Month: return "MONTH";
        case LitType::Time: return "TIME";
        case LitType::Minute: return "MINUTE";
        case LitType::Second: return "SECOND";
        case LitType::DateTime: return "DATETIME";
        case LitType::Timestamp: return "TIMESTAMP";
        case LitType::NanoTime: return "NANOTIME";
        case LitType::NanoTimestamp: return "NANOTIMESTAMP";
        case LitType::Float: return "FLOAT";
        case LitType::Double: return "DOUBLE";
        case LitType::Symbol: return "SYMBOL";
        case LitType::String: return "STRING";
        case LitType::DateHour: return "DATEHOUR";
        case LitType::Duration: return "DURATION";
    }
    return "?";
}

// Neg and Sub both print "-". Pow prints as a word, so a binary power reads "(a pow b)".
const char* opText(Op op) {
    switch (op) {
        case Op::Add: return "+";
        case Op::Sub: return "-";
        case Op::Mul: return "*";
        case Op::Div: return "/";
        case Op::Ratio: return "\\";
        case Op::Mod: return "%";
        case Op::Pow: return "pow";
        case Op::Lt: return "<";
        case Op::Le: return "<=";
        case Op::Gt: return ">";
        case Op::Ge: return ">=";
        case Op::Eq: return "==";
        case Op::Ne: return "!=";
        case Op::And: return "and";
        case Op::Or: return "or";
        case Op::BitAnd: return "&";
        case Op::BitOr: return "|";
        case Op::BitXor: return "^";
        case Op::In: return "in";
        case Op::NotIn: return "not in";
        case Op::Like: return "like";
        case Op::NotLike: return "not like";
        case Op::Between: return "between";
        case Op::NotBetween: return "not between";
        case Op::Neg: return "-";
        case Op::Not: return "!";
        case Op::None: return "=";
    }
    return "?";
}

namespace {

// Letter for a typed null, printed after "00": Int gives "00i" and Double gives "00F". Types
// without a letter give "00?".
char nullLetter(LitType t) {
    switch (t) {
        case LitType::Bool: return 'b';
        case LitType::Char: return 'c';
        case LitType::Short: return 'h';
        case LitType::Int: return 'i';
        case LitType::Long: return 'l';
        case LitType::Float: return 'f';
        case LitType::Double: return 'F';
        case LitType::Date: return 'd';
        case LitType::Month: return 'M';
        case LitType::Time: return 't';
        case LitType::Minute: return 'm';
        case LitType::Second: return 's';
        case LitType::DateTime: return 'D';
        case LitType::Timestamp: return 'T';
        case LitType::NanoTime: return 'n';
        case LitType::NanoTimestamp: return 'N';
        case LitType::Symbol: return 'S';
        default: return '?';
    }
}

// All output goes to out, with no newlines; one Printer can serve only one print, since out is
// never cleared.
class Printer {
public:
    std::string out;

    void node(const Node* n) {
        // A missing child prints nothing. An empty for loop therefore prints "for (; ; ) "
        // followed by its body.
        if (!n) return;
        switch (n->kind) {
            case NodeKind::Literal: return literal(n->as<Literal>());
            case NodeKind::Vector: return list("[", n->as<VectorExpr>()->items, "]");
            case NodeKind::Tuple: {
                auto& items = n->as<TupleExpr>()->items;
                // A one-element tuple keeps a trailing comma, so "(x,)" is not read back as a
                // parenthesised x.
                if (items.size() == 1) {
                    out += "(";
                    node(items[0]);
                    out += ",)";
                    return;
                }
                return list("(", items, ")");
            }
            case NodeKind::Pair: {
                auto* p = n->as<PairExpr>();
                out += "(";
                node(p->first);
                out += ":";
                node(p->second);
                out += ")";
                return;
            }
            case NodeKind::Dict: {
                auto* d = n->as<DictExpr>();
                out += "{";
                // Keys and values are paired by index; values must be at least as long as keys.
                for (size_t k = 0; k < d->keys.size(); ++k) {
                    if (k) out += ", ";
                    node(d->keys[k]);
                    out += ": ";
                    node(d->values[k]);
                }
                out += "}";
                return;
            }
            case NodeKind::Var: out += n->as<VarExpr>()->name; return;
            case NodeKind::Unary: {
                auto* u = n->as<UnaryExpr>();
                out += "(";
                // Not prints "not " and every other unary operator prints "-", giving "(not x)" or
                // "(-x)".
                out += u->op == Op::Not ? "not " : "-";
                node(u->operand);
                out += ")";
                return;
            }
            case NodeKind::Binary: {
                auto* b = n->as<BinaryExpr>();
                out += "(";
                node(b->left);
                out += " ";
                out += opText(b->op);
                out += " ";
                node(b->right);
                out += ")";
                return;
            }
            case NodeKind::Call: {
                auto* c = n->as<CallExpr>();
                if (c->infix) {
                    out += "(";
                    // An infix call reads args[0] and args[1], so it needs at least two arguments
                    // and prints "(a f b)".
                    node(c->args[0]);
                    out += " ";
                    node(c->callee);
                    out += " ";
                    node(c->args[1]);
                    out += ")";
                    return;
                }
                node(c->callee);
                // argNames, when present, pairs with args by index; an empty name prints the
                // argument positionally, giving "f(x, y as n)".
                if (c->argNames.empty()) return list("(", c->args, ")");
                out += "(";
                for (size_t k = 0; k < c->args.size(); ++k) {
                    if (k) out += ", ";
                    node(c->args[k]);
                    if (!c->argNames[k].empty()) out += " as " + c->argNames[k];
                }
                out += ")";
                return;
            }
            case NodeKind::Partial: {
                auto* p = n->as<PartialExpr>();
                node(p->callee);
                // A partial application prints its bound arguments in braces, with an empty slot
                // for each unbound one: [1, null] gives "f{1, }".
                return list("{", p->args, "}");
            }
            case NodeKind::Index: {
                auto* ix = n->as<IndexExpr>();
                node(ix->object);
                out += "[";
                node(ix->index);
                out += "]";
                return;
            }
            case NodeKind::Member: {
                auto* m = n->as<MemberExpr>();
                node(m->object);
                out += ".";
                out += m->name;
                return;
            }
            case NodeKind::Function: return function(n->as<FunctionExpr>());
            case NodeKind::MetaCode:
                out += "<";
                node(n->as<MetaCodeExpr>()->expr);
                out += ">";
                return;
            case NodeKind::Sql: return sql(n->as<SqlExpr>());
            case NodeKind::Star: out += "*"; return;
            case NodeKind::ExprStmt: return node(n->as<ExprStmt>()->expr);
            case NodeKind::Assign: {
                auto* a = n->as<AssignStmt>();
                node(a->target);
                out += " ";
                // A compound assignment prints the operator before "=", so Add gives "x += 1" and
                // None gives "x = 1".
                if (a->op != Op::None) out += opText(a->op);
                out += "= ";
                node(a->value);
                return;
            }
            case NodeKind::MultiAssign: {
                auto* m = n->as<MultiAssignStmt>();
                // No brackets on either side: "a, b = 1, 2".
                list("", m->targets, "");
                out += " = ";
                return list("", m->values, "");
            }
            case NodeKind::If: {
                auto* s = n->as<IfStmt>();
                out += "if (";
                node(s->cond);
                out += ") ";
                node(s->then);
                if (s->otherwise) {
                    out += " else ";
                    node(s->otherwise);
                }
                return;
            }
            case NodeKind::For: {
                auto* f = n->as<ForStmt>();
                out += "for (";
                node(f->init);
                out += "; ";
                node(f->cond);
                out += "; ";
                node(f->step);
                out += ") ";
                return node(f->body);
            }
            case NodeKind::ForIn: {
                auto* f = n->as<ForInStmt>();
                out += "for (" + f->var + " in ";
                node(f->iterable);
                out += ") ";
                return node(f->body);
            }
            case NodeKind::While: {
                auto* w = n->as<WhileStmt>();
                out += "while (";
                node(w->cond);
                out += ") ";
                return node(w->body);
            }
            case NodeKind::DoWhile: {
                // A do-while uses the same node type as while, with the body printed first.
                auto* w = n->as<WhileStmt>();
                out += "do ";
                node(w->body);
                out += " while (";
                node(w->cond);
                out += ")";
                return;
            }
            case NodeKind::Break: out += "break"; return;
            case NodeKind::Continue: out += "continue"; return;
            case NodeKind::Return: {
                auto* r = n->as<ReturnStmt>();
                out += "return";
                if (r->value) {
                    out += " ";
                    node(r->value);
                }
                return;
            }
            case NodeKind::Share: {
                auto* s = n->as<ShareStmt>();
                out += "share ";
                node(s->value);
                out += " as " + s->name;
                return;
            }
            case NodeKind::Print: out += "print"; return list("(", n->as<PrintStmt>()->args, ")");
            case NodeKind::Try: {
                auto* t = n->as<TryStmt>();
                out += "try ";
                node(t->body);
                out += " catch";
                // The catch variable is optional: "try {...} catch {...}" or "try {...} catch (e)
                // {...}".
                if (!t->catchVar.empty()) out += " (" + t->catchVar + ")";
                out += " ";
                return node(t->handler);
            }
            case NodeKind::Block: {
                auto& stmts = n->as<BlockStmt>()->stmts;
                // An empty block prints "{ }" rather than "{  }".
                if (stmts.empty()) {
                    out += "{ }";
                    return;
                }
                out += "{ ";
                statements(stmts);
                out += " }";
                return;
            }
        }
    }

    // Separators go only between statements, never after the last one.
    void statements(const std::vector<Node*>& stmts) {
        for (size_t k = 0; k < stmts.size(); ++k) {
            if (k) out += "; ";
            node(stmts[k]);
        }
    }

private:
    void list(const char* open, const std::vector<Node*>& items, const char* close) {
        out += open;
        for (size_t k = 0; k < items.size(); ++k) {
            // Before an empty slot the separator is "," without the space, so [null, 2] prints "[,
            // 2]".
            if (k) out += items[k] ? ", " : ",";
            node(items[k]);
        }
        // A trailing empty slot gets a space before the closing text, but only when there is more
        // than one item, so [1, null] ends "1, ]".
        if (!items.empty() && !items.back() && items.size() > 1) out += " ";
        out += close;
    }

    // Only these five characters are escaped; every other byte, including other control
    // characters, is copied as it is.
    void escaped(const std::string& s) {
        out += '"';
        for (char c : s) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                default: out += c;
            }
        }
        out += '"';
    }

    void literal(const Literal* l) {
        // The Void null prints "NULL"; every other typed null uses "00" and a letter.
        if (l->isNull) {
            if (l->type == LitType::Void) {
                out += "NULL";
            } else {
                out += "00";
                out += nullLetter(l->type);
            }
            return;
        }
        switch (l->type) {
            // Int prints bare, and Long, Short and Char take the suffixes "l", "h" and "c": a long
            // 5 prints "5l".
            case LitType::Bool: out += l->i ? "true" : "false"; return;
            case LitType::Int: out += std::to_string(l->i); return;
            case LitType::Long: out += std::to_string(l->i) + "l"; return;
            case LitType::Short: out += std::to_string(l->i) + "h"; return;
            case LitType::Char: out += std::to_string(l->i) + "c"; return;
            case LitType::Float:
            case LitType::Double: {
                char buf[32];
                // Without a precision, to_chars writes the shortest text that reads back as the
                // same double, and 32 bytes hold any such text. Float values are held in the
                // double field too.
                auto r = std::to_chars(buf, buf + sizeof buf, l->d);
                out.append(buf, r.ptr);
                if (l->type == LitType::Float) out += "f";
                return;
            }
            case LitType::String: escaped(l->s); return;
            // A symbol prints with a leading backtick and no quoting or escaping.
            case LitType::Symbol: out += "`" + l->s; return;
            // The count is followed by the text held in s: i = 5 with s = "d" gives "5d".
            case LitType::Duration: out += std::to_string(l->i) + l->s; return;
            default:
                // Temporal types print in constructor form with the raw stored integer: a Date
                // with i = 1 gives "DATE(1)".
                out += litTypeName(l->type);
                out += "(" + std::to_string(l->i) + ")";
                return;
        }
    }

    void function(const FunctionExpr* f) {
        // A lambda prints parameter names only, so mutable flags and default values are not shown:
        // "(x, y) -> body".
        if (f->isLambda) {
            out += "(";
            for (size_t k = 0; k < f->params.size(); ++k) {
                if (k) out += ", ";
                out += f->params[k].name;
            }
            out += ") -> ";
            node(f->body);
            return;
        }
        // An unnamed function prints as "def (".
        out += f->name.empty() ? "def (" : "def " + f->name + "(";
        for (size_t k = 0; k < f->params.size(); ++k) {
            const Param& p = f->params[k];
            if (k) out += ", ";
            if (p.isMutable) out += "mutable ";
            out += p.name;
            if (p.defaultValue) {
                out += " = ";
                node(p.defaultValue);
            }
        }
        out += ") ";
        node(f->body);
    }

    void sql(const SqlExpr* q) {
        auto columns = [&]() {
            for (size_t k = 0; k < q->columns.size(); ++k) {
                if (k) out += ", ";
                const SqlColumn& c = q->columns[k];
                // An update column prints as "alias = expr", where the alias names the target
                // column; other kinds print "expr" with an optional " as alias".
                if (q->sqlKind == SqlKind::Update) {
                    out += c.alias + " = ";
                    node(c.expr);
                } else {
                    node(c.expr);
                    if (!c.alias.empty()) out += " as " + c.alias;
                }
            }
        };
        switch (q->sqlKind) {
            case SqlKind::Select:
            case SqlKind::Exec:
                out += q->sqlKind == SqlKind::Select ? "select " : "exec ";
                if (q->distinct) out += "distinct ";
                // top goes before the column list, as in "select top 10 a from t".
                if (q->top) {
                    out += "top ";
                    node(q->top);
                    out += " ";
                }
                columns();
                out += " from ";
                node(q->from);
                break;
            case SqlKind::Update:
                out += "update ";
                node(q->from);
                out += " set ";
                columns();
                break;
            case SqlKind::Delete:
                out += "delete from ";
                node(q->from);
                break;
        }
        // The clauses shared by all query kinds follow in a fixed order: where, group or context
        // by, csort, having, order by, limit.
        if (!q->where.empty()) {
            out += " where ";
            list("", q->where, "");
        }
        if (q->group != SqlGroup::None) {
            out += q->group == SqlGroup::GroupBy ? " group by " : " context by ";
            list("", q->groupBy, "");
        }
        if (!q->csort.empty()) {
            out += " csort ";
            for (size_t k = 0; k < q->csort.size(); ++k) {
                if (k) out += ", ";
                node(q->csort[k]);
                // csortDesc may be shorter than csort; a missing flag prints no "desc".
                if (k < q->csortDesc.size() && q->csortDesc[k]) out += " desc";
            }
        }
        if (q->having) {
            out += " having ";
            node(q->having);
        }
        if (!q->orderBy.empty()) {
            out += " order by ";
            for (size_t k = 0; k < q->orderBy.size(); ++k) {
                if (k) out += ", ";
                node(q->orderBy[k].expr);
                if (q->orderBy[k].desc) out += " desc";
            }
        }
        if (q->limit) {
            out += " limit ";
            node(q->limit);
        }
    }
};

}  // namespace

// A null node gives an empty string.
std::string printAst(const Node* node) {
    Printer p;
    p.node(node);
    return p.out;
}

std::string printScript(const ScriptAst& ast) {
    Printer p;
    // A script without a root gives an empty string. Top-level statements get no enclosing braces.
    if (ast.root) p.statements(ast.root->stmts);
    return p.out;
}

}  // namespace qrn::script
