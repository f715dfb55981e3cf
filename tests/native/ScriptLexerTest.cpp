/*
 * Checks the lexer on its own: tokenize turns source text into a vector of Token that ends with an
 * End token, and each test inspects token kinds, literal payloads or positions. Literal payloads
 * arrive already converted: dates as days from 1970.01.01, times as counts of ms, s, minutes or ns
 * since midnight, months as year * 12 + month - 1, and durations as a count with their unit kept
 * as text. Malformed input throws ScriptSyntaxError, whose detail, line, column and full what()
 * text are all compared.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScriptLexer.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace script_lexer_test {

using namespace qrn::script;

namespace {

// One literal and the token it must become. i carries integer, boolean and temporal payloads, d
// carries floating values, and s carries string and symbol text or a duration's unit. Fields that
// do not apply are 0 or empty.
struct LiteralCase {
    const char* source;
    LitType type;
    bool isNull;
    int64_t i;
    double d;
    const char* s;
};

// Worked payloads: 1969.12.31 is day -1 and 2024.01.02 is day 19724. 09:30:00.000 is 9.5 * 3600 *
// 1000 = 34200000 ms. 2024.01.02T09:30:00 is 19724 * 86400 + 34200 = 1704187800 seconds.
// 2024.01.02T09 counts hours, 19724 * 24 + 9. In "C:\data" the backslash before d stays a literal
// backslash.
const LiteralCase kLiterals[] = {
    {"42", LitType::Int, false, 42, 0, ""},
    {"2147483647", LitType::Int, false, 2147483647, 0, ""},
    {"2147483648", LitType::Long, false, 2147483648LL, 0, ""},
    {"42l", LitType::Long, false, 42, 0, ""},
    {"7h", LitType::Short, false, 7, 0, ""},
    {"65c", LitType::Char, false, 65, 0, ""},
    {"1.5", LitType::Double, false, 0, 1.5, ""},
    {"2e3", LitType::Double, false, 0, 2000, ""},
    {"1.5e-2", LitType::Double, false, 0, 0.015, ""},
    {"2.5f", LitType::Float, false, 0, 2.5, ""},
    {"3f", LitType::Float, false, 0, 3, ""},
    {"\"a\\tb\\n\\\"q\\\"\"", LitType::String, false, 0, 0, "a\tb\n\"q\""},
    {"'it'", LitType::String, false, 0, 0, "it"},
    {"'say \"hi\"'", LitType::String, false, 0, 0, "say \"hi\""},
    {"\"C:\\data\"", LitType::String, false, 0, 0, "C:\\data"},
    {"`AAPL", LitType::Symbol, false, 0, 0, "AAPL"},
    {"`600000.SH", LitType::Symbol, false, 0, 0, "600000.SH"},
    {"true", LitType::Bool, false, 1, 0, ""},
    {"false", LitType::Bool, false, 0, 0, ""},
    {"NULL", LitType::Void, true, 0, 0, ""},
    {"00i", LitType::Int, true, 0, 0, ""},
    {"00l", LitType::Long, true, 0, 0, ""},
    {"00f", LitType::Float, true, 0, 0, ""},
    {"00F", LitType::Double, true, 0, 0, ""},
    {"00d", LitType::Date, true, 0, 0, ""},
    {"00N", LitType::NanoTimestamp, true, 0, 0, ""},
    {"00S", LitType::Symbol, true, 0, 0, ""},
    {"1970.01.01", LitType::Date, false, 0, 0, ""},
    {"1969.12.31", LitType::Date, false, -1, 0, ""},
    {"2000.02.29", LitType::Date, false, 11016, 0, ""},
    {"2024.01.02", LitType::Date, false, 19724, 0, ""},
    {"2024.01M", LitType::Month, false, 2024 * 12, 0, ""},
    {"2024.12M", LitType::Month, false, 2024 * 12 + 11, 0, ""},
    {"09:30:00.000", LitType::Time, false, 34200000, 0, ""},
    {"23:59:59.999", LitType::Time, false, 86399999, 0, ""},
    {"09:30m", LitType::Minute, false, 570, 0, ""},
    {"09:30:00", LitType::Second, false, 34200, 0, ""},
    {"09:30:00.000000001", LitType::NanoTime, false, 34200000000001LL, 0, ""},
    {"2024.01.02T09", LitType::DateHour, false, 19724 * 24 + 9, 0, ""},
    {"2024.01.02T09:30:00", LitType::DateTime, false, 1704187800LL, 0, ""},
    {"2024.01.02T09:30:00.123", LitType::Timestamp, false, 1704187800123LL, 0, ""},
    {"2024.01.02T09:30:00.000000005", LitType::NanoTimestamp, false, 1704187800000000005LL, 0, ""},
    {"5d", LitType::Duration, false, 5, 0, "d"},
    {"10m", LitType::Duration, false, 10, 0, "m"},
    {"3H", LitType::Duration, false, 3, 0, "H"},
    {"100ms", LitType::Duration, false, 100, 0, "ms"},
    {"2M", LitType::Duration, false, 2, 0, "M"},
    {"7ns", LitType::Duration, false, 7, 0, "ns"},
};

TEST(ScriptLexer, EveryLiteralKind) {
    for (const LiteralCase& c : kLiterals) {
        SCOPED_TRACE(c.source);
        std::vector<Token> toks = tokenize(c.source);
        // Expects one literal token plus End. ASSERT_EQ ends the whole test here, so after a wrong
        // split the later literals go unchecked.
        ASSERT_EQ(toks.size(), 2u);
        const Token& t = toks[0];
        EXPECT_EQ(t.kind, Tok::Literal);
        EXPECT_EQ(t.lit, c.type) << litTypeName(t.lit);
        EXPECT_EQ(t.isNull, c.isNull);
        EXPECT_EQ(t.i, c.i);
        // EXPECT_DOUBLE_EQ tolerates rounding in values such as 1.5e-2 = 0.015.
        EXPECT_DOUBLE_EQ(t.d, c.d);
        EXPECT_EQ(t.s, c.s);
        EXPECT_EQ(toks[1].kind, Tok::End);
    }
}

TEST(ScriptLexer, SymbolVectorAndIdentifiers) {
    // Expected token indices: 0 is the symbol vector, 1 append!, 2 the open paren, 3 v, 4 the
    // close paren, 5 Mod::fn, then a, !=, b and ge at 6 to 9. The '!' ends the name append!, yet
    // in a!=b it begins the != token. ge comes out as a plain Ident at this stage.
    std::vector<Token> toks = tokenize("`a`b`c append!(v) Mod::fn a!=b ge");
    ASSERT_EQ(toks[0].kind, Tok::SymbolVector);
    EXPECT_EQ(toks[0].syms, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(toks[1].kind, Tok::Ident);
    EXPECT_EQ(toks[1].s, "append!");
    EXPECT_EQ(toks[2].kind, Tok::LParen);
    EXPECT_EQ(toks[5].s, "Mod::fn");
    EXPECT_EQ(toks[6].s, "a");
    EXPECT_EQ(toks[7].kind, Tok::Ne);
    EXPECT_EQ(toks[8].s, "b");
    EXPECT_EQ(toks[9].kind, Tok::Ident);
}

TEST(ScriptLexer, OperatorsAndKeywords) {
    struct Case {
        const char* source;
        std::vector<Tok> kinds;
    };
    // Each case lists the expected kinds without the End token that tokenize always appends.
    const Case cases[] = {
        {"a<=b>=c==d!=e", {Tok::Ident, Tok::Le, Tok::Ident, Tok::Ge, Tok::Ident, Tok::Eq, Tok::Ident,
                           Tok::Ne, Tok::Ident}},
        {"x->x+=1", {Tok::Ident, Tok::Arrow, Tok::Ident, Tok::PlusAssign, Tok::Literal}},
        {"a&&b||!c&d|e^f", {Tok::Ident, Tok::AmpAmp, Tok::Ident, Tok::PipePipe, Tok::Bang, Tok::Ident,
                            Tok::Amp, Tok::Ident, Tok::Pipe, Tok::Ident, Tok::Caret, Tok::Ident}},
        {"a\\b%c", {Tok::Ident, Tok::Backslash, Tok::Ident, Tok::Percent, Tok::Ident}},
        {"if else for do while break continue return def try catch",
         {Tok::KwIf, Tok::KwElse, Tok::KwFor, Tok::KwDo, Tok::KwWhile, Tok::KwBreak, Tok::KwContinue,
          Tok::KwReturn, Tok::KwDef, Tok::KwTry, Tok::KwCatch}},
        {"and or not in select exec share print",
         {Tok::KwAnd, Tok::KwOr, Tok::KwNot, Tok::KwIn, Tok::KwSelect, Tok::KwExec, Tok::KwShare,
          Tok::KwPrint}},
        // a pair of integers, not a time: only two-digit fields make a time
        {"v[10:20]", {Tok::Ident, Tok::LBracket, Tok::Literal, Tok::Colon, Tok::Literal, Tok::RBracket}},
        {"1:3", {Tok::Literal, Tok::Colon, Tok::Literal}},
        {"t.col", {Tok::Ident, Tok::Dot, Tok::Ident}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::vector<Token> toks = tokenize(c.source);
        // The +1 accounts for the trailing End token.
        ASSERT_EQ(toks.size(), c.kinds.size() + 1);
        for (size_t k = 0; k < c.kinds.size(); ++k) EXPECT_EQ(toks[k].kind, c.kinds[k]) << k;
    }
}

TEST(ScriptLexer, CommentsLinesAndColumns) {
    std::vector<Token> toks = tokenize("a // note\n  /* multi\nline */ b\n\tc /**/ d");
    // a, b, c, d and End: comments produce no tokens.
    ASSERT_EQ(toks.size(), 5u);
    EXPECT_EQ(toks[0].line, 1);
    EXPECT_EQ(toks[0].col, 1);
    EXPECT_FALSE(toks[0].newlineBefore);
    EXPECT_EQ(toks[1].s, "b");
    EXPECT_EQ(toks[1].line, 3);
    EXPECT_EQ(toks[1].col, 9);
    EXPECT_TRUE(toks[1].newlineBefore);
    EXPECT_EQ(toks[2].line, 4);
    EXPECT_EQ(toks[2].col, 2);
    EXPECT_EQ(toks[3].s, "d");
    EXPECT_FALSE(toks[3].newlineBefore);
}

