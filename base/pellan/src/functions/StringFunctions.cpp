// String functions over STRING / SYMBOL scalars and vectors; an empty string
// is the null string and maps to a null result.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include <locale.h>

#include "AnyVector.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "TextSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// Casts to unsigned char before std::isspace, because passing a negative char (a byte of 0x80 or
// above where char is signed) is undefined.
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
// Skips leading whitespace bytes; a text of only spaces becomes empty, and an empty text stays
// empty.
std::string ltrim(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && space(s[b])) ++b;
    return s.substr(b);
}
// Walks back from the end while the previous byte is whitespace, so e never drops below 0.
std::string rtrim(const std::string& s) {
    size_t e = s.size();
    while (e > 0 && space(s[e - 1])) --e;
    return s.substr(0, e);
}

ConstantSP stringFn(Call& c) { return OperatorImp::asString(c[0], Expression::void_); }
ConstantSP symbolFn(Call& c) { return OperatorImp::asSymbol(c[0], Expression::void_); }
// Each of these passes one per-text function to mapText, which applies it to the argument c[0];
// upper and lower change single bytes through std::toupper and std::tolower, not whole UTF-8
// characters.
ConstantSP upperFn(Call& c) { return mapText(c[0], c.name, upper); }
ConstantSP lowerFn(Call& c) { return mapText(c[0], c.name, lower); }
// rtrim runs first, then ltrim; the result is the same in either order.
ConstantSP trimFn(Call& c) { return mapText(c[0], c.name, [](const std::string& s) { return ltrim(rtrim(s)); }); }
ConstantSP ltrimFn(Call& c) { return mapText(c[0], c.name, ltrim); }
ConstantSP rtrimFn(Call& c) { return mapText(c[0], c.name, rtrim); }

// Counts bytes, not characters: a text holding "é" in UTF-8 has length 2.
ConstantSP strlenFn(Call& c) {
    return mapTextTo<int>(c[0], c.name, DT_INT, [](const std::string& s) { return static_cast<int>(s.size()); });
}

// substr(s, start, [length]): start is 0-based.
ConstantSP substrFn(Call& c) {
    long long start = requireInteger(c[1], c.name, "start");
    // An omitted length becomes -1, meaning "to the end"; any negative length passed in behaves
    // the same way.
    long long len = c.size() > 2 ? requireInteger(c[2], c.name, "length") : -1;
    // Both integers are read before the start is checked, so a bad length argument is reported
    // first.
    if (start < 0) c.fail("start must not be negative");
    return mapText(c[0], c.name, [start, len](const std::string& s) {
        // std::string::substr throws when start exceeds the size, so a start at or past the end
        // gives an empty text instead; e.g. substr("hello", 9) is empty, and substr("hello", 1, 3)
        // is "ell".
        if (static_cast<size_t>(start) >= s.size()) return std::string();
        return len < 0 ? s.substr(start) : s.substr(start, static_cast<size_t>(len));
    });
}

ConstantSP leftFn(Call& c) {
    long long n = requireInteger(c[1], c.name, "length");
    // A negative n is clamped to 0, giving an empty text; an n past the end is clamped by substr,
    // giving the whole text.
    return mapText(c[0], c.name, [n](const std::string& s) { return s.substr(0, static_cast<size_t>(std::max(0LL, n))); });
}
ConstantSP rightFn(Call& c) {
    long long n = requireInteger(c[1], c.name, "length");
    return mapText(c[0], c.name, [n](const std::string& s) {
        // k is clamped to the size so s.size() - k cannot wrap; right("hello", 3) gives k = 3 and
        // substr(2) = "llo".
        size_t k = std::min(s.size(), static_cast<size_t>(std::max(0LL, n)));
        return s.substr(s.size() - k);
    });
}

