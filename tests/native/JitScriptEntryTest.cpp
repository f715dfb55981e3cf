// Script functions through their native JIT entries, and class instances in scripts.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Jit.h"
#include "Scalar.h"
#include "Session.h"
#include "TemporalScalar.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace jit_script_entry_test {

using namespace qrn;
using namespace qrn::Avolt;

namespace {

// Builds a finished class with four typed attributes; the value given to each fixes its type.
// "close" is added first, so it has index 0.
QuorinClassSP messageClass() {
    QuorinClassSP cls = new QuorinClass("test", "Msg");
    cls->addAttributeWithType("close", 0, new Double(0));
    cls->addAttributeWithType("volume", 0, new Long(0));
    cls->addAttributeWithType("count", 0, new Int(0));
    cls->addAttributeWithType("tag", 0, new String(""));
    cls->finishJit();
    return cls;
}

// Writes all 64 payload bits, so it can carry an INT or a millisecond TIMESTAMP.
AvoltValue cellOf(ValueType type, long long bits) {
    AvoltValue c;
    c.type = type;
    c.payload.l = bits;
    return c;
}

// Doubles need their own helper because the value goes into payload.d, not into integer bits.
AvoltValue doubleCell(double d) {
    AvoltValue c;
    c.type = DOUBLE;
    c.payload.d = d;
    return c;
}

// The cell only borrows the raw pointer, so the caller's ConstantSP must keep the object alive
// until the entry returns.
AvoltValue counterCell(const ConstantSP& v) {
    AvoltValue c;
    c.type = COUNTER;
    c.payload.obj = v.get();
    return c;
}

// Each entry takes a result cell, the heap, an array of argument cells and their count.
TEST(JitScriptEntry, RunsScriptFunctionsOverCells) {
    SessionSP s = DerevoDOLib::createSession();
    Heap* heap = s->getHeap().get();
    FunctionDefSP describe = DerevoDOLib::runScript(
        s,
        "def describe(i, d, ts, obj, dict, absent) {\n"
        "  return string(i) + \"|\" + string(d) + \"|\" + string(ts) + \"|\" + string(obj.close) + \"|\" +\n"
        "         string(dict[\"k\"]) + \"|\" + string(isNull(absent))\n"
        "}\n"
        "describe")
                                 .getAs<FunctionDef>();
    AvoltJitFuncPtr entry = describe->getAvoltJitFuncPtr();
    ASSERT_NE(entry, nullptr);
    // Asking again, or asking a copy made through getValue, returns the same entry instead of a
    // new one.
    EXPECT_EQ(describe->getAvoltJitFuncPtr(), entry);  // one function, one entry
    EXPECT_EQ(describe->getValue().getAs<FunctionDef>()->getAvoltJitFuncPtr(), entry);

    JITQuorinInstance* msg = new JITQuorinInstance(messageClass());
    // The holder owns the instance and releases it at the end of the test; the cell built from it
    // only borrows it.
    ConstantSP msgHolder(msg);
    msg->set(new String("close"), new Double(10.5));
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    dict->set(new String("k"), new Int(7));

    // The six cells follow describe's parameters. 86400000 + 1 milliseconds is one day and one
    // millisecond after the epoch, which gives 1970.01.02T00:00:00.001. The expected "true"
    // requires the last cell to read as null in the script.
    AvoltValue args[6] = {cellOf(INT, 3), doubleCell(2.5), cellOf(TIMESTAMP, 86400000LL + 1), counterCell(msgHolder),
                          counterCell(dict), cellOf(static_cast<ValueType>(-128), 0)};
    AvoltValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 6);
    // A text result comes back as a COUNTER cell that points to an object, which toConstantSP
    // turns into a value.
    ASSERT_EQ(result.type, COUNTER);
    EXPECT_EQ(result.toConstantSP(false)->getString(), "3|2.5|1970.01.02T00:00:00.001|10.5|7|true");

