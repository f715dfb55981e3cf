// Text out of numbers and text between character sets: decimalFormat (number
// patterns of the "#,##0.00" kind) and convertEncode (iconv).
#include <iconv.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "FunctionSupport.h"
#include "TextSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// One side (positive or negative) of a number pattern.
struct NumberPattern {
    std::string prefix, suffix;
    int minInt = 1;         // '0's before the point
    int minFrac = 0;        // '0's after it
    int maxFrac = 0;        // '0's and '#'s after it
    int grouping = 0;       // digits per group, 0 for none
    bool point = false;     // the pattern shows the decimal point
    bool scientific = false;
    int minExp = 0;         // '0's after the 'E'
    double multiplier = 1;  // 100 for '%', 1000 for per mille
};

// Literal text of a prefix or suffix: quoted runs taken as they stand.
bool readAffix(const std::string& p, size_t& i, std::string& out, NumberPattern& np, bool prefix) {
    while (i < p.size()) {
        char ch = p[i];
        if (ch == '\'') {
            size_t end = p.find('\'', i + 1);
            if (end == std::string::npos) return false;
            out += end == i + 1 ? "'" : p.substr(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        if (prefix && (ch == '0' || ch == '#' || ch == '.' || ch == ',')) break;
        if (!prefix && ch == ';') break;
        if (ch == '%') np.multiplier = 100;
        if (p.compare(i, 3, "\u2030") == 0) {
            np.multiplier = 1000;
            out += "\u2030";
            i += 3;
            continue;
        }
        out += ch;
        ++i;
    }
    return true;
}

// "#,##0.00", "0.0%", "0.00E0", "$#,##0;($#,##0)": false when the pattern has no digits or is malformed.
bool parsePattern(const std::string& p, size_t& i, NumberPattern& np) {
    if (!readAffix(p, i, np.prefix, np, true)) return false;
    int intDigits = 0, zeros = 0, sinceComma = -1;
    bool any = false;
    for (; i < p.size(); ++i) {
        char ch = p[i];
        if (ch == '#') {
            if (zeros > 0) return false;  // '#' after '0' in the integer part
            ++intDigits;
        } else if (ch == '0') {
            ++zeros;
            ++intDigits;
        } else if (ch == ',') {
            sinceComma = 0;
            continue;
        } else {
            break;
        }
        any = true;
        if (sinceComma >= 0) ++sinceComma;
    }
    np.minInt = zeros;
    np.grouping = sinceComma > 0 ? sinceComma : 0;
    if (i < p.size() && p[i] == '.') {
        np.point = true;
        bool hash = false;
        for (++i; i < p.size() && (p[i] == '0' || p[i] == '#'); ++i) {
            if (p[i] == '0') {
                if (hash) return false;  // '0' after '#' in the fraction
                ++np.minFrac;
            } else {
                hash = true;
            }
            ++np.maxFrac;
            any = true;
        }
    }
    if (!any) return false;
    if (i < p.size() && p[i] == 'E') {
        np.scientific = true;
        for (++i; i < p.size() && p[i] == '0'; ++i) ++np.minExp;
        // '#'s before the '0's ask for an exponent in steps (engineering notation): not supported
        if (np.minExp == 0 || np.grouping || intDigits != np.minInt) return false;
        if (np.minInt == 0) np.minInt = 1;
    }
    return readAffix(p, i, np.suffix, np, false);
}

struct TextFormat {
    NumberPattern pos, neg;
    bool explicitNeg = false;
};

bool parseFormat(const std::string& text, TextFormat& f) {
    size_t i = 0;
    if (!parsePattern(text, i, f.pos)) return false;
    if (i < text.size() && text[i] == ';') {
        ++i;
        NumberPattern n = f.pos;  // the negative side takes the positive's digits
        n.prefix.clear();
        n.suffix.clear();
        NumberPattern shape;
        if (!parsePattern(text, i, shape)) return false;
        n.prefix = shape.prefix;
        n.suffix = shape.suffix;
        f.neg = n;
        f.explicitNeg = true;
    }
    return i == text.size();
}

std::string group(const std::string& digits, int size) {
    if (size <= 0 || static_cast<int>(digits.size()) <= size) return digits;
    std::string out;
    int lead = static_cast<int>(digits.size()) % size;
    if (lead) out = digits.substr(0, lead);
    for (size_t at = lead; at < digits.size(); at += size) {
        if (!out.empty()) out += ',';
        out += digits.substr(at, size);
    }
    return out;
}

// Digits after the point: at least minFrac, trailing zeros past it dropped.
std::string trimFraction(std::string frac, int minFrac) {
    while (static_cast<int>(frac.size()) > minFrac && frac.back() == '0') frac.pop_back();
    return frac;
}

// printf of one double, as long as it comes out.
std::string printed(const char* format, int digits, double v) {
    int n = std::snprintf(nullptr, 0, format, digits, v);
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(s.data(), s.size(), format, digits, v);
    s.resize(static_cast<size_t>(n));
    return s;
}

// |v| laid out by the pattern (rounding half to even on the exact binary value).
std::string body(double v, const NumberPattern& np) {
    if (np.scientific) {
        std::string s = printed("%.*e", np.maxFrac + np.minInt - 1, v);
        size_t e = s.find('e');
        std::string mant = s.substr(0, e);
        long exp = std::strtol(s.c_str() + e + 1, nullptr, 10);
        std::string digits;
        for (char ch : mant)
            if (ch != '.') digits += ch;
        // minInt digits before the point
        exp -= np.minInt - 1;
        std::string ip = digits.substr(0, np.minInt), fp = trimFraction(digits.substr(np.minInt), np.minFrac);
        std::string out = ip;
        if (!fp.empty() || (np.point && np.minFrac > 0)) out += "." + fp;
        std::string ed = std::to_string(exp < 0 ? -exp : exp);
        while (static_cast<int>(ed.size()) < np.minExp) ed = "0" + ed;
        return out + "E" + (exp < 0 ? "-" : "") + ed;
    }
    std::string s;
    if (v >= 1e17) {
        // past what a double tells apart, its shortest digits then zeros (not the binary expansion)
        char buf[64];
        auto end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr;
        std::string sci(buf, end);
        size_t e = sci.find('e');
        std::string digits;
        for (size_t i = 0; i < e; ++i)
            if (sci[i] != '.') digits += sci[i];
        size_t exp = static_cast<size_t>(std::strtol(sci.c_str() + e + 1, nullptr, 10));
        s = digits + std::string(exp + 1 - digits.size(), '0');
    } else {
        s = printed("%.*f", np.maxFrac, v);
    }
    size_t dot = s.find('.');
    std::string ip = dot == std::string::npos ? s : s.substr(0, dot);
    std::string fp = dot == std::string::npos ? "" : trimFraction(s.substr(dot + 1), np.minFrac);
    size_t nz = ip.find_first_not_of('0');
    ip = nz == std::string::npos ? "" : ip.substr(nz);
    while (static_cast<int>(ip.size()) < np.minInt) ip = "0" + ip;
    if (ip.empty() && fp.empty()) ip = "0";
    std::string out = group(ip, np.grouping);
    if (!fp.empty()) out += "." + fp;
    return out;
}

std::string formatOne(double v, const TextFormat& f) {
    if (isNullDouble(v)) return std::string();
    if (std::isnan(v)) return "NaN";
    v *= f.pos.multiplier;
    bool negative = std::signbit(v);
    std::string digits = std::isinf(v) ? "\u221e" : body(std::fabs(v), f.pos);
    // a value that rounds to zero shows no sign
    if (negative && digits.find_first_of("123456789") == std::string::npos && !std::isinf(v)) negative = false;
    if (!negative) return f.pos.prefix + digits + f.pos.suffix;
    if (f.explicitNeg) return f.neg.prefix + digits + f.neg.suffix;
    return "-" + f.pos.prefix + digits + f.pos.suffix;
}

// decimalFormat(X, format): numbers as text by a pattern: '0' a digit always shown, '#' a digit shown
// when not a leading or trailing zero, ',' grouping, '.' the point, '%' times 100, "E0" scientific,
// quoted or other characters as they stand, ';' before the negative form.
ConstantSP decimalFormatFn(Call& c) {
    requireNumeric(c[0], c.name, "X");
    std::string pattern = requireText(c[1], c.name, "format");
    TextFormat f;
    if (!parseFormat(pattern, f)) c.fail("format '" + pattern + "' is not a valid number pattern.");
    Doubles d(c[0], c.name);
    if (c[0]->isScalar()) return new String(formatOne(d[0], f));
    VectorSP r = Util::createVector(DT_STRING, d.size());
    for (INDEX i = 0; i < d.size(); ++i) r->setString(i, formatOne(d[i], f));
    r->setNullFlag(true);
    return r;
}

// One text from one encoding to another; false when it holds bytes the source encoding does not allow
// or characters the target cannot show.
bool convertText(iconv_t cd, const std::string& in, std::string& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.clear();
    char buf[4096];
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof(buf);
        size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, dst - buf);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;  // EILSEQ or EINVAL
    }
    char* dst = buf;
    size_t room = sizeof(buf);
    if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return false;
    out.append(buf, dst - buf);
    return true;
}

