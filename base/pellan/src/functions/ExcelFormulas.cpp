// Spreadsheet formulas as column expressions (convertExcelFormula). A formula
// filled down a column computes, for every row, the same function of cells
// at the same distances from that row; over columns held as vectors that is
// one vector expression: a cell d rows away is move(X, -d), a window of cells
// ending at the row is a moving function, and cells fixed by '$' are elements
// or aggregates of their column.
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// A parsed cell reference; a '$' before the column letters is read past by cellAt and not kept,
// since columns are fixed anyway.
struct Cell {
    int col = 0;  // 1 for A
    long long row = 0;
    bool fixedRow = false;
};

// Column letters as a number: A 1, Z 26, AA 27.
int columnNumber(const std::string& letters) {
    // "AB" gives 1 x 26 + 2 = 28.
    int n = 0;
    for (char ch : letters) n = n * 26 + (std::toupper(static_cast<unsigned char>(ch)) - 'A' + 1);
    return n;
}

std::string columnName(int n) {
    std::string s;
    // Inverse of columnNumber: 28 gives (27 % 26) = 1, so 'B', then n = 27 / 26 = 1, giving 'A',
    // so "AB".
    for (; n > 0; n = (n - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

// A recursive-descent parser that returns script text as it parses; each level handles one
// precedence, from comparison (loosest) down to primary (atoms), and reads the formula through
// pos_.
class Converter {
public:
    Converter(const std::string& text, int colStart, int colEnd, long long rowStart, long long rowEnd, const char* fn)
        : s_(text), colStart_(colStart), colEnd_(colEnd), rowStart_(rowStart), rowEnd_(rowEnd), fn_(fn) {}

    std::string run() {
        skip();
        // A leading '=' is optional.
        if (pos_ < s_.size() && s_[pos_] == '=') ++pos_;
        std::string out = comparison();
        skip();
        // Text left after a whole expression is an error, so input is never silently ignored.
        if (pos_ != s_.size()) error("unexpected '" + s_.substr(pos_, 1) + "'");
        return out;
    }

private:
    // Never returns, so parse functions may end on a call to it.
    [[noreturn]] void error(const std::string& what) const {
        fail(fn_, "formula '" + s_ + "': " + what + ".");
    }
    void skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Skips whitespace, then consumes tok only when it matches exactly at the position.
    bool eat(const std::string& tok) {
        skip();
        if (s_.compare(pos_, tok.size(), tok) != 0) return false;
        pos_ += tok.size();
        return true;
    }

    std::string comparison() {
        std::string left = concatenation();
        // Two-character operators come first, so "<=" is not read as "<" followed by "=".
        static const std::pair<const char*, const char*> ops[] = {{"<>", "!="}, {"<=", "<="}, {">=", ">="},
                                                                  {"=", "=="},  {"<", "<"},   {">", ">"}};
        while (true) {
            bool found = false;
            for (const auto& [xl, script] : ops) {
                if (eat(xl)) {
                    // Comparisons chain left to right, each wrapped in parentheses.
                    left = "(" + left + " " + script + " " + concatenation() + ")";
                    found = true;
                    break;
                }
            }
            if (!found) return left;
        }
    }
    std::string concatenation() {
        std::string left = additive();
        while (eat("&")) left = "concat(string(" + left + "), string(" + additive() + "))";
        return left;
    }
    std::string additive() {
        std::string left = term();
        while (true) {
            if (eat("+")) left = "(" + left + " + " + term() + ")";
            else if (eat("-")) left = "(" + left + " - " + term() + ")";
            else return left;
        }
    }
    std::string term() {
        std::string left = power();
        while (true) {
            if (eat("*")) left = "(" + left + " * " + power() + ")";
            else if (eat("/")) left = "(" + left + " \\ " + power() + ")";
            else return left;
        }
    }
    std::string power() {
        std::string left = unary();
        while (eat("^")) left = "pow(" + left + ", " + unary() + ")";
        return left;
    }
    std::string unary() {
        if (eat("-")) return "(-" + unary() + ")";
        if (eat("+")) return unary();
        std::string v = primary();
        while (eat("%")) v = "(" + v + " \\ 100)";
        return v;
    }

    std::string primary() {
        skip();
        if (pos_ >= s_.size()) error("the formula ends too early");
        char ch = s_[pos_];
        if (ch == '(') {
            ++pos_;
            std::string inner = comparison();
            if (!eat(")")) error("a ')' is missing");
            return "(" + inner + ")";
        }
        // A doubled quote inside text stands for one quote; the output escapes it with a
        // backslash, so "a""b" becomes "a\"b".
        if (ch == '"') {
            std::string text;
            for (++pos_;; ++pos_) {
                if (pos_ >= s_.size()) error("a text is not closed");
                if (s_[pos_] == '"') {
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
                        text += '"';
                        ++pos_;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                text += s_[pos_];
            }
            std::string quoted = "\"";
            for (char t : text) quoted += t == '"' ? std::string("\\\"") : std::string(1, t);
            return quoted + "\"";
        }
        if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '.') {
            size_t b = pos_;
            while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == 'E' || s_[pos_] == 'e')) {
                ++pos_;
                if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
                while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            }
            return s_.substr(b, pos_ - b);
        }
        if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '$') {
            size_t b = pos_;
            Cell first;
            // A cell reference is tried first; if there is none, the position is rewound and a
            // name is read instead.
            if (cellAt(first)) {
                if (eat(":")) {
                    Cell last;
                    if (!cellAt(last)) error("a range needs a cell after ':'");
                    // An empty function name makes range fail, since a range is only allowed as an
                    // aggregate's argument.
                    return range(first, last, "");
                }
                return cell(first);
            }
            pos_ = b;
            std::string name;
            // Names are upper-cased and may hold dots and underscores, so "stdev.s" matches
            // STDEV.S.
            while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                        s_[pos_] == '_'))
                name += static_cast<char>(std::toupper(static_cast<unsigned char>(s_[pos_++])));
            if (name == "TRUE" || name == "FALSE") {
                // TRUE and FALSE may also be written with empty parentheses.
                if (eat("(")) eat(")");
                return name == "TRUE" ? "true" : "false";
            }
            if (!eat("(")) error("unknown name " + name);
            return call(name);
        }
        error("unexpected '" + std::string(1, ch) + "'");
    }

    // A cell reference at the position ("B3", "$B$3"); false, consuming nothing, when there is none.
    bool cellAt(Cell& c) {
        size_t p = pos_;
        if (p < s_.size() && s_[p] == '$') ++p;
        size_t lb = p;
        while (p < s_.size() && std::isalpha(static_cast<unsigned char>(s_[p]))) ++p;
        if (p == lb || p - lb > 3) return false;
        std::string letters = s_.substr(lb, p - lb);
        bool fixedRow = false;
        if (p < s_.size() && s_[p] == '$') {
            fixedRow = true;
            ++p;
        }
        size_t db = p;
        while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) ++p;
        if (p == db || p - db > 9) return false;
        // A following letter, digit, '(' or '_' means a name, not a cell: in "LOG10(" the letters
        // LOG and digits 10 are followed by '('.
        if (p < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p])) || s_[p] == '(' || s_[p] == '_'))
            return false;
        c.col = columnNumber(letters);
        c.row = std::stoll(s_.substr(db, p - db));
        c.fixedRow = fixedRow;
        pos_ = p;
        return true;
    }

    std::string columnOf(const Cell& c) const {
        // Only the columns colStart..colEnd exist as vectors, so others are rejected.
        if (c.col < colStart_ || c.col > colEnd_)
            error("the column " + columnName(c.col) + " is outside " + columnName(colStart_) + ":" +
                  columnName(colEnd_));
        return columnName(c.col);
    }

    // A cell of the formula's row, d rows away, or a fixed row.
    std::string cell(const Cell& c) {
        std::string col = columnOf(c);
        if (c.fixedRow) {
            if (c.row < rowStart_ || c.row > rowEnd_) error("the row " + std::to_string(c.row) + " is outside the data");
            return col + "[" + std::to_string(c.row - rowStart_) + "]";
        }
        long long d = c.row - rowStart_;
        if (d == 0) return col;
        return "move(" + col + ", " + std::to_string(-d) + ")";
    }

    // A range of one column: an aggregate over fixed rows, else a moving window shifted to its last row.
    std::string range(const Cell& a, const Cell& b, const std::string& fn) {
        if (a.col != b.col) error("a range must lie in one column");
        std::string col = columnOf(a);
        if (a.fixedRow != b.fixedRow) error("a range must fix both rows or neither");
        if (fn.empty()) error("a range must be the argument of a function such as SUM");
        if (b.row < a.row) error("a range must run downwards");
        if (a.fixedRow) {
            if (a.row < rowStart_ || b.row > rowEnd_) error("the range's rows lie outside the data");
            std::string whole =
                a.row == rowStart_ && b.row == rowEnd_
                    ? col
                    : col + "[" + std::to_string(a.row - rowStart_) + ":" + std::to_string(b.row - rowStart_ + 1) + "]";
            return aggregates().at(fn) + "(" + whole + ")";
        }
        long long window = b.row - a.row + 1, end = b.row - rowStart_;
        // cells above the data are blank, which the functions skip: one value is enough
        std::string m = "m" + aggregates().at(fn) + "(" + col + ", " + std::to_string(window) + ", 1)";
        if (aggregates().at(fn) == "count") m = "mcount(" + col + ", " + std::to_string(window) + ", 1)";
        return end == 0 ? m : "move(" + m + ", " + std::to_string(-end) + ")";
    }

    // Formula aggregates mapped to script aggregates; range prefixes "m" for the moving forms.
    static const std::map<std::string, std::string>& aggregates() {
        static const std::map<std::string, std::string> m = {
            {"SUM", "sum"},       {"AVERAGE", "avg"}, {"MAX", "max"},     {"MIN", "min"},     {"COUNT", "count"},
            {"STDEV", "std"},     {"STDEV.S", "std"}, {"STDEVP", "stdp"}, {"STDEV.P", "stdp"}, {"VAR", "var"},
            {"VAR.S", "var"},     {"VARP", "varp"},   {"VAR.P", "varp"},  {"PRODUCT", "prod"}, {"MEDIAN", "med"}};
        return m;
    }
    // Formula functions mapped to a script function and the number of arguments it takes.
    static const std::map<std::string, std::pair<std::string, int>>& scalars() {
        static const std::map<std::string, std::pair<std::string, int>> m = {
            {"ABS", {"abs", 1}},   {"SQRT", {"sqrt", 1}},   {"LN", {"log", 1}},       {"LOG10", {"log10", 1}},
            {"EXP", {"exp", 1}},   {"ROUND", {"round", 2}}, {"IF", {"iif", 3}},       {"NOT", {"not", 1}},
            {"POWER", {"pow", 2}}, {"MOD", {"mod", 2}},     {"SIGN", {"signum", 1}}, {"INT", {"floor", 1}},
            {"AND", {"and", 2}},   {"OR", {"or", 2}}};
        return m;
    }

    // Parses the arguments of name up to ')', then builds the script call. For aggregates, an
    // argument that is a lone range becomes a range; anything else is parsed as an expression
    // after rewinding.
    std::string call(const std::string& name) {
        std::vector<std::string> args;
        bool isAggregate = aggregates().count(name) > 0;
        skip();
        if (!eat(")")) {
            do {
                skip();
                size_t b = pos_;
                Cell first, last;
                if (isAggregate && cellAt(first) && eat(":")) {
                    if (!cellAt(last)) error("a range needs a cell after ':'");
                    skip();
                    // A range followed by more than ',' or ')' (such as A1:A3*2) is rejected.
                    if (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != ')') error("a range must stand alone in " + name);
                    args.push_back(range(first, last, name));
                    continue;
                }
                pos_ = b;
                args.push_back(comparison());
            } while (eat(","));
            if (!eat(")")) error("a ')' is missing after the arguments of " + name);
        }
        if (isAggregate) {
            if (args.empty()) error(name + " needs an argument");
            // A single argument is already the aggregate (a range) or is passed through unchanged.
            if (args.size() == 1) return args[0];
            if (name == "SUM" || name == "AVERAGE") {
                std::string joined;
                for (const std::string& a : args) joined += (joined.empty() ? "" : " + ") + a;
                return name == "SUM" ? "(" + joined + ")" : "((" + joined + ") \\ " + std::to_string(args.size()) + ")";
            }
            std::string f = aggregates().at(name);
            if (f == "max" || f == "min") {
                std::string out = args[0];
                // MAX and MIN of several arguments nest pairwise: max(max(a, b), c).
                for (size_t i = 1; i < args.size(); ++i) out = f + "(" + out + ", " + args[i] + ")";
                return out;
            }
            error(name + " of several arguments is not supported");
        }
        auto it = scalars().find(name);
        if (it == scalars().end()) error("the function " + name + " is not supported");
        const auto& [script, arity] = it->second;
        // ROUND with one argument rounds to 0 digits.
        if (name == "ROUND" && args.size() == 1) args.push_back("0");
        // AND and OR with two or more arguments nest pairwise, like MAX.
        if ((name == "AND" || name == "OR") && args.size() >= 2) {
            std::string out = args[0];
            for (size_t i = 1; i < args.size(); ++i) out = script + "(" + out + ", " + args[i] + ")";
            return out;
        }
        if (static_cast<int>(args.size()) != arity)
            error(name + " takes " + std::to_string(arity) + " argument" + (arity == 1 ? "" : "s"));
        std::string out = script + "(";
        for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + args[i];
        return out + ")";
    }

    // Held by reference, so the text must outlive the Converter; in convertExcelFormulaFn each
    // text lives through run().
    const std::string& s_;
    size_t pos_ = 0;
    int colStart_, colEnd_;
    long long rowStart_, rowEnd_;
    const char* fn_;
};

