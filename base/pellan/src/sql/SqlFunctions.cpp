// The meta-code built-ins: parseExpr, eval, makeCall, expression, binaryExpr,
// sqlCol, sqlColAlias and sql, and the host operators of the same meaning.
#include <cctype>
#include <mutex>

#include "FunctionDef.h"
#include "Heap.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "ScriptInterpreter.h"
#include "ScriptParser.h"
#include "Session.h"
#include "SystemFunction.h"
#include "SystemUtil.h"
#include "Table.h"
#include "SqlCode.h"
#include "SqlEngine.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "../functions/VectorSupport.h"
#include "../script/ScriptNodes.h"

namespace qrn {

namespace sql {

namespace {

using builtin::Call;

ConstantSP metaOf(const std::string& text) { return new MetaCode(ConstantSP(new ExpressionCode(text))); }
ConstantSP metaOver(const ConstantSP& code) { return new MetaCode(code); }

// Only scalar strings and symbols count as text.
bool isText(const ConstantSP& v) {
    return v && v->isScalar() && (v->getType() == DT_STRING || v->getType() == DT_SYMBOL);
}

// Both a missing value and a scalar void count as an omitted argument.
bool isAbsent(const ConstantSP& v) { return !v || (v->getType() == DT_VOID && v->isScalar()); }

// A list argument: nothing, one item, or a vector of items (nested vectors flattened).
void collect(const ConstantSP& v, std::vector<ConstantSP>& out) {
    // An absent value adds nothing. Vectors are walked recursively, so [a, [b, c]] adds a, b and c
    // in order.
    if (isAbsent(v)) return;
    Util::checkValueNesting();  // nested vectors are flattened level by level
    if (v->getForm() == DF_VECTOR) {
        for (INDEX i = 0; i < v->size(); ++i) collect(v->get(i), out);
        return;
    }
    out.push_back(v);
}

std::vector<ConstantSP> listOf(const ConstantSP& v) {
    std::vector<ConstantSP> out;
    collect(v, out);
    return out;
}

// Gives one flag per item, true by default. A scalar applies to every item, and a vector sets
// items by position. Positions past the vector's end, and null elements, stay true. For example, n
// = 3 with v = [false] gives false, true, true.
std::vector<bool> flagsOf(const ConstantSP& v, size_t n) {
    std::vector<bool> out(n, true);
    if (isAbsent(v)) return out;
    for (size_t i = 0; i < n; ++i) {
        ConstantSP x = v->isScalar() ? v : (INDEX(i) < v->size() ? v->get(INDEX(i)) : ConstantSP());
        if (x && !x->isNull()) out[i] = x->getBool() != 0;
    }
    return out;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Fails through the built-in's error path, naming the built-in and the argument, unless the value
// is a scalar string or symbol.
std::string textArg(const ConstantSP& v, const char* fn, const char* what) {
    if (!isText(v)) builtin::fail(fn, std::string(what) + " must be a string");
    return v->getString();
}

// The text that names a function value in code. A partial application is written with its fixed
// arguments (sub{10}), so code read back from text calls what the value calls.
std::string functionName(const ConstantSP& fn, const char* caller) {
    if (!fn || fn->getType() != DT_FUNCTIONDEF)
        builtin::fail(caller, "The function must be a function value");
    if (auto* partial = dynamic_cast<PartialFunctionDef*>(fn.get())) {
        // A partial application is accepted only over a named function that is not itself partial.
        // Its script text is then returned.
        if (partial->getFunction().isNull() || partial->getFunction()->getName().empty() ||
            dynamic_cast<PartialFunctionDef*>(partial->getFunction().get()))
            builtin::fail(caller, "A partial application of a function without a name cannot be written in code");
        return partial->getScript();
    }
    const std::string& name = static_cast<FunctionDef*>(fn.get())->getName();
    if (name.empty()) builtin::fail(caller, "The function must be a named function");
    return name;
}

// Built-ins named by a keyword read back only as their operator.
const char* keywordOperator(const std::string& name) {
    for (const char* k : {"in", "and", "or", "not"})
        if (name == k) return k;
    return nullptr;
}

// Operand text, bracketed unless it is a plain name or literal.
std::string operand(const ConstantSP& v) {
    // An operand stays bare only when it is non-empty and made of letters, digits, '_' and '.'. So
    // "x" and "1.5" stay as they are, "a + b" becomes "(a + b)", "-1" becomes "(-1)" and empty
    // text becomes "()".
    std::string text = codeText(v);
    bool simple = !text.empty();
    for (char c : text) simple = simple && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.');
    return simple ? text : "(" + text + ")";
}

// Operator keys: the operator's script text, '_' and the operand count.
const char* binaryOperator(const std::string& key) {
    // The lookup is linear and exact. The two logical operators read back as the keywords "and"
    // and "or" rather than && and ||.
    static const std::pair<const char*, const char*> kOps[] = {
        {"+_2", "+"},   {"-_2", "-"},   {"*_2", "*"},   {"\\_2", "\\"}, {"/_2", "/"},   {"%_2", "%"},
        {"<_2", "<"},   {"<=_2", "<="}, {"==_2", "=="}, {"!=_2", "!="}, {">_2", ">"},   {">=_2", ">="},
        {"&_2", "&"},   {"|_2", "|"},   {"^_2", "^"},   {"&&_2", "and"}, {"||_2", "or"},
    };
    for (auto& op : kOps)
        if (key == op.first) return op.second;
    return nullptr;
}

// A function's text applied to arguments: a partial application's text is bracketed before its call.
std::string applied(const std::string& key) { return key.find('{') == std::string::npos ? key : "(" + key + ")"; }

std::string unaryText(const std::string& key, const ConstantSP& x) {
    // A bare - or ! names the binary operator's function; applied to one operand it negates.
    if (key == "-_1" || key == "-_2") return "-" + operand(x);
    if (key == "!_1" || key == "!_2") return "!" + operand(x);
    if (key == "not") return "not " + operand(x);
    // Any other function is called with the operand's text unbracketed. For example, "f" over
    // "a+b" gives "f(a+b)".
    return applied(key) + "(" + codeText(x) + ")";
}

std::string binaryText(const std::string& key, const ConstantSP& x, const ConstantSP& y) {
    // For example, "+_2" with "a" and "b*c" gives "a + (b*c)". "not" is left out of the infix
    // keywords because it takes one operand.
    if (const char* op = binaryOperator(key)) return operand(x) + " " + op + " " + operand(y);
    if (key != "not")
        if (const char* op = keywordOperator(key)) return operand(x) + " " + op + " " + operand(y);
    return applied(key) + "(" + codeText(x) + ", " + codeText(y) + ")";
}

// The login code built by this call runs as: the caller's, joined with the makers of the meta-code
// it is built of (code built of another login's parts gains no rights from being rebuilt).
std::string builtBy(const Call& c) {
    // The caller's maker is folded through the maker of each argument in turn, so every argument
    // takes part in the result.
    std::string maker = makerNow(c.heap);
    for (const ConstantSP& a : c.args) maker = makerOfCode(a, maker);
    return maker;
}

// A builder whose meta-code (one value or a tuple of them, all made by this call) records who built it.
template <builtin::Body F>
ConstantSP made(Call& c) {
    // The builder runs first. Its result is stamped only when the maker is non-empty and the
    // result is not null. Either a single code value is stamped, or each element of a tuple, and
    // dynamic_cast skips elements that are not MetaCode.
    ConstantSP out = F(c);
    std::string maker = builtBy(c);
    if (maker.empty() || out.isNull()) return out;
    auto stamp = [&](const ConstantSP& v) {
        if (auto* m = dynamic_cast<MetaCode*>(v.get())) m->setMaker(maker);
    };
    if (out->getType() == DT_CODE) stamp(out);
    else if (out->getForm() == DF_VECTOR && out->getType() == DT_ANY)
        for (INDEX i = 0; i < out->size(); ++i) stamp(out->get(i));
    return out;
}

// ---- built-ins ----

ConstantSP parseExprFn(Call& c) {
    // The parse only checks that the text is one expression, and its tree is discarded. The
    // trimmed text is what is stored.
    std::string text = trim(textArg(c[0], c.name, "The text"));
    script::parseExpression(text);   // refuses anything but one expression
    return metaOf(text);
}

ConstantSP evalFn(Call& c) { return evaluate(c.heap, c[0]); }

ConstantSP makeCallFn(Call& c) {
    // eval runs a call by its function value, so the text built below is needed only when the call
    // is read as script.
    if (!c[0] || c[0]->getType() != DT_FUNCTIONDEF)
        c.fail("The function must be a function value");
    // eval calls the function value itself; the text is what a query or an engine compiles.
    const std::string& name = static_cast<FunctionDef*>(c[0].get())->getName();
    std::vector<ConstantSP> args(c.args.begin() + 1, c.args.end());
    std::string text, unwritable;
    try {
        // An unnamed function is written as "lambda" followed by its arguments.
        if (name.empty()) {
            text = "lambda";
        } else {
            text = functionName(c[0], c.name);
            // For example, makeCall(not, x) gives "not x" and makeCall(in, a, b) gives "a in b".
            // Other counts fall through to the ordinary call form.
            if (args.size() == 1 && text == "not") return metaOver(new CallCode(c[0], args, unaryText(text, args[0])));
            if (args.size() == 2 && keywordOperator(text))
                return metaOver(new CallCode(c[0], args, binaryText(text, args[0], args[1])));
            text = applied(text);
        }
        text += "(";
        for (size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + codeText(args[i]);
        text += ")";
    } catch (const RuntimeException& e) {
        unwritable = e.what();
        text = (name.empty() ? std::string("lambda") : name) + "(...)";
    }
    ObjectPtr<CallCode> call = new CallCode(c[0], std::move(args), text);
    call->setUnwritable(std::move(unwritable));
    return metaOver(ConstantSP(call.get()));
}

ConstantSP expressionFn(Call& c) {
    std::vector<ConstantSP> parts = c.args;
    // A single tuple argument is spread into its parts. The part count then picks the form: two
    // parts are (function, x) and three are (x, function, y).
    if (parts.size() == 1 && parts[0]->getForm() == DF_VECTOR && parts[0]->getType() == DT_ANY)
        parts = listOf(parts[0]);
    if (parts.size() == 2) return metaOf(unaryText(functionName(parts[0], c.name), parts[1]));
    if (parts.size() == 3) return metaOf(binaryText(functionName(parts[1], c.name), parts[0], parts[2]));
    // Reached for any other count, including a single argument that is not a tuple.
    c.fail("Expects [function, x] or [x, function, y]");
}

ConstantSP binaryExprFn(Call& c) {
    // The operator comes last here, unlike expression, where it sits between the operands.
    return metaOf(binaryText(functionName(c[2], c.name), c[0], c[1]));
}

// Joins operands with binary operators as written, so the script's own
// precedence applies (1 + 2 * 3 is 7); an operator given as a named function
// (add) takes everything to its left as its first argument.
ConstantSP chainOf(const std::vector<ConstantSP>& objects, const std::vector<ConstantSP>& operators, const char* fn) {
    // Callers pass one more object than operators.
    std::string text = operand(objects[0]);
    for (size_t i = 0; i < operators.size(); ++i) {
        const std::string key = functionName(operators[i], fn);
        // The operator is looked up as name + "_2", then as the name itself, then as a keyword
        // other than not. For example, [1, 2, 3] with [+, *] gives "1 + 2 * 3", while [1, 2] with
        // a named f gives "f(1, 2)".
        const char* op = binaryOperator(key + "_2");
        if (!op) op = binaryOperator(key);
        if (!op && key != "not") op = keywordOperator(key);
        if (op)
            text += std::string(" ") + op + " " + operand(objects[i + 1]);
        else
            text = applied(key) + "(" + text + ", " + codeText(objects[i + 1]) + ")";
    }
    // The whole text is parsed to refuse a chain that does not read back as one expression. The
    // parse result is discarded.
    script::parseExpression(text);
    return metaOf(text);
}

// expr(X1, op1, X2, op2, X3, ...): the expression the operands and operators
// make in that order; expr(op, X) applies a unary operator or function.
ConstantSP exprFn(Call& c) {
    if (c.size() == 2) return metaOf(unaryText(functionName(c[0], c.name), c[1]));
    // Only odd counts of 3 or more alternate properly. For example, expr(a, +, b, *, c) splits
    // into the objects a, b, c and the operators +, *.
    if (c.size() % 2 == 0)
        c.fail("Expects operands and operators alternating: X1, op1, X2, ...");
    std::vector<ConstantSP> objects, operators;
    for (size_t i = 0; i < c.size(); ++i) (i % 2 ? operators : objects).push_back(c[i]);
    return chainOf(objects, operators, c.name);
}

// A tuple or vector argument as its elements.
std::vector<ConstantSP> elementsOf(const ConstantSP& v, const char* fn, const char* what) {
    // Both vectors and pairs are accepted, and their elements are taken in order.
    if (!v || !(v->getForm() == DF_VECTOR || v->getForm() == DF_PAIR))
        builtin::fail(fn, std::string(what) + " must be a tuple or a vector");
    std::vector<ConstantSP> out;
    for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->get(i));
    return out;
}

// unifiedExpr(objs, optrs): objs[0] optrs[0] objs[1] optrs[1] ... as one expression.
ConstantSP unifiedExprFn(Call& c) {
    std::vector<ConstantSP> objects = elementsOf(c[0], c.name, "objs");
    // A single scalar function value stands for a list holding one operator.
    std::vector<ConstantSP> operators = c[1]->getType() == DT_FUNCTIONDEF && c[1]->isScalar()
                                            ? std::vector<ConstantSP>{c[1]}
                                            : elementsOf(c[1], c.name, "optrs");
    if (objects.size() < 2 || operators.size() + 1 != objects.size())
        c.fail("optrs must hold one operator fewer than objs has objects, objs at least two");
    return chainOf(objects, operators, c.name);
}

// makeUnifiedCall(func, args): makeCall with the arguments given as one tuple.
ConstantSP makeUnifiedCallFn(Call& c) {
    if (!c[0] || c[0]->getType() != DT_FUNCTIONDEF)
        c.fail("func must be a function value");
    std::vector<ConstantSP> call{c[0]};
    // A tuple is spread into separate arguments. Anything else, a typed vector included, is passed
    // as one argument.
    if (c[1]->getForm() == DF_VECTOR && c[1]->getType() == DT_ANY) {
        for (INDEX i = 0; i < c[1]->size(); ++i) call.push_back(c[1]->get(i));
    } else {
        call.push_back(c[1]);  // one argument
    }
    // The function plus 63 arguments matches makeCall's maximum of 64 arguments.
    if (call.size() > 64) c.fail("args may hold at most 63 arguments");
    // The inner call carries the name "makeCall", so its failures name makeCall.
    Call inner{c.heap, call, "makeCall"};
    return makeCallFn(inner);
}

// Meta-code is read back as script: a name that does not read back as that one name ("a-b" is a
// subtraction, "px.last" a member of px) would address something else, so it is refused.
void requireColumnName(const Call& c, const std::string& name) {
    if (name == "*") return;
    bool plain = false;
    try {
        // This applies the same read-back test as the query tree's key check, and fails through
        // the built-in. Every exception during the parse counts as not plain.
        script::ScriptAst ast = script::parseQueryExpression(name);
        const script::Node* e = ast.root->stmts[0]->as<script::ExprStmt>()->expr;
        plain = e->kind == script::NodeKind::Var && e->as<script::VarExpr>()->name == name;
    } catch (const std::exception&) {
    }
    if (!plain)
        c.fail("The column name '" + name +
               "' cannot be written in a query: a name there is ASCII letters, digits and _, not starting with a "
               "digit and not a keyword; rename the column first (rename!)");
}

ConstantSP column(const Call& c, const std::string& name, const ConstantSP& fn, const ConstantSP& alias) {
    requireColumnName(c, name);
    std::string text = name;
    // For example, name "price" with function avg gives "avg(price)". A partial function value is
    // bracketed before its call.
    if (!isAbsent(fn)) text = applied(functionName(fn, c.name)) + "(" + name + ")";
    if (!isAbsent(alias)) return metaOver(new ColumnAliasCode(text, textArg(alias, c.name, "The alias")));
    return metaOf(text);
}

ConstantSP sqlColFn(Call& c) {
    // The function and the alias are optional. When missing they are passed as null, which
    // isAbsent treats as omitted.
    ConstantSP fn = c.size() > 1 ? c[1] : ConstantSP();
    ConstantSP alias = c.size() > 2 ? c[2] : ConstantSP();
    // A qualifier names the table of the column; a query reads one table, so the name alone resolves it.
    if (c.size() > 3 && !isAbsent(c[3])) textArg(c[3], c.name, "The qualifier");
    if (isText(c[0])) return column(c, c[0]->getString(), fn, alias);
    // Accepts a scalar name, or a literal-category vector of names that yields a tuple of columns.
    if (c[0]->getForm() != DF_VECTOR || c[0]->getCategory() != LITERAL)
        c.fail("The column name must be a string or a string vector");
    std::vector<ConstantSP> cols;
    for (INDEX i = 0; i < c[0]->size(); ++i) {
        ConstantSP name = c[0]->get(i);
        // A scalar alias, or an absent one, is shared by every name. Otherwise the alias at the
        // same position is used.
        ConstantSP al = isAbsent(alias) ? alias : (alias->isScalar() ? alias : alias->get(i));
        cols.push_back(column(c, name->getString(), fn, al));
    }
    return script::makeTuple(cols);
}

ConstantSP sqlColAliasFn(Call& c) {
    // A vector of codes needs an alias collection of the same size. Each code's text gets its
    // alias by position.
    if (c[0]->getForm() == DF_VECTOR) {
        std::vector<ConstantSP> codes = listOf(c[0]);
        if (c.size() < 2 || !(c[1]->isVector() || c[1]->isPair() || c[1]->isMatrix()) ||
            INDEX(codes.size()) != c[1]->size())
            c.fail("Needs one alias per column");
        std::vector<ConstantSP> out;
        for (size_t i = 0; i < codes.size(); ++i)
            out.push_back(metaOver(new ColumnAliasCode(codeText(codes[i]), builtin::elementAt(c[1], INDEX(i))->getString())));
        return script::makeTuple(out);
    }
    // Without an alias the code is rebuilt from its text as a plain expression. A call object with
    // an unwritable text makes codeText throw here.
    if (c.size() < 2 || isAbsent(c[1])) return metaOf(codeText(c[0]));
    return metaOver(new ColumnAliasCode(codeText(c[0]), textArg(c[1], c.name, "The alias")));
}

ConstantSP sqlFn(Call& c) {
    // Trailing arguments that are not given read as null, which the list and flag helpers treat as
    // omitted.
    auto arg = [&](size_t i) { return i < c.size() ? c[i] : ConstantSP(); };
    ObjectPtr<SqlCode> q = new SqlCode();
    q->select = listOf(arg(0));
    if (q->select.empty()) c.fail("The select list must not be empty");
    q->from = arg(1);
    if (isAbsent(q->from)) c.fail("A query needs a table");
    q->where = listOf(arg(2));
    q->groupBy = listOf(arg(3));
    // The group flag 0 selects context by and 1 selects group by. Without the flag, contextBy
    // keeps its default.
    if (!isAbsent(arg(4))) {
        long long flag = arg(4)->getLong();
        if (flag != 0 && flag != 1) c.fail("groupFlag must be 0 (context by) or 1 (group by)");
        q->contextBy = flag == 0;
    }
    q->csort = listOf(arg(5));
    // flagsOf makes csortAsc exactly as long as csort, and orderAsc as long as orderBy. finish and
    // the query tree index these lists together.
    q->csortAsc = flagsOf(arg(6), q->csort.size());
    q->having = listOf(arg(7));
    q->orderBy = listOf(arg(8));
    q->orderAsc = flagsOf(arg(9), q->orderBy.size());
    if (!isAbsent(arg(10))) {
        ConstantSP l = arg(10);
        if (!l->isScalar() || (l->getCategory() != INTEGRAL && l->getCategory() != LOGICAL))
            c.fail("limit must be an integer");
        q->limit = l;
    }
    // arg(11) is a hint for engines with a choice of plans; this one has none.
    q->exec = !isAbsent(arg(12)) && arg(12)->getBool() != 0;
    // finish writes the query text from the fields, so it must run after all of them are set.
    q->finish();
    return metaOver(ConstantSP(q.get()));
}

// The table of an update or delete: a table value, or meta-code naming one.
ConstantSP statementTable(const ConstantSP& t, const char* fn) {
    // A table value and meta-code are the only accepted kinds. A query object's from may hold
    // either.
    if (isAbsent(t) || !(t->isTable() || t->getType() == DT_CODE))
        builtin::fail(fn, "table must be a table or meta-code that names one");
    return t;
}

// The updates as column aliases: each sets the column named by its alias.
std::vector<ConstantSP> updateItems(const ConstantSP& updates, const char* fn) {
    std::vector<ConstantSP> items = listOf(updates);
    if (items.empty()) builtin::fail(fn, "updates must name at least one column");
    // finish and the query tree rely on this check when they read each update as a column alias.
    for (const ConstantSP& item : items)
        if (!dynamic_cast<ColumnAliasCode*>(codeObject(item).get()))
            builtin::fail(fn, "updates must be column aliases (sqlColAlias(<expr>, `column))");
    return items;
}

std::vector<ConstantSP> conditions(const ConstantSP& where, const char* fn) {
    std::vector<ConstantSP> out = listOf(where);
    // Each condition must be meta-code. An absent where gives an empty list.
    for (const ConstantSP& w : out)
        if (w->getType() != DT_CODE) builtin::fail(fn, "where must be meta-code");
    return out;
}

// sqlUpdate(table, updates, [where], [contextBy]): meta-code of an update that eval runs.
ConstantSP sqlUpdateFn(Call& c) {
    auto arg = [&](size_t i) { return i < c.size() ? c[i] : ConstantSP(); };
    ObjectPtr<SqlCode> q = new SqlCode();
    q->statement = SqlCode::Statement::Update;
    q->from = statementTable(c[0], c.name);
    q->select = updateItems(c[1], c.name);
    q->where = conditions(arg(2), c.name);
    q->groupBy = listOf(arg(3));
    // The fourth argument is a list of keys. Giving any key turns on context by.
    q->contextBy = !q->groupBy.empty();
    q->finish();
    return metaOver(ConstantSP(q.get()));
}

// sqlDelete(table, [where]): meta-code of a delete that eval runs.
ConstantSP sqlDeleteFn(Call& c) {
    ObjectPtr<SqlCode> q = new SqlCode();
    q->statement = SqlCode::Statement::Delete;
    q->from = statementTable(c[0], c.name);
    q->where = conditions(c.size() > 1 ? c[1] : ConstantSP(), c.name);
    q->finish();
    return metaOver(ConstantSP(q.get()));
}

// update!(table, colNames, newValues, [filter]): sets the named columns (added
// when missing) to the values of meta-code over the table's rows, on the rows
// where the filter holds; without a filter a new value may also be a scalar or
// a vector of the table's length. Answers the table.
ConstantSP updateInPlaceFn(Call& c) {
    const char* fn = c.name;
    if (!c[0]->isTable()) c.fail("table must be a table");
    if (!isText(c[1]) && !(c[1]->getForm() == DF_VECTOR && c[1]->getCategory() == LITERAL))
        c.fail("colNames must be column names");
    // A scalar name gives one name, and a vector gives one name per element.
    std::vector<std::string> names;
    for (INDEX i = 0; i < (c[1]->isScalar() ? 1 : c[1]->size()); ++i)
        names.push_back(c[1]->isScalar() ? c[1]->getString() : c[1]->getString(i));
    std::vector<ConstantSP> values;
    // A single name with a value that is not a tuple takes that value as its one new value. For
    // example, update!(t, `a, 0) sets a to 0.
    if (names.size() == 1 && !(c[2]->getForm() == DF_VECTOR && c[2]->getType() == DT_ANY)) values.push_back(c[2]);
    else values = elementsOf(c[2], fn, "newValues");
    if (values.size() != names.size()) c.fail("newValues must hold one value per column");
    bool filtered = c.size() > 3 && !isAbsent(c[3]);
    bool allCode = true, anyCode = false;
    for (const ConstantSP& v : values) {
        bool code = v->getType() == DT_CODE;
        allCode = allCode && code;
        anyCode = anyCode || code;
    }
    // Without meta-code or a filter, the values are written directly to every row. On this path
    // each named column must already exist.
    if (!anyCode && !filtered) {
        auto* t = static_cast<Table*>(c[0].get());
        INDEX n = t->rows();
        std::vector<ConstantSP> cols;
        for (const ConstantSP& v : values) {
            if (!v->isScalar() && (v->getForm() != DF_VECTOR || v->size() != n))
                c.fail("a new value must be meta-code, a scalar or a vector of the table's length");
            cols.push_back(v);
        }
        for (const std::string& name : names)
            if (!t->contain(name)) c.fail("the table has no column " + name);
        std::vector<INDEX> rows(n);
        for (INDEX i = 0; i < n; ++i) rows[i] = i;
        std::string err;
        // A table with zero rows skips the update and is returned unchanged.
        if (n > 0 && !t->update(cols, builtin::positionVector(rows), names, err))
            throw RuntimeException(std::string(fn) + ": " + (err.empty() ? "the table refused the update" : err));
        return c[0];
    }
    // A mix of code and plain values fails, and so do plain values given together with a filter.
    if (!allCode) c.fail("newValues must all be meta-code when any is, or when there is a filter");
    ObjectPtr<SqlCode> q = new SqlCode();
    q->statement = SqlCode::Statement::Update;
    q->from = c[0];
    for (size_t i = 0; i < names.size(); ++i)
        q->select.push_back(metaOver(new ColumnAliasCode(codeText(values[i]), names[i])));
    if (filtered) q->where = conditions(c[3], fn);
    q->finish();
    // The update is stamped with the caller joined with the makers of its parts, and then runs
    // through eval.
    evaluate(c.heap, new MetaCode(ConstantSP(q.get()), builtBy(c)));
    return c[0];
}

std::string joinTexts(const std::vector<ConstantSP>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + codeText(parts[i]);
    return out;
}

}  // namespace

void SqlCode::finish() {
    std::string table;
    // A table value is written by its name, or as "table" when it has none. Meta-code is written
    // by its text.
    if (from->getForm() == DF_TABLE) {
        const std::string& name = static_cast<Table*>(from.get())->getName();
        table = name.empty() ? "table" : name;
    } else {
        table = codeText(from);
    }
    std::string text;
    if (statement == Statement::Update) {
        text = "update " + table + " set ";
        for (size_t i = 0; i < select.size(); ++i) {
            // The static cast relies on every update item being a column alias, as updateItems and
            // update! ensure. For example, updating t with x as a+1 gives "update t set x = a+1".
            auto* item = static_cast<ColumnAliasCode*>(codeObject(select[i]).get());
            text += (i ? ", " : "") + item->alias() + " = " + item->expr();
        }
    } else if (statement == Statement::Delete) {
        text = "delete from " + table;
    } else {
        // For example, select [a, avg(b)] from t grouped by a gives "select a, avg(b) from t group
        // by a".
        text = (exec ? "exec " : "select ") + joinTexts(select) + " from " + table;
    }
    if (!where.empty()) text += " where " + joinTexts(where);
    if (!groupBy.empty()) text += (contextBy ? " context by " : " group by ") + joinTexts(groupBy);
    for (size_t i = 0; i < csort.size(); ++i)
        text += (i ? ", " : " csort ") + codeText(csort[i]) + (csortAsc[i] ? "" : " desc");
    if (!having.empty()) text += " having " + joinTexts(having);
    for (size_t i = 0; i < orderBy.size(); ++i)
        text += (i ? ", " : " order by ") + codeText(orderBy[i]) + (orderAsc[i] ? "" : " desc");
    if (limit) text += " limit " + limit->getScript();
    // The finished text becomes this object's script text, which codeText returns when the query
    // is used as a part.
    setString(text);
}

ConstantSP codeObject(const ConstantSP& v) {
    // A MetaCode with an inner code object gives that object. Anything else is returned as it is.
    if (auto* m = dynamic_cast<MetaCode*>(v.get()))
        if (m->getCode()) return m->getCode();
    return v;
}

std::string codeText(const ConstantSP& code) {
    // Null and void both read as NULL. A call object whose text could not be written raises its
    // stored message here instead of giving "name(...)".
    if (!code) return "NULL";
    if (auto* m = dynamic_cast<MetaCode*>(code.get())) {
        if (auto* call = dynamic_cast<CallCode*>(m->getCode().get()))
            if (!call->unwritable().empty()) throw RuntimeException(call->unwritable());
        return m->getScriptText();
    }
    if (code->getType() == DT_VOID) return "NULL";
    return code->getScript();
}

ConstantSP parseExpression(const std::string& text) {
    // Called with a null heap and without made, so the result carries no maker stamp.
    std::vector<ConstantSP> a{new String(text)};
    Call c{nullptr, a, "parseExpr"};
    return parseExprFn(c);
}

ConstantSP evaluate(Heap* heap, const ConstantSP& code) {
    // The interpreter of the heap's session is preferred. Without a heap or a session, the current
    // script state runs the code. With neither, the code cannot run.
    if (heap)
        if (Session* s = heap->currentSession())
            if (script::Interpreter* in = s->getInterpreter()) return in->evalCode(code);
    if (script::ScriptState* state = script::currentScriptState())
        return script::evaluateCode(state->shared_from_this(), code);
    throw RuntimeException("Meta-code runs in a session");
}

// Each entry gives the registered name, the least and most argument counts, and the usage text.
// update! returns its table, not meta-code, so it is not wrapped in made.
const builtin::Family metaCodeBuilders{{
    builtin::fn<"sqlUpdate", &made<&sqlUpdateFn>>(2, 4, builtin::Kind::Table,
                                           "sqlUpdate(table, updates, [where], [contextBy])"),
    builtin::fn<"sqlDelete", &made<&sqlDeleteFn>>(1, 2, builtin::Kind::Table, "sqlDelete(table, [where])"),
    builtin::fn<"update!", &updateInPlaceFn>(3, 4, builtin::Kind::Table,
                                             "update!(table, colNames, newValues, [filter])"),
    builtin::fn<"expr", &made<&exprFn>>(2, 63, builtin::Kind::Table, "expr(X1, op1, X2, ...)"),
    builtin::fn<"unifiedExpr", &made<&unifiedExprFn>>(2, 2, builtin::Kind::Table, "unifiedExpr(objs, optrs)"),
    builtin::fn<"makeUnifiedCall", &made<&makeUnifiedCallFn>>(2, 2, builtin::Kind::Table,
                                                             "makeUnifiedCall(func, args)"),
}};

// eval returns results rather than meta-code, so it alone is registered without made.
const builtin::Family metaCodeFunctions{{
    builtin::fn<"parseExpr", &made<&parseExprFn>>(1, 1, builtin::Kind::Table, "parseExpr(text)"),
    builtin::fn<"eval", &evalFn>(1, 1, builtin::Kind::Table, "eval(code)"),
    builtin::fn<"makeCall", &made<&makeCallFn>>(1, 64, builtin::Kind::Table, "makeCall(function, args...)"),
    builtin::fn<"expression", &made<&expressionFn>>(1, 3, builtin::Kind::Table, "expression(X1, op, X2)"),
    builtin::fn<"binaryExpr", &made<&binaryExprFn>>(3, 3, builtin::Kind::Table, "binaryExpr(X, Y, op)"),
    builtin::fn<"sqlCol", &made<&sqlColFn>>(1, 4, builtin::Kind::Table,
                                            "sqlCol(colName, [function], [alias], [qualifier])"),
    builtin::fn<"sqlColAlias", &made<&sqlColAliasFn>>(1, 2, builtin::Kind::Table, "sqlColAlias(code, [alias])"),
    builtin::fn<"sql", &made<&sqlFn>>(2, 13, builtin::Kind::Table,
                               "sql(select, from, [where], [groupBy], [groupFlag], [csort], [ascSort], [having], [orderBy], [ascOrder], [limit], [hint], [exec=false])"),
}};

}  // namespace sql

CaseWhen::CaseWhen(std::vector<ConstantSP> conditions, std::vector<ConstantSP> values, ConstantSP otherwise)
    : conditions_(std::move(conditions)), values_(std::move(values)), otherwise_(std::move(otherwise)) {
    // The text is fixed when the object is made, from the conditions and values given.
    setString(getScript());
}

CaseWhen::~CaseWhen() = default;

std::string CaseWhen::getScript() const {
    std::string text = otherwise_ ? sql::codeText(otherwise_) : "NULL";
    // Conditions and values are paired by position, and pairs beyond the shorter list are ignored.
    // The text is built from the last pair outward. For example, [c1, c2] with [v1, v2] and o
    // gives "iif(c1, v1, iif(c2, v2, o))".
    size_t n = std::min(conditions_.size(), values_.size());
    for (size_t i = n; i-- > 0;)
        text = "iif(" + sql::codeText(conditions_[i]) + ", " + sql::codeText(values_[i]) + ", " + text + ")";
    return text;
}

namespace {

// The interpreter reaches these through OperatorImp; they keep their registered names.
template <builtin::Body F>
ConstantSP callAs(const char* name, Heap* heap, std::vector<ConstantSP>& args) {
    // The Call carries the registered name, so failures report the built-in's name and not the
    // operator's.
    builtin::Call c{heap, args, name};
    return F(c);
}

// A builder reached so records its maker as the built-in does.
template <builtin::Body F>
ConstantSP buildAs(const char* name, Heap* heap, std::vector<ConstantSP>& args) {
    // Builders reached through an operator are wrapped in made, so their meta-code is stamped the
    // same way as when called as a built-in.
    return callAs<&sql::made<F>>(name, heap, args);
}

}  // namespace

ConstantSP OperatorImp::parseExpression(Heap* heap, std::vector<ConstantSP>& args) {
    return buildAs<&sql::parseExprFn>("parseExpr", heap, args);
}
ConstantSP OperatorImp::evaluate(Heap* heap, std::vector<ConstantSP>& args) {
    // eval goes through callAs alone because it runs code and builds none.
    return callAs<&sql::evalFn>("eval", heap, args);
}
ConstantSP OperatorImp::makeCall(Heap* heap, std::vector<ConstantSP>& args) {
    return buildAs<&sql::makeCallFn>("makeCall", heap, args);
}
ConstantSP OperatorImp::expression(Heap* heap, std::vector<ConstantSP>& args) {
    return buildAs<&sql::expressionFn>("expression", heap, args);
}
ConstantSP OperatorImp::binaryExpr(Heap* heap, std::vector<ConstantSP>& args) {
    return buildAs<&sql::binaryExprFn>("binaryExpr", heap, args);
}
ConstantSP OperatorImp::sqlCol(Heap* heap, std::vector<ConstantSP>& args) {
    return buildAs<&sql::sqlColFn>("sqlCol", heap, args);
}
ConstantSP OperatorImp::sqlColAlias(Heap* heap, std::vector<ConstantSP>& args) {
    return buildAs<&sql::sqlColAliasFn>("sqlColAlias", heap, args);
}
ConstantSP OperatorImp::sql(Heap* heap, std::vector<ConstantSP>& args) {
    return buildAs<&sql::sqlFn>("sql", heap, args);
}

}  // namespace qrn
