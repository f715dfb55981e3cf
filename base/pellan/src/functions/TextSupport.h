// Per-element mapping over STRING / SYMBOL scalars and vectors, shared by the
// string function families.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

// SQL like: '%' any run of characters, '_' one UTF-8 character; fold ignores case (beyond ASCII too).
// Every byte of both counts, a zero byte too.
bool likeMatch(std::string_view text, std::string_view pattern, bool fold);

inline void requireTextArg(const ConstantSP& x, const char* fn) {
    if (!isText(x) || !(x->isScalar() || x->isVector())) fail(fn, "The argument must be a string scalar or vector");
}

// toUTF8(X, [encoding]) and fromUTF8(X, [encoding]), by iconv as convertEncode (TextConversions.cpp).
ConstantSP toUTF8Fn(Call& c);
ConstantSP fromUTF8Fn(Call& c);

// String to string, keeping the shape of x.
template <class F>
ConstantSP mapText(const ConstantSP& x, const char* fn, F f) {
    requireTextArg(x, fn);
    if (x->isScalar()) return new String(f(x->getString()));
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_STRING, n);
    for (INDEX i = 0; i < n; ++i) r->setString(i, f(x->getString(i)));
    r->setNullFlag(true);
    return r;
}

// String to INT (T = int) or BOOL (T = char), keeping the shape of x.
template <class T, class F>
ConstantSP mapTextTo(const ConstantSP& x, const char* fn, DATA_TYPE type, F f) {
    requireTextArg(x, fn);
    if (x->isScalar()) {
        T v = f(x->getString());
        if constexpr (std::is_same_v<T, int>) return intScalar(v);
        else return new Bool(v);
    }
    INDEX n = x->size();
    VectorSP r = Util::createVector(type, n);
    T* out = static_cast<T*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) out[i] = f(x->getString(i));
    return r;
}

}  // namespace qrn::builtin