// Texts already at least len bytes long are cut to len bytes. Otherwise whole copies of fill are
// appended until they cover the gap, and the overshoot is cut. For example, lpad("x", 6, "ab")
// builds "ababab", resizes it to 5 bytes ("ababa") and returns "ababax".
ConstantSP padFn(Call& c, bool leftSide) {
    long long len = requireInteger(c[1], c.name, "length");
    std::string fill = c.size() > 2 ? requireText(c[2], c.name, "pattern") : std::string(" ");
    // An empty fill would never lengthen p, so the while loop below would not end.
    if (fill.empty()) c.fail("The pattern must not be empty");
    return mapText(c[0], c.name, [&](const std::string& s) {
        // A negative len always takes this branch, and std::max turns it into 0, so the result is
        // empty.
        if (static_cast<long long>(s.size()) >= len) return s.substr(0, static_cast<size_t>(std::max(0LL, len)));
        std::string p;
        while (static_cast<long long>(p.size() + s.size()) < len) p += fill;
        // Cuts the part of the last copy of fill that went past len - s.size() bytes.
        p.resize(static_cast<size_t>(len) - s.size());
        return leftSide ? p + s : s + p;
    });
}
ConstantSP lpadFn(Call& c) { return padFn(c, true); }
ConstantSP rpadFn(Call& c) { return padFn(c, false); }

// Replaces non-overlapping matches, scanning left to right; "aaa" with pattern "aa" and
// replacement "b" gives "ba".
ConstantSP strReplaceFn(Call& c) {
    std::string from = requireText(c[1], c.name, "pattern"), to = requireText(c[2], c.name, "replacement");
    // With an empty pattern, find would keep matching at p, and p would never advance.
    if (from.empty()) c.fail("The pattern must not be empty");
    return mapText(c[0], c.name, [&](const std::string& s) {
        std::string out;
        size_t p = 0;
        // Each match copies the text between the previous match and this one, then the
        // replacement; p then jumps past the match, so replacement text is never searched again.
        for (size_t q; (q = s.find(from, p)) != std::string::npos; p = q + from.size()) out += s.substr(p, q - p) + to;
        return out + s.substr(p);
    });
}

ConstantSP startsWithFn(Call& c) {
    std::string p = requireText(c[1], c.name, "prefix");
    // rfind starting at position 0 can only match at 0, so this tests for a prefix without
    // scanning the whole text; an empty prefix is always true.
    return mapTextTo<char>(c[0], c.name, DT_BOOL, [&](const std::string& s) { return s.rfind(p, 0) == 0; });
}
ConstantSP endsWithFn(Call& c) {
    std::string p = requireText(c[1], c.name, "suffix");
    return mapTextTo<char>(c[0], c.name, DT_BOOL, [&](const std::string& s) {
        // The size test comes first, because s.size() - p.size() would wrap for a suffix longer
        // than the text.
        return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
    });
}
ConstantSP strposFn(Call& c) {
    std::string p = requireText(c[1], c.name, "substring");
    return mapTextTo<int>(c[0], c.name, DT_INT, [&](const std::string& s) {
        // The position is a 0-based byte offset; an empty substring is found at 0.
        size_t k = s.find(p);
        return k == std::string::npos ? -1 : static_cast<int>(k);
    });
}

// The subtraction wraps, as an unsigned char, for every byte outside 'A'..'Z', so only those 26
// letters are lowered; 'a' through 'z' and all bytes of 0x80 and above pass unchanged.
char asciiLower(char c) { return static_cast<unsigned char>(c - 'A') < 26 ? static_cast<char>(c + ('a' - 'A')) : c; }

// Only ASCII letters are lowered here; non-ASCII pattern characters are folded later, one at a
// time, in likeFoldedChar.
std::string foldPattern(std::string_view pattern) {
    std::string lowered(pattern);
    for (char& c : lowered) c = asciiLower(c);
    return lowered;
}

// The bytes of the UTF-8 character at s: a byte that does not start a whole character is one.
size_t likeCharLength(const char* s, const char* const end) {
    const unsigned char b = static_cast<unsigned char>(*s);
    // The lead byte gives the length: "é" is C3 A9, and 0xC3 < 0xE0 gives 2. A lone continuation
    // byte (0x80 to 0xBF) falls under b < 0xC0 and counts as 1, as does any byte of 0xF8 or above.
    const size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
    // A character cut off by the end of the range is taken one byte at a time.
    if (n > static_cast<size_t>(end - s)) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
    return n;
}

