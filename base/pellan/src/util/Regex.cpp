#define PCRE2_CODE_UNIT_WIDTH 8
#include "../util/Regex.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Exceptions.h"

namespace qrn::regex {

namespace {

// Backtracking steps and heap (KiB) one search may take before it is refused.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

struct MatchContext {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    MatchContext() {
        if (ctx == nullptr) throw std::bad_alloc();
        pcre2_set_match_limit(ctx, kMatchLimit);
        pcre2_set_heap_limit(ctx, kHeapLimitKiB);
    }
    ~MatchContext() { pcre2_match_context_free(ctx); }
};

pcre2_match_context* matchContext() {
    static thread_local MatchContext c;
    return c.ctx;
}

}  // namespace

struct Pattern::Impl {
    // With a UTF-8 pattern, `code` searches texts found to be UTF-8 without checking them again, and
    // `anyText` (made at its first use) searches the others around their stray bytes.
    pcre2_code* code = nullptr;
    uint32_t groups = 0;
    uint32_t lookbehind = 0;  // the most characters a match looks back before where it starts
    bool utf = false;
    std::string translated;
    mutable std::once_flag anyTextMade;
    mutable pcre2_code* anyTextCode = nullptr;
    ~Impl() {
        pcre2_code_free(code);
        pcre2_code_free(anyTextCode);
    }
    const pcre2_code* anyText() const;
};

std::string Match::group(const std::string& subject, size_t k) const {
    if (k >= spans.size() || spans[k].first == npos) return std::string();
    return subject.substr(spans[k].first, spans[k].second - spans[k].first);
}

namespace {

bool isUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80                ? 1
                         : b >= 0xC2 && b < 0xE0 ? 2
                         : b >= 0xE0 && b < 0xF0 ? 3
                         : b >= 0xF0 && b < 0xF5 ? 4
                                                 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The pattern as the engine has always read it (ECMAScript, as std::regex took it) rewritten for PCRE2,
// where the two differ: "." stops at CR and LF; \v is VT; \0 is NUL; \xHH and \uHHHH are characters;
// \cX and an escaped letter that means nothing in ECMAScript are that letter (\a \e \z \A \G \K \h \R
// \N \X \Q \E ...); [[.a.]] is the character, [[=a=]] the letter in either case; [[:w:]], [[:s:]] and
// [[:d:]] are \w, \s and \d; a quantifier may follow a quantifier (a** is (a*)*, a*+ is (a*)+, never
// possessive).
class EcmaTranslator {
public:
    explicit EcmaTranslator(const std::string& p) : p_(p) {}

