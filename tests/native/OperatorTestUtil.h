// Small builders of engine values for the operator tests.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Constant.h"
#include "OperatorImp.h"
#include "QuorinString.h"
#include "ScalarUtil.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace optest {

using namespace qrn;

// Marks a null in the value lists below.
const double N = std::numeric_limits<double>::quiet_NaN();

// Floating types are filled through setDouble; every other type goes through setLong.
inline bool floating(DATA_TYPE t) { return t == DT_FLOAT || t == DT_DOUBLE; }

inline ConstantSP S(DATA_TYPE t, double v) {
    // NaN stands for null and yields a typed null constant. Other values are truncated to long
    // long for non-floating types, so 2.7 becomes 2.
    if (std::isnan(v)) return Util::createNullConstant(t);
    ConstantSP c = Util::createConstant(t);
    if (floating(t)) c->setDouble(v);
    else c->setLong((long long)v);
    return c;
}

inline ConstantSP Str(const std::string& s, DATA_TYPE t = DT_STRING) {
    ConstantSP c = Util::createConstant(t);
    c->setString(QuorinString(s.data(), s.size()));
    return c;
}

inline ConstantSP V(DATA_TYPE t, const std::vector<double>& values) {
    int n = (int)values.size();
    VectorSP v = Util::createVector(t, n, n);
    bool nulls = false;
    // Each NaN entry becomes a null slot. The vector's null flag is set only if at least one entry
    // was null.
    for (int i = 0; i < n; ++i) {
        if (std::isnan(values[i])) {
            v->setNull(i);
            nulls = true;
        } else if (floating(t)) {
            v->setDouble(i, values[i]);
        } else {
            v->setLong(i, (long long)values[i]);
        }
    }
    v->setNullFlag(nulls);
    return v;
}

inline ConstantSP Strs(const std::vector<std::string>& values, DATA_TYPE t = DT_STRING) {
    int n = (int)values.size();
    VectorSP v = Util::createVector(t, n, n);
    for (int i = 0; i < n; ++i) v->setString(i, QuorinString(values[i].data(), values[i].size()));
    return v;
}

// The top bit is set, the scale goes in bits 16 and up, and the type goes in the low bits. For
// example, scale 2 gives 0x80020000 | t.
inline int packed(DATA_TYPE t, int scale) { return (int)(0x80000000u | ((unsigned)scale << 16) | (unsigned)t); }

// A decimal (scalar or vector) from text.
inline ConstantSP Dec(const std::string& text, DATA_TYPE t, int scale) {
    // The text constant is cast with the packed int as the target, which yields a decimal of that
    // type and scale.
    return OperatorImp::cast(Str(text), S(DT_INT, packed(t, scale)));
}

typedef ConstantSP (*BinaryOp)(Heap*, const ConstantSP&, const ConstantSP&);

// "TYPE text", the way the expectations below are written.
inline std::string show(const ConstantSP& v) {
    // The type name and the value's text are joined with one blank.
    return Util::getDataTypeString(v->getType()) + " " + v->getString();
}

}  // namespace optest
