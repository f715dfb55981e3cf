// Tokens of the script language.
//
// Literal forms (value units are the engine's):
//   42 (INT; LONG when it does not fit), 42l LONG, 42h SHORT, 65c CHAR,
//   1.5 / 1e-3 DOUBLE, 1.5f FLOAT, "text" / 'text' STRING (escapes \n \t \r
//   \0 \\ \" \'; any other backslash stays as written), `sym SYMBOL,
//   `a`b`c SYMBOL vector, true / false BOOL, NULL (VOID),
//   2024.01.02 DATE, 2024.01M MONTH, 09:30m MINUTE, 09:30:00 SECOND,
//   09:30:00.000 TIME, 09:30:00.000000000 NANOTIME, 2024.01.02T09 DATEHOUR,
//   2024.01.02T09:30:00 DATETIME, 2024.01.02T09:30:00.000 TIMESTAMP,
//   2024.01.02T09:30:00.000000000 NANOTIMESTAMP (fractions have exactly 3 or
//   9 digits), DURATION <count><unit> with unit ns us ms s m H d w M y B.
//   Typed nulls "00" + letter: 00b BOOL, 00c CHAR, 00h SHORT, 00i INT,
//   00l LONG, 00f FLOAT, 00F DOUBLE, 00d DATE, 00M MONTH, 00t TIME,
//   00m MINUTE, 00s SECOND, 00D DATETIME, 00T TIMESTAMP, 00n NANOTIME,
//   00N NANOTIMESTAMP, 00S SYMBOL.
// Identifiers: name, name! (a function that changes its argument), Module::name.
// Comments: // to the end of the line, /* ... */.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ScriptAst.h"

namespace qrn::script {

enum class Tok : uint8_t {
    End,
    Ident,
    Literal,        // any scalar literal, see Token::lit
    SymbolVector,   // `a`b`c
    // reserved words
    KwIf, KwElse, KwFor, KwDo, KwWhile, KwBreak, KwContinue, KwReturn, KwDef,
    KwTry, KwCatch, KwAnd, KwOr, KwNot, KwIn, KwSelect, KwExec, KwShare, KwPrint,
    // punctuation
    LParen, RParen, LBracket, RBracket, LBrace, RBrace,
    Comma, Semicolon, Colon, Dot, Arrow,
    Assign, PlusAssign, MinusAssign, StarAssign, SlashAssign,
    Eq, Ne, Lt, Le, Gt, Ge,
    Plus, Minus, Star, Slash, Backslash, Percent,
    Caret, Amp, Pipe, AmpAmp, PipePipe, Bang,
};

struct Token {
    Tok kind = Tok::End;
    LitType lit = LitType::Void;   // for Tok::Literal
    bool isNull = false;           // typed null or NULL
    bool newlineBefore = false;    // a line break separates it from the previous token
    int line = 1;
    int col = 1;
    uint32_t offset = 0;           // source slice of the token
    uint32_t length = 0;
    int64_t i = 0;                 // integral and temporal values, BOOL 0/1
    double d = 0;                  // FLOAT, DOUBLE
    std::string s;                 // identifier, string or symbol text, duration unit
    std::vector<std::string> syms; // SymbolVector items
};

// "Syntax Error: [line #3, column #7] <message>".
class ScriptSyntaxError : public std::runtime_error {
public:
    ScriptSyntaxError(int line, int col, const std::string& message);
    int line() const { return line_; }
    int column() const { return col_; }
    // The message without the position prefix.
    const std::string& detail() const { return detail_; }

private:
    int line_;
    int col_;
    std::string detail_;
};

// Splits the whole source into tokens; the last one is Tok::End.
// Throws ScriptSyntaxError on a malformed token.
std::vector<Token> tokenize(std::string_view source);

// Display text of a token kind ("')'", "identifier", "end of script").
const char* tokName(Tok t);

}  // namespace qrn::script
