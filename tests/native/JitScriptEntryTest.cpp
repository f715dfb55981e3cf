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

QuorinClassSP messageClass() {
    QuorinClassSP cls = new QuorinClass("test", "Msg");
    cls->addAttributeWithType("close", 0, new Double(0));
    cls->addAttributeWithType("volume", 0, new Long(0));
    cls->addAttributeWithType("count", 0, new Int(0));
    cls->addAttributeWithType("tag", 0, new String(""));
    cls->finishJit();
    return cls;
}

AvoltValue cellOf(ValueType type, long long bits) {
    AvoltValue c;
    c.type = type;
    c.payload.l = bits;
    return c;
}

AvoltValue doubleCell(double d) {
    AvoltValue c;
    c.type = DOUBLE;
    c.payload.d = d;
    return c;
}

AvoltValue counterCell(const ConstantSP& v) {
    AvoltValue c;
    c.type = COUNTER;
    c.payload.obj = v.get();
    return c;
}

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
    EXPECT_EQ(describe->getAvoltJitFuncPtr(), entry);  // one function, one entry
    EXPECT_EQ(describe->getValue().getAs<FunctionDef>()->getAvoltJitFuncPtr(), entry);

    JITQuorinInstance* msg = new JITQuorinInstance(messageClass());
    ConstantSP msgHolder(msg);
    msg->set(new String("close"), new Double(10.5));
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    dict->set(new String("k"), new Int(7));

    AvoltValue args[6] = {cellOf(INT, 3), doubleCell(2.5), cellOf(TIMESTAMP, 86400000LL + 1), counterCell(msgHolder),
                          counterCell(dict), cellOf(static_cast<ValueType>(-128), 0)};
    AvoltValue result;
    entry(reinterpret_cast<char*>(&result), heap, reinterpret_cast<char*>(args), 6);
    ASSERT_EQ(result.type, COUNTER);
    EXPECT_EQ(result.toConstantSP(false)->getString(), "3|2.5|1970.01.02T00:00:00.001|10.5|7|true");

    FunctionDefSP twice = DerevoDOLib::runScript(s, "def twice(x) { return x * 2 }\ntwice").getAs<FunctionDef>();
    AvoltJitFuncPtr twiceEntry = twice->getAvoltJitFuncPtr();
    EXPECT_NE(twiceEntry, entry);
    AvoltValue x = doubleCell(4.25), r;
    twiceEntry(reinterpret_cast<char*>(&r), heap, reinterpret_cast<char*>(&x), 1);
    EXPECT_EQ(r.type, DOUBLE);
    EXPECT_EQ(r.payload.d, 8.5);
    AvoltValue nullInt = cellOf(INT, 0);
    nullInt.setNull(true);
    twiceEntry(reinterpret_cast<char*>(&r), heap, reinterpret_cast<char*>(&nullInt), 1);
    EXPECT_TRUE(r.isNull());

    // Errors of the function reach the caller of the entry.
    FunctionDefSP failing = DerevoDOLib::runScript(s, "def failing(x) { return [1, 2, 3] + [x, 2] }\nfailing").getAs<FunctionDef>();
    AvoltValue one = cellOf(INT, 1);
    EXPECT_NE(messageOf([&] { failing->getAvoltJitFuncPtr()(reinterpret_cast<char*>(&r), heap, reinterpret_cast<char*>(&one), 1); }),
              "no exception");

    FunctionDefSP builtin = Util::getFuncDefFromHeap(heap, "max");
    ASSERT_FALSE(builtin.isNull());
    EXPECT_EQ(messageOf([&] { builtin->getAvoltJitFuncPtr(); }),
              "max is not a function that have a JIT-compatible implementation or can be JIT-compiled.");
}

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
    EXPECT_EQ(onBar->call(s->getHeap().get(), args)->getDouble(), 15.75);
    EXPECT_EQ(ctx->getMember("count")->getInt(), 2);
    EXPECT_EQ(ctx->getMember("volume")->getLong(), 42);
    EXPECT_EQ(ctx->getMember("tag")->getString(), "seen");
    EXPECT_NE(messageOf([&] { DerevoDOLib::runScriptWithVariables(s, "obj.missing", {"obj"}, {ctxHolder}); }), "no exception");

    // In-place writes of a plain attribute.
    ctx->getAttributeRef(0).payload.d = 9.0;
    EXPECT_EQ(ctx->getMember("close")->getDouble(), 9.0);
    EXPECT_NE(messageOf([&] { ctx->getAttributeRef(10); }), "no exception");
}

}  // namespace

}  // namespace jit_script_entry_test
