/*
 * Turns script source text into a flat vector of tokens for the parser. A single Lexer walks the
 * text with a byte offset, keeping the current line number and the offset where that line starts
 * so that each token records its line, 1-based column, offset, length and whether a line break
 * came before it. run() alternates between skipping blanks and comments and lexOne(), which
 * chooses a sub-lexer from the first character; the last token pushed carries only the end
 * position. Numbers can also become dates, months, times, durations or typed nulls, and every
 * malformed input throws ScriptSyntaxError at the start of the token being read.
 */
#include "ScriptLexer.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "../vectors/VectorCommon.h"

namespace qrn::script {

// The what() text gets a line and column prefix, while detail_ keeps the bare message so callers
// can reformat it.
ScriptSyntaxError::ScriptSyntaxError(int line, int col, const std::string& message)
    : std::runtime_error("Syntax Error: [line #" + std::to_string(line) + ", column #" +
                         std::to_string(col) + "] " + message),
      line_(line), col_(col), detail_(message) {}

namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }

// Days since 1970-01-01 of a proleptic Gregorian date (days-from-civil).
int64_t civilDays(int64_t y, int m, int d) {
    // March-based years put the leap day at the end of the year, so January and February count in
    // the previous year. Example 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Rounds toward negative infinity for years before 0, so each era always starts on a 400-year
    // boundary.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year: for March 1, m-3=0 gives (0+2)/5 = 0.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Example 2000-03-01: era=5, doe=0, and 5*146097-719468 = 11017, which is 10957 days to
    // 2000-01-01 plus 31 plus 29.
    return era * 146097 + doe - 719468;
}

// m must be 1..12, because days[] has no bounds check; lexDateOn checks the month before calling.
// 2000 and 2024 give February 29 days, 1900 gives 28.
int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return days[m - 1];
}

struct Keyword {
    const char* text;
    Tok kind;
};

// Searched linearly and case-sensitively by lexIdent, only for names without '!' or '::'.
const Keyword kKeywords[] = {
    {"if", Tok::KwIf},         {"else", Tok::KwElse},     {"for", Tok::KwFor},
    {"do", Tok::KwDo},         {"while", Tok::KwWhile},   {"break", Tok::KwBreak},
    {"continue", Tok::KwContinue}, {"return", Tok::KwReturn}, {"def", Tok::KwDef},
    {"try", Tok::KwTry},       {"catch", Tok::KwCatch},   {"and", Tok::KwAnd},
    {"or", Tok::KwOr},         {"not", Tok::KwNot},       {"in", Tok::KwIn},
    {"select", Tok::KwSelect}, {"exec", Tok::KwExec},     {"share", Tok::KwShare},
    {"print", Tok::KwPrint},
};

struct NullLetter {
    char letter;
    LitType type;
};

// A literal 00 followed by exactly one of these letters is a typed null, so 00i is a null INT.
// This check runs before the duration units, so 00s and 00m are null SECOND and MINUTE values, not
// zero-length durations.
const NullLetter kNullLetters[] = {
    {'b', LitType::Bool},     {'c', LitType::Char},      {'h', LitType::Short},
    {'i', LitType::Int},      {'l', LitType::Long},      {'f', LitType::Float},
    {'F', LitType::Double},   {'d', LitType::Date},      {'M', LitType::Month},
    {'t', LitType::Time},     {'m', LitType::Minute},    {'s', LitType::Second},
    {'D', LitType::DateTime}, {'T', LitType::Timestamp}, {'n', LitType::NanoTime},
    {'N', LitType::NanoTimestamp}, {'S', LitType::Symbol},
};

// An integer with one of these suffixes becomes a DURATION; 5ms keeps 5 in t.i and "ms" in t.s.
const char* const kDurationUnits[] = {"ns", "us", "ms", "s", "m", "H", "d", "w", "M", "y", "B"};