    std::string run() {
        while (i_ < p_.size()) {
            const char c = p_[i_];
            if (c == '\\') {
                markAtom();
                escape(false);
            } else if (c == '[') {
                markAtom();
                bracket();
            } else if (c == '(' && optionSetting()) {
                // (?s) and the like: options for the rest of the enclosing group, no group of its own.
                atom_ = npos;
                quantified_ = false;
            } else if (c == '(') {
                groupStarts_.push_back(out_.size());
                savedDotAll_.push_back(dotAll_);
                out_ += c;
                ++i_;
                if (optionGroup()) {
                    // (?s:...): the options hold inside this group only.
                } else if (i_ < p_.size() && p_[i_] == '?') {
                    // (?:  (?=  (?!  and PCRE2's own forms are copied as they are.
                    size_t n = 1;
                    if (i_ + 1 < p_.size() && p_[i_ + 1] != 0 && std::strchr(":=!>", p_[i_ + 1]) != nullptr) n = 2;
                    else if (i_ + 2 < p_.size() && p_[i_ + 1] == '<' && (p_[i_ + 2] == '=' || p_[i_ + 2] == '!')) n = 3;
                    out_.append(p_, i_, n);
                    i_ += n;
                }
                atom_ = npos;
                quantified_ = false;
            } else if (c == ')') {
                size_t start = npos;
                if (!groupStarts_.empty()) {
                    start = groupStarts_.back();
                    groupStarts_.pop_back();
                    dotAll_ = savedDotAll_.back();
                    savedDotAll_.pop_back();
                }
                out_ += c;
                ++i_;
                atom_ = start;
                quantified_ = false;
            } else if (c == '|') {
                out_ += c;
                ++i_;
                atom_ = npos;
                quantified_ = false;
            } else if (c == '*' || c == '+' || c == '?') {
                quantifier(std::string(1, c), 1);
            } else if (c == '{' && intervalLength() > 0) {
                const size_t n = intervalLength();
                quantifier(p_.substr(i_, n), n);
            } else if (c == '.') {
                markAtom();
                out_ += dotAll_ ? "(?s:.)" : "[^\\n\\r]";
                ++i_;
            } else if (c == '^' || c == '$') {
                out_ += c;
                ++i_;
                atom_ = npos;
                quantified_ = false;
            } else {
                markAtom();
                literalChar();
            }
        }
        return out_;
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // The options of "(?flags)" or "(?flags:" starting at i_ (its '('): the letters PCRE2 takes,
    // a '-' before those turned off, '^' for none; its end (the ')' or ':'), npos when it is none.
    size_t optionsEnd(bool& dotAll) const {
        if (i_ + 2 >= p_.size() || p_[i_ + 1] != '?') return npos;
        bool on = true, value = dotAll;
        size_t j = i_ + 2;
        for (; j < p_.size() && p_[j] != ')' && p_[j] != ':'; ++j) {
            const char f = p_[j];
            if (f == '-' && on) on = false;
            else if (f == '^' && j == i_ + 2) value = false;
            else if (f == 's') value = on;
            else if (f == 0 || std::strchr("imnxUJ", f) == nullptr) return npos;
        }
        if (j >= p_.size() || j == i_ + 2) return npos;
        dotAll = value;
        return j;
    }

    // "(?flags)" at i_: copied, its options taken; false when the group is another kind.
    bool optionSetting() {
        bool value = dotAll_;
        const size_t end = optionsEnd(value);
        if (end == npos || p_[end] != ')') return false;
        out_.append(p_, i_, end + 1 - i_);
        i_ = end + 1;
        dotAll_ = value;
        return true;
    }

    // "?flags:" at i_ (after the '(' copied): copied, its options taken for the group.
    bool optionGroup() {
        if (i_ == 0) return false;
        --i_;
        bool value = dotAll_;
        const size_t end = optionsEnd(value);
        if (end == npos || p_[end] != ':') {
            ++i_;
            return false;
        }
        out_.append(p_, i_ + 1, end - i_);
        i_ = end + 1;
        dotAll_ = value;
        return true;
    }

    void markAtom() {
        atom_ = out_.size();
        quantified_ = false;
    }

    // {n}, {n,} or {n,m} at i_: its length, 0 when the brace is not an interval.
    size_t intervalLength() const {
        size_t j = i_ + 1;
        const size_t digits = j;
        while (j < p_.size() && isDigit(p_[j])) ++j;
        if (j == digits) return 0;
        if (j < p_.size() && p_[j] == ',') {
            ++j;
            while (j < p_.size() && isDigit(p_[j])) ++j;
        }
        return j < p_.size() && p_[j] == '}' ? j + 1 - i_ : 0;
    }

    void quantifier(const std::string& q, size_t length) {
        // A quantifier on a quantified atom repeats the whole of it, as std::regex read it.
        if (quantified_ && atom_ != npos) {
            out_.insert(atom_, "(?:");
            out_ += ')';
        }
        out_ += q;
        i_ += length;
        if (i_ < p_.size() && p_[i_] == '?') {
            out_ += '?';
            ++i_;
        }
        quantified_ = true;
    }

    // One whole character copied as itself, escaped when PCRE2 would read it otherwise.
    void literalChar(bool inBracket = false) {
        const unsigned char b = static_cast<unsigned char>(p_[i_]);
        size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (n > p_.size() - i_) n = 1;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(p_[i_ + k]) & 0xC0) != 0x80) n = 1;
        if (n == 1 && b < 0x80 && !std::isalnum(b) && b != ' ' && !(inBracket && b == '-')) out_ += '\\';
        out_.append(p_, i_, n);
        i_ += n;
    }

    void hexChar(size_t digits) {
        for (size_t k = 0; k < digits; ++k)
            if (i_ + k >= p_.size() || !isHex(p_[i_ + k]))
                throw std::invalid_argument(digits == 2 ? "\\x takes two hexadecimal digits"
                                                        : "\\u takes four hexadecimal digits");
        out_ += "\\x{" + p_.substr(i_, digits) + "}";
        i_ += digits;
    }

