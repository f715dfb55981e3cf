// Integers as text and back: hexadecimal digits of an integer, and integers
// parsed from text in a radix.
#include <cstdio>
#include <cstdlib>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// hex(x): two digits per byte of the integer type, two's complement.
ConstantSP hexFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x->getCategory() != INTEGRAL) c.fail("The argument must be integral");
    auto one = [&](long long v, bool isNull) {
        if (isNull) return std::string();
        char buf[32];
        int bytes = x->getType() == DT_LONG ? 8 : x->getType() == DT_SHORT ? 2 : x->getType() == DT_CHAR ? 1 : 4;
        unsigned long long u = static_cast<unsigned long long>(v) & (bytes == 8 ? ~0ULL : ((1ULL << (bytes * 8)) - 1));
        std::snprintf(buf, sizeof(buf), "%0*llx", bytes * 2, u);
        return std::string(buf);
    };
    if (x->isScalar()) return new String(one(x->getLong(), x->isNull()));
    VectorSP r = Util::createVector(DT_STRING, x->size());
    for (INDEX i = 0; i < x->size(); ++i) r->setString(i, one(x->getLong(i), x->isNull(i)));
    r->setNullFlag(true);
    return r;
}

// parseInteger(text, [radix=10]): LONG; null for text that is not a number.
ConstantSP parseIntegerFn(Call& c) {
    int radix = c.size() > 1 ? static_cast<int>(requireInteger(c[1], c.name, "radix")) : 10;
    if (radix < 2 || radix > 36) c.fail("radix must be 2 to 36");
    auto one = [radix](const std::string& s) {
        if (s.empty()) return LONG_NULL;
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, radix);
        return end && *end == 0 ? v : LONG_NULL;
    };
    if (!isText(c[0])) c.fail("The argument must be text");
    if (c[0]->isScalar()) return new Long(one(c[0]->getString()));
    VectorSP r = Util::createVector(DT_LONG, c[0]->size());
    long long* out = static_cast<long long*>(r->getDataArray());
    for (INDEX i = 0; i < c[0]->size(); ++i) out[i] = one(c[0]->getString(i));
    r->setNullFlag(true);
    return r;
}

}  // namespace

const Family integerText{{
    fn<"hex", &hexFn>(1, 1, Kind::Series, "hex(X)"),
    fn<"parseInteger", &parseIntegerFn>(1, 2, Kind::Series, "parseInteger(X, [radix=10])"),
    fn<"parseInt", &parseIntegerFn>(1, 2, Kind::Series, "parseInt(X, [radix=10])"),
}};

}  // namespace qrn::builtin