// The lower case of the character of n bytes at s, by the C library's Unicode tables; a byte that is
// not UTF-8 stays itself, apart from every character.
uint32_t likeFoldedChar(const char* s, size_t n) {
    // The locale is created once, on the first call. If creation fails it is null, and characters
    // are then compared by code point without folding.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const unsigned char b = static_cast<unsigned char>(*s);
    // A non-ASCII single byte maps above every code point (0x110000 + b), so it can only equal the
    // same stray byte and never a real character.
    if (n == 1) return b < 0x80 ? static_cast<unsigned char>(asciiLower(*s)) : 0x110000u + b;
    uint32_t cp = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    // Decodes the continuation bytes: C3 A9 starts at 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return utf8 ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
}

// Whether a character of this first byte may fold to an ASCII letter: only U+0130 (to i) and U+212A
// (Kelvin, to k) do.
bool likeMayFoldToAscii(unsigned char lead) { return lead == 0xC4 || lead == 0xE2; }

template <bool Fold>
bool likeSameChar(const char* s, size_t sn, const char* p, size_t pn) {
    if constexpr (Fold) {
        // The pattern side is already lowered by foldPattern, so only the text byte is folded
        // here.
        if (sn == 1 && pn == 1) return asciiLower(*s) == *p;
        return likeFoldedChar(s, sn) == likeFoldedChar(p, pn);
    }
    // Without folding, two characters match only when their bytes are identical.
    return sn == pn && std::memcmp(s, p, sn) == 0;
}