class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    // The final position token is pushed only once the skip reaches the end, so the vector is
    // never empty, even for blank input.
    std::vector<Token> run() {
        std::vector<Token> out;
        // A rough guess of one token per three bytes, only to cut down regrowth.
        out.reserve(src_.size() / 3 + 4);
        bool newline = false;
        for (;;) {
            // OR-ed in because a single skip can pass several lines and comments; the flag is
            // cleared once the next token takes it.
            newline |= skipBlankAndComments();
            Token t;
            t.line = line_;
            t.col = col();
            t.offset = static_cast<uint32_t>(p_);
            t.newlineBefore = newline;
            newline = false;
            if (p_ >= src_.size()) {
                out.push_back(std::move(t));
                return out;
            }
            lexOne(t);
            // Sub-lexers advance p_ past their text, so the length is simply how far they moved.
            t.length = static_cast<uint32_t>(p_ - t.offset);
            out.push_back(std::move(t));
        }
    }

private:
    std::string_view src_;
    size_t p_ = 0;
    int line_ = 1;
    size_t lineStart_ = 0;

    int col() const { return static_cast<int>(p_ - lineStart_) + 1; }
    // Reading past the end gives '\0', which no test accepts, so lookahead needs no bounds checks.
    char at(size_t k) const { return k < src_.size() ? src_[k] : '\0'; }
    char cur() const { return at(p_); }

    // Errors point at the token's start, not at the byte where reading stopped.
    [[noreturn]] void fail(const Token& t, const std::string& msg) const {
        throw ScriptSyntaxError(t.line, t.col, msg);
    }

    void newLineAt(size_t k) {
        ++line_;
        lineStart_ = k + 1;
    }

    // Returns whether a line break was passed.
    bool skipBlankAndComments() {
        bool newline = false;
        // A line comment stops before its '\n', so the next pass counts that break and
        // newlineBefore stays correct.
        while (p_ < src_.size()) {
            char c = src_[p_];
            if (c == '\n') {
                newLineAt(p_);
                ++p_;
                newline = true;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++p_;
            } else if (c == '/' && at(p_ + 1) == '/') {
                while (p_ < src_.size() && src_[p_] != '\n') ++p_;
            } else if (c == '/' && at(p_ + 1) == '*') {
                // Kept so that an unterminated comment is reported where it opens, not at the end
                // of the text.
                int line = line_, column = col();
                p_ += 2;
                for (;;) {
                    if (p_ >= src_.size()) throw ScriptSyntaxError(line, column, "Unterminated comment");
                    if (src_[p_] == '*' && at(p_ + 1) == '/') {
                        p_ += 2;
                        break;
                    }
                    // Breaks inside a block comment still count, so a comment spanning lines
                    // separates statements like a newline.
                    if (src_[p_] == '\n') {
                        newLineAt(p_);
                        newline = true;
                    }
                    ++p_;
                }
            } else {
                break;
            }
        }
        return newline;
    }

    void lexOne(Token& t) {
        char c = cur();
        if (isDigit(c)) return lexNumber(t);
        if (isIdentStart(c)) return lexIdent(t);
        if (c == '"' || c == '\'') return lexString(t, c);
        if (c == '`') return lexSymbol(t);
        lexPunct(t);
    }

    void lexIdent(Token& t) {
        size_t start = p_;
        while (isIdentChar(cur())) ++p_;
        std::string_view word = src_.substr(start, p_ - start);
        bool plain = true;
        // The '!=' test keeps a!=b lexing as a, !=, b.
        if (cur() == '!' && at(p_ + 1) != '=') {
            ++p_;   // name! marks a function that modifies its argument
            plain = false;
        } else if (cur() == ':' && at(p_ + 1) == ':' && isIdentStart(at(p_ + 2))) {
            p_ += 2;
            while (isIdentChar(cur())) ++p_;
            if (cur() == '!' && at(p_ + 1) != '=') ++p_;
            plain = false;
        }
        t.kind = Tok::Ident;
        t.s.assign(src_.substr(start, p_ - start));
        // Marked or qualified names stay identifiers even when the part before '!' or '::' is a
        // keyword or true, false or NULL.
        if (!plain) return;
        for (const Keyword& k : kKeywords) {
            if (word == k.text) {
                t.kind = k.kind;
                return;
            }
        }
        if (word == "true" || word == "false") {
            t.s.clear();
            t.kind = Tok::Literal;
            t.lit = LitType::Bool;
            t.i = word == "true";
        } else if (word == "NULL") {
            t.s.clear();
            t.kind = Tok::Literal;
            t.lit = LitType::Void;
            t.isNull = true;
        }
    }

    // Either quote may open a string and only the same quote closes it, so the other quote can
    // appear unescaped. Raw newlines are allowed and advance the line count.
    void lexString(Token& t, char quote) {
        ++p_;
        t.kind = Tok::Literal;
        t.lit = LitType::String;
        for (;;) {
            // A backslash as the last byte misses the escape branch, is kept as a plain character
            // and then ends here.
            if (p_ >= src_.size()) fail(t, "Unterminated string");
            char c = src_[p_];
            if (c == quote) {
                ++p_;
                return;
            }
            if (c == '\n') newLineAt(p_);
            if (c == '\\' && p_ + 1 < src_.size()) {
                char e = src_[p_ + 1];
                char r = 0;
                switch (e) {
                    case 'n': r = '\n'; break;
                    case 't': r = '\t'; break;
                    case 'r': r = '\r'; break;
                    case '0': r = '\0'; break;
                    case '\\': r = '\\'; break;
                    case '"': r = '"'; break;
                    case '\'': r = '\''; break;
                    default: break;
                }
                // '\0' maps to r == 0, so it needs its own test; an unknown escape such as \q
                // falls through and keeps the backslash, and the next character is read on its
                // own.
                if (r != 0 || e == '0') {
                    t.s.push_back(r);
                    p_ += 2;
                    continue;
                }
            }
            t.s.push_back(c);
            ++p_;
        }
    }

    static bool isSymbolChar(char c) { return isIdentChar(c) || c == '.'; }

    // Each backtick starts a new item and there is no closing backtick: `a`b gives two items, "a"
    // and "b", and a lone backtick gives one empty symbol.
    void lexSymbol(Token& t) {
        std::vector<std::string> items;
        while (cur() == '`') {
            ++p_;
            size_t start = p_;
            while (isSymbolChar(cur())) ++p_;
            items.emplace_back(src_.substr(start, p_ - start));
        }
        t.kind = Tok::Literal;
        // Exactly one item gives a single SYMBOL literal; two or more make a SymbolVector token.
        if (items.size() == 1) {
            t.lit = LitType::Symbol;
            t.s = std::move(items[0]);
        } else {
            t.kind = Tok::SymbolVector;
            t.lit = LitType::Symbol;
            t.syms = std::move(items);
        }
    }

    void lexPunct(Token& t) {
        char c = cur(), n = at(p_ + 1);
        auto one = [&](Tok k) { t.kind = k; p_ += 1; };
        auto two = [&](Tok k) { t.kind = k; p_ += 2; };
        switch (c) {
            case '(': return one(Tok::LParen);
            case ')': return one(Tok::RParen);
            case '[': return one(Tok::LBracket);
            case ']': return one(Tok::RBracket);
            case '{': return one(Tok::LBrace);
            case '}': return one(Tok::RBrace);
            case ',': return one(Tok::Comma);
            case ';': return one(Tok::Semicolon);
            case ':': return one(Tok::Colon);
            case '.': return one(Tok::Dot);
            case '\\': return one(Tok::Backslash);
            case '%': return one(Tok::Percent);
            case '^': return one(Tok::Caret);
            // One character of lookahead picks the two-character form; a '-' is always its own
            // token, so negative numbers are lexed as Minus followed by a literal.
            case '+': return n == '=' ? two(Tok::PlusAssign) : one(Tok::Plus);
            case '*': return n == '=' ? two(Tok::StarAssign) : one(Tok::Star);
            case '/': return n == '=' ? two(Tok::SlashAssign) : one(Tok::Slash);
            case '-':
                // Checked before '-=' so that -> is one token.
                if (n == '>') return two(Tok::Arrow);
                return n == '=' ? two(Tok::MinusAssign) : one(Tok::Minus);
            case '=': return n == '=' ? two(Tok::Eq) : one(Tok::Assign);
            case '!': return n == '=' ? two(Tok::Ne) : one(Tok::Bang);
            case '<': return n == '=' ? two(Tok::Le) : one(Tok::Lt);
            case '>': return n == '=' ? two(Tok::Ge) : one(Tok::Gt);
            case '&': return n == '&' ? two(Tok::AmpAmp) : one(Tok::Amp);
            case '|': return n == '|' ? two(Tok::PipePipe) : one(Tok::Pipe);
            default: break;
        }
        fail(t, "Unexpected character '" + characterAt(p_) + "'");
    }

    // The whole UTF-8 sequence starting at k (its lead byte alone when malformed),
    // so that the message stays valid text.
    std::string characterAt(size_t k) const {
        unsigned char lead = static_cast<unsigned char>(at(k));
        // The lead byte gives the length: F0-F4 gives 4, E0-EF gives 3, C2-DF gives 2, and
        // anything else 1. F5 and above first land in the 3-byte case and are reset to 1 on the
        // next line. For é (C3 A9) this gives 2.
        size_t len = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
        if (lead >= 0xF5) len = 1;
        // A sequence cut off by the end of the text, or one with a byte that is not a 10xxxxxx
        // continuation, falls back to the lead byte alone.
        if (k + len > src_.size()) len = 1;
        for (size_t i = 1; i < len; ++i)
            if ((static_cast<unsigned char>(src_[k + i]) & 0xC0) != 0x80) len = 1;
        return std::string(src_.substr(k, len));
    }

    // Number of digits starting at k.
    size_t digitsAt(size_t k) const {
        size_t n = 0;
        while (isDigit(at(k + n))) ++n;
        return n;
    }

    int64_t fieldValue(size_t start, size_t len) const {
        int64_t v = 0;
        // Assumes every byte in the range is a digit; callers count them first with digitsAt.
        for (size_t k = 0; k < len; ++k) v = v * 10 + (src_[start + k] - '0');
        return v;
    }

    // Temporal fields that carry a unit letter must not run into an identifier.
    bool wordEndsAt(size_t k) const { return !isIdentChar(at(k)); }

    void lexNumber(Token& t) {
        const size_t start = p_;
        const size_t n1 = digitsAt(p_);
        t.kind = Tok::Literal;

        // yyyy.MM.dd..., yyyy.MMM
        if (n1 == 4 && at(p_ + 4) == '.' && digitsAt(p_ + 5) == 2) {
            size_t q = p_ + 7;
            if (at(q) == '.' && digitsAt(q + 1) == 2) return lexDateOn(t, start);
            // A month literal: 2024.03M gives 2024*12 + 3 - 1 = 24290, a count of months since
            // year 0.
            if (at(q) == 'M' && wordEndsAt(q + 1)) {
                int y = static_cast<int>(fieldValue(start, 4));
                int m = static_cast<int>(fieldValue(start + 5, 2));
                if (m < 1 || m > 12) fail(t, "Invalid month literal");
                p_ = q + 1;
                t.lit = LitType::Month;
                t.i = int64_t(y) * 12 + m - 1;
                return;
            }
        }
        // hh:mm..., a time of day
        if (n1 == 2 && at(p_ + 2) == ':' && digitsAt(p_ + 3) == 2) {
            size_t q = p_ + 5;
            // hh:mm needs a trailing 'm' (13:30m is MINUTE 810) or a seconds field; otherwise the
            // digits go on as a plain integer.
            if ((at(q) == 'm' && wordEndsAt(q + 1)) ||
                (at(q) == ':' && digitsAt(q + 1) == 2)) {
                p_ = lexTimeOfDay(t, start, t.i, t.lit);
                return;
            }
        }

        p_ += n1;
        bool isFloat = false;
        // A fraction needs a digit after the dot, so in 1.x the dot stays a separate token.
        if (cur() == '.' && isDigit(at(p_ + 1))) {
            isFloat = true;
            p_ += 1 + digitsAt(p_ + 1);
        }
        // The exponent is taken only when a digit, or a sign and then a digit, follows, so in 2e
        // the e is read as a suffix.
        if ((cur() == 'e' || cur() == 'E') &&
            (isDigit(at(p_ + 1)) || ((at(p_ + 1) == '+' || at(p_ + 1) == '-') && isDigit(at(p_ + 2))))) {
            isFloat = true;
            p_ += 2;
            while (isDigit(cur())) ++p_;
        }
        const size_t numEnd = p_;
        size_t sufStart = p_;
        while (isIdentChar(cur())) ++p_;
        std::string_view suffix = src_.substr(sufStart, p_ - sufStart);
        std::string_view digits = src_.substr(start, numEnd - start);

        if (isFloat) {
            double v = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            // An out-of-range value is accepted, and only a malformed one is rejected.
            if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)
                fail(t, "Invalid number '" + std::string(digits) + "'");
            if (suffix.empty()) {
                t.lit = LitType::Double;
            } else if (suffix == "f") {
                t.lit = LitType::Float;
            } else {
                fail(t, "Invalid number suffix '" + std::string(suffix) + "'");
            }
            t.d = v;
            return;
        }

        // Only the exact spelling 00 qualifies; 0i and 000i go on as an integer with suffix 'i'
        // and fail as a bad suffix.
        if (digits == "00" && suffix.size() == 1) {
            for (const NullLetter& nl : kNullLetters) {
                if (nl.letter == suffix[0]) {
                    t.lit = nl.type;
                    t.isNull = true;
                    return;
                }
            }
        }

        uint64_t value = 0;
        for (char c : digits) {
            // Checked before multiplying, so the accumulator can never wrap; any value this test
            // stops is already above INT64_MAX, the largest every later branch allows.
            if (value > (UINT64_MAX - 9) / 10) fail(t, "Number out of range '" + std::string(digits) + "'");
            value = value * 10 + (c - '0');
        }
        auto limited = [&](uint64_t max, LitType type) {
            if (value > max) fail(t, "Number out of range '" + std::string(digits) + "'");
            t.lit = type;
            t.i = static_cast<int64_t>(value);
        };
        if (suffix.empty()) {
            // An integer that does not fit INT is a LONG.
            if (value <= INT32_MAX) return limited(INT32_MAX, LitType::Int);
            return limited(INT64_MAX, LitType::Long);
        }
        if (suffix == "l") return limited(INT64_MAX, LitType::Long);
        if (suffix == "h") return limited(INT16_MAX, LitType::Short);
        // A CHAR literal is a small integer: 65c is accepted and 128c fails.
        if (suffix == "c") return limited(INT8_MAX, LitType::Char);
        if (suffix == "f") {
            t.lit = LitType::Float;
            t.d = static_cast<double>(value);
            return;
        }
        for (const char* unit : kDurationUnits) {
            if (suffix == unit) {
                limited(INT32_MAX, LitType::Duration);
                t.s.assign(suffix);
                return;
            }
        }
        fail(t, "Invalid number suffix '" + std::string(suffix) + "'");
    }

    // At start: "yyyy.MM.dd" optionally followed by "T" and a time of day.
    void lexDateOn(Token& t, size_t start) {
        int y = static_cast<int>(fieldValue(start, 4));
        int m = static_cast<int>(fieldValue(start + 5, 2));
        int d = static_cast<int>(fieldValue(start + 8, 2));
        // Calendar-checked: 2024.02.29 is accepted and 2023.02.29 fails. The month test runs
        // first, so daysInMonth always sees 1..12.
        if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) fail(t, "Invalid date literal");
        int64_t days = civilDays(y, m, d);
        p_ = start + 10;
        t.lit = LitType::Date;
        t.i = days;
        if (cur() != 'T') {
            // Any letter or digit right after the date other than 'T' is an error, so 2024.01.01x
            // does not split into a date and a name.
            if (isIdentChar(cur())) fail(t, "Invalid date literal");
            return;
        }
        if (digitsAt(p_ + 1) != 2) fail(t, "Invalid temporal literal");
        size_t q = p_ + 1;
        // T followed by two digits and no colon is a DATEHOUR: 1970.01.02T05 gives 1*24 + 5 = 29.
        if (at(q + 2) != ':') {
            // yyyy.MM.ddThh
            if (!wordEndsAt(q + 2)) fail(t, "Invalid temporal literal");
            int64_t h = fieldValue(q, 2);
            if (h > 23) fail(t, "Invalid hour in temporal literal");
            t.lit = LitType::DateHour;
            t.i = days * 24 + h;
            p_ = q + 2;
            return;
        }
        // With a date, the time needs seconds; hh:mm without them fails here instead of forming a
        // minute.
        if (digitsAt(q + 3) != 2 || at(q + 5) != ':' || digitsAt(q + 6) != 2)
            fail(t, "Invalid temporal literal");
        int64_t tod = 0;
        LitType kind;
        p_ = lexTimeOfDay(t, q, tod, kind);
        switch (kind) {
            case LitType::Second:
                t.lit = LitType::DateTime;
                // Example: 1970.01.02T00:00:01 gives 86400 + 1 = 86401.
                t.i = days * 86400 + tod;
                // 32-bit seconds: a later or earlier time would wrap into another date.
                if (!vec::fitsDateTime(t.i)) fail(t, vec::dateTimeRangeText(t.i));
                break;
            case LitType::Time:
                t.lit = LitType::Timestamp;
                // A 3-digit fraction makes a millisecond TIMESTAMP: days times 86400000 plus
                // milliseconds of the day.
                t.i = days * 86400000 + tod;
                break;
            case LitType::NanoTime:
                t.lit = LitType::NanoTimestamp;
                {
                    // 64-bit nanoseconds: a later or earlier time would wrap into another date.
                    __int128 ns = static_cast<__int128>(days) * 86400000000000LL + tod;
                    if (!vec::fitsNanoTimestamp(ns)) fail(t, vec::nanoTimestampRangeText(ns));
                    t.i = static_cast<int64_t>(ns);
                }
                break;
            default:
                fail(t, "Invalid temporal literal");
        }
    }

    // At start: "hh:mm" then "m", or ":ss" with an optional 3 or 9 digit
    // fraction. Returns the end offset; kind is MINUTE, SECOND, TIME or NANOTIME.
    size_t lexTimeOfDay(const Token& t, size_t start, int64_t& value, LitType& kind) {
        // Both fields must be in range: 23:59 is the latest time, and 24:00 fails.
        int64_t h = fieldValue(start, 2), mi = fieldValue(start + 3, 2);
        if (h > 23 || mi > 59) fail(t, "Invalid time literal");
        size_t q = start + 5;
        // Callers only get here with 'm' after mm or with ":ss" checked, so the seconds field
        // below is known to be two digits.
        if (at(q) == 'm') {
            kind = LitType::Minute;
            value = h * 60 + mi;
            return q + 1;
        }
        int64_t s = fieldValue(q + 1, 2);
        if (s > 59) fail(t, "Invalid time literal");
        q += 3;
        int64_t secs = h * 3600 + mi * 60 + s;
        // Example: 09:30:15.250 gives secs 34215 and TIME 34215250; a 1, 2 or 6 digit fraction
        // fails.
        if (at(q) == '.' && isDigit(at(q + 1))) {
            size_t nf = digitsAt(q + 1);
            int64_t frac = fieldValue(q + 1, nf);
            if (nf == 3) {
                kind = LitType::Time;
                value = secs * 1000 + frac;
            } else if (nf == 9) {
                kind = LitType::NanoTime;
                value = secs * 1000000000LL + frac;
            } else {
                fail(t, "A time fraction has 3 or 9 digits");
            }
            q += 1 + nf;
        } else {
            kind = LitType::Second;
            value = secs;
        }
        // Stops a time from running into a name, so 12:00:00x fails.
        if (isIdentChar(at(q))) fail(t, "Invalid time literal");
        return q;
    }
};

}  // namespace