    // The escape at i_ (its backslash), outside or inside a bracket.
    void escape(bool inBracket) {
        ++i_;
        if (i_ >= p_.size()) throw std::invalid_argument("\\ at end of pattern");
        const char c = p_[i_];
        switch (c) {
            case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
            case 'f': case 'n': case 'r': case 't':
                out_ += '\\';
                out_ += c;
                ++i_;
                return;
            case 'b':
                out_ += inBracket ? "\\x{8}" : "\\b";
                ++i_;
                return;
            case 'B':
                out_ += inBracket ? "B" : "\\B";
                ++i_;
                return;
            case 'v':
                out_ += "\\x{b}";
                ++i_;
                return;
            case '0':
                out_ += "\\x{0}";
                ++i_;
                return;
            case 'x':
                ++i_;
                hexChar(2);
                return;
            case 'u':
                ++i_;
                hexChar(4);
                return;
            case 'c':
                ++i_;
                if (i_ >= p_.size()) throw std::invalid_argument("\\c at end of pattern");
                literalChar();
                return;
            default: break;
        }
        if (isDigit(c)) {
            if (inBracket) throw std::invalid_argument("a back reference in a bracket expression");
            size_t j = i_;
            while (j < p_.size() && isDigit(p_[j])) ++j;
            out_ += "\\g{" + p_.substr(i_, j - i_) + "}";
            i_ = j;
            return;
        }
        // Any other escaped character is itself.
        literalChar();
    }

    // A bracket expression from its '[' to its ']'.
    void bracket() {
        out_ += '[';
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^') {
            out_ += '^';
            ++i_;
        }
        bool first = true;
        while (true) {
            if (i_ >= p_.size()) throw std::invalid_argument("missing terminating ] for character class");
            const char c = p_[i_];
            if (c == ']' && !first) break;
            if (c == ']') {
                // "[]" and "[^]" are an empty class, as in ECMAScript.
                break;
            }
            first = false;
            if (c == '\\') {
                escape(true);
            } else if (c == '[' && i_ + 1 < p_.size() && std::strchr(":.=", p_[i_ + 1]) != nullptr && p_[i_ + 1] != 0) {
                posixTerm();
            } else if (c == '[') {
                out_ += "\\[";
                ++i_;
            } else {
                literalChar(true);
            }
        }
        out_ += ']';
        ++i_;
    }

    // [:name:], [.c.] or [=c=] inside a bracket.
    void posixTerm() {
        const char kind = p_[i_ + 1];
        const std::string close{kind, ']'};
        const size_t end = p_.find(close, i_ + 2);
        if (end == std::string::npos) throw std::invalid_argument("missing terminating ] for a bracket term");
        const std::string name = p_.substr(i_ + 2, end - i_ - 2);
        i_ = end + 2;
        if (kind == ':') {
            if (name == "w" || name == "s" || name == "d") out_ += "\\" + name;
            else out_ += "[:" + name + ":]";
            return;
        }
        if (name.size() != 1) throw std::invalid_argument("unknown collating element [" + std::string(1, kind) + name +
                                                          std::string(1, kind) + "]");
        const unsigned char c = static_cast<unsigned char>(name[0]);
        if (!std::isalnum(c)) out_ += '\\';
        out_ += name;
        // An equivalence class holds the letter's other case too, as std::regex's primary collation has it.
        if (kind == '=' && std::isalpha(c))
            out_ += static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
    }

    const std::string& p_;
    size_t i_ = 0;
    std::string out_;
    std::vector<size_t> groupStarts_;
    // Whether "." takes a line end too ((?s)), and its value outside each open group.
    bool dotAll_ = false;
    std::vector<bool> savedDotAll_;
    size_t atom_ = npos;       // where the last atom starts in out_
    bool quantified_ = false;  // whether a quantifier already follows it
};

}  // namespace

namespace {

pcre2_code* compileTranslated(const std::string& translated, uint32_t options) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc == nullptr) throw std::bad_alloc();
    // LF alone ends a line: with CR LF as one newline PCRE2 never starts a match at the LF of a CR LF,
    // where std::regex and Python do. "." stops at CR and LF by the translation.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    options |= PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                     &err, &offset, cc);
    pcre2_compile_context_free(cc);
    if (code == nullptr) {
        PCRE2_UCHAR reason[256];
        pcre2_get_error_message(err, reason, sizeof(reason));
        throw std::invalid_argument(reinterpret_cast<const char*>(reason));
    }
    return code;
}

}  // namespace

const pcre2_code* Pattern::Impl::anyText() const {
    std::call_once(anyTextMade, [this] { anyTextCode = compileTranslated(translated, PCRE2_MATCH_INVALID_UTF); });
    return anyTextCode;
}

Pattern::Pattern(const std::string& pattern) : impl_(new Impl) {
    // Patterns and texts are read as UTF-8, so "." and a class match characters; a pattern that is not
    // UTF-8 is read byte by byte as before.
    impl_->utf = isUtf8(pattern);
    impl_->translated = EcmaTranslator(pattern).run();
    impl_->code = compileTranslated(impl_->translated, impl_->utf ? PCRE2_UTF : 0);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->groups);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_MAXLOOKBEHIND, &impl_->lookbehind);
}

