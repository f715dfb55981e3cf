// The exact decimal and the argument stream of plugin calls.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "AnyVector.h"
#include "ArgStream.h"
#include "ContainerTestValues.h"
#include "Decimal128.h"
#include "Scalar.h"
#include "Void.h"

namespace qrn {
namespace backtest_decimal_arg_test {

using namespace qrn::testing;

// raw takes a value already scaled by 10^8. num scales a double by 1e8 and truncates, so num(1.5)
// has raw 150000000.
decimal128 raw(int128 r) { return decimal128(r); }
decimal128 num(double v) { return decimal128(static_cast<int128>(v * 1e8)); }

// The prefix every plugin error message starts with.
const std::string P = "[PLUGIN::BACKTEST] ";

TEST(Decimal128, ExactArithmetic) {
    const int128 MAX = decimal128::MAX_RAW;
    // root squared fits in 128 bits, but root times (root + 1) does not, which the overflow test
    // relies on.
    int128 root = 13043817825332782212ULL;  // integer square root of 2^127 - 1
    // Each case computes a decimal and states its expected raw value. Results truncate toward
    // zero. For example, raw 1 times num(0.5) is 1 x 50000000 / 10^8 = 0.5, truncated to 0, and
    // the negative product also gives 0, not -1. 1/3 is 33333333 whichever operand carries the
    // sign.
    struct Case {
        const char* name;
        std::function<decimal128()> op;
        int128 expected;
    } cases[] = {
        {"1/3", [] { return num(1) / num(3); }, 33333333},
        {"-1/3", [] { return num(-1) / num(3); }, -33333333},
        {"1/-3", [] { return num(1) / num(-3); }, -33333333},
        {"1.5*2.25", [] { return num(1.5) * num(2.25); }, 337500000},
        {"1e-8*0.5", [] { return raw(1) * num(0.5); }, 0},
        {"-1e-8*0.5", [] { return raw(-1) * num(0.5); }, 0},
        {"1.5e30/3", [] { return raw(static_cast<int128>(15) * static_cast<int128>(1e18) * static_cast<int128>(1e19)) / num(3); },
         static_cast<int128>(5) * static_cast<int128>(1e18) * static_cast<int128>(1e19)},
        {"MAX/1", [&] { return raw(MAX) / num(1); }, MAX},
        {"isqrt squared", [&] { return raw(root) * raw(root); }, root * root / 100000000},
        {"0/7", [] { return num(0) / num(7); }, 0},
        {"x+0", [&] { return raw(MAX) + raw(0); }, MAX},
        {"-MAX + -0", [&] { return raw(-MAX) - raw(0); }, -MAX},
        // Products around 2^63 and 2^64 truncate toward zero on both sides of zero.
        {"2^63 product", [] { return raw(INT64_MAX) * raw(1); }, INT64_MAX / 100000000},
        {"-2^63 product", [] { return raw(INT64_MIN) * raw(1); }, INT64_MIN / 100000000},
        {"2^64-1 product", [] { return raw(UINT64_MAX) * raw(1); }, static_cast<int128>(UINT64_MAX / 100000000ULL)},
        {"-(2^64-1) product", [] { return raw(-static_cast<int128>(UINT64_MAX)) * raw(1); },
         -static_cast<int128>(UINT64_MAX / 100000000ULL)},
        {"2^64 product", [] { return raw(static_cast<int128>(1) << 32) * raw(static_cast<int128>(1) << 32); },
         (static_cast<int128>(1) << 64) / 100000000},
        {"-2^64 product", [] { return raw(-(static_cast<int128>(1) << 32)) * raw(static_cast<int128>(1) << 32); },
         -((static_cast<int128>(1) << 64) / 100000000)},
        {"price x quantity", [] { return raw(12345678901) * raw(-9876543210000); }, static_cast<int128>(-1219326311225118LL)},
        {"64-bit operands", [] { return raw(INT64_MAX) * raw(INT64_MIN); },
         static_cast<int128>(INT64_MAX) * static_cast<int128>(INT64_MIN) / 100000000},
    };
    // EXPECT_TRUE compares the raw values with == and does not print them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.op().raw == c.expected);
    }
}

// MAX divided by raw 1 (1e-8) would multiply MAX by 10^8, so it overflows. Adding or subtracting
// one raw unit past MAX or -MAX overflows in either direction.
TEST(Decimal128, OverflowNullAndZeroDivisorRaise) {
    const int128 MAX = decimal128::MAX_RAW;
    int128 root = 13043817825332782212ULL;
    const std::string nullMessage = P + "null value in decimal128 operations";
    // Every operator given this value raises nullMessage, except division by a zero divisor.
    decimal128 null = decimal128::null();
    // The last two cases show the zero-divisor check runs before the null check: null / 0 reports
    // division by zero, not null.
    struct Case {
        const char* name;
        std::function<void()> op;
        std::string message;
    } cases[] = {
        {"MAX/raw 1", [&] { raw(MAX) / raw(1); }, P + "Decimal div overflow."},
        {"MAX+raw 1", [&] { raw(MAX) + raw(1); }, P + "Decimal add overflow."},
        {"-MAX-raw 1", [&] { raw(-MAX) - raw(1); }, P + "Decimal sub overflow."},
        {"-MAX+raw -1", [&] { raw(-MAX) + raw(-1); }, P + "Decimal add overflow."},
        {"MAX-raw -1", [&] { raw(MAX) - raw(-1); }, P + "Decimal sub overflow."},
        {"isqrt*(isqrt+1)", [&] { raw(root) * raw(root + 1); }, P + "Decimal mul overflow."},
        {"x/0", [] { num(5) / num(0); }, P + "decimal128 division by zero"},
        {"null/0", [&] { null / num(0); }, P + "decimal128 division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // messageOf returns the thrown exception's text, or "no exception" when nothing is thrown.
        EXPECT_EQ(messageOf(c.op), c.message);
    }
    // A null on either side of every operator; a null on the left no longer passes as a number.
    std::function<decimal128(decimal128, decimal128)> ops[] = {
        [](decimal128 a, decimal128 b) { return a + b; }, [](decimal128 a, decimal128 b) { return a - b; },
        [](decimal128 a, decimal128 b) { return a * b; }, [](decimal128 a, decimal128 b) { return a / b; }};
    // Each operator is tried with null on each side. Division is identified by the address of
    // ops[3], which works because the range-for binds op as a reference into the array.
    for (auto& op : ops) {
        for (decimal128 other : {raw(5), raw(1), raw(0), num(2)}) {
            EXPECT_EQ(messageOf([&] { op(null, other); }),
                      other.raw == 0 && &op == &ops[3] ? P + "decimal128 division by zero" : nullMessage);
            EXPECT_EQ(messageOf([&] { op(other, null); }), nullMessage);
        }
    }
}

// The default form is SCALAR, and NOTHING as the category leaves the category unchecked.
ArgField field(const char* name, DATA_TYPE type, DATA_FORM form = DF_SCALAR, DATA_CATEGORY category = NOTHING) {
    return ArgField{name, type, form, category};
}

// The three parameters shared by the argument-stream tests.
const std::vector<ArgField> engineSymbolAccount{field("engine", DT_RESOURCE), field("symbol", DT_STRING),
                                                field("account", DT_STRING)};

// The braces hold the counts of mandatory and readable arguments. With {1, 2}, only engine and
// symbol are read, and the surplus account argument leaves account at "keep". A LONG scalar is
// accepted for the RESOURCE field, while an INT is refused.
TEST(IArgStream, MandatoryOptionalAndSurplusArguments) {
    std::string symbol = "keep", account = "keep";
    long long engine = 0;
    IArgStream(std::vector<ConstantSP>{intScalar(7, DT_LONG), stringScalar("A"), stringScalar("acc")},
               engineSymbolAccount, {1, 2}) >>
        engine >> symbol >> account;
    EXPECT_EQ(engine, 7);
    EXPECT_EQ(symbol, "A");
    EXPECT_EQ(account, "keep");

    // Only engine is supplied, so both optional fields come back empty.
    symbol = account = "";
    IArgStream(std::vector<ConstantSP>{intScalar(7, DT_LONG)}, engineSymbolAccount, {1, 3}) >> engine >> symbol >>
        account;
    EXPECT_EQ(symbol, "");
    EXPECT_EQ(account, "");

    // A Void in an optional position reads as an empty string, and the argument after it is still
    // read.
    IArgStream(std::vector<ConstantSP>{intScalar(7, DT_LONG), new Void(), stringScalar("acc")}, engineSymbolAccount,
               {1, 3}) >>
        engine >> symbol >> account;
    EXPECT_EQ(symbol, "");
    EXPECT_EQ(account, "acc");

    // A missing mandatory argument, a wrong type (an INT for RESOURCE, a SYMBOL for STRING) and a
    // wrong form (a vector for a scalar) each raise their own message naming the field.
    struct Case {
        const char* name;
        std::vector<ConstantSP> args;
        std::string message;
    } cases[] = {
        {"no engine", {}, P + "Failed to read argument engine."},
        {"INT engine", {intScalar(7)}, P + "Invalid data type of argument engine, should be RESOURCE."},
        {"SYMBOL symbol", {intScalar(7, DT_LONG), stringScalar("A", DT_SYMBOL)},
         P + "Invalid data type of argument symbol, should be STRING."},
        {"vector symbol", {intScalar(7, DT_LONG), stringVector({"A"})},
         P + "Invalid data form of argument symbol, should be SCALAR."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] {
                      long long e = 0;
                      std::string s;
                      // Each case reads only engine and symbol, which is as far as any of the
                      // failures reach.
                      IArgStream(c.args, engineSymbolAccount, {1, 3}) >> e >> s;
                  }),
                  c.message);
    }
}