struct TextConverter {
    iconv_t cd;
    explicit TextConverter(iconv_t h) : cd(h) {}
    ~TextConverter() { iconv_close(cd); }
};

// iconv's name of an encoding: "gbk", "utf-8", "GB2312", "latin1" ...
std::string encodingName(Call& c, size_t at, const char* what) {
    std::string s = requireText(c[at], c.name, what);
    if (s.empty()) c.fail(std::string(what) + " must name an encoding.");
    return s;
}

// The texts of x (STRING, SYMBOL or BLOB, a scalar or a vector) from one encoding to another; a BLOB
// stays a BLOB, other texts become STRING. `what` names x in the refusals.
ConstantSP convertTexts(Call& c, const ConstantSP& x, const std::string& from, const std::string& to, const char* what) {
    iconv_t h = iconv_open(to.c_str(), from.c_str());
    if (h == reinterpret_cast<iconv_t>(-1))
        c.fail("the conversion from '" + from + "' to '" + to + "' is not supported.");
    TextConverter conv(h);
    std::string out;
    auto one = [&](const std::string& s) {
        if (!convertText(conv.cd, s, out))
            c.fail(std::string(what) + " holds text that is not valid " + from + " or cannot be written in " + to + ".");
        return out;
    };
    if (x->isScalar()) return new String(x->isNull() ? std::string() : one(x->getString()), x->getType() == DT_BLOB);
    DATA_TYPE type = x->getType() == DT_BLOB ? DT_BLOB : DT_STRING;
    VectorSP r = Util::createVector(type, x->size());
    for (INDEX i = 0; i < x->size(); ++i) r->setString(i, x->isNull(i) ? std::string() : one(x->getString(i)));
    r->setNullFlag(x->hasNull());
    return r;
}