size_t Pattern::nextStart(const std::string& subject, size_t at) const {
    ++at;
    if (impl_->utf)
        while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
    return at;
}

Pattern::~Pattern() = default;

namespace {

// Match data kept by each thread across searches, so a loop over many short matches allocates once;
// dropped after a long text's last search, whose backtracking memory it would otherwise keep.
struct ThreadMatchData {
    pcre2_match_data* md = nullptr;
    ~ThreadMatchData() { pcre2_match_data_free(md); }
};
constexpr size_t kKeptMatchDataText = 4096;

ThreadMatchData& heldMatchData() {
    static thread_local ThreadMatchData held;
    return held;
}

pcre2_match_data* threadMatchData(uint32_t pairs) {
    ThreadMatchData& held = heldMatchData();
    if (held.md != nullptr && pcre2_get_ovector_count(held.md) >= pairs) return held.md;
    pcre2_match_data_free(held.md);
    held.md = pcre2_match_data_create(pairs < 16 ? 16 : pairs, nullptr);
    if (held.md == nullptr) throw std::bad_alloc();
    return held.md;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The start of the first character at or after i that PCRE2 refuses as UTF-8 (a stray or cut byte, an
// overlong form, a surrogate, a code point past U+10FFFF); n when there is none.
size_t firstStray(const unsigned char* b, size_t n, size_t i) {
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, b + i, 8);
            if ((w & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            else if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n || b[i + 1] < lo || b[i + 1] > hi) return i;
        for (size_t k = 2; k < len; ++k)
            if (!isContinuation(b[i + k])) return i;
        i += len;
    }
    return n;
}

// One pcre2_match over text[0, length), a stretch starting at byte `base` of the whole subject; the spans
// are positions in the whole subject.
bool runMatch(const pcre2_code* code, uint32_t pairs, const char* text, size_t length, size_t from, size_t base,
              uint32_t options, size_t subjectSize, Match& m, const char* fn) {
    pcre2_match_data* md = threadMatchData(pairs);
    // Interpreted: PCRE2 10.42's JIT misses non-ASCII characters for \D and \W in invalid-UTF mode.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), length, from, options, md, matchContext());
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        m.spans.resize(pairs);
        for (uint32_t k = 0; k < pairs; ++k) {
            if (static_cast<int>(k) >= rc || ov[2 * k] == PCRE2_UNSET) m.spans[k] = {Match::npos, Match::npos};
            else m.spans[k] = {base + ov[2 * k], base + ov[2 * k + 1]};
        }
        return true;
    }
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    std::string why = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT
                          ? "the pattern needs too much backtracking on a text of " + std::to_string(subjectSize) +
                                " characters"
                          : "the pattern can't be matched (PCRE2 error " + std::to_string(rc) + ")";
    throw RuntimeException(std::string(fn) + ": " + why);
}

}  // namespace

Pattern::Subject::Subject(const Pattern& p, const std::string& s) : p_(*p.impl_), s_(s) {
    if (!p_.utf) return;
    // Where PCRE2's invalid-UTF reading would cut the text: at each refused character, going on after its
    // first byte and the continuation bytes that follow.
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t at = firstStray(b, n, 0); at < n; at = firstStray(b, n, at)) {
        strays_.push_back(at);
        ++at;
        while (at < n && isContinuation(b[at])) ++at;
    }
}

Pattern::Subject::~Subject() {
    if (s_.size() > kKeptMatchDataText) {
        ThreadMatchData& held = heldMatchData();
        pcre2_match_data_free(held.md);
        held.md = nullptr;
    }
}

bool Pattern::Subject::search(size_t from, Match& m, const char* fn, bool anchored, bool notEmpty) const {
    return run(from, (anchored ? PCRE2_ANCHORED : 0) | (notEmpty ? PCRE2_NOTEMPTY_ATSTART : 0), m, fn);
}

bool Pattern::Subject::run(size_t from, unsigned options, Match& m, const char* fn) const {
    const size_t n = s_.size();
    if (from > n) return false;
    const uint32_t pairs = p_.groups + 1;
    if (!p_.utf) return runMatch(p_.code, pairs, s_.data(), n, from, 0, options, n, m, fn);
    if (from < n && isContinuation(static_cast<unsigned char>(s_[from]))) {
        // A start inside a character: PCRE2 itself steps to the next one (checking the rest once).
        return runMatch(p_.anyText(), pairs, s_.data(), n, from, 0, options, n, m, fn);
    }
    if (strays_.empty()) return runMatch(p_.code, pairs, s_.data(), n, from, 0, options | PCRE2_NO_UTF_CHECK, n, m, fn);
    return runAroundStrays(from, options, m, fn);
}