// The matcher over [s, sEnd) and [p, pEnd), every byte counted (a zero byte too); '_' is one UTF-8
// character; with Fold the pattern's ASCII letters are already in lower case. A '%' first takes the
// shortest run, and on a mismatch the run of the last '%' grows by one character.
template <bool Fold>
bool likeRange(const char* s, const char* const sEnd, const char* p, const char* const pEnd) {
    // star is the last '%' seen in the pattern; mark is where that '%''s run currently ends in the
    // text, and it is the point matching restarts from.
    const char* star = nullptr;
    const char* mark = nullptr;
    while (s != sEnd) {
        if (p != pEnd) {
            const char pc = *p;
            if (pc == '%') {
                while (p != pEnd && *p == '%') star = p++;
                if (p == pEnd) return true;  // the rest of the text is the run
                // The run starts out empty and only grows on later mismatches.
                mark = s;
                continue;
            }
            const unsigned char sb = static_cast<unsigned char>(*s);
            if (pc == '_') {
                ++p;
                // Bytes below 0xC0 are taken as one character without calling likeCharLength.
                s += sb < 0xC0 ? 1 : likeCharLength(s, sEnd);
                continue;
            }
            const bool asciiPattern = static_cast<unsigned char>(pc) < 0x80;
            if (sb < 0x80 && asciiPattern) {
                // ASCII on both sides, the common case: one byte each.
                if ((Fold ? asciiLower(*s) : *s) == pc) {
                    ++p;
                    ++s;
                    continue;
                }
            } else if (Fold ? asciiPattern && !likeMayFoldToAscii(sb) : *s != pc) {
                // Without folding, characters whose first bytes differ differ; folded, an ASCII
                // character is only itself but for two.
            } else {
                // Both sides are decoded into whole characters, because the bytes alone cannot
                // tell whether they fold to the same character.
                const size_t sn = likeCharLength(s, sEnd);
                const size_t pn = likeCharLength(p, pEnd);
                if (likeSameChar<Fold>(s, sn, p, pn)) {
                    p += pn;
                    s += sn;
                    continue;
                }
            }
        }
        // If no '%' has been seen, a mismatch cannot be absorbed by a run, so the match fails.
        if (!star) return false;
        // Matching restarts just after the '%' with the run one character longer. For example,
        // "%c" against "abc": the mismatch at 'a' moves mark to 'b'. The search below then finds
        // 'c', and the match succeeds.
        p = star + 1;
        mark += static_cast<unsigned char>(*mark) < 0xC0 ? 1 : likeCharLength(mark, sEnd);
        // Without folding, a literal next character must appear byte for byte, so memmem jumps
        // mark straight to its next occurrence. If it is absent, no longer run can succeed.
        if (!Fold && p != pEnd && *p != '%' && *p != '_' && (static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
            // The run can only end where the next literal character is (never inside a character).
            const void* next = memmem(mark, static_cast<size_t>(sEnd - mark), p, likeCharLength(p, pEnd));
            if (next == nullptr) return false;
            mark = static_cast<const char*>(next);
        }
        s = mark;
    }
    while (p != pEnd && *p == '%') ++p;
    return p == pEnd;
}

// A like pattern of whole UTF-8 characters without '_', split at its '%'s. The bytes of a whole character
// are found in any text only where a character of it starts, so such a pattern matches byte by byte:
// the part before the first '%' at the start, the part after the last at the end, and the others in
// order between them, each at its first place.
struct LikeParts {
    // usable says whether match() may be used instead of likeRange; percent says whether the
    // pattern holds any '%'.
    bool usable = false;
    bool percent = false;
    std::string_view head, tail;
    std::vector<std::string_view> middle;

    // Folded, no: case folding needs the walk, character by character.
    LikeParts(std::string_view p, bool fold) {
        if (fold) return;
        const char* const end = p.data() + p.size();
        for (size_t i = 0; i < p.size();) {
            const unsigned char b = static_cast<unsigned char>(p[i]);
            // '_' needs counting characters, so the pattern falls back to likeRange.
            if (b == '_') return;
            const size_t n = b < 0x80 ? 1 : likeCharLength(p.data() + i, end);
            if (n == 1 && b >= 0x80 && b < 0xF8) return;  // a stray continuation byte or a cut character
            i += n;
        }
        usable = true;
        // With no '%', head is the whole pattern and match() tests plain equality.
        const size_t first = p.find('%');
        if (first == std::string_view::npos) {
            head = p;
            return;
        }
        percent = true;
        const size_t last = p.rfind('%');
        head = p.substr(0, first);
        tail = p.substr(last + 1);
        // Splits the bytes between the first and last '%'; empty pieces from "%%" are dropped. For
        // "ab%c%%d%e": head is "ab", tail is "e", and middle is {"c", "d"}.
        for (size_t at = first + 1; at < last;) {
            const size_t next = p.find('%', at);
            if (next > at) middle.push_back(p.substr(at, next - at));
            at = next + 1;
        }
    }

    bool match(std::string_view s) const {
        if (!percent) return s == head;
        // The size test keeps head and tail from overlapping: "aba" fails "ab%ba", which needs 4
        // bytes.
        if (s.size() < head.size() + tail.size() || s.substr(0, head.size()) != head ||
            s.substr(s.size() - tail.size()) != tail)
            return false;
        size_t at = head.size();
        const size_t end = s.size() - tail.size();
        for (std::string_view part : middle) {
            // The search is bounded to the bytes before tail. Taking the earliest place for each
            // part leaves the most room for the parts after it.
            const size_t found = s.substr(0, end).find(part, at);
            if (found == std::string_view::npos) return false;
            at = found + part.size();
        }
        return true;
    }
};

// like and ilike: the pattern folded once, the texts of a vector read in blocks where they are stored.
template <bool Fold>
ConstantSP likeText(Call& c) {
    // The pattern is checked and folded once, before any text is matched.
    std::string pattern = requireText(c[1], c.name, "pattern");
    requireTextArg(c[0], c.name);
    if constexpr (Fold) pattern = foldPattern(pattern);
    const char* const p = pattern.data();
    const char* const pEnd = p + pattern.size();
    const LikeParts parts(pattern, Fold);
    auto like = [&](const char* s, size_t n) {
        return parts.usable ? parts.match(std::string_view(s, n)) : likeRange<Fold>(s, s + n, p, pEnd);
    };
    const ConstantSP& x = c[0];
    if (x->isScalar()) {
        const std::string s = x->getString();
        return new Bool(like(s.data(), s.size()));
    }
    const INDEX n = x->size();
    VectorSP r = Util::createVector(DT_BOOL, n);
    char* out = static_cast<char*>(r->getDataArray());
    // Texts are read in blocks of Util::BUF_SIZE pointers. When the block read returns false, each
    // text is fetched one at a time as a std::string instead.
    QuorinString* texts[Util::BUF_SIZE];
    for (INDEX start = 0; start < n; start += Util::BUF_SIZE) {
        const int count = static_cast<int>(std::min<INDEX>(Util::BUF_SIZE, n - start));
        if (x->getString(start, count, texts)) {
            // The bool results are written as one char per element into the DT_BOOL vector's data
            // array.
            for (int k = 0; k < count; ++k) out[start + k] = like(texts[k]->data(), texts[k]->size());
        } else {
            for (int k = 0; k < count; ++k) {
                const std::string s = x->getString(start + k);
                out[start + k] = like(s.data(), s.size());
            }
        }
    }
    return r;
}
ConstantSP likeFn(Call& c) { return likeText<false>(c); }
ConstantSP ilikeFn(Call& c) { return likeText<true>(c); }

std::vector<std::string> splitText(const std::string& s, const std::string& delim) {
    std::vector<std::string> parts;
    // With no delimiter, the text splits at runs of whitespace and yields no empty parts: "  a  b
    // " gives {"a", "b"}, and an all-space text gives an empty vector.
    if (delim.empty()) {
        size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && space(s[i])) ++i;
            size_t j = i;
            while (j < s.size() && !space(s[j])) ++j;
            if (j > i) parts.push_back(s.substr(i, j - i));
            i = j;
        }
        return parts;
    }
    size_t p = 0;
    // With a delimiter, empty parts are kept: "a,,b" split at "," gives {"a", "", "b"}, and an
    // empty text gives {""}.
    for (size_t q; (q = s.find(delim, p)) != std::string::npos; p = q + delim.size()) parts.push_back(s.substr(p, q - p));
    parts.push_back(s.substr(p));
    return parts;
}

