// The single-value, constant-pointer and single-write decimal accessors of a numeric scalar
// are built on the range and buffer forms through the table of operations, so a class that
// overrides only those changes every form built on them.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Scalar.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace scalar_decimal_forwarding_test {

using namespace qrn;

namespace {

struct Call {
    const char* what;
    INDEX start;
    int count;
    int scale;
    int first;  // first element of a written buffer, else 0
    bool operator==(const Call& o) const {
        return std::string(what) == o.what && start == o.start && count == o.count && scale == o.scale &&
               first == o.first;
    }
};

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.what << "(" << c.start << ", " << c.count << ", " << c.scale << ", " << c.first << ")";
}

// Answers 42 from its own range and buffer forms and records how it was reached.
class RecordingInt : public Int {
public:
    explicit RecordingInt(int v) : Int(v) {}
    using Int::getDecimal32;
    using Int::setDecimal32;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override {
        calls.push_back({"range", start, len, scale, 0});
        for (int i = 0; i < len; ++i) buf[i] = 42;
        return true;
    }
    int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf) const override {
        calls.push_back({"buffer", start, len, scale, 0});
        for (int i = 0; i < len; ++i) buf[i] = 43;
        return buf;
    }
    bool setDecimal32(INDEX start, int len, int scale, const int* buf) override {
        calls.push_back({"set range", start, len, scale, buf[0]});
        return true;
    }
    mutable std::vector<Call> calls;
};

}  // namespace

TEST(ScalarDecimalForwarding, OverridesOfTheRangeAndBufferFormsReachEveryForm) {
    int buf[4] = {};
    struct Case {
        const char* name;
        std::function<int(RecordingInt&)> run;  // answers the value the form gave back
        int answer;
        Call reached;
    };
    const Case cases[] = {
        {"scale only", [](RecordingInt& v) { return v.getDecimal32(3); }, 42, {"range", 0, 1, 3, 0}},
        {"indexed", [](RecordingInt& v) { return v.getDecimal32(5, 3); }, 42, {"range", 5, 1, 3, 0}},
        {"constant pointer", [&](RecordingInt& v) { return v.getDecimal32Const(2, 4, 1, buf)[3]; }, 43,
         {"buffer", 2, 4, 1, 0}},
        {"single write",
         [](RecordingInt& v) {
             v.setDecimal32(6, 2, 99);
             return 0;
         },
         0, {"set range", 6, 1, 2, 99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInt v(12);
        EXPECT_EQ(c.run(v), c.answer);
        ASSERT_EQ(v.calls.size(), 1u);
        EXPECT_EQ(v.calls[0], c.reached);
    }
}

TEST(ScalarDecimalForwarding, IndexArrayFormIgnoresTheIndices) {
    Int v(12);
    const INDEX indices[2] = {5, 7};
    int buf[2] = {};
    EXPECT_TRUE(v.getDecimal32(indices, 2, 1, buf));
    EXPECT_EQ(buf[0], 120);
    EXPECT_EQ(buf[1], 120);
    long long wide[1] = {};
    EXPECT_TRUE(v.getDecimal64(0, 1, 3, wide));
    EXPECT_EQ(v.getDecimal64(3), wide[0]);
    EXPECT_EQ(v.getDecimal64(0, 3), wide[0]);
}

}  // namespace scalar_decimal_forwarding_test
