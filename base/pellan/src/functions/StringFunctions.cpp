// String functions over STRING / SYMBOL scalars and vectors; an empty string
// is the null string and maps to a null result.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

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
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
std::string ltrim(const std::string& s) {
    size_t b = 0;
    while (b < s.size() && space(s[b])) ++b;
    return s.substr(b);
}
std::string rtrim(const std::string& s) {
    size_t e = s.size();
    while (e > 0 && space(s[e - 1])) --e;
    return s.substr(0, e);
}

ConstantSP stringFn(Heap*, Args& a) { return OperatorImp::asString(a[0], Expression::void_); }
ConstantSP symbolFn(Heap*, Args& a) { return OperatorImp::asSymbol(a[0], Expression::void_); }
ConstantSP upperFn(Heap*, Args& a) { return mapText(a[0], "upper", upper); }
ConstantSP lowerFn(Heap*, Args& a) { return mapText(a[0], "lower", lower); }
ConstantSP trimFn(Heap*, Args& a) { return mapText(a[0], "trim", [](const std::string& s) { return ltrim(rtrim(s)); }); }
ConstantSP ltrimFn(Heap*, Args& a) { return mapText(a[0], "ltrim", ltrim); }
ConstantSP rtrimFn(Heap*, Args& a) { return mapText(a[0], "rtrim", rtrim); }

ConstantSP strlenFn(Heap*, Args& a) {
    return mapTextTo<int>(a[0], "strlen", DT_INT, [](const std::string& s) { return static_cast<int>(s.size()); });
}

// substr(s, start, [length]): start is 0-based.
ConstantSP substrFn(Heap*, Args& a) {
    long long start = requireInteger(a[1], "substr", "start");
    long long len = a.size() > 2 ? requireInteger(a[2], "substr", "length") : -1;
    if (start < 0) fail("substr", "start must not be negative");
    return mapText(a[0], "substr", [start, len](const std::string& s) {
        if (static_cast<size_t>(start) >= s.size()) return std::string();
        return len < 0 ? s.substr(start) : s.substr(start, static_cast<size_t>(len));
    });
}

ConstantSP leftFn(Heap*, Args& a) {
    long long n = requireInteger(a[1], "left", "length");
    return mapText(a[0], "left", [n](const std::string& s) { return s.substr(0, static_cast<size_t>(std::max(0LL, n))); });
}
ConstantSP rightFn(Heap*, Args& a) {
    long long n = requireInteger(a[1], "right", "length");
    return mapText(a[0], "right", [n](const std::string& s) {
        size_t k = std::min(s.size(), static_cast<size_t>(std::max(0LL, n)));
        return s.substr(s.size() - k);
    });
}

ConstantSP padFn(Args& a, bool leftSide, const char* fn) {
    long long len = requireInteger(a[1], fn, "length");
    std::string fill = a.size() > 2 ? requireText(a[2], fn, "pattern") : std::string(" ");
    if (fill.empty()) fail(fn, "The pattern must not be empty");
    return mapText(a[0], fn, [&](const std::string& s) {
        if (static_cast<long long>(s.size()) >= len) return s.substr(0, static_cast<size_t>(std::max(0LL, len)));
        std::string p;
        while (static_cast<long long>(p.size() + s.size()) < len) p += fill;
        p.resize(static_cast<size_t>(len) - s.size());
        return leftSide ? p + s : s + p;
    });
}
ConstantSP lpadFn(Heap*, Args& a) { return padFn(a, true, "lpad"); }
ConstantSP rpadFn(Heap*, Args& a) { return padFn(a, false, "rpad"); }

ConstantSP strReplaceFn(Heap*, Args& a) {
    std::string from = requireText(a[1], "strReplace", "pattern"), to = requireText(a[2], "strReplace", "replacement");
    if (from.empty()) fail("strReplace", "The pattern must not be empty");
    return mapText(a[0], "strReplace", [&](const std::string& s) {
        std::string out;
        size_t p = 0;
        for (size_t q; (q = s.find(from, p)) != std::string::npos; p = q + from.size()) out += s.substr(p, q - p) + to;
        return out + s.substr(p);
    });
}

ConstantSP startsWithFn(Heap*, Args& a) {
    std::string p = requireText(a[1], "startsWith", "prefix");
    return mapTextTo<char>(a[0], "startsWith", DT_BOOL, [&](const std::string& s) { return s.rfind(p, 0) == 0; });
}
ConstantSP endsWithFn(Heap*, Args& a) {
    std::string p = requireText(a[1], "endsWith", "suffix");
    return mapTextTo<char>(a[0], "endsWith", DT_BOOL, [&](const std::string& s) {
        return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
    });
}
ConstantSP strposFn(Heap*, Args& a) {
    std::string p = requireText(a[1], "strpos", "substring");
    return mapTextTo<int>(a[0], "strpos", DT_INT, [&](const std::string& s) {
        size_t k = s.find(p);
        return k == std::string::npos ? -1 : static_cast<int>(k);
    });
}