ConstantSP partsVector(const std::vector<std::string>& parts) {
    VectorSP v = Util::createVector(DT_STRING, static_cast<INDEX>(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) v->setString(static_cast<INDEX>(i), parts[i]);
    // The flag is set without checking whether any part is empty.
    v->setNullFlag(true);
    return v;
}

// split(s, [delimiter]): a STRING vector; on a vector, a tuple of them.
ConstantSP splitFn(Call& c) {
    requireTextArg(c[0], c.name);
    // An omitted delimiter becomes empty, which selects the whitespace split.
    std::string delim = c.size() > 1 ? requireText(c[1], c.name, "delimiter") : std::string();
    if (c[0]->isScalar()) return partsVector(splitText(c[0]->getString(), delim));
    std::vector<ConstantSP> items;
    for (INDEX i = 0; i < c[0]->size(); ++i) items.push_back(partsVector(splitText(c[0]->getString(i), delim)));
    // One STRING vector is built per text of X, and they are collected into an AnyVector.
    return new AnyVector(std::move(items), false);
}

// format(x, pattern): numbers with the pattern's digits after the point
// ("0.00"), a trailing '%' multiplying by 100, ',' grouping thousands.
std::string formatNumber(double v, const std::string& pattern) {
    // A null number formats as the empty string, which is the null string.
    if (isNullDouble(v)) return std::string();
    // Only a '%' in the last position multiplies by 100 and is appended.
    bool percent = !pattern.empty() && pattern.back() == '%';
    bool group = pattern.find(',') != std::string::npos;
    size_t dot = pattern.find('.');
    int digits = 0;
    if (dot != std::string::npos)
        for (size_t i = dot + 1; i < pattern.size() && (pattern[i] == '0' || pattern[i] == '#'); ++i) ++digits;
    if (percent) v *= 100;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", digits, v);
    std::string s(buf);
    if (group) {
        // Commas are inserted from the right so earlier indices stay valid. "-1234567.89" (start
        // 1, end 8) gets a comma at 5, then at 2, giving "-1,234,567.89".
        size_t start = s[0] == '-' ? 1 : 0, end = s.find('.');
        if (end == std::string::npos) end = s.size();
        for (long long i = static_cast<long long>(end) - 3; i > static_cast<long long>(start); i -= 3) s.insert(i, ",");
    }
    return percent ? s + "%" : s;
}

ConstantSP formatFn(Call& c) {
    std::string pattern = requireText(c[1], c.name, "pattern");
    requireNumeric(c[0], c.name);
    Doubles d(c[0], c.name);
    // A scalar yields a String scalar; a vector yields a STRING vector formatted element by
    // element.
    if (c[0]->isScalar()) return new String(formatNumber(d[0], pattern));
    VectorSP r = Util::createVector(DT_STRING, d.size());
    for (INDEX i = 0; i < d.size(); ++i) r->setString(i, formatNumber(d[i], pattern));
    r->setNullFlag(true);
    return r;
}

}  // namespace

