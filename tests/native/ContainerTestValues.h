// Builders of small engine values for the container tests.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "ContainerUtil.h"
#include "ScalarUtil.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn::testing {

// setLong fills whatever integer type is passed, DT_INT by default.
inline ConstantSP intScalar(long long v, DATA_TYPE type = DT_INT) {
    ConstantSP c = Util::createConstant(type);
    c->setLong(v);
    return c;
}

inline ConstantSP doubleScalar(double v) {
    ConstantSP c = Util::createConstant(DT_DOUBLE);
    c->setDouble(v);
    return c;
}

inline ConstantSP stringScalar(const std::string& v, DATA_TYPE type = DT_STRING) {
    ConstantSP c = Util::createConstant(type);
    c->setString(QuorinString(v));
    return c;
}

inline ConstantSP intVector(const std::vector<long long>& values, DATA_TYPE type = DT_INT) {
    int n = static_cast<int>(values.size());
    // Created with size and capacity n, then each element is set with setLong.
    ConstantSP v = Util::createVector(type, n, n);
    for (int i = 0; i < n; ++i) v->setLong(i, values[i]);
    return v;
}

inline ConstantSP doubleVector(const std::vector<double>& values) {
    int n = static_cast<int>(values.size());
    ConstantSP v = Util::createVector(DT_DOUBLE, n, n);
    // The bulk setDouble copies all n values in one call and is skipped for an empty list.
    if (n > 0) v->setDouble(0, n, values.data());
    return v;
}

inline ConstantSP stringVector(const std::vector<std::string>& values, DATA_TYPE type = DT_STRING) {
    int n = static_cast<int>(values.size());
    ConstantSP v = Util::createVector(type, n, n);
    for (int i = 0; i < n; ++i) v->setString(i, QuorinString(values[i]));
    return v;
}

// The elements of a vector as texts, for comparisons.
inline std::vector<std::string> texts(const ConstantSP& v) {
    std::vector<std::string> out;
    // getString(i) gives each element's text; an empty vector gives an empty list.
    for (int i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

}  // namespace qrn::testing

namespace qrn::testing {

// A vector of the type holding the scalars, in order.
inline ConstantSP vectorOf(DATA_TYPE type, const std::vector<ConstantSP>& items, int scale = 0) {
    int n = static_cast<int>(items.size());
    // Starts empty with capacity n and grows by append, so each item passes through the vector's
    // own append; scale goes to createVector as given.
    VectorSP v = Util::createVector(type, 0, n, true, scale);
    for (const ConstantSP& item : items) v->append(item);
    return v;
}

// A 16-byte value whose low 8 bytes hold v.
inline ConstantSP int128Scalar(long long v, DATA_TYPE type = DT_INT128) {
    ConstantSP c = Util::createConstant(type);
    // v is widened to int128, and its 16 bytes are copied in as the binary value.
    int128 raw = v;
    c->setBinary(reinterpret_cast<const unsigned char*>(&raw), 16);
    return c;
}

inline ConstantSP int128Vector(const std::vector<long long>& values, DATA_TYPE type = DT_INT128) {
    int n = static_cast<int>(values.size());
    ConstantSP v = Util::createVector(type, n, n);
    std::vector<int128> raw(values.begin(), values.end());
    // All n values are written in one call, 16 bytes each, from a contiguous int128 buffer.
    if (n > 0) v->setBinary(0, n, 16, reinterpret_cast<const unsigned char*>(raw.data()));
    return v;
}

}  // namespace qrn::testing
