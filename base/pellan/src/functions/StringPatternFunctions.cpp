// String patterns and encodings: character classes, regular expressions, encodings,
// UTF-8 aware lengths and slices, repetition and printf-style formatting.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "AnyVector.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "TextSupport.h"
#include "../util/Regex.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Instantiated with a ctype classifier such as std::isalpha; each byte goes through unsigned char
// so that bytes above 127 never reach the classifier as negative values.
template <int (*CLASS)(int)>
bool allOf(const std::string& s) {
    // Empty text is false for every class, so isDigit("") and isSpace("") are both false.
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!CLASS(c)) return false;
    return true;
}

// Title case: each word's first letter upper, the rest lower.
bool isTitleText(const std::string& s) {
    // `start` is true at the beginning and after any non-letter, so "Hello World" passes, "HeLLo"
    // fails on the second L, and "123" is false because `any` never gets set.
    bool any = false, start = true;
    for (unsigned char c : s) {
        if (std::isalpha(c)) {
            if (start ? !std::isupper(c) : !std::islower(c)) return false;
            any = true;
            start = false;
        } else {
            start = true;
        }
    }
    return any;
}
// Unlike isTitleText, word starts follow isalnum rather than isalpha, so "o'neil" becomes
// "O'Neil", while "3rd" stays "3rd" because the digit begins the word.
std::string initcap(const std::string& s) {
    std::string out = s;
    bool start = true;
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
        start = !std::isalnum(u);
    }
    return out;
}

// Each predicate maps over a scalar or a vector of text through mapTextTo, giving a BOOL per
// element.
ConstantSP isAlphaFn(Call& c) { return mapTextTo<char>(c[0], c.name, DT_BOOL, allOf<std::isalpha>); }
ConstantSP isDigitFn(Call& c) { return mapTextTo<char>(c[0], c.name, DT_BOOL, allOf<std::isdigit>); }
ConstantSP isAlNumFn(Call& c) { return mapTextTo<char>(c[0], c.name, DT_BOOL, allOf<std::isalnum>); }
ConstantSP isSpaceFn(Call& c) { return mapTextTo<char>(c[0], c.name, DT_BOOL, allOf<std::isspace>); }
// Non-letters are ignored; the text needs at least one upper-case letter and no lower-case ones,
// so "ABC-1" is true and "123" is false.
ConstantSP isUpperFn(Call& c) {
    return mapTextTo<char>(c[0], c.name, DT_BOOL, [](const std::string& s) {
        bool any = false;
        for (unsigned char c : s) {
            if (std::islower(c)) return false;
            any |= std::isupper(c) != 0;
        }
        return any;
    });
}
// Mirror of isUpperFn: at least one lower-case letter and no upper-case ones.
ConstantSP isLowerFn(Call& c) {
    return mapTextTo<char>(c[0], c.name, DT_BOOL, [](const std::string& s) {
        bool any = false;
        for (unsigned char c : s) {
            if (std::isupper(c)) return false;
            any |= std::islower(c) != 0;
        }
        return any;
    });
}
ConstantSP isTitleFn(Call& c) { return mapTextTo<char>(c[0], c.name, DT_BOOL, isTitleText); }
ConstantSP isNumericFn(Call& c) {
    return mapTextTo<char>(c[0], c.name, DT_BOOL, [](const std::string& s) {
        // Without this check, strtod on "" leaves `end` on the terminator and the text would count
        // as numeric.
        if (s.empty()) return false;
        char* end = nullptr;
        // strtod skips leading whitespace, so " 12" is numeric; trailing characters such as "12 "
        // or "12abc" leave `end` before the terminator and fail.
        std::strtod(s.c_str(), &end);
        return end && *end == 0;
    });
}
ConstantSP initcapFn(Call& c) { return mapText(c[0], c.name, initcap); }

ConstantSP stripFn(Call& c) {
    return mapText(c[0], c.name, [](const std::string& s) {
        // Both ends narrow until they meet, so all-whitespace text becomes empty, not out of
        // range.
        size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        return s.substr(b, e - b);
    });
}

ConstantSP repeatFn(Call& c) {
    // The count is validated once, before any element is mapped; zero yields empty strings.
    long long n = requireInteger(c[1], c.name, "The count");
    if (n < 0) c.fail("The count must not be negative");
    return mapText(c[0], c.name, [n](const std::string& s) {
        std::string out;
        // Reserving size times n up front avoids repeated regrowth; e.g. "ab" with n=3 reserves 6
        // bytes for "ababab".
        out.reserve(s.size() * static_cast<size_t>(n));
        for (long long i = 0; i < n; ++i) out += s;
        return out;
    });
}

