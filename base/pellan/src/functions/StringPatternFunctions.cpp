// String patterns and encodings: character classes, regular expressions, encodings,
// UTF-8 aware lengths and slices, repetition and printf-style formatting.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "AnyVector.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "TextSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

template <int (*CLASS)(int)>
bool allOf(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!CLASS(c)) return false;
    return true;
}

// Title case: each word's first letter upper, the rest lower.
bool isTitleText(const std::string& s) {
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

ConstantSP isAlphaFn(Heap*, Args& a) { return mapTextTo<char>(a[0], "isAlpha", DT_BOOL, allOf<std::isalpha>); }
ConstantSP isDigitFn(Heap*, Args& a) { return mapTextTo<char>(a[0], "isDigit", DT_BOOL, allOf<std::isdigit>); }
ConstantSP isAlNumFn(Heap*, Args& a) { return mapTextTo<char>(a[0], "isAlNum", DT_BOOL, allOf<std::isalnum>); }
ConstantSP isSpaceFn(Heap*, Args& a) { return mapTextTo<char>(a[0], "isSpace", DT_BOOL, allOf<std::isspace>); }
ConstantSP isUpperFn(Heap*, Args& a) {
    return mapTextTo<char>(a[0], "isUpper", DT_BOOL, [](const std::string& s) {
        bool any = false;
        for (unsigned char c : s) {
            if (std::islower(c)) return false;
            any |= std::isupper(c) != 0;
        }
        return any;
    });
}
ConstantSP isLowerFn(Heap*, Args& a) {
    return mapTextTo<char>(a[0], "isLower", DT_BOOL, [](const std::string& s) {
        bool any = false;
        for (unsigned char c : s) {
            if (std::isupper(c)) return false;
            any |= std::islower(c) != 0;
        }
        return any;
    });
}
ConstantSP isTitleFn(Heap*, Args& a) { return mapTextTo<char>(a[0], "isTitle", DT_BOOL, isTitleText); }
ConstantSP isNumericFn(Heap*, Args& a) {
    return mapTextTo<char>(a[0], "isNumeric", DT_BOOL, [](const std::string& s) {
        if (s.empty()) return false;
        char* end = nullptr;
        std::strtod(s.c_str(), &end);
        return end && *end == 0;
    });
}
ConstantSP initcapFn(Heap*, Args& a) { return mapText(a[0], "initcap", initcap); }

ConstantSP stripFn(Heap*, Args& a) {
    return mapText(a[0], "strip", [](const std::string& s) {
        size_t b = 0, e = s.size();
        while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
        return s.substr(b, e - b);
    });
}

ConstantSP repeatFn(Heap*, Args& a) {
    long long n = requireInteger(a[1], "repeat", "The count");
    if (n < 0) fail("repeat", "The count must not be negative");
    return mapText(a[0], "repeat", [n](const std::string& s) {
        std::string out;
        out.reserve(s.size() * static_cast<size_t>(n));
        for (long long i = 0; i < n; ++i) out += s;
        return out;
    });
}

// charAt(s, i): the CHAR at byte i (null out of range).
ConstantSP charAtFn(Heap*, Args& a) {
    requireTextArg(a[0], "charAt");
    long long i = requireInteger(a[1], "charAt", "The position");
    auto at = [i](const std::string& s) { return i >= 0 && static_cast<size_t>(i) < s.size() ? s[i] : CHAR_NULL; };
    if (a[0]->isScalar()) return new Char(at(a[0]->getString()));
    INDEX n = a[0]->size();
    VectorSP r = Util::createVector(DT_CHAR, n);
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX k = 0; k < n; ++k) out[k] = at(a[0]->getString(k));
    r->setNullFlag(true);
    return r;
}

ConstantSP toCharArrayFn(Heap*, Args& a) {
    std::string s = requireText(a[0], "toCharArray", "The argument");
    VectorSP r = Util::createVector(DT_CHAR, static_cast<INDEX>(s.size()));
    if (!s.empty()) std::copy(s.begin(), s.end(), static_cast<char*>(r->getDataArray()));
    return r;
}

