/*
 * Turns script source text into a ScriptAst by recursive descent over the token list that tokenize
 * produces up front. A Parser holds those tokens, a read position, the tree being built (every
 * node is made through ast_.make with a line and column) and a Ctx of flags that decide whether a
 * line break, '=' or '>' ends the current expression. Nested constructs change the flags under a
 * CtxGuard, which puts the old ones back when the construct is done. Statements dispatch on their
 * first token; expressions descend through fixed precedence levels from pair down to primary, and
 * queries switch on the in-query flag so clause words end expressions. Each of the three entry
 * functions at the end builds a fresh Parser for one source and returns its tree.
 */
#include "ScriptParser.h"

#include <cctype>
#include <cstring>

#include "ScriptStack.h"

namespace qrn::script {

namespace {

// Words that open a query clause; inside a query they never act as infix functions.
bool isClauseWord(const std::string& w) {
    // Consulted only while ctx_.inSql is set (see atInfixName), so outside a query a name such as
    // by or order can still be called infix between two operands.
    static const char* const kWords[] = {"from", "where", "group",  "context", "csort", "having",
                                         "order", "limit", "by",   "asc",     "desc",  "set"};
    for (const char* k : kWords)
        if (w == k) return true;
    return false;
}

// Operators that may start a continuation line: none of them can begin a statement.
bool continuesLine(Tok k) {
    // Minus, Lt and Bang are left out on purpose: a line starting with '-' may be a negative
    // number, '<' opens meta-code and '!' negates, so each of them begins a new statement instead
    // of continuing the previous line.
    switch (k) {
        case Tok::KwAnd: case Tok::KwOr: case Tok::AmpAmp: case Tok::PipePipe:
        case Tok::Star: case Tok::Slash: case Tok::Backslash: case Tok::Percent:
        case Tok::Eq: case Tok::Ne: case Tok::Le: case Tok::Ge: case Tok::Gt:
        case Tok::Plus: case Tok::Pipe: case Tok::Amp: case Tok::Caret: case Tok::KwIn:
            return true;
        default:
            return false;
    }
}

// Used by atInfixName and parsePow: a name counts as an infix function or as pow only when the
// next token could start an operand. Minus is included so that x ge -1 still reads as an infix
// call.
bool canStartOperand(Tok k) {
    switch (k) {
        case Tok::Literal: case Tok::SymbolVector: case Tok::Ident: case Tok::LParen:
        case Tok::LBracket: case Tok::LBrace: case Tok::Minus: case Tok::Bang:
        case Tok::KwDef: case Tok::KwSelect: case Tok::KwExec:
            return true;
        default:
            return false;
    }
}

// Upper-case letters and digits, as type names are (INT, DECIMAL64).
bool isTypeLikeName(const std::string& name) {
    // Needs a leading upper-case letter and nothing but upper-case letters or digits afterwards:
    // DECIMAL64 passes, while Int, _INT and the empty string fail.
    if (name.empty() || !isupper(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!isupper(static_cast<unsigned char>(c)) && !isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The spelling of an operator that can stand alone as a function value.
const char* operatorSpelling(Tok k) {
    // A lone '=' gives "==", matching parseComparison, which also reads '=' as equality wherever
    // it is not an assignment; both && and the and keyword give "and".
    switch (k) {
        case Tok::Plus: return "+";
        case Tok::Minus: return "-";
        case Tok::Star: return "*";
        case Tok::Slash: return "/";
        case Tok::Backslash: return "\\";
        case Tok::Percent: return "%";
        case Tok::Caret: return "^";
        case Tok::Amp: return "&";
        case Tok::Pipe: return "|";
        case Tok::Lt: return "<";
        case Tok::Le: return "<=";
        case Tok::Gt: return ">";
        case Tok::Ge: return ">=";
        case Tok::Eq: case Tok::Assign: return "==";
        case Tok::Ne: return "!=";
        case Tok::AmpAmp: case Tok::KwAnd: return "and";
        case Tok::PipePipe: case Tok::KwOr: return "or";
        default: return nullptr;
    }
}

// Null literals are excluded, so a minus glued to a null number is never folded into that literal
// or treated as a vector item's sign.
bool isNumericLiteral(const Token& t) {
    if (t.kind != Tok::Literal || t.isNull) return false;
    switch (t.lit) {
        case LitType::Char: case LitType::Short: case LitType::Int: case LitType::Long:
        case LitType::Float: case LitType::Double: case LitType::Duration:
            return true;
        default:
            return false;
    }
}

// Checked after the left side has been parsed as a general expression, so a + b = 1 is rejected
// here with "Cannot assign to this expression" instead of during parsing.
bool isAssignable(const Node* n) {
    return n->kind == NodeKind::Var || n->kind == NodeKind::Index || n->kind == NodeKind::Member;
}

class Parser {
public:
    // The whole source is tokenized before parsing starts. Past the last token peek keeps
    // returning that token and next stays on it, so lookahead near the end of input is always in
    // range.
    explicit Parser(std::string_view src) : src_(src), toks_(tokenize(src)) {}

    // Stray semicolons between statements are skipped. The tree is moved out on return, so each
    // Parser yields a single tree.
    ScriptAst script() {
        ast_.root = ast_.make<BlockStmt>(1, 1);
        for (;;) {
            while (accept(Tok::Semicolon)) {}
            if (is(Tok::End)) break;
            ast_.root->stmts.push_back(parseStatement());
        }
        return std::move(ast_);
    }

    // Line breaks never end this expression because nlStops is cleared, and any token left after
    // it is a syntax error. inQuery starts with clause words ending expressions and '*' read as a
    // star, as they are inside a query.
    ScriptAst expression(bool inQuery = false) {
        ast_.root = ast_.make<BlockStmt>(1, 1);
        const Token& t = peek();
        auto* s = ast_.make<ExprStmt>(t.line, t.col);
        ctx_.nlStops = false;
        ctx_.inSql = inQuery;
        s->expr = parseExpr();
        if (!is(Tok::End)) unexpected(peek());
        ast_.root->stmts.push_back(s);
        return std::move(ast_);
    }

private:
    // The defaults are the statement-level rules; parseBlock restores exactly these defaults for
    // the statements inside braces.
    struct Ctx {
        bool nlStops = true;      // a line break ends the expression
        bool noAssignEq = false;  // '=' is left for an assignment
        bool noGt = false;        // '>' closes meta-code
        bool inSql = false;       // clause words end expressions
        bool gtMayClose = false;  // a query inside meta-code: '>' before a closing token closes it
    };
    // Copies the whole Ctx on construction and writes it back in the destructor, so every exit
    // from a nested construct, including a thrown syntax error, restores the flags that were in
    // force before it.
    struct CtxGuard {
        Parser& p;
        Ctx saved;
        explicit CtxGuard(Parser& parser) : p(parser), saved(parser.ctx_) {}
        ~CtxGuard() { p.ctx_ = saved; }
    };

    std::string_view src_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    ScriptAst ast_;
    Ctx ctx_;

    // ---- token access ----
    const Token& peek(size_t k = 0) const {
        // Lookahead past the end is clamped to the last token rather than failing.
        size_t i = pos_ + k;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    bool is(Tok k) const { return peek().kind == k; }
    bool isWord(const char* w, size_t k = 0) const {
        const Token& t = peek(k);
        return t.kind == Tok::Ident && t.s == w;
    }
    const Token& next() {
        // The returned reference stays valid after the position moves because toks_ is never
        // changed after construction.
        const Token& t = toks_[pos_];
        if (pos_ + 1 < toks_.size()) ++pos_;
        return t;
    }
    bool accept(Tok k) {
        if (!is(k)) return false;
        next();
        return true;
    }

    std::string describe(const Token& t) const {
        // Quotes the token exactly as it appears in the source, using its offset and length, so
        // the message matches what the user typed.
        if (t.kind == Tok::End) return "end of script";
        return "'" + std::string(src_.substr(t.offset, t.length)) + "'";
    }
    [[noreturn]] void failAt(const Token& t, const std::string& msg) const {
        throw ScriptSyntaxError(t.line, t.col, msg);
    }
    [[noreturn]] void failAt(const Node* n, const std::string& msg) const {
        throw ScriptSyntaxError(n->line, n->col, msg);
    }
    [[noreturn]] void unexpected(const Token& t) const { failAt(t, "Unexpected " + describe(t)); }
    const Token& expect(Tok k) {
        if (!is(k)) failAt(peek(), std::string("Expected ") + tokName(k) + " but found " + describe(peek()));
        return next();
    }
    const Token& expectWord(const char* w) {
        if (!isWord(w)) failAt(peek(), std::string("Expected '") + w + "' but found " + describe(peek()));
        return next();
    }
    std::string expectName() { return expect(Tok::Ident).s; }

    // After the '>' that would close meta-code around a query.
    static bool closesMetaCode(const Token& t) {
        // With gtMayClose set, a '>' followed by one of these tokens, or by a token on a new line,
        // ends the query instead of comparing. In <select * from t where a > 1>, the first '>' is
        // followed by 1 and compares; the second is followed by the end and closes the meta-code.
        switch (t.kind) {
            case Tok::End: case Tok::RParen: case Tok::RBracket: case Tok::RBrace: case Tok::Comma: case Tok::Semicolon:
                return true;
            default:
                return t.newlineBefore;
        }
    }

    // Inside brackets: line breaks are free, '=' and '>' are plain operators again.
    void enterGroup() {
        // inSql and gtMayClose are kept as they are, so a query's clause words still end
        // expressions inside its brackets.
        ctx_.nlStops = false;
        ctx_.noAssignEq = false;
        ctx_.noGt = false;
    }

    // The next token sits on a new line and cannot continue the expression.
    bool lineEnds() const {
        // For a = 1 followed by a line starting with + 2, the '+' is in continuesLine and the
        // expression goes on; a following line starting with -2 begins a new statement.
        const Token& t = peek();
        return t.newlineBefore && ctx_.nlStops && !continuesLine(t.kind);
    }

    template <class T> T* make(const Token& t) { return ast_.make<T>(t.line, t.col); }
    template <class T> T* makeAt(const Node* n) { return ast_.make<T>(n->line, n->col); }

    // ---- statements ----

    // Nesting that would exhaust the thread's stack is refused, not followed.
    void checkNesting() const {
        // Called from parseStatement, parseNot and parseUnary, the points through which nesting
        // recurses, so deep nesting is refused with a syntax error before the thread's stack runs
        // out.
        if (stackNearlyExhausted()) failAt(peek(), "The script is nested too deeply");
    }

    Node* parseStatement() {
        checkNesting();
        const Token& t = peek();
        switch (t.kind) {
            case Tok::LBrace: return parseBlock();
            case Tok::KwIf: return parseIf();
            case Tok::KwFor: return parseFor();
            case Tok::KwWhile: {
                next();
                auto* w = make<WhileStmt>(t);
                w->cond = parseCondition();
                w->body = parseStatement();
                return w;
            }
            case Tok::KwDo: {
                next();
                // do and while share WhileStmt; the DoWhile kind tells the node to run its body
                // before the first test.
                auto* w = ast_.make<WhileStmt>(t.line, t.col, NodeKind::DoWhile);
                w->body = parseStatement();
                // A ';' is allowed between the body and while, so both do x = 1; while (c) and do
                // { } while (c) parse.
                accept(Tok::Semicolon);
                expect(Tok::KwWhile);
                w->cond = parseCondition();
                endStatement();
                return w;
            }
            case Tok::KwBreak:
            case Tok::KwContinue: {
                next();
                auto* j = ast_.make<JumpStmt>(t.line, t.col,
                                              t.kind == Tok::KwBreak ? NodeKind::Break : NodeKind::Continue);
                endStatement();
                return j;
            }
            case Tok::KwReturn: {
                next();
                auto* r = make<ReturnStmt>(t);
                // The value is optional: return followed by ';', '}', the end or a line break
                // returns nothing.
                if (!atStatementEnd()) r->value = parseExpr();
                endStatement();
                return r;
            }
            case Tok::KwTry: return parseTry();
            case Tok::KwShare: {
                next();
                auto* s = make<ShareStmt>(t);
                s->value = parseExpr();
                expectWord("as");
                // The shared name may be written either as a string literal or as a bare
                // identifier.
                if (is(Tok::Literal) && peek().lit == LitType::String)
                    s->name = next().s;
                else
                    s->name = expectName();
                endStatement();
                return s;
            }
            case Tok::KwPrint: {
                next();
                auto* p = make<PrintStmt>(t);
                // When '(' follows print directly, the parenthesised list is taken as the whole
                // argument list; otherwise a comma-separated list runs up to the end of the
                // statement.
                if (is(Tok::LParen)) {
                    p->args = parseArgs();
                } else if (!atStatementEnd()) {
                    do p->args.push_back(parseExpr());
                    while (accept(Tok::Comma));
                }
                endStatement();
                return p;
            }
            case Tok::KwDef:
                // Only a named def whose name is followed by '(' is parsed as a definition
                // statement; an anonymous def falls through and is read as an expression.
                if (peek(1).kind == Tok::Ident && peek(2).kind == Tok::LParen) return parseFunction();
                break;
            default:
                break;
        }
        Node* s = parseSimpleStatement();
        endStatement();
        return s;
    }

    bool atStatementEnd() const {
        // A line break ends a statement only at statement level; inside brackets nlStops is off
        // and the expression continues onto the next line.
        const Token& t = peek();
        return t.kind == Tok::Semicolon || t.kind == Tok::RBrace || t.kind == Tok::End ||
               (t.newlineBefore && ctx_.nlStops);
    }

    void endStatement() {
        if (accept(Tok::Semicolon)) return;
        const Token& t = peek();
        // else, while and catch may follow without a separator, so if (c) x = 1 else y = 2 and the
        // while ending a do-loop need no ';'. The token is left in place for the caller to
        // consume.
        if (t.kind == Tok::RBrace || t.kind == Tok::End || t.newlineBefore || t.kind == Tok::KwElse ||
            t.kind == Tok::KwWhile || t.kind == Tok::KwCatch)
            return;
        failAt(t, "Expected ';' or a line break but found " + describe(t));
    }

    // An assignment (single, compound or multiple) or an expression.
    Node* parseSimpleStatement() {
        // The first expression is parsed with noAssignEq so that '=' stops it and can be read as
        // an assignment; as a result a top-level '=' in a statement never means equality.
        const Token& start = peek();
        Node* first;
        {
            CtxGuard g(*this);
            ctx_.noAssignEq = true;
            first = parseExpr();
        }
        if (is(Tok::Comma)) {
            auto* m = make<MultiAssignStmt>(start);
            m->targets.push_back(first);
            while (accept(Tok::Comma)) {
                CtxGuard g(*this);
                ctx_.noAssignEq = true;
                m->targets.push_back(parseExpr());
            }
            for (Node* target : m->targets)
                if (!isAssignable(target)) failAt(target, "Cannot assign to this expression");
            expect(Tok::Assign);
            do m->values.push_back(parseExpr());
            while (accept(Tok::Comma));
            // One value may feed several targets, or there must be one value per target: a, b = 1,
            // 2 and a, b = f() are accepted, while a, b = 1, 2, 3 fails here.
            if (m->values.size() != 1 && m->values.size() != m->targets.size())
                failAt(start, "The number of values does not match the number of assignment targets");
            return m;
        }
        Op op;
        // Any token other than an assignment operator turns the parsed expression into an
        // expression statement, and that token is then checked by endStatement.
        switch (peek().kind) {
            case Tok::Assign: op = Op::None; break;
            case Tok::PlusAssign: op = Op::Add; break;
            case Tok::MinusAssign: op = Op::Sub; break;
            case Tok::StarAssign: op = Op::Mul; break;
            case Tok::SlashAssign: op = Op::Div; break;
            default: {
                auto* e = make<ExprStmt>(start);
                e->expr = first;
                return e;
            }
        }
        if (!isAssignable(first)) failAt(first, "Cannot assign to this expression");
        next();
        auto* a = make<AssignStmt>(start);
        a->target = first;
        a->op = op;
        a->value = parseExpr();
        return a;
    }

    BlockStmt* parseBlock() {
        const Token& open = expect(Tok::LBrace);
        auto* b = make<BlockStmt>(open);
        CtxGuard g(*this);
        // Braces reset every flag to statement level, so inside a def or block nested in
        // parentheses or in a query, line breaks end statements again and clause words act as
        // plain names.
        ctx_ = Ctx{};
        for (;;) {
            while (accept(Tok::Semicolon)) {}
            if (accept(Tok::RBrace)) return b;
            if (is(Tok::End)) failAt(peek(), "Expected '}' but found end of script");
            b->stmts.push_back(parseStatement());
        }
    }

    Node* parseCondition() {
        expect(Tok::LParen);
        CtxGuard g(*this);
        // Inside the condition's parentheses, line breaks, '=' and '>' are ordinary again.
        enterGroup();
        Node* c = parseExpr();
        expect(Tok::RParen);
        return c;
    }

    Node* parseIf() {
        auto* s = make<IfStmt>(next());
        s->cond = parseCondition();
        s->then = parseStatement();
        // Drops a ';' that comes directly before else, so if (c) x = 1; else y = 2 attaches the
        // else branch.
        if (is(Tok::Semicolon) && peek(1).kind == Tok::KwElse) next();
        if (accept(Tok::KwElse)) s->otherwise = parseStatement();
        return s;
    }

    Node* parseFor() {
        const Token& kw = next();
        expect(Tok::LParen);
        // for (name in ...) is recognised from two tokens of lookahead; any other header is read
        // as the C form.
        if (is(Tok::Ident) && peek(1).kind == Tok::KwIn) {
            auto* f = make<ForInStmt>(kw);
            f->var = next().s;
            next();
            {
                CtxGuard g(*this);
                enterGroup();
                f->iterable = parseExpr();
            }
            expect(Tok::RParen);
            f->body = parseStatement();
            return f;
        }
        auto* f = make<ForStmt>(kw);
        {
            CtxGuard g(*this);
            enterGroup();
            // Init and step are simple statements, so they may be assignments; each of the three
            // parts may be left empty.
            if (!is(Tok::Semicolon)) f->init = parseSimpleStatement();
            expect(Tok::Semicolon);
            if (!is(Tok::Semicolon)) f->cond = parseExpr();
            expect(Tok::Semicolon);
            if (!is(Tok::RParen)) f->step = parseSimpleStatement();
        }
        expect(Tok::RParen);
        f->body = parseStatement();
        return f;
    }

    Node* parseTry() {
        auto* t = make<TryStmt>(next());
        t->body = parseBlock();
        expect(Tok::KwCatch);
        // The name that receives the error is optional; both the body and the handler have to be
        // braced blocks.
        if (accept(Tok::LParen)) {
            t->catchVar = expectName();
            expect(Tok::RParen);
        }
        t->handler = parseBlock();
        return t;
    }

    // def [name](params) { body }
    FunctionExpr* parseFunction() {
        auto* f = make<FunctionExpr>(expect(Tok::KwDef));
        if (is(Tok::Ident)) f->name = next().s;
        expect(Tok::LParen);
        {
            CtxGuard g(*this);
            enterGroup();
            if (!is(Tok::RParen)) {
                do {
                    Param p;
                    // mutable marks a parameter only when another identifier follows it, so a
                    // parameter that is itself named mutable still parses.
                    if (isWord("mutable") && peek(1).kind == Tok::Ident) {
                        next();
                        p.isMutable = true;
                    }
                    p.name = expectName();
                    // A default is any expression, parsed in group context, so it may span lines.
                    if (accept(Tok::Assign)) p.defaultValue = parseExpr();
                    f->params.push_back(std::move(p));
                } while (accept(Tok::Comma));
            }
        }
        expect(Tok::RParen);
        f->body = parseBlock();
        return f;
    }

    // ---- expressions ----

    Node* parseExpr() { return parsePair(); }

    Node* parsePair() {
        Node* l = parseOr();
        // ':' binds more loosely than every other operator, so 1+1:5 pairs 2 with 5; a ':' at the
        // start of a new statement-level line does not join the pair.
        if (is(Tok::Colon) && !lineEnds()) {
            next();
            auto* p = makeAt<PairExpr>(l);
            p->first = l;
            p->second = parseOr();
            return p;
        }
        return l;
    }

    Node* binary(Op op, Node* l, Node* r) {
        // The node takes the position of the left operand so that errors point at the start of the
        // whole expression.
        auto* b = makeAt<BinaryExpr>(l);
        b->op = op;
        b->left = l;
        b->right = r;
        return b;
    }

    Node* parseOr() {
        Node* l = parseAnd();
        // The loop makes or left-associative: a or b or c is (a or b) or c.
        while ((is(Tok::KwOr) || is(Tok::PipePipe)) && !lineEnds()) {
            next();
            l = binary(Op::Or, l, parseAnd());
        }
        return l;
    }

    Node* parseAnd() {
        Node* l = parseNot();
        while ((is(Tok::KwAnd) || is(Tok::AmpAmp)) && !lineEnds()) {
            next();
            l = binary(Op::And, l, parseNot());
        }
        return l;
    }

    Node* parseNot() {
        checkNesting();
        // The keyword not binds more loosely than comparisons, so not a == b is not (a == b);
        // recursing allows not not x.
        if (is(Tok::KwNot)) {
            auto* u = make<UnaryExpr>(next());
            u->op = Op::Not;
            u->operand = parseNot();
            return u;
        }
        return parseComparison();
    }

    Node* parseComparison() {
        Node* l = parseBitOr();
        // Comparisons chain from the left: a < b < c compares (a < b) with c.
        for (;;) {
            if (lineEnds()) return l;
            const Token& t = peek();
            Op op;
            size_t width = 1;
            switch (t.kind) {
                case Tok::Lt: op = Op::Lt; break;
                case Tok::Le: op = Op::Le; break;
                case Tok::Eq: op = Op::Eq; break;
                case Tok::Ne: op = Op::Ne; break;
                case Tok::Gt:
                    // '>' is left alone while it closes meta-code, either always (noGt) or when
                    // what follows shows that it closes a query inside meta-code.
                    if (ctx_.noGt || (ctx_.gtMayClose && closesMetaCode(peek(1)))) return l;
                    op = Op::Gt;
                    break;
                case Tok::Ge:
                    if (ctx_.noGt) return l;
                    op = Op::Ge;
                    break;
                case Tok::Assign:
                    // Outside an assignment target, '=' compares like '=='.
                    if (ctx_.noAssignEq) return l;
                    op = Op::Eq;
                    break;
                case Tok::KwIn: op = Op::In; break;
                case Tok::KwNot:
                    // not followed by in, like or between uses both tokens; any other not is left
                    // for the caller, which is how a trailing not fails as unexpected.
                    width = 2;
                    if (peek(1).kind == Tok::KwIn) op = Op::NotIn;
                    else if (isWord("like", 1)) op = Op::NotLike;
                    else if (isWord("between", 1)) op = Op::NotBetween;
                    else return l;
                    break;
                case Tok::Ident:
                    // like and between are plain identifiers rather than keywords, which is why
                    // they are matched by their text here.
                    if (t.s == "like") op = Op::Like;
                    else if (t.s == "between") op = Op::Between;
                    else return l;
                    break;
                default:
                    return l;
            }
            for (size_t k = 0; k < width; ++k) next();
            if (op == Op::Between || op == Op::NotBetween)
                l = binary(op, l, parseBetweenRange());
            else
                l = binary(op, l, parseBitOr());
        }
    }

    // between a:b, or between a and b
    Node* parseBetweenRange() {
        // The right operand of between is a PairExpr of the two bounds; the 'and' here is consumed
        // as a separator, so x between 1 and 5 is never read as a logical and.
        Node* lo = parseBitOr();
        if (!accept(Tok::Colon) && !accept(Tok::KwAnd))
            failAt(peek(), "Expected ':' or 'and' in between but found " + describe(peek()));
        auto* p = makeAt<PairExpr>(lo);
        p->first = lo;
        p->second = parseBitOr();
        return p;
    }

    Node* parseBitOr() {
        // & binds more tightly than ^, and ^ more tightly than |, and all three bind more tightly
        // than comparisons: a == b | c is a == (b | c).
        Node* l = parseBitXor();
        while (is(Tok::Pipe) && !lineEnds()) {
            next();
            l = binary(Op::BitOr, l, parseBitXor());
        }
        return l;
    }

    Node* parseBitXor() {
        Node* l = parseBitAnd();
        while (is(Tok::Caret) && !lineEnds()) {
            next();
            l = binary(Op::BitXor, l, parseBitAnd());
        }
        return l;
    }

    Node* parseBitAnd() {
        Node* l = parseInfix();
        while (is(Tok::Amp) && !lineEnds()) {
            next();
            l = binary(Op::BitAnd, l, parseInfix());
        }
        return l;
    }

    // A name between two operands calls that function: x ge y, a join b.
    bool atInfixName() const {
        const Token& t = peek();
        // Words with their own meaning (like, between, pow, as) never call infix; the check on the
        // following token keeps a name from being taken when no operand can follow it.
        if (t.kind != Tok::Ident || (t.newlineBefore && ctx_.nlStops)) return false;
        if (t.s == "like" || t.s == "between" || t.s == "pow" || t.s == "as") return false;
        if (ctx_.inSql && isClauseWord(t.s)) return false;
        return canStartOperand(peek(1).kind);
    }

    Node* parseInfix() {
        // Infix calls bind more loosely than + and -, so a + b join c + d is join(a + b, c + d),
        // and a chain such as a f b g c groups from the left.
        Node* l = parseAdditive();
        while (atInfixName()) {
            const Token& name = next();
            auto* fn = make<VarExpr>(name);
            fn->name = name.s;
            auto* c = makeAt<CallExpr>(l);
            c->callee = fn;
            c->infix = true;
            c->args.push_back(l);
            c->args.push_back(parseAdditive());
            l = c;
        }
        return l;
    }

    Node* parseAdditive() {
        // Neither '+' nor '-' continues across a statement-level line break here; lineEnds
        // decides, and it only lets '+' through because '+' is in continuesLine.
        Node* l = parseMultiplicative();
        for (;;) {
            if (lineEnds()) return l;
            if (accept(Tok::Plus)) l = binary(Op::Add, l, parseMultiplicative());
            else if (accept(Tok::Minus)) l = binary(Op::Sub, l, parseMultiplicative());
            else return l;
        }
    }

    Node* parseMultiplicative() {
        Node* l = parseUnary();
        for (;;) {
            if (lineEnds()) return l;
            Op op;
            switch (peek().kind) {
                case Tok::Star: op = Op::Mul; break;
                case Tok::Slash: op = Op::Div; break;
                // Backslash builds Op::Ratio and '%' builds Op::Mod, at the same level as '*' and
                // '/'.
                case Tok::Backslash: op = Op::Ratio; break;
                case Tok::Percent: op = Op::Mod; break;
                default: return l;
            }
            next();
            l = binary(op, l, parseUnary());
        }
    }

    Node* parseUnary() {
        checkNesting();
        // -1 2 3 is a vector whose first item is -1; a lone -2 keeps the
        // operator's precedence (-2 pow 2 is -(2 pow 2)).
        bool signsRun = gluedMinus(0) && runItemWidth(2) != 0;
        // A '-' standing alone as an argument, as in reduce(-, v), is left to parsePrimary, where
        // it becomes the function value.
        if (is(Tok::Minus) && !signsRun && !operatorValueAt()) {
            const Token& t = next();
            Node* operand = parseUnary();
            // Folding happens only when the operand is itself the literal node: -5 becomes the
            // literal -5 placed at the minus sign, while -(2 pow 2) or -x keeps a Neg node.
            if (operand->kind == NodeKind::Literal) {
                // Fold the sign into a numeric literal so [-1, 2] stays a typed vector.
                auto* lit = operand->as<Literal>();
                // A null literal is never folded and keeps the unary operator.
                if (!lit->isNull) {
                    switch (lit->type) {
                        case LitType::Char: case LitType::Short: case LitType::Int:
                        case LitType::Long: case LitType::Duration:
                            lit->i = -lit->i;
                            lit->line = t.line;
                            lit->col = t.col;
                            return lit;
                        case LitType::Float: case LitType::Double:
                            lit->d = -lit->d;
                            lit->line = t.line;
                            lit->col = t.col;
                            return lit;
                        default:
                            break;
                    }
                }
            }
            auto* u = make<UnaryExpr>(t);
            u->op = Op::Neg;
            u->operand = operand;
            return u;
        }
        // '!' binds as tightly as unary minus, unlike the keyword not, which sits below the
        // comparisons.
        if (is(Tok::Bang)) {
            auto* u = make<UnaryExpr>(next());
            u->op = Op::Not;
            u->operand = parseUnary();
            return u;
        }
        return parsePow();
    }

    Node* parsePow() {
        Node* base = parsePostfix();
        // The base is a postfix expression and the exponent is parsed through parseUnary, so 2 pow
        // -1 works and 2 pow 3 pow 2 groups as 2 pow (3 pow 2).
        if (isWord("pow") && !lineEnds() && canStartOperand(peek(1).kind)) {
            next();
            return binary(Op::Pow, base, parseUnary());
        }
        return base;
    }

    // With `names`, an argument may be followed by `as name` (a column name
    // for table(...)); names stays empty when no argument has one.
    std::vector<Node*> parseArgs(std::vector<std::string>* names = nullptr) {
        expect(Tok::LParen);
        std::vector<Node*> args;
        CtxGuard g(*this);
        enterGroup();
        // An empty argument list returns at once, leaving names empty.
        if (accept(Tok::RParen)) return args;
        do {
            args.push_back(parseExpr());
            if (names && isWord("as") && peek(1).kind == Tok::Ident) {
                next();
                // Names are padded with empty strings to line up with the arguments: f(a, b as y)
                // gives {"", "y"}, and after the loop f(a as x, b) gives {"x", ""}.
                names->resize(args.size());
                names->back() = next().s;
            }
        } while (accept(Tok::Comma));
        expect(Tok::RParen);
        if (names && !names->empty()) names->resize(args.size());
        return args;
    }

    Node* parsePostfix() {
        Node* e = parsePrimary();
        for (;;) {
            const Token& t = peek();
            // At statement level, a call, index, member or partial written on the next line does
            // not attach to the expression on the line above.
            if (t.newlineBefore && ctx_.nlStops) return e;
            switch (t.kind) {
                case Tok::LParen: {
                    // Rewritten only inside a query and only when distinct is followed by an
                    // operand, so count(distinct(x)) and count(distinct) keep their ordinary call
                    // form.
                    if (ctx_.inSql && e->kind == NodeKind::Var && e->as<VarExpr>()->name == "count" &&
                        isWord("distinct", 1) && peek(2).kind != Tok::LParen && peek(2).kind != Tok::RParen &&
                        peek(2).kind != Tok::Comma) {
                        // count(distinct x) counts the distinct values present: nunique(x)
                        auto* c = makeAt<CallExpr>(e);
                        auto* fn = makeAt<VarExpr>(e);
                        fn->name = "nunique";
                        c->callee = fn;
                        next();
                        next();
                        CtxGuard g(*this);
                        enterGroup();
                        c->args.push_back(parseExpr());
                        expect(Tok::RParen);
                        e = c;
                        break;
                    }
                    auto* c = makeAt<CallExpr>(e);
                    c->callee = e;
                    c->args = parseArgs(&c->argNames);
                    e = c;
                    break;
                }
                case Tok::LBracket:
                    // INT[], DOUBLE[]: the array form of a type name
                    if (peek(1).kind == Tok::RBracket && e->kind == NodeKind::Var && isTypeLikeName(e->as<VarExpr>()->name)) {
                        next();
                        next();
                        e->as<VarExpr>()->name += "[]";
                        break;
                    }
                    e = parseIndex(e);
                    break;
                case Tok::Dot: {
                    next();
                    const Token& name = peek();
                    // The member name may also be a keyword token between KwIf and KwPrint, which
                    // is why it is taken from the source text instead of from the token's string.
                    if (name.kind != Tok::Ident && !(name.kind >= Tok::KwIf && name.kind <= Tok::KwPrint))
                        failAt(name, "Expected a member name but found " + describe(name));
                    next();
                    auto* m = makeAt<MemberExpr>(e);
                    m->object = e;
                    m->name = std::string(src_.substr(name.offset, name.length));
                    e = m;
                    break;
                }
                case Tok::LBrace:
                    // '{' starts a partial application only after a name or a member; after
                    // anything else it ends the postfix chain and is left for the caller.
                    if (e->kind != NodeKind::Var && e->kind != NodeKind::Member) return e;
                    e = parsePartial(e);
                    break;
                default:
                    return e;
            }
        }
    }

    Node* parseIndex(Node* object) {
        next();
        auto* ix = makeAt<IndexExpr>(object);
        ix->object = object;
        CtxGuard g(*this);
        enterGroup();
        // v[a:b] with either end open
        Node* first = is(Tok::Colon) ? nullptr : parseOr();
        if (is(Tok::Colon)) {
            const Token& colon = next();
            auto* p = first ? makeAt<PairExpr>(first) : make<PairExpr>(colon);
            p->first = first;
            p->second = is(Tok::RBracket) ? nullptr : parseOr();
            ix->index = p;
        } else {
            ix->index = first;
        }
        expect(Tok::RBracket);
        return ix;
    }

    Node* parsePartial(Node* callee) {
        next();
        auto* p = makeAt<PartialExpr>(callee);
        p->callee = callee;
        CtxGuard g(*this);
        enterGroup();
        if (accept(Tok::RBrace)) return p;
        for (;;) {
            // An empty slot becomes a null argument: f{, 2} gives {null, 2} and f{1, } gives {1,
            // null}, while f{} has no arguments at all.
            p->args.push_back(is(Tok::Comma) || is(Tok::RBrace) ? nullptr : parseExpr());
            if (accept(Tok::Comma)) continue;
            expect(Tok::RBrace);
            return p;
        }
    }

    Literal* literalOf(const Token& t) {
        auto* lit = make<Literal>(t);
        lit->type = t.lit;
        lit->isNull = t.isNull;
        lit->i = t.i;
        lit->d = t.d;
        lit->s = t.s;
        return lit;
    }

    // An operator standing alone between ',' and ')' is its function:
    // reduce(+, v), each(*, a, b). count(*) in a query keeps its star.
    const char* operatorValueAt() const {
        // reduce(+, v) yields a VarExpr named "+". Inside a query, a '*' directly before ')' is
        // left alone so that count(*) keeps its star.
        const char* op = operatorSpelling(peek().kind);
        if (!op) return nullptr;
        Tok after = peek(1).kind;
        if (after != Tok::Comma && after != Tok::RParen) return nullptr;
        if (is(Tok::Star) && ctx_.inSql && after == Tok::RParen) return nullptr;
        return op;
    }

    // '-' written right before a number (no blank between them) at token k.
    bool gluedMinus(size_t k) const {
        const Token& m = peek(k);
        const Token& n = peek(k + 1);
        // The offsets have to be adjacent: in -2 the minus is glued to the number, in - 2 it is
        // not.
        return m.kind == Tok::Minus && isNumericLiteral(n) && n.offset == m.offset + 1;
    }
    // ... and after a blank, where it continues a run of literals: 1 -2 3.
    bool negativeItem(size_t k) const {
        const Token& m = peek(k);
        // Needs blank space directly before the minus: a -2 qualifies while a-2 does not, and a
        // minus at offset 0 or starting a new statement-level line never does.
        if (!gluedMinus(k) || m.offset == 0 || (m.newlineBefore && ctx_.nlStops)) return false;
        char before = src_[m.offset - 1];
        return before == ' ' || before == '\t' || before == '\n' || before == '\r';
    }
    // Tokens of the literal-run item at k: 1 for a literal, 2 for -number, 0 for none.
    size_t runItemWidth(size_t k) const {
        const Token& t = peek(k);
        // A literal on a new statement-level line starts a new statement instead of joining the
        // run.
        if (t.kind == Tok::Literal) return t.newlineBefore && ctx_.nlStops ? 0 : 1;
        return negativeItem(k) ? 2 : 0;
    }

    // A literal, or '-' glued to a number, as one literal.
    Literal* signedLiteral() {
        // Expects the current token to be a literal or a glued minus; the literal produced by a
        // glued minus is placed at the minus sign.
        if (!is(Tok::Minus)) return literalOf(next());
        const Token& minus = next();
        Literal* lit = literalOf(next());
        negate(lit);
        lit->line = minus.line;
        lit->col = minus.col;
        return lit;
    }

    static void negate(Literal* lit) {
        // Integral types and durations keep their value in i and the floating types in d, the same
        // split parseUnary uses when it folds a sign.
        if (lit->type == LitType::Float || lit->type == LitType::Double) lit->d = -lit->d;
        else lit->i = -lit->i;
    }

    // Blank-separated literals make a vector: 1 2 3. A minus glued to a number
    // after a blank is that number's sign, so 1 -2 3 has three items, while
    // 1 - 2, 1-2 and a -2 subtract. Two numbers alone (x -1) keep the
    // subtraction they read as; the sign joins only a run of three or more.
    Node* parseLiteralRun() {
        const Token& t = peek();
        Literal* first = signedLiteral();
        std::vector<Literal*> items{first};
        for (;;) {
            size_t width = runItemWidth(0);
            if (width == 0) break;
            if (width == 2) {
                // A signed item follows only a non-null numeric literal. While only one item has
                // been read, a third item must follow, so 1 -2 stays a subtraction and 1 -2 3
                // becomes a vector of three.
                bool numericBefore = !items.back()->isNull && isNumericType(items.back()->type);
                if (!numericBefore || (items.size() < 2 && runItemWidth(2) == 0)) break;
            }
            items.push_back(signedLiteral());
        }
        // A single literal is returned as itself, without a vector around it.
        if (items.size() == 1) return first;
        auto* v = make<VectorExpr>(t);
        v->blankSeparated = true;
        v->items.assign(items.begin(), items.end());
        return v;
    }

    static bool isNumericType(LitType t) {
        switch (t) {
            case LitType::Char: case LitType::Short: case LitType::Int: case LitType::Long:
            case LitType::Float: case LitType::Double: case LitType::Duration:
                return true;
            default:
                return false;
        }
    }

    Node* parsePrimary() {
        const Token& t = peek();
        // An operator used as a function value is checked first, before a glued minus could turn
        // '-' into a sign.
        if (const char* op = operatorValueAt()) {
            next();
            auto* v = make<VarExpr>(t);
            v->name = op;
            return v;
        }
        // A glued minus in operand position, as in [-1 2], starts a literal run.
        if (gluedMinus(0)) return parseLiteralRun();
        switch (t.kind) {
            case Tok::Literal: return parseLiteralRun();
            case Tok::SymbolVector: {
                next();
                auto* v = make<VectorExpr>(t);
                for (const std::string& s : t.syms) {
                    auto* lit = make<Literal>(t);
                    lit->type = LitType::Symbol;
                    lit->s = s;
                    v->items.push_back(lit);
                }
                return v;
            }
            case Tok::Ident: {
                // update and delete open a query only when followed by a name and set, or by from,
                // so they remain usable as ordinary names elsewhere.
                if ((t.s == "update" && peek(1).kind == Tok::Ident && isWord("set", 2)) ||
                    (t.s == "delete" && isWord("from", 1)))
                    return parseQuery();
                next();
                auto* v = make<VarExpr>(t);
                v->name = t.s;
                // A name followed by '->' is a one-parameter lambda: x -> x + 1.
                if (is(Tok::Arrow)) return parseLambda(t, {v});
                return v;
            }
            case Tok::KwAnd:
            case Tok::KwOr:
            case Tok::KwIn:
                // and(x, y), or(x, y), in(x, y) are functions too, and values where an argument ends
                // (makeCall(in, x, y), binaryExpr(x, y, in))
                if (peek(1).kind == Tok::LParen || peek(1).kind == Tok::Comma || peek(1).kind == Tok::RParen ||
                    peek(1).kind == Tok::RBracket) {
                    next();
                    auto* v = make<VarExpr>(t);
                    v->name = std::string(src_.substr(t.offset, t.length));
                    return v;
                }
                unexpected(t);
            case Tok::LParen: return parseParen();
            case Tok::LBracket: {
                next();
                auto* v = make<VectorExpr>(t);
                CtxGuard g(*this);
                enterGroup();
                // [] gives an empty vector expression.
                if (accept(Tok::RBracket)) return v;
                do v->items.push_back(parseExpr());
                while (accept(Tok::Comma));
                expect(Tok::RBracket);
                return v;
            }
            case Tok::LBrace: return parseDict();
            case Tok::Lt: {
                next();
                auto* m = make<MetaCodeExpr>(t);
                CtxGuard g(*this);
                enterGroup();
                // noGt makes the first '>' that is not nested inside brackets close the meta-code.
                ctx_.noGt = true;
                m->expr = parseExpr();
                if (!is(Tok::Gt)) failAt(peek(), "Expected '>' to close meta-code but found " + describe(peek()));
                const Token& close = next();
                // The stored text is the source between '<' and '>' with surrounding whitespace
                // trimmed: < x + 1 > stores "x + 1".
                size_t from = t.offset + 1, to = close.offset;
                while (from < to && isspace(static_cast<unsigned char>(src_[from]))) ++from;
                while (to > from && isspace(static_cast<unsigned char>(src_[to - 1]))) --to;
                m->text = std::string(src_.substr(from, to - from));
                return m;
            }
            case Tok::KwDef: return parseFunction();
            case Tok::KwSelect:
            case Tok::KwExec: return parseQuery();
            case Tok::Star:
                // A bare '*' is an operand only inside a query, as in select * or count(*).
                if (ctx_.inSql) {
                    next();
                    return make<StarExpr>(t);
                }
                unexpected(t);
            default:
                unexpected(t);
        }
    }

    Node* parseParen() {
        const Token& open = next();
        std::vector<Node*> items;
        bool comma = false;
        {
            CtxGuard g(*this);
            enterGroup();
            if (!is(Tok::RParen)) {
                items.push_back(parseExpr());
                while (accept(Tok::Comma)) {
                    comma = true;
                    if (is(Tok::RParen)) break;
                    items.push_back(parseExpr());
                }
            }
            expect(Tok::RParen);
        }
        // Parentheses followed by '->' hold the lambda's parameters: (x, y) -> x + y, or () -> 1
        // with no parameters.
        if (is(Tok::Arrow)) return parseLambda(open, items);
        // (x) is just x, while (x,) with a trailing comma is a one-item tuple and () is an empty
        // tuple.
        if (items.size() == 1 && !comma) return items[0];
        auto* tuple = make<TupleExpr>(open);
        tuple->items = std::move(items);
        return tuple;
    }

    // x -> expr, (x, y) -> expr; the current token is the arrow.
    Node* parseLambda(const Token& start, const std::vector<Node*>& params) {
        next();
        auto* f = make<FunctionExpr>(start);
        f->isLambda = true;
        // Parameters must be plain names and get neither defaults nor mutable; the body is one
        // expression parsed in the current context, never a block.
        for (Node* p : params) {
            if (p->kind != NodeKind::Var) failAt(p, "Lambda parameters must be names");
            f->params.push_back(Param{p->as<VarExpr>()->name, nullptr, false});
        }
        f->body = parseExpr();
        return f;
    }

    Node* parseDict() {
        const Token& open = next();
        auto* d = make<DictExpr>(open);
        CtxGuard g(*this);
        enterGroup();
        if (accept(Tok::RBrace)) return d;
        do {
            // Keys are parsed through parseOr so that the ':' after a key is not taken as a pair.
            Node* key = parseOr();
            // A bare name is turned into a string key: {a: 1} keys by "a" and never by the value
            // of a variable called a.
            if (key->kind == NodeKind::Var) {
                // {a: 1} keys by the name itself
                auto* lit = makeAt<Literal>(key);
                lit->type = LitType::String;
                lit->s = key->as<VarExpr>()->name;
                key = lit;
            }
            expect(Tok::Colon);
            d->keys.push_back(key);
            d->values.push_back(parseExpr());
        } while (accept(Tok::Comma));
        expect(Tok::RBrace);
        return d;
    }

    // ---- queries ----

    // A clause word at the current position (not followed by '=', which
    // would make it an assignment to a variable of that name).
    bool atClause(const char* w) const {
        // where = 1 inside a query stays an assignment-like comparison and does not start a where
        // clause.
        return isWord(w) && peek(1).kind != Tok::Assign;
    }
    bool atClausePair(const char* w, const char* second) const { return atClause(w) && isWord(second, 1); }

    std::vector<Node*> parseExprList() {
        std::vector<Node*> out;
        // A where list such as where a > 1, b < 2 gives two separate conditions.
        do out.push_back(parseExpr());
        while (accept(Tok::Comma));
        return out;
    }

    Node* parseQuery() {
        const Token& kw = next();
        auto* q = make<SqlExpr>(kw);
        CtxGuard g(*this);
        ctx_.inSql = true;
        ctx_.noAssignEq = false;
        // A query opened inside meta-code (noGt was on) records that here and then clears noGt, so
        // '>' compares again unless closesMetaCode shows that it ends the meta-code.
        ctx_.gtMayClose = ctx_.gtMayClose || ctx_.noGt;
        ctx_.noGt = false;
        if (kw.kind == Tok::KwSelect || kw.kind == Tok::KwExec) {
            q->sqlKind = kw.kind == Tok::KwSelect ? SqlKind::Select : SqlKind::Exec;
            // distinct is a modifier only when it is not used as a call, a list item or a column
            // name directly before from.
            if (isWord("distinct") && peek(1).kind != Tok::LParen && peek(1).kind != Tok::Comma &&
                !isWord("from", 1)) {
                next();
                q->distinct = true;
            }
            // top takes a single literal token, not an expression.
            if (isWord("top") && peek(1).kind == Tok::Literal) {
                next();
                q->top = literalOf(next());
            }
            do {
                SqlColumn c;
                if (is(Tok::Star)) c.expr = make<StarExpr>(next());
                else c.expr = parseExpr();
                if (isWord("as")) {
                    next();
                    c.alias = expectName();
                }
                q->columns.push_back(std::move(c));
            } while (accept(Tok::Comma));
            expectWord("from");
            q->from = parseExpr();
        } else if (kw.s == "update") {
            q->sqlKind = SqlKind::Update;
            auto* table = make<VarExpr>(peek());
            // The table of an update is a bare name, followed by name = value pairs after set.
            table->name = expectName();
            q->from = table;
            expectWord("set");
            do {
                SqlColumn c;
                c.alias = expectName();
                expect(Tok::Assign);
                c.expr = parseExpr();
                q->columns.push_back(std::move(c));
            } while (accept(Tok::Comma));
        } else {
            q->sqlKind = SqlKind::Delete;
            expectWord("from");
            q->from = parseExpr();
        }
        parseClauses(q);
        return q;
    }

    void parseClauses(SqlExpr* q) {
        // Clauses may come in any order; the loop stops at the first token that opens none of
        // them.
        for (;;) {
            if (atClause("where")) {
                next();
                q->where = parseExprList();
            } else if (atClausePair("group", "by") || atClausePair("context", "by")) {
                // group by and context by share one slot, so a second one of either kind is
                // rejected.
                if (q->group != SqlGroup::None) failAt(peek(), "A query has one 'group by' or 'context by'");
                q->group = isWord("group") ? SqlGroup::GroupBy : SqlGroup::ContextBy;
                next();
                next();
                q->groupBy = parseExprList();
            } else if (atClause("csort")) {
                next();
                do {
                    q->csort.push_back(parseExpr());
                    // Each csort expression records its own direction, ascending unless desc
                    // follows it.
                    bool desc = isWord("desc");
                    if (desc || isWord("asc")) next();
                    q->csortDesc.push_back(desc);
                } while (accept(Tok::Comma));
            } else if (atClause("having")) {
                next();
                q->having = parseExpr();
            } else if (atClausePair("order", "by")) {
                next();
                next();
                do {
                    SqlOrder o;
                    o.expr = parseExpr();
                    if (isWord("desc")) {
                        next();
                        o.desc = true;
                    } else if (isWord("asc")) {
                        next();
                    }
                    q->orderBy.push_back(o);
                } while (accept(Tok::Comma));
            } else if (atClause("limit")) {
                next();
                // limit takes a unary-level operand, so limit -5 parses, but any binary operator
                // after the operand is not part of the limit.
                q->limit = parseUnary();
            } else {
                return;
            }
        }
    }
};

}  // namespace

// Parses a whole script of statements.
ScriptAst parseScript(std::string_view source) { return Parser(source).script(); }

// Parses exactly one expression, which may span lines; anything left after it fails.
ScriptAst parseExpression(std::string_view source) { return Parser(source).expression(); }

// The same as parseExpression, but starts in query context, so clause words end expressions and
// '*' and count(*) read as they do inside a query.
ScriptAst parseQueryExpression(std::string_view source) { return Parser(source).expression(true); }

}  // namespace qrn::script