// An INTEGRAL vector field takes LONG or INT vectors and tuples of integral scalars. A DOUBLE
// vector, or a tuple holding a string or a vector, fails the category check. A scalar fails the
// form check.
TEST(IArgStream, CategoryChecksOfOrderLists) {
    std::vector<ArgField> fields{field("orders", DT_INT, DF_VECTOR, INTEGRAL)};
    // Wraps the items in an AnyVector, the tuple form the stream unpacks element by element.
    auto tuple = [](std::vector<ConstantSP> items) { return ConstantSP(new AnyVector(std::move(items), false)); };
    const std::string categoryMessage = P + "Invalid data category of arg orders, should be INTEGRAL type.";
    struct Case {
        const char* name;
        ConstantSP value;
        std::string outcome;  // the ids, or the message
    } cases[] = {
        {"LONG vector", intVector({1, 2}, DT_LONG), "1,2"},
        {"INT vector", intVector({3}), "3"},
        {"DOUBLE vector", doubleVector({1.0}), categoryMessage},
        {"tuple of integers", tuple({intScalar(4), intScalar(5, DT_LONG)}), "4,5"},
        {"tuple with a string", tuple({intScalar(4), stringScalar("x")}), categoryMessage},
        {"tuple with a vector", tuple({intScalar(4), intVector({1})}), categoryMessage},
        {"empty tuple", tuple({}), ""},
        {"scalar", intScalar(4), P + "Invalid data form of argument orders, should be VECTOR."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ids starts as {99}, so the empty tuple's "" outcome shows the vector is replaced rather
        // than appended to.
        std::vector<long> ids{99};
        std::string outcome = messageOf([&] { IArgStream({c.value}, fields, {1, 1}) >> ids; });
        if (outcome == "no exception") {
            outcome.clear();
            for (size_t i = 0; i < ids.size(); ++i) outcome += (i ? "," : "") + std::to_string(ids[i]);
        }
        EXPECT_EQ(outcome, c.outcome);
    }

    // Each scalar is read into the C++ type its field names. With {4, 4}, all four arguments are
    // mandatory.
    std::vector<ArgField> typed{field("flag", DT_BOOL), field("price", DT_DOUBLE), field("qty", DT_DECIMAL128),
                                field("count", DT_INT)};
    bool flag = false;
    double price = 0;
    decimal128 qty;
    int count = 0;
    // A scale-8 decimal set to 1.5 carries raw 150000000, which the stream copies into qty
    // unchanged.
    ConstantSP dec = Util::createConstant(DT_DECIMAL128, 8);
    dec->setDouble(1.5);
    ConstantSP b = Util::createConstant(DT_BOOL);
    b->setBool(1);
    IArgStream({b, doubleScalar(2.5), dec, intScalar(3)}, typed, {4, 4}) >> flag >> price >> qty >> count;
    EXPECT_TRUE(flag);
    EXPECT_EQ(price, 2.5);
    EXPECT_TRUE(qty.raw == 150000000);
    EXPECT_EQ(count, 3);
}

}  // namespace backtest_decimal_arg_test
}  // namespace qrn