// Reads an argument that must be 1 to 3 letters, and returns its column number.
int columnArg(Call& c, size_t at, const char* what) {
    std::string s = requireText(c[at], c.name, what);
    bool letters = !s.empty() && s.size() <= 3;
    for (char ch : s) letters &= std::isalpha(static_cast<unsigned char>(ch)) != 0;
    if (!letters) c.fail(std::string(what) + " must be column letters such as \"A\" or \"AB\".");
    return columnNumber(s);
}

// convertExcelFormula(formula, colStart, colEnd, rowStart, rowEnd): the script expression computing, over
// the columns colStart..colEnd held as vectors named by their letters (rows rowStart..rowEnd), the column
// that a formula written in row rowStart and filled down to rowEnd gives.
ConstantSP convertExcelFormulaFn(Call& c) {
    const ConstantSP& f = c[0];
    if (f.isNull() || !isText(f) || f->isMatrix()) c.fail("formula must be a string scalar or vector.");
    int colStart = columnArg(c, 1, "colStart"), colEnd = columnArg(c, 2, "colEnd");
    if (colEnd < colStart) c.fail("colEnd must not come before colStart.");
    long long rowStart = positiveInt(c[3], c.name, "rowStart"), rowEnd = positiveInt(c[4], c.name, "rowEnd");
    if (rowEnd < rowStart) c.fail("rowEnd must not be less than rowStart.");
    auto one = [&](const std::string& text) {
        // An empty formula converts to an empty string instead of a parse error.
        if (text.empty()) return std::string();
        return Converter(text, colStart, colEnd, rowStart, rowEnd, c.name).run();
    };
    // A scalar formula gives a scalar; a vector gives one converted expression per element.
    if (f->isScalar()) return new String(one(f->getString()));
    VectorSP r = Util::createVector(DT_STRING, f->size());
    for (INDEX i = 0; i < f->size(); ++i) r->setString(i, one(f->getString(i)));
    r->setNullFlag(true);
    return r;
}

}  // namespace

// Registers convertExcelFormula with exactly five arguments.
const Family excelFormulas{{
    fn<"convertExcelFormula", &convertExcelFormulaFn>(5, 5, Kind::Scalar,
                                                      "convertExcelFormula(formula, colStart, colEnd, rowStart, rowEnd)"),
}};

}  // namespace qrn::builtin