// charAt(s, i): the CHAR at byte i (null out of range).
ConstantSP charAtFn(Call& c) {
    // Positions are bytes, not code points, and a negative position gives null instead of counting
    // from the end.
    requireTextArg(c[0], c.name);
    long long i = requireInteger(c[1], c.name, "The position");
    auto at = [i](const std::string& s) { return i >= 0 && static_cast<size_t>(i) < s.size() ? s[i] : CHAR_NULL; };
    // A scalar text yields a Char; a vector yields a CHAR vector of the same length.
    if (c[0]->isScalar()) return new Char(at(c[0]->getString()));
    INDEX n = c[0]->size();
    VectorSP r = Util::createVector(DT_CHAR, n);
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX k = 0; k < n; ++k) out[k] = at(c[0]->getString(k));
    // Out-of-range positions wrote CHAR_NULL, so the result is flagged as possibly holding nulls.
    r->setNullFlag(true);
    return r;
}

ConstantSP toCharArrayFn(Call& c) {
    std::string s = requireText(c[0], c.name, "The argument");
    // Empty text gives an empty CHAR vector and skips the copy.
    VectorSP r = Util::createVector(DT_CHAR, static_cast<INDEX>(s.size()));
    if (!s.empty()) std::copy(s.begin(), s.end(), static_cast<char*>(r->getDataArray()));
    return r;
}

// ---- regular expressions (ECMAScript syntax, on PCRE2) ----

std::unique_ptr<regex::Pattern> compile(const ConstantSP& p, const char* fn) {
    // The compiled pattern is built once per call and shared by every element the caller maps
    // over.
    std::string pattern = requireText(p, fn, "The pattern");
    try {
        return std::make_unique<regex::Pattern>(pattern);
    } catch (const std::invalid_argument& e) {
        // Long patterns are cut to 100 characters plus "..." so the error message stays readable.
        std::string shown = pattern.size() > 100 ? pattern.substr(0, 100) + "..." : pattern;
        fail(fn, "Invalid regular expression " + shown + " (" + e.what() + ")");
    }
}

ConstantSP regexReplaceFn(Call& c) {
    auto re = compile(c[1], c.name);
    std::string with = requireText(c[2], c.name, "The replacement");
    return mapText(c[0], c.name, [&](const std::string& s) { return regex::replaceAll(*re, s, with, c.name); });
}
// regexFind(s, pattern, [offset]): the position of the first match, -1 when none.
ConstantSP regexFindFn(Call& c) {
    auto re = compile(c[1], c.name);
    // The offset is optional and read once; each element checks it against its own length.
    long long offset = c.size() > 2 ? requireInteger(c[2], c.name, "The offset") : 0;
    return mapTextTo<int>(c[0], c.name, DT_INT, [&](const std::string& s) {
        // An offset equal to the length is allowed and searches an empty remainder; one past it,
        // or a negative one, gives -1.
        if (offset < 0 || static_cast<size_t>(offset) > s.size()) return -1;
        regex::Match m;
        // The search runs on a copy starting at the offset, so the match position is relative to
        // it and is shifted back by `offset`.
        std::string rest = s.substr(static_cast<size_t>(offset));
        return re->search(rest, 0, m, c.name) ? static_cast<int>(m.begin() + offset) : -1;
    });
}
ConstantSP regexFindStrFn(Call& c) {
    auto re = compile(c[1], c.name);
    return mapText(c[0], c.name, [&](const std::string& s) {
        regex::Match m;
        // No match gives an empty string rather than null.
        return re->search(s, 0, m, c.name) ? m.group(s, 0) : std::string();
    });
}
ConstantSP regexCountFn(Call& c) {
    auto re = compile(c[1], c.name);
    return mapTextTo<int>(c[0], c.name, DT_INT, [&](const std::string& s) {
        int n = 0;
        // The callback counts each match forEach reports.
        re->forEach(s, c.name, [&n](const regex::Match&, size_t) { ++n; });
        return n;
    });
}

// ---- UTF-8 ----