// convertEncode(str, srcEncode, destEncode): text converted from one character encoding to another.
ConstantSP convertEncodeFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || (!isText(x) && x->getType() != DT_BLOB) || x->isMatrix())
        c.fail("str must be a string scalar or vector.");
    std::string from = encodingName(c, 1, "srcEncode"), to = encodingName(c, 2, "destEncode");
    return convertTexts(c, x, from, to, "str");
}

// toUTF8 / fromUTF8 (X, [encoding]): X from or to `encoding`; without one, X is taken as UTF-8 already.
ConstantSP utf8Conversion(Call& c, bool toUtf8) {
    requireTextArg(c[0], c.name);
    if (c.size() < 2 || c[1]->isNothing()) return c[0];
    std::string encoding = encodingName(c, 1, "encoding");
    return toUtf8 ? convertTexts(c, c[0], encoding, "UTF-8", "X") : convertTexts(c, c[0], "UTF-8", encoding, "X");
}

}  // namespace

ConstantSP toUTF8Fn(Call& c) { return utf8Conversion(c, true); }
ConstantSP fromUTF8Fn(Call& c) { return utf8Conversion(c, false); }

const Family textConversions{{
    fn<"decimalFormat", &decimalFormatFn>(2, 2, Kind::Scalar, "decimalFormat(X, format)"),
    fn<"convertEncode", &convertEncodeFn>(3, 3, Kind::Scalar, "convertEncode(str, srcEncode, destEncode)"),
}};

}  // namespace qrn::builtin