    FunctionDefSP twice = DerevoDOLib::runScript(s, "def twice(x) { return x * 2 }\ntwice").getAs<FunctionDef>();
    AvoltJitFuncPtr twiceEntry = twice->getAvoltJitFuncPtr();
    EXPECT_NE(twiceEntry, entry);
    AvoltValue x = doubleCell(4.25), r;
    twiceEntry(reinterpret_cast<char*>(&r), heap, reinterpret_cast<char*>(&x), 1);
    // 4.25 * 2 gives 8.5, and the result stays a DOUBLE cell.
    EXPECT_EQ(r.type, DOUBLE);
    EXPECT_EQ(r.payload.d, 8.5);
    AvoltValue nullInt = cellOf(INT, 0);
    // A null INT argument makes x * 2 null as well.
    nullInt.setNull(true);
    twiceEntry(reinterpret_cast<char*>(&r), heap, reinterpret_cast<char*>(&nullInt), 1);
    EXPECT_TRUE(r.isNull());

    // Errors of the function reach the caller of the entry.
    FunctionDefSP failing = DerevoDOLib::runScript(s, "def failing(x) { return [1, 2, 3] + [x, 2] }\nfailing").getAs<FunctionDef>();
    AvoltValue one = cellOf(INT, 1);
    // The two lists have different lengths; the test only requires that some exception escapes the
    // entry to its caller.
    EXPECT_NE(messageOf([&] { failing->getAvoltJitFuncPtr()(reinterpret_cast<char*>(&r), heap, reinterpret_cast<char*>(&one), 1); }),
              "no exception");