std::vector<size_t> codePointStarts(const std::string& s) {
    // A byte begins a code point unless its top two bits are 10 (a continuation byte), so "é" as
    // C3 A9 yields one start.
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}
ConstantSP strlenuFn(Call& c) {
    return mapTextTo<int>(c[0], c.name, DT_INT, [](const std::string& s) { return static_cast<int>(codePointStarts(s).size()); });
}
// substru(s, start, [length]) in code points.
ConstantSP substruFn(Call& c) {
    // Start and length count code points; a missing length is -1, meaning through the end.
    long long start = requireInteger(c[1], c.name, "start");
    long long len = c.size() > 2 ? requireInteger(c[2], c.name, "length") : -1;
    if (start < 0) c.fail("start must not be negative");
    return mapText(c[0], c.name, [start, len](const std::string& s) {
        std::vector<size_t> p = codePointStarts(s);
        // Trace "aéb" (bytes a, C3, A9, b): starts are [0,1,3]; start=1, length=1 gives from=1,
        // endIndex=2, to=3, so the two bytes of "é". A start past the last code point gives "".
        if (static_cast<size_t>(start) >= p.size()) return std::string();
        size_t from = p[start];
        size_t endIndex = len < 0 ? p.size() : std::min(p.size(), static_cast<size_t>(start + len));
        // When the end index passes the last start, the slice runs to the end of the bytes.
        size_t to = endIndex >= p.size() ? s.size() : p[endIndex];
        return s.substr(from, to - from);
    });
}

// ---- encodings ----