// ---- regular expressions (ECMAScript syntax) ----

std::regex compile(const ConstantSP& p, const char* fn) {
    std::string pattern = requireText(p, fn, "The pattern");
    try {
        return std::regex(pattern);
    } catch (const std::regex_error& e) {
        fail(fn, "Invalid regular expression " + pattern);
    }
}

ConstantSP regexReplaceFn(Heap*, Args& a) {
    std::regex re = compile(a[1], "regexReplace");
    std::string with = requireText(a[2], "regexReplace", "The replacement");
    return mapText(a[0], "regexReplace", [&](const std::string& s) { return std::regex_replace(s, re, with); });
}
// regexFind(s, pattern, [offset]): the position of the first match, -1 when none.
ConstantSP regexFindFn(Heap*, Args& a) {
    std::regex re = compile(a[1], "regexFind");
    long long offset = a.size() > 2 ? requireInteger(a[2], "regexFind", "The offset") : 0;
    return mapTextTo<int>(a[0], "regexFind", DT_INT, [&](const std::string& s) {
        if (offset < 0 || static_cast<size_t>(offset) > s.size()) return -1;
        std::smatch m;
        std::string rest = s.substr(static_cast<size_t>(offset));
        return std::regex_search(rest, m, re) ? static_cast<int>(m.position(0) + offset) : -1;
    });
}
ConstantSP regexFindStrFn(Heap*, Args& a) {
    std::regex re = compile(a[1], "regexFindStr");
    return mapText(a[0], "regexFindStr", [&](const std::string& s) {
        std::smatch m;
        return std::regex_search(s, m, re) ? m.str(0) : std::string();
    });
}
ConstantSP regexCountFn(Heap*, Args& a) {
    std::regex re = compile(a[1], "regexCount");
    return mapTextTo<int>(a[0], "regexCount", DT_INT, [&](const std::string& s) {
        return static_cast<int>(std::distance(std::sregex_iterator(s.begin(), s.end(), re), std::sregex_iterator()));
    });
}

// ---- UTF-8 ----

std::vector<size_t> codePointStarts(const std::string& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}
ConstantSP strlenuFn(Heap*, Args& a) {
    return mapTextTo<int>(a[0], "strlenu", DT_INT, [](const std::string& s) { return static_cast<int>(codePointStarts(s).size()); });
}
// substru(s, start, [length]) in code points.
ConstantSP substruFn(Heap*, Args& a) {
    long long start = requireInteger(a[1], "substru", "start");
    long long len = a.size() > 2 ? requireInteger(a[2], "substru", "length") : -1;
    if (start < 0) fail("substru", "start must not be negative");
    return mapText(a[0], "substru", [start, len](const std::string& s) {
        std::vector<size_t> p = codePointStarts(s);
        if (static_cast<size_t>(start) >= p.size()) return std::string();
        size_t from = p[start];
        size_t endIndex = len < 0 ? p.size() : std::min(p.size(), static_cast<size_t>(start + len));
        size_t to = endIndex >= p.size() ? s.size() : p[endIndex];
        return s.substr(from, to - from);
    });
}
ConstantSP identityText(Heap*, Args& a) {
    requireTextArg(a[0], "toUTF8");
    return a[0];
}

// ---- encodings ----

