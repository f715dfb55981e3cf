/*
 * Checks that makerOfCode reports the maker of code held anywhere inside a value, through every
 * container kind and at any depth, and returns the default it is given for plain data and for code
 * with no maker. The fixture makes a session, a code object with a maker, and a query marked with
 * the same maker; holders() builds one value for each kind that can hold code. The first test
 * walks every data type and requires holders() to list each kind that may hold values, so a new
 * kind of that sort fails until it gets a case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "Jit.h"
#include "MetaCode.h"
#include "OOClass.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "SystemFunction.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace maker_of_code_test {

using namespace qrn;
using namespace qrn::script;

namespace {

class MakerOfCode : public ::testing::Test {
protected:
    SessionSP session = DerevoDOLib::createSession();
    Interpreter& in = *session->getInterpreter();
    // The second argument records the maker that every check below expects back.
    ConstantSP code = new MetaCode(std::string("getCurrentSessionAndUser()[1]"), "bob");

    void SetUp() override {
        in.setVariable("c", code);
        in.setVariable("t", Util::createTable({"x"}, {in.run("1 2 3")}));
        ConstantSP query = in.run("<select x from t>");
        // A query parsed from script carries no maker of its own, so one is set by hand.
        static_cast<MetaCode*>(query.get())->setMaker("bob");
        in.setVariable("q", query);
    }

    // A value of each kind that can hold another value, holding bob's code; a kind that holds no
    // code at all maps to nothing.
    std::map<int, std::function<ConstantSP()>> holders() {
        return {
            {DT_CODE, [&] { return in.run("[c, c]"); }},
            {DT_ANY, [&] { return in.run("(1, c)"); }},
            {DT_FUNCTIONDEF, [&] { return in.run("size{c}"); }},
            {DT_DICTIONARY, [&] { return in.run("d = dict(STRING, ANY); d[`k] = c; d"); }},
            {DT_DATASOURCE, [&] { return in.run("sqlDS(q)"); }},
            {DT_RESOURCE, [&] { return ConstantSP(new Resource(1, "r", FunctionDefSP(static_cast<FunctionDef*>(in.run("size{c}").get())))); }},
            {DT_OBJECT, [&] {
                 // A class with one typed attribute; its instance then holds a tuple with c in
                 // slot 0.
                 QuorinClassSP cls = new QuorinClass("test", "Holder");
                 cls->addAttributeWithType("held", 0, in.run("(1, 2)"));
                 auto* o = new Avolt::JITQuorinInstance(cls);
                 // The instance goes into a smart pointer right away, so it is owned before
                 // setValue runs.
                 ConstantSP value = o;
                 o->setValue(0, in.run("(1, c)"));
                 return value;
             }},
            {DT_HANDLE, nullptr},    // a file or a connection
            {DT_COMPRESS, nullptr},  // compressed bytes
            {DT_DURATION, nullptr},  // a count and a unit
        };
    }
};

// Whether a value of this type can be something other than plain data.
bool mayHoldValues(int type) {
    DATA_CATEGORY category = Util::getCategory(type);
    return Util::isAnyVectorType(type) || category == SYSTEM || category == MIXED;
}

TEST_F(MakerOfCode, EveryKindThatCanHoldCodeAnswersItsMaker) {
    auto table = holders();
    // Every type from DT_VOID to DT_OBJECT is checked, so a kind added in that range is caught.
    for (int type = DT_VOID; type <= DT_OBJECT; ++type) {
        std::string name = Util::getDataTypeString(type);
        if (!mayHoldValues(type)) {
            EXPECT_EQ(table.count(type), 0u) << name;
            continue;
        }
        EXPECT_EQ(table.count(type), 1u) << name << " can hold another value: give makerOfCode and this table a case for it";
        // Kinds mapped to nullptr can hold values but no code to find, so they are listed and then
        // skipped.
        if (!table[type]) continue;
        ConstantSP v = table[type]();
        EXPECT_EQ(makerOfCode(v, "admin"), "bob") << name;
        EXPECT_EQ(makerOfCode(v), "bob") << name;
    }
}

TEST_F(MakerOfCode, CodeIsFoundInsideEveryContainerAtAnyDepth) {
    for (const auto& [type, make] : holders()) {
        if (!make) continue;
        in.setVariable("h", make());
        // Each holder is wrapped in a tuple, a vector, both dictionary kinds, a table column and a
        // partial application; the last wrap nests it 40 tuples deep.
        for (const char* wrap : {"(h, 1)", "[h]", "d = dict(STRING, ANY); d[`k] = h; d", "s = syncDict(STRING, ANY); s[`k] = h; s",
                                 "x = array(ANY, 0); append!(x, h); table(x as col)", "add{h}",
                                 "w = h; for (i in 0:40) w = (w, 1); w"}) {
            ConstantSP v = in.run(wrap);
            EXPECT_EQ(makerOfCode(v, "admin"), "bob") << Util::getDataTypeString(type) << " in " << wrap;
        }
    }
}

TEST_F(MakerOfCode, PlainValuesAndTheSystemsCodeAddNoMaker) {
    for (const char* plain : {"1 2 3", "`a`b", "(1, `a, 2.0)", "dict(`a`b, 1 2)", "table(1 2 as x)", "set(1 2)",
                              "<1 + 1>", "size{1 2}"})
        EXPECT_EQ(makerOfCode(in.run(plain), "admin"), "admin") << plain;
}

TEST_F(MakerOfCode, AContainerHoldingItselfIsWalkedOnce) {
    // The dictionary holds itself; the walk must still end and find c's maker.
    ConstantSP d = in.run("d = dict(STRING, ANY); d[`self] = d; d[`c] = c; d");
    EXPECT_EQ(makerOfCode(d, "admin"), "bob");
}

}  // namespace

}  // namespace maker_of_code_test