const char* const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::string& s) {
    std::string out;
    size_t i = 0;
    // Each full group of three bytes packs into 24 bits and emits four 6-bit symbols.
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                     static_cast<unsigned char>(s[i + 2]);
        out += B64[v >> 18], out += B64[(v >> 12) & 63], out += B64[(v >> 6) & 63], out += B64[v & 63];
    }
    // One leftover byte emits two symbols and "=="; two leftover bytes emit three symbols and one
    // "=".
    if (i < s.size()) {
        unsigned v = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
        out += B64[v >> 18], out += B64[(v >> 12) & 63];
        out += i + 1 < s.size() ? B64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Returns false on any character outside the alphabet; `out` receives the bytes decoded so far.
bool base64Decode(const std::string& s, std::string& out) {
    unsigned v = 0;
    int bits = 0;
    for (char c : s) {
        // Decoding stops at the first '='; anything after it is not read.
        if (c == '=') break;
        const char* p = std::strchr(B64, c);
        // strchr also matches the string's terminator, so a NUL byte must be rejected separately
        // or it would decode as index 64.
        if (!p || c == 0) return false;
        v = (v << 6) | static_cast<unsigned>(p - B64);
        bits += 6;
        // Once eight or more bits are pending, the top eight are emitted; at most 13 remain
        // pending, and fewer than eight left at the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return true;
}

ConstantSP base64EncodeFn(Call& c) { return mapText(c[0], c.name, base64Encode); }
ConstantSP base64DecodeFn(Call& c) {
    return mapText(c[0], c.name, [&c](const std::string& s) {
        std::string out;
        if (!base64Decode(s, out)) c.fail("Invalid base64 text");
        return out;
    });
}

uint32_t crc32Of(const std::string& s) {
    // The register starts at all ones and is inverted again at the end.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the constant
        // is XORed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}
ConstantSP crc32Fn(Call& c) {
    // The unsigned checksum is cast to INT, so values at or above 2^31 come out negative.
    return mapTextTo<int>(c[0], c.name, DT_INT, [](const std::string& s) { return static_cast<int>(crc32Of(s)); });
}

// stringFormat(format, args...): each %s, %d, %f (%.Nf) takes the next argument.
ConstantSP stringFormatFn(Call& c) {
    std::string fmt = requireText(c[0], c.name, "The format");
    std::string out;
    size_t next = 1;
    for (size_t i = 0; i < fmt.size(); ++i) {
        // A '%' at the very end has no specifier after it and is copied as is.
        if (fmt[i] != '%' || i + 1 >= fmt.size()) {
            out += fmt[i];
            continue;
        }
        if (fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        int precision = -1;
        // "%.Nf" reads the digits after '.' as the precision; "%." alone gives precision 0.
        if (fmt[j] == '.') {
            precision = 0;
            for (++j; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j)
                precision = precision * 10 + (fmt[j] - '0');
        }
        // An unsupported specifier copies only the '%'; the following characters are copied on
        // later iterations, so "%x" comes out as "%x".
        if (j >= fmt.size() || std::string("sdif").find(fmt[j]) == std::string::npos) {
            out += fmt[i];
            continue;
        }
        // Each field consumes the next argument; extra arguments beyond the fields are ignored.
        if (next >= c.size()) c.fail("Fewer arguments than the format's fields");
        const ConstantSP& v = c[next++];
        // Trace "%.2f" with 3.14159: precision 2 gives "3.14"; without a precision six digits are
        // used. Null or non-numeric values fall to getString.
        if (fmt[j] == 'f' && isNumeric(v) && !v->isNull()) {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%.*f", precision < 0 ? 6 : precision, v->getDouble());
            out += buf;
        } else if ((fmt[j] == 'd' || fmt[j] == 'i') && isNumeric(v) && !v->isNull()) {
            out += std::to_string(v->getLong());
        } else {
            out += v->getString();
        }
        // Jump to the specifier letter; the loop's ++i then moves past it.
        i = j;
    }
    return new String(out);
}

}  // namespace

// Each entry pairs a script name with its handler and argument bounds that match its usage;
// regexFind, substru and the encoding converters accept one optional argument, and stringFormat
// takes a format plus up to 63 values.
const Family stringPatternFunctions{{
    fn<"isAlpha", &isAlphaFn>(1, 1, Kind::Scalar, "isAlpha(X)",
        "Whether each text is all letters."),
    fn<"isDigit", &isDigitFn>(1, 1, Kind::Scalar, "isDigit(X)",
        "Whether each text is all digits."),
    fn<"isAlNum", &isAlNumFn>(1, 1, Kind::Scalar, "isAlNum(X)",
        "Whether each text is all letters and digits."),
    fn<"isSpace", &isSpaceFn>(1, 1, Kind::Scalar, "isSpace(X)",
        "Whether each text is all whitespace."),
    fn<"isUpper", &isUpperFn>(1, 1, Kind::Scalar, "isUpper(X)",
        "Whether the letters of each text are all upper case."),
    fn<"isLower", &isLowerFn>(1, 1, Kind::Scalar, "isLower(X)",
        "Whether the letters of each text are all lower case."),
    fn<"isTitle", &isTitleFn>(1, 1, Kind::Scalar, "isTitle(X)",
        "Whether each text is in title case."),
    fn<"isNumeric", &isNumericFn>(1, 1, Kind::Scalar, "isNumeric(X)",
        "Whether each text reads as a number."),
    fn<"initcap", &initcapFn>(1, 1, Kind::Scalar, "initcap(X)",
        "Each text with the first letter of each word in upper case."),
    fn<"strip", &stripFn>(1, 1, Kind::Scalar, "strip(X)",
        "Each text without leading and trailing whitespace."),
    fn<"repeat", &repeatFn>(2, 2, Kind::Scalar, "repeat(X, n)",
        "Each text repeated n times."),
    fn<"charAt", &charAtFn>(2, 2, Kind::Scalar, "charAt(X, index)",
        "The character at byte `index` of each text (null out of range)."),
    fn<"toCharArray", &toCharArrayFn>(1, 1, Kind::Scalar, "toCharArray(X)",
        "The characters of a text as a CHAR vector."),
    fn<"regexReplace", &regexReplaceFn>(3, 3, Kind::Scalar, "regexReplace(X, pattern, replacement)",
        "Each text with the matches of the regular expression replaced."),
    fn<"regexFind", &regexFindFn>(2, 3, Kind::Scalar, "regexFind(X, pattern, [offset])",
        "The position of the first match of the regular expression, -1 when none."),
    fn<"regexFindStr", &regexFindStrFn>(2, 2, Kind::Scalar, "regexFindStr(X, pattern)",
        "The first match of the regular expression in each text."),
    fn<"regexCount", &regexCountFn>(2, 2, Kind::Scalar, "regexCount(X, pattern)",
        "The number of matches of the regular expression in each text."),
    fn<"strlenu", &strlenuFn>(1, 1, Kind::Scalar, "strlenu(X)",
        "The length of each text in code points."),
    fn<"substru", &substruFn>(2, 3, Kind::Scalar, "substru(X, start, [length])",
        "The part of each text from `start`, counted in code points."),
    fn<"toUTF8", &toUTF8Fn>(1, 2, Kind::Scalar, "toUTF8(X, [encoding])",
        "Texts converted from `encoding` to UTF-8, as convertEncode does; without one, X as it is."),
    fn<"fromUTF8", &fromUTF8Fn>(1, 2, Kind::Scalar, "fromUTF8(X, [encoding])",
        "Texts converted from UTF-8 to `encoding`, as convertEncode does; without one, X as it is."),
    fn<"base64Encode", &base64EncodeFn>(1, 1, Kind::Scalar, "base64Encode(X)",
        "The Base64 encoding of each text."),
    fn<"base64Decode", &base64DecodeFn>(1, 1, Kind::Scalar, "base64Decode(X)",
        "Each Base64 text decoded."),
    fn<"crc32", &crc32Fn>(1, 1, Kind::Scalar, "crc32(X)",
        "The CRC-32 checksum of each text."),
    fn<"stringFormat", &stringFormatFn>(1, 64, Kind::Scalar, "stringFormat(format, [args...])",
        "The format text with each %s, %d, %f (%.Nf) replaced by the next argument."),
}};

}  // namespace qrn::builtin