    FunctionDefSP builtin = Util::getFuncDefFromHeap(heap, "max");
    ASSERT_FALSE(builtin.isNull());
    // A built-in without a JIT implementation is refused when its entry is requested, and the
    // message names the function.
    EXPECT_EQ(messageOf([&] { builtin->getAvoltJitFuncPtr(); }),
              "max is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
}

// These calls go through the interpreter's call, not a native entry.
TEST(JitScriptEntry, InstancesReadAndWriteMembersInScripts) {
    SessionSP s = DerevoDOLib::createSession();
    JITQuorinInstance* ctx = new JITQuorinInstance(messageClass());
    ConstantSP ctxHolder(ctx);
    ctx->set(new String("count"), new Int(1));
    ctx->set(new String("close"), new Double(3.5));
    DictionarySP msgs = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    JITQuorinInstance* bar = new JITQuorinInstance(messageClass());
    ConstantSP barHolder(bar);
    bar->set(new String("close"), new Double(12.25));
    msgs->set(new String("A"), barHolder);

    FunctionDefSP onBar = DerevoDOLib::runScript(
        s,
        "def onBar(mutable ctx, msg) {\n"
        "  ctx.count = ctx.count + 1\n"
        "  ctx[\"volume\"] = 42\n"
        "  ctx.tag = \"seen\"\n"
        "  return msg[\"A\"].close + ctx[\"close\"]\n"
        "}\n"
        "onBar")
                              .getAs<FunctionDef>();
    std::vector<ConstantSP> args{ctxHolder, msgs};
    // Because ctx is mutable, the writes reach the caller's instance. The result is 12.25 + 3.5 =
    // 15.75.
    EXPECT_EQ(onBar->call(s->getHeap().get(), args)->getDouble(), 15.75);
    EXPECT_EQ(ctx->getMember("count")->getInt(), 2);
    // 42 is written by subscript and reads back as a Long, the type of "volume".
    EXPECT_EQ(ctx->getMember("volume")->getLong(), 42);
    EXPECT_EQ(ctx->getMember("tag")->getString(), "seen");
    // Reading an attribute the class lacks throws.
    EXPECT_NE(messageOf([&] { DerevoDOLib::runScriptWithVariables(s, "obj.missing", {"obj"}, {ctxHolder}); }), "no exception");

    // In-place writes of a plain attribute.
    ctx->getAttributeRef(0).payload.d = 9.0;
    // Index 0 is "close", and the reference write shows through getMember.
    EXPECT_EQ(ctx->getMember("close")->getDouble(), 9.0);
    // Index 10 is past the four attributes, so the call throws.
    EXPECT_NE(messageOf([&] { ctx->getAttributeRef(10); }), "no exception");
}

namespace {
// A class holding "v" at `position` among DOUBLE fillers, of kind `kind` (a value of that type).
QuorinClassSP classWithV(int position, const ConstantSP& kind) {
    // The name combines position and kind, so identical combinations repeat a name, but each call
    // still builds a new class.
    QuorinClassSP cls = new QuorinClass("test", "V" + std::to_string(position) + kind->getString());
    // With position fillers before it, "v" sits at index position and "after" follows, giving
    // position + 2 attributes.
    for (int i = 0; i < position; ++i) cls->addAttributeWithType("pad" + std::to_string(i), 0, new Double(0));
    cls->addAttributeWithType("v", 0, kind);
    cls->addAttributeWithType("after", 0, new Double(0));
    cls->finishJit();
    return cls;
}

// Fills "v" with 100 + the row when first read.
class VRows : public JitRowSource {
public:
    void fillRow(JITQuorinInstance& instance, long long row) const override {
        // The index is looked up by name; row 4 gives 104.
        instance.setValue(instance.getClass()->getAttributeIndex("v"), new Double(100.0 + row));
    }
};
}  // namespace

TEST(JitScriptEntry, OneMemberReadFollowsEveryClassAndValueItMeets) {
    SessionSP s = DerevoDOLib::createSession();
    FunctionDefSP read = DerevoDOLib::runScript(s, "def readV(x) { return x.v }\nreadV").getAs<FunctionDef>();
    VRows rows;
    // Instances of classes with "v" elsewhere and of other kinds, nulls, a pending row, and a
    // dictionary, one after another through the same read: each answers its own "v".
    struct Case {
        std::string name;
        ConstantSP arg;
        std::string want;
    };
    std::vector<Case> cases;
    // Every other slot gets 1000 + its index, so reading the wrong slot gives a value that differs
    // from the expected one.
    auto instance = [&](int position, const ConstantSP& kind, const ConstantSP& v) {
        JITQuorinInstance* inst = new JITQuorinInstance(classWithV(position, kind));
        ConstantSP holder(inst);
        for (int i = 0; i < inst->getAttributeCount(); ++i)  // every other attribute a number of its own
            if (i != position) inst->setValue(i, new Double(1000.0 + i));
        // An empty value leaves "v" unset, so the read gives null and the expected text is "".
        if (!v.isNull()) inst->setValue(position, v);
        return holder;
    };
    // The second round repeats every case after the read has already met each class once.
    for (int round = 0; round < 2; ++round) {
        cases.push_back({"double at 0", instance(0, new Double(0), new Double(1.5)), "1.5"});
        cases.push_back({"double at 9", instance(9, new Double(0), new Double(-2.25)), "-2.25"});
        cases.push_back({"long at 3", instance(3, new Long(0), new Long(7)), "7"});
        cases.push_back({"int at 3", instance(3, new Int(0), new Int(-8)), "-8"});
        cases.push_back({"bool at 1", instance(1, new Bool(false), new Bool(true)), "true"});
        cases.push_back({"null double at 0", instance(0, new Double(0), ConstantSP()), ""});
        cases.push_back({"text at 2", instance(2, new String(""), new String("abc")), "abc"});
        ConstantSP pending = instance(9, new Double(0), new Double(5));
        // "v" already holds 5, but the expected 104 shows that the pending row's fill wins on
        // read. rows stays alive for the whole test.
        static_cast<JITQuorinInstance&>(*pending).setPending(&rows, 4);
        cases.push_back({"pending row", pending, "104"});
        DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        dict->set(new String("v"), new Double(6.5));
        cases.push_back({"dictionary", dict, "6.5"});
    }
    for (const Case& c : cases) {
        std::vector<ConstantSP> args{c.arg};
        ConstantSP got = read->call(s->getHeap().get(), args);
        EXPECT_EQ(got->getString(), c.want) << c.name;
        // Only the null case expects empty text, so null and empty expectation must go together.
        EXPECT_EQ(got->isNull(), c.want.empty()) << c.name;
    }
    QuorinClassSP other = new QuorinClass("test", "NoV");
    other->addAttributeWithType("w", 0, new Double(0));
    other->finishJit();
    // The class has no "v", and the error names both the member and the qualified class.
    std::vector<ConstantSP> missing{new JITQuorinInstance(other)};
    EXPECT_EQ(messageOf([&] { read->call(s->getHeap().get(), missing); }),
              "JIT: member 'v' not found in 'test::NoV'.");
}

}  // namespace

}  // namespace jit_script_entry_test