ConstantSP likeFn(Heap*, Args& a) {
    std::string pattern = requireText(a[1], "like", "pattern");
    return mapTextTo<char>(a[0], "like", DT_BOOL,
                           [&](const std::string& s) { return likeMatch(s.c_str(), pattern.c_str(), false); });
}
ConstantSP ilikeFn(Heap*, Args& a) {
    std::string pattern = requireText(a[1], "ilike", "pattern");
    return mapTextTo<char>(a[0], "ilike", DT_BOOL,
                           [&](const std::string& s) { return likeMatch(s.c_str(), pattern.c_str(), true); });
}

std::vector<std::string> splitText(const std::string& s, const std::string& delim) {
    std::vector<std::string> parts;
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
    for (size_t q; (q = s.find(delim, p)) != std::string::npos; p = q + delim.size()) parts.push_back(s.substr(p, q - p));
    parts.push_back(s.substr(p));
    return parts;
}

ConstantSP textVector(const std::vector<std::string>& parts) {
    VectorSP v = Util::createVector(DT_STRING, static_cast<INDEX>(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) v->setString(static_cast<INDEX>(i), parts[i]);
    v->setNullFlag(true);
    return v;
}

// split(s, [delimiter]): a STRING vector; on a vector, a tuple of them.
ConstantSP splitFn(Heap*, Args& a) {
    requireTextArg(a[0], "split");
    std::string delim = a.size() > 1 ? requireText(a[1], "split", "delimiter") : std::string();
    if (a[0]->isScalar()) return textVector(splitText(a[0]->getString(), delim));
    std::vector<ConstantSP> items;
    for (INDEX i = 0; i < a[0]->size(); ++i) items.push_back(textVector(splitText(a[0]->getString(i), delim)));
    return new AnyVector(std::move(items), false);
}

// format(x, pattern): numbers with the pattern's digits after the point
// ("0.00"), a trailing '%' multiplying by 100, ',' grouping thousands.
std::string formatNumber(double v, const std::string& pattern) {
    if (isNullDouble(v)) return std::string();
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
        size_t start = s[0] == '-' ? 1 : 0, end = s.find('.');
        if (end == std::string::npos) end = s.size();
        for (long long i = static_cast<long long>(end) - 3; i > static_cast<long long>(start); i -= 3) s.insert(i, ",");
    }
    return percent ? s + "%" : s;
}

ConstantSP formatFn(Heap*, Args& a) {
    std::string pattern = requireText(a[1], "format", "pattern");
    requireNumeric(a[0], "format");
    Doubles d(a[0], "format");
    if (a[0]->isScalar()) return new String(formatNumber(d[0], pattern));
    VectorSP r = Util::createVector(DT_STRING, d.size());
    for (INDEX i = 0; i < d.size(); ++i) r->setString(i, formatNumber(d[i], pattern));
    r->setNullFlag(true);
    return r;
}

}  // namespace

bool likeMatch(const char* s, const char* p, bool fold) {
    const char* star = nullptr;
    const char* mark = nullptr;
    auto same = [fold](char x, char y) {
        return fold ? std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)) : x == y;
    };
    while (*s) {
        if (*p == '%') {
            star = p++;
            mark = s;
        } else if (*p == '_' || (*p && same(*p, *s))) {
            ++p;
            ++s;
        } else if (star) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (*p == '%') ++p;
    return *p == 0;
}

const Family stringFunctions{{
    {"string", &stringFn, 1, 1, Kind::Scalar},
    {"symbol", &symbolFn, 1, 1, Kind::Scalar},
    {"strlen", &strlenFn, 1, 1, Kind::Scalar},
    {"substr", &substrFn, 2, 3, Kind::Scalar},
    {"left", &leftFn, 2, 2, Kind::Scalar},
    {"right", &rightFn, 2, 2, Kind::Scalar},
    {"lpad", &lpadFn, 2, 3, Kind::Scalar},
    {"rpad", &rpadFn, 2, 3, Kind::Scalar},
    {"upper", &upperFn, 1, 1, Kind::Scalar},
    {"lower", &lowerFn, 1, 1, Kind::Scalar},
    {"trim", &trimFn, 1, 1, Kind::Scalar},
    {"ltrim", &ltrimFn, 1, 1, Kind::Scalar},
    {"rtrim", &rtrimFn, 1, 1, Kind::Scalar},
    {"split", &splitFn, 1, 2, Kind::Scalar},
    {"strReplace", &strReplaceFn, 3, 3, Kind::Scalar},
    {"startsWith", &startsWithFn, 2, 2, Kind::Scalar},
    {"endsWith", &endsWithFn, 2, 2, Kind::Scalar},
    {"strpos", &strposFn, 2, 2, Kind::Scalar},
    {"like", &likeFn, 2, 2, Kind::Scalar},
    {"ilike", &ilikeFn, 2, 2, Kind::Scalar},
    {"format", &formatFn, 2, 2, Kind::Scalar},
}};

}  // namespace qrn::builtin