const char* const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::string& s) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                     static_cast<unsigned char>(s[i + 2]);
        out += B64[v >> 18], out += B64[(v >> 12) & 63], out += B64[(v >> 6) & 63], out += B64[v & 63];
    }
    if (i < s.size()) {
        unsigned v = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
        out += B64[v >> 18], out += B64[(v >> 12) & 63];
        out += i + 1 < s.size() ? B64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64Decode(const std::string& s, std::string& out) {
    unsigned v = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        const char* p = std::strchr(B64, c);
        if (!p || c == 0) return false;
        v = (v << 6) | static_cast<unsigned>(p - B64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return true;
}

ConstantSP base64EncodeFn(Heap*, Args& a) { return mapText(a[0], "base64Encode", base64Encode); }
ConstantSP base64DecodeFn(Heap*, Args& a) {
    return mapText(a[0], "base64Decode", [](const std::string& s) {
        std::string out;
        if (!base64Decode(s, out)) fail("base64Decode", "Invalid base64 text");
        return out;
    });
}

uint32_t crc32Of(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}
ConstantSP crc32Fn(Heap*, Args& a) {
    return mapTextTo<int>(a[0], "crc32", DT_INT, [](const std::string& s) { return static_cast<int>(crc32Of(s)); });
}

// stringFormat(format, args...): each %s, %d, %f (%.Nf) takes the next argument.
ConstantSP stringFormatFn(Heap*, Args& a) {
    std::string fmt = requireText(a[0], "stringFormat", "The format");
    std::string out;
    size_t next = 1;
    for (size_t i = 0; i < fmt.size(); ++i) {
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
        if (fmt[j] == '.') {
            precision = 0;
            for (++j; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j)
                precision = precision * 10 + (fmt[j] - '0');
        }
        if (j >= fmt.size() || std::string("sdif").find(fmt[j]) == std::string::npos) {
            out += fmt[i];
            continue;
        }
        if (next >= a.size()) fail("stringFormat", "Fewer arguments than the format's fields");
        const ConstantSP& v = a[next++];
        if (fmt[j] == 'f' && isNumeric(v) && !v->isNull()) {
            char buf[64];
            std::snprintf(buf, sizeof(buf), "%.*f", precision < 0 ? 6 : precision, v->getDouble());
            out += buf;
        } else if ((fmt[j] == 'd' || fmt[j] == 'i') && isNumeric(v) && !v->isNull()) {
            out += std::to_string(v->getLong());
        } else {
            out += v->getString();
        }
        i = j;
    }
    return new String(out);
}

}  // namespace

const Family stringPatternFunctions{{
    {"isAlpha", &isAlphaFn, 1, 1, Kind::Scalar},
    {"isDigit", &isDigitFn, 1, 1, Kind::Scalar},
    {"isAlNum", &isAlNumFn, 1, 1, Kind::Scalar},
    {"isSpace", &isSpaceFn, 1, 1, Kind::Scalar},
    {"isUpper", &isUpperFn, 1, 1, Kind::Scalar},
    {"isLower", &isLowerFn, 1, 1, Kind::Scalar},
    {"isTitle", &isTitleFn, 1, 1, Kind::Scalar},
    {"isNumeric", &isNumericFn, 1, 1, Kind::Scalar},
    {"initcap", &initcapFn, 1, 1, Kind::Scalar},
    {"strip", &stripFn, 1, 1, Kind::Scalar},
    {"repeat", &repeatFn, 2, 2, Kind::Scalar},
    {"charAt", &charAtFn, 2, 2, Kind::Scalar},
    {"toCharArray", &toCharArrayFn, 1, 1, Kind::Scalar},
    {"regexReplace", &regexReplaceFn, 3, 3, Kind::Scalar},
    {"regexFind", &regexFindFn, 2, 3, Kind::Scalar},
    {"regexFindStr", &regexFindStrFn, 2, 2, Kind::Scalar},
    {"regexCount", &regexCountFn, 2, 2, Kind::Scalar},
    {"strlenu", &strlenuFn, 1, 1, Kind::Scalar},
    {"substru", &substruFn, 2, 3, Kind::Scalar},
    {"toUTF8", &identityText, 1, 2, Kind::Scalar},
    {"fromUTF8", &identityText, 1, 2, Kind::Scalar},
    {"base64Encode", &base64EncodeFn, 1, 1, Kind::Scalar},
    {"base64Decode", &base64DecodeFn, 1, 1, Kind::Scalar},
    {"crc32", &crc32Fn, 1, 1, Kind::Scalar},
    {"stringFormat", &stringFormatFn, 1, 64, Kind::Scalar},
}};

}  // namespace qrn::builtin