// As PCRE2_MATCH_INVALID_UTF reads a text with stray bytes, from the strays found once instead of a check of
// the rest of the text at every call: a search sees the valid stretch it starts in, from as far back as the
// pattern looks behind to the next stray (no "^" after the text's start, no "$" before its end), then each
// later stretch from its start until one matches; no match crosses a stray.
bool Pattern::Subject::runAroundStrays(size_t from, unsigned options, Match& m, const char* fn) const {
    const auto* b = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    const uint32_t pairs = p_.groups + 1;
    size_t back = from;
    for (uint32_t k = p_.lookbehind; k > 0 && back > 0; --k) {
        --back;
        while (back > 0 && isContinuation(b[back])) --back;
    }
    const auto behind = std::lower_bound(strays_.begin(), strays_.end(), back);
    const auto ahead = std::lower_bound(behind, strays_.end(), from);
    if (behind != ahead) {
        // A stray between: the search looks back only to the stretch after it.
        back = *(ahead - 1) + 1;
        while (back < from && isContinuation(b[back])) ++back;
    }
    size_t end = ahead == strays_.end() ? n : *ahead;
    // The byte before a line start is the line end (a newline is never a stray), so (?m)^ still sees it.
    if (back > 0 && b[back - 1] == '\n') --back;
    uint32_t bounds = (back > 0 ? PCRE2_NOTBOL : 0) | (end < n ? PCRE2_NOTEOL : 0);
    if (runMatch(p_.code, pairs, s_.data() + back, end - back, from - back, back,
                 options | PCRE2_NO_UTF_CHECK | bounds, n, m, fn))
        return true;
    // The later stretches, empty ones skipped; an empty match at a stretch's start is not the one refused at `from`.
    options &= ~PCRE2_NOTEMPTY_ATSTART;
    auto next = ahead;
    while (end < n) {
        size_t start = end + 1;
        while (start < n && isContinuation(b[start])) ++start;
        if (start >= n) return false;
        while (next != strays_.end() && *next < start) ++next;
        end = next == strays_.end() ? n : *next;
        if (end == start) continue;
        bounds = PCRE2_NOTBOL | (end < n ? PCRE2_NOTEOL : 0);
        if (runMatch(p_.code, pairs, s_.data() + start, end - start, 0, start, options | PCRE2_NO_UTF_CHECK | bounds,
                     n, m, fn))
            return true;
    }
    return false;
}

bool Pattern::search(const std::string& subject, size_t from, Match& m, const char* fn, bool anchored,
                     bool notEmpty) const {
    return Subject(*this, subject).search(from, m, fn, anchored, notEmpty);
}

bool Pattern::fullMatch(const std::string& subject, Match& m, const char* fn) const {
    // ENDANCHORED makes the engine backtrack for a match reaching the end rather than stop at a shorter one.
    return Subject(*this, subject).run(0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m, fn);
}

std::string replaceAll(const Pattern& p, const std::string& subject, const std::string& format, const char* fn) {
    std::string out;
    size_t copied = 0;
    p.forEach(subject, fn, [&](const Match& m, size_t searchedFrom) {
        out.append(subject, copied, m.begin() - copied);
        for (size_t i = 0; i < format.size(); ++i) {
            char ch = format[i];
            if (ch != '$' || i + 1 >= format.size()) {
                out += ch;
                continue;
            }
            char next = format[i + 1];
            if (next == '$') {
                out += '$';
                ++i;
            } else if (next == '&') {
                out.append(subject, m.begin(), m.end() - m.begin());
                ++i;
            } else if (next == '`') {
                out.append(subject, searchedFrom, m.begin() - searchedFrom);
                ++i;
            } else if (next == '\'') {
                out.append(subject, m.end(), std::string::npos);
                ++i;
            } else if (next >= '0' && next <= '9') {
                size_t k = static_cast<size_t>(next - '0');
                ++i;
                if (i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9') {
                    k = k * 10 + static_cast<size_t>(format[i + 1] - '0');
                    ++i;
                }
                if (k < m.spans.size()) out += m.group(subject, k);
            } else {
                out += '$';
            }
        }
        copied = m.end();
    });
    out.append(subject, copied, std::string::npos);
    return out;
}

}  // namespace qrn::regex