// A fresh Lexer per call, so separate calls keep no state.
std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

// Display text for a token kind: keywords and punctuation in quotes, the other kinds as words.
const char* tokName(Tok t) {
    switch (t) {
        case Tok::End: return "end of script";
        case Tok::Ident: return "identifier";
        case Tok::Literal: return "literal";
        case Tok::SymbolVector: return "symbol vector";
        case Tok::KwIf: return "'if'";
        case Tok::KwElse: return "'else'";
        case Tok::KwFor: return "'for'";
        case Tok::KwDo: return "'do'";
        case Tok::KwWhile: return "'while'";
        case Tok::KwBreak: return "'break'";
        case Tok::KwContinue: return "'continue'";
        case Tok::KwReturn: return "'return'";
        case Tok::KwDef: return "'def'";
        case Tok::KwTry: return "'try'";
        case Tok::KwCatch: return "'catch'";
        case Tok::KwAnd: return "'and'";
        case Tok::KwOr: return "'or'";
        case Tok::KwNot: return "'not'";
        case Tok::KwIn: return "'in'";
        case Tok::KwSelect: return "'select'";
        case Tok::KwExec: return "'exec'";
        case Tok::KwShare: return "'share'";
        case Tok::KwPrint: return "'print'";
        case Tok::LParen: return "'('";
        case Tok::RParen: return "')'";
        case Tok::LBracket: return "'['";
        case Tok::RBracket: return "']'";
        case Tok::LBrace: return "'{'";
        case Tok::RBrace: return "'}'";
        case Tok::Comma: return "','";
        case Tok::Semicolon: return "';'";
        case Tok::Colon: return "':'";
        case Tok::Dot: return "'.'";
        case Tok::Arrow: return "'->'";
        case Tok::Assign: return "'='";
        case Tok::PlusAssign: return "'+='";
        case Tok::MinusAssign: return "'-='";
        case Tok::StarAssign: return "'*='";
        case Tok::SlashAssign: return "'/='";
        case Tok::Eq: return "'=='";
        case Tok::Ne: return "'!='";
        case Tok::Lt: return "'<'";
        case Tok::Le: return "'<='";
        case Tok::Gt: return "'>'";
        case Tok::Ge: return "'>='";
        case Tok::Plus: return "'+'";
        case Tok::Minus: return "'-'";
        case Tok::Star: return "'*'";
        case Tok::Slash: return "'/'";
        case Tok::Backslash: return "'\\'";
        case Tok::Percent: return "'%'";
        case Tok::Caret: return "'^'";
        case Tok::Amp: return "'&'";
        case Tok::Pipe: return "'|'";
        case Tok::AmpAmp: return "'&&'";
        case Tok::PipePipe: return "'||'";
        case Tok::Bang: return "'!'";
    }
    // Reached only for a value outside the enumerators listed above.
    return "token";
}

}  // namespace qrn::script