// The pattern is folded on every call, and the walk through likeRange is always used, without the
// LikeParts shortcut.
bool likeMatch(std::string_view text, std::string_view pattern, bool fold) {
    if (!fold) return likeRange<false>(text.data(), text.data() + text.size(), pattern.data(), pattern.data() + pattern.size());
    const std::string lowered = foldPattern(pattern);
    return likeRange<true>(text.data(), text.data() + text.size(), lowered.data(), lowered.data() + lowered.size());
}

// Each entry gives the name, its handler, the minimum and maximum argument count, the kind, the
// signature and a help text.
const Family stringFunctions{{
    fn<"string", &stringFn>(1, 1, Kind::Scalar, "string(X)",
        "X converted to STRING."),
    fn<"symbol", &symbolFn>(1, 1, Kind::Scalar, "symbol(X)",
        "X converted to SYMBOL."),
    fn<"strlen", &strlenFn>(1, 1, Kind::Scalar, "strlen(X)",
        "The length of each text of X, in bytes."),
    fn<"substr", &substrFn>(2, 3, Kind::Scalar, "substr(X, start, [length])",
        "The part of each text from `start` (0-based), of `length` bytes or to the end."),
    fn<"left", &leftFn>(2, 2, Kind::Scalar, "left(X, length)",
        "The first `length` bytes of each text."),
    fn<"right", &rightFn>(2, 2, Kind::Scalar, "right(X, length)",
        "The last `length` bytes of each text."),
    fn<"lpad", &lpadFn>(2, 3, Kind::Scalar, "lpad(X, length, [pattern])",
        "Each text padded on the left to `length` with `pattern` (a space by default)."),
    fn<"rpad", &rpadFn>(2, 3, Kind::Scalar, "rpad(X, length, [pattern])",
        "Each text padded on the right to `length` with `pattern` (a space by default)."),
    fn<"upper", &upperFn>(1, 1, Kind::Scalar, "upper(X)",
        "Each text in upper case."),
    fn<"lower", &lowerFn>(1, 1, Kind::Scalar, "lower(X)",
        "Each text in lower case."),
    fn<"trim", &trimFn>(1, 1, Kind::Scalar, "trim(X)",
        "Each text without leading and trailing spaces."),
    fn<"ltrim", &ltrimFn>(1, 1, Kind::Scalar, "ltrim(X)",
        "Each text without leading spaces."),
    fn<"rtrim", &rtrimFn>(1, 1, Kind::Scalar, "rtrim(X)",
        "Each text without trailing spaces."),
    fn<"split", &splitFn>(1, 2, Kind::Scalar, "split(X, [delimiter])",
        "A text split at `delimiter` (whitespace by default) into a STRING vector; a tuple of them for a vector."),
    fn<"strReplace", &strReplaceFn>(3, 3, Kind::Scalar, "strReplace(X, pattern, replacement)",
        "Each text with every `pattern` replaced by `replacement`."),
    fn<"startsWith", &startsWithFn>(2, 2, Kind::Scalar, "startsWith(X, prefix)",
        "Whether each text starts with `prefix`."),
    fn<"endsWith", &endsWithFn>(2, 2, Kind::Scalar, "endsWith(X, suffix)",
        "Whether each text ends with `suffix`."),
    fn<"strpos", &strposFn>(2, 2, Kind::Scalar, "strpos(X, substring)",
        "The position of the first `substring` in each text (-1 when absent)."),
    fn<"like", &likeFn>(2, 2, Kind::Scalar, "like(X, pattern)",
        "Whether each text matches the pattern (% any run, _ one character), case sensitive."),
    fn<"ilike", &ilikeFn>(2, 2, Kind::Scalar, "ilike(X, pattern)",
        "Whether each text matches the pattern (% any run, _ one character), ignoring case."),
    fn<"format", &formatFn>(2, 2, Kind::Scalar, "format(X, pattern)",
        "Numbers formatted by `pattern` (its digits after the point)."),
}};

}  // namespace qrn::builtin