TEST(ScriptLexer, MalformedTokensNamePosition) {
    struct Case {
        const char* source;
        int line;
        int col;
        const char* detail;
    };
    // The reported position is the start of the offending token. The unterminated string and
    // comment point at their opening characters. 2023.02.29 falls in a non-leap year and is
    // reported at column 5, where the literal begins. 40000h is out of range for a short literal.
    const Case cases[] = {
        {"x = \"open", 1, 5, "Unterminated string"},
        {"x\n  /* open", 2, 3, "Unterminated comment"},
        {"a = 2023.02.29", 1, 5, "Invalid date literal"},
        {"2024.13M", 1, 1, "Invalid month literal"},
        {"25:00m", 1, 1, "Invalid time literal"},
        {"09:30:00.12", 1, 1, "A time fraction has 3 or 9 digits"},
        {"12abc", 1, 1, "Invalid number suffix 'abc'"},
        {"1.5l", 1, 1, "Invalid number suffix 'l'"},
        {"40000h", 1, 1, "Number out of range '40000'"},
        {"99999999999999999999", 1, 1, "Number out of range '99999999999999999999'"},
        {"a\n  b # c", 2, 5, "Unexpected character '#'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            tokenize(c.source);
            ADD_FAILURE() << "no error";
        } catch (const ScriptSyntaxError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.col);
            EXPECT_EQ(e.detail(), c.detail);
            // The full message must be exactly "Syntax Error: [line #L, column #C] " followed by
            // the detail.
            EXPECT_EQ(std::string(e.what()), "Syntax Error: [line #" + std::to_string(c.line) + ", column #" +
                                                 std::to_string(c.col) + "] " + c.detail);
        }
    }
}

}  // namespace

}  // namespace script_lexer_test
