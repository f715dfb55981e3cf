/*
 * Tests the defaults that the FunctionDef base gives a subclass that overrides only call, getValue
 * and getInstance, and the behaviour of JITEmptyFunctionDef. Echo stores the argument list of its
 * latest call and returns the last argument, so a test can check by pointer which objects the
 * base's two-argument and object-list call forms pass to the list form. messageOf turns a throwing
 * call into its RuntimeException text, so one table can pair each refused operation with its
 * message. params builds parameter lists in which a null default marks a required parameter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Expression.h"
#include "FunctionDef.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace function_def_test {

using namespace qrn;

namespace {

// A function that keeps every default of the base.
class Echo : public FunctionDef {
public:
    using FunctionDef::FunctionDef;
    // Each call overwrites lastArgs with the vector it was given. With no arguments it answers the
    // shared void value; otherwise it answers the last element, so the caller can compare that
    // pointer with what it passed.
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        lastArgs = args;
        return args.empty() ? Expression::void_ : args.back();
    }
    // Both return a fresh Echo copied from this one, lastArgs included.
    ConstantSP getValue() const override { return new Echo(*this); }
    ConstantSP getInstance() const override { return new Echo(*this); }
    using FunctionDef::call;
    // Holds the arguments of the latest call only.
    std::vector<ConstantSP> lastArgs;
};

// Answers "<no exception>" when f returns normally, so a case that should throw fails with a
// readable value. Exceptions other than RuntimeException are not caught and end the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "<no exception>";
}

std::vector<ParamSP> params(std::initializer_list<std::pair<const char*, ConstantSP>> list) {
    std::vector<ParamSP> out;
    // The pair's second field becomes the default. A nullptr gives no default, so with a and b
    // required and c optional the counts are min 2 and max 3.
    for (auto& [name, dflt] : list) out.push_back(ParamSP(new Param(name, false, dflt)));
    return out;
}

}  // namespace

TEST(FunctionDefBase, NamesTypesAndCounts) {
    Echo* f = new Echo(USERDEFFUNC, "bondDuration", params({{"a", nullptr}, {"b", nullptr}, {"c", Expression::null_}}));
    // hold takes ownership of f, so the raw pointer can be used directly for the checks below.
    ConstantSP hold = f;
    EXPECT_EQ(f->getType(), DT_FUNCTIONDEF);
    EXPECT_EQ(f->getForm(), DF_SCALAR);
    EXPECT_EQ(f->getRawType(), 18);
    EXPECT_EQ(f->getString(), "bondDuration");
    EXPECT_EQ(f->getScript(), "bondDuration");
    // The module prefixes only the script form ("bond::bondDuration"); getString keeps the bare
    // name.
    f->setModule("bond");
    EXPECT_EQ(f->getScript(), "bond::bondDuration");
    EXPECT_EQ(f->getString(), "bondDuration");
    EXPECT_EQ(f->getMinParamCount(), 2);
    EXPECT_EQ(f->getMaxParamCount(), 3);
    EXPECT_EQ(f->getParam(0)->getName(), "a");
    EXPECT_TRUE(f->getParam(2)->hasDefaultValue());
    // An index past the last parameter gives a null pointer instead of throwing.
    EXPECT_TRUE(f->getParam(3).isNull());
    EXPECT_TRUE(f->isUserDefined());
    EXPECT_FALSE(f->copyable());
    EXPECT_FALSE(f->isSequentialFunction());
    f->setSequentialFunction(true);
    EXPECT_TRUE(f->isSequentialFunction());
    EXPECT_FALSE(f->isAggregatedFunction());

    // This constructor takes the counts directly (min 1, max 2) and two flags; with both flags set
    // the function reports itself as aggregated.
    Echo sys(SYSFUNC, "max", 1, 2, true, true);
    EXPECT_FALSE(sys.isUserDefined());
    EXPECT_TRUE(sys.isAggregatedFunction());
    EXPECT_EQ(sys.getMaxParamCount(), 2);
}

TEST(FunctionDefBase, DefaultsRefuseWithTheirMessages) {
    Echo* f = new Echo(PYTHONFUNC, "strategy", std::vector<ParamSP>());
    ConstantSP hold = f;
    f->setModule("user");
    std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { f->getAvoltJitFuncPtr(); },
         "user::strategy is not a function that have a JIT-compatible implementation or can be JIT-compiled."},
        {[&] { f->registerAvoltImplementation(nullptr); }, "registerAvoltImplementation not implemented."},
        {[&] { hold->getInt(); }, "The object can't be converted to int scalar."},
        {[&] { hold->getInt(5); }, "The object can't be converted to int scalar."},
        {[&] { hold->getMethod("m"); }, "getMethod not supported"},
        {[&] { hold->getOperator("+"); }, "getOperator not supported"},
    };
    // Some lambdas go through f and others through hold, the ConstantSP view, so the base defaults
    // are reached through both static types.
    for (auto& [call, expected] : cases) EXPECT_EQ(messageOf(call), expected);
    f->setModule("");
    // With the module cleared, the message names the function with no "::" prefix.
    EXPECT_EQ(messageOf([&] { f->getAvoltJitFuncPtr(); }),
              "strategy is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
}

TEST(FunctionDefBase, TwoArgumentAndObjectFormsReachTheListForm) {
    Echo f(USERDEFFUNC, "pick", 2, 2);
    ConstantSP a = new Void(true), b = new Void(false, true);
    // The two-argument form reaches Echo's list form, which answers b, the last argument, by
    // identity.
    EXPECT_EQ(f.call(nullptr, a, b).get(), b.get());
    ASSERT_EQ(f.lastArgs.size(), 2u);
    EXPECT_EQ(f.lastArgs[0].get(), a.get());
    // The object-list form takes plain Object pointers rather than ConstantSP values.
    std::vector<ObjectPtr<Object>> objects{ObjectPtr<Object>(a.get())};
    ConstantSP r = f.call(nullptr, objects);
    ASSERT_EQ(f.lastArgs.size(), 1u);
    EXPECT_TRUE(f.lastArgs[0]->isNull());  // the argument's value, a fresh copy
    EXPECT_NE(f.lastArgs[0].get(), a.get());
}

TEST(JITEmptyFunction, DoesNothingAndAnswersVoid) {
    // f owns the object; e is a typed view of it, used for calls that need the derived type.
    ConstantSP f = new JITEmptyFunctionDef();
    JITEmptyFunctionDef* e = static_cast<JITEmptyFunctionDef*>(f.get());
    EXPECT_EQ(e->getName(), "emptyJIT");
    EXPECT_EQ(e->getMaxParamCount(), 0);
    std::vector<ConstantSP> args{Expression::null_, f};
    std::vector<ObjectPtr<Object>> objs{ObjectPtr<Object>(f.get())};
    // The three call forms, getValue and getInstance must each answer a void nothing value that is
    // not f itself, so getValue does not copy the function.
    for (ConstantSP r : {e->call(nullptr, args), e->call(nullptr, f, f), e->call(nullptr, objs), f->getValue(),
                         f->getInstance()}) {
        EXPECT_EQ(r->getType(), DT_VOID);
        EXPECT_TRUE(r->isNothing());
        EXPECT_NE(r.get(), f.get());
    }
    // The call leaves the caller's argument vector at its size of two.
    EXPECT_EQ(args.size(), 2u);
    EXPECT_EQ(e->getAvoltJitFuncPtr(), &JITEmptyFunctionDef::emptyJITFunc);
    // Null pointers and a zero count are passed; the call must simply return.
    e->getAvoltJitFuncPtr()(nullptr, nullptr, nullptr, 0);  // callable without a check
    // Serializing into an empty buffer pointer answers 0.
    EXPECT_EQ(f->serialize(nullptr, ByteArrayCodeBufferSP()), 0);
}

}  // namespace function_def_test
