/*
 * Checks the typed cells of the JIT (AvoltValue) and the JITQuorinInstance built from a
 * ten-attribute class. For cells it covers how each kind marks null, converts on assignment and
 * turns back into an engine scalar. For instances it covers how attributes are stored, found by
 * name or position, copied and printed. Num is a minimal Constant holding one double under any
 * type, category and form, so attribute types and keys need none of the library's scalar classes;
 * the last test uses those classes instead. An instance can be marked pending on a JitRowSource,
 * and every access that reads or writes a cell must first fill that row exactly once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Expression.h"
#include "Jit.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace jit_instance_test {

using namespace qrn;
using namespace qrn::Avolt;

namespace {

// A scalar of any type and category that holds one double; enough to feed
// attributes and keys without the library's scalar classes.
class Num : public Constant {
public:
    Num(DATA_TYPE type, double v, DATA_CATEGORY category = INTEGRAL, DATA_FORM form = DF_SCALAR)
        : Constant(form, type, category), v_(v) {}
    std::string getScript() const override { return getString(); }
    // A value made by text() shows its text. Any other shows its double through std::to_string, so
    // 2 prints as "2.000000".
    std::string getString() const override { return text_.empty() ? std::to_string(v_) : text_; }
    DATA_TYPE getRawType() const override { return getType(); }
    ConstantSP getInstance() const override { return new Num(*this); }
    ConstantSP getValue() const override { return new Num(*this); }
    bool isNull() const override { return null_; }
    void setNull() override { null_ = true; }
    char getBool() const override { return static_cast<char>(v_); }
    char getChar() const override { return static_cast<char>(v_); }
    short getShort() const override { return static_cast<short>(v_); }
    // Every getter casts the double, so fractions are truncated toward zero. Only getInt looks at
    // the null mark, returning INT_NULL; the other getters return the stored double even when
    // null.
    int getInt() const override { return null_ ? INT_NULL : static_cast<int>(v_); }
    long long getLong() const override { return static_cast<long long>(v_); }
    float getFloat() const override { return static_cast<float>(v_); }
    double getDouble() const override { return v_; }
    using Constant::getBool;
    using Constant::getChar;
    using Constant::getDouble;
    using Constant::getFloat;
    using Constant::getInt;
    using Constant::getLong;
    using Constant::getShort;
    using Constant::getString;
    using Constant::getValue;
    using Constant::isNull;
    using Constant::setNull;
    double v_;
    // Set only through setNull; starts false.
    bool null_ = false;
    // Non-empty only for values built by text().
    std::string text_;
};

ConstantSP text(const std::string& s) {
    // A LITERAL string value whose double is 0, so only its text matters when it is a key or an
    // attribute value.
    Num* n = new Num(DT_STRING, 0, LITERAL);
    n->text_ = s;
    return n;
}

// Builds a cell of kind t from raw payload bits. Flags default to 0, so the cell is not null
// unless NULL_FLAG is passed.
AvoltValue cellOf(ValueType t, uint64_t bits, uint32_t flags = 0) {
    AvoltValue v;
    v.type = t;
    v.flags = flags;
    v.payload.bits = bits;
    return v;
}
AvoltValue doubleCell(double d) {
    AvoltValue v;
    v.type = DOUBLE;
    v.payload.d = d;
    return v;
}

// Runs f and returns the RuntimeException message, or "<no exception>" so that a missing throw
// fails the comparison. Exceptions of other types pass through.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "<no exception>";
}

class Noop : public FunctionDef {
public:
    // A zero-argument user function named onBar whose call returns void. It gives the class one
    // method, so member lookup has a method to tell apart from attributes.
    Noop() : FunctionDef(USERDEFFUNC, "onBar", 0, 0) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return Expression::void_; }
    ConstantSP getValue() const override { return new Noop(); }
    ConstantSP getInstance() const override { return new Noop(); }
    using FunctionDef::call;
    using Constant::getValue;
};

// A class of ten attributes: INT, DOUBLE, SHORT, LONG, STRING, BOOL, DATE, TIMESTAMP, FLOAT, an INT vector.
QuorinClassSP tenAttributeClass() {
    // Each attribute's type, category and form come from its default. Those decide the cell kind:
    // the instance tests expect the string and the INT vector to become COUNTER cells. finishJit
    // comes last, after every attribute and the method are added.
    QuorinClassSP cls = new QuorinClass("Backtest", "Bar");
    cls->addAttributeWithType("volume", 0, new Num(DT_INT, 0));
    cls->addAttributeWithType("price", 0, new Num(DT_DOUBLE, 0, FLOATING));
    cls->addAttributeWithType("lots", 0, new Num(DT_SHORT, 0));
    cls->addAttributeWithType("qty", 0, new Num(DT_LONG, 0));
    cls->addAttributeWithType("symbol", 0, text("string"));
    cls->addAttributeWithType("flag", 0, new Num(DT_BOOL, 0, LOGICAL));
    cls->addAttributeWithType("day", 0, new Num(DT_DATE, 0, TEMPORAL));
    cls->addAttributeWithType("stamp", 0, new Num(DT_TIMESTAMP, 0, TEMPORAL));
    cls->addAttributeWithType("ratio", 0, new Num(DT_FLOAT, 0, FLOATING));
    cls->addAttributeWithType("signal", 0, new Num(DT_INT, 0, INTEGRAL, DF_VECTOR));
    cls->addMethod("onBar", new Noop());
    cls->finishJit();
    return cls;
}

}  // namespace

TEST(AvoltCell, SetNullWritesTheNullOfEachKind) {
    struct Case {
        ValueType type;
        uint64_t bits;
        int width;
    };
    for (Case c : {Case{BOOL, 0x80, 1}, Case{CHAR, 0x80, 1}, Case{SHORT, 0x8000, 2}, Case{INT, 0x80000000u, 4},
                   Case{TIME, 0x80000000u, 4}, Case{SECOND, 0x80000000u, 4}, Case{DATE, 0x80000000u, 4},
                   Case{LONG, 0x8000000000000000ull, 8}, Case{TIMESTAMP, 0x8000000000000000ull, 8},
                   Case{FLOAT, 0xFF7FFFFFu, 4}, Case{DOUBLE, 0xFFEFFFFFFFFFFFFFull, 8}}) {
        // For each kind, setNull(true) writes that kind's null pattern into the first width bytes
        // of the payload and sets the null mark. got starts at 0 and only width bytes are copied,
        // so only those bytes are compared.
        AvoltValue v = cellOf(c.type, 0);
        v.setNull(true);
        uint64_t got = 0;
        std::memcpy(&got, &v.payload, c.width);
        EXPECT_EQ(got, c.bits) << ValueTypeToString(c.type);
        EXPECT_TRUE(v.isNull());
        v.setNull(false);
        EXPECT_FALSE(v.isNull());
        std::memcpy(&got, &v.payload, c.width);
        EXPECT_EQ(got, c.bits);  // clearing keeps the payload
    }
    // For a COUNTER cell, setNull reaches through the object pointer and marks the referenced
    // value null. hold keeps that value alive for the check.
    Num* referenced = new Num(DT_STRING, 1, LITERAL);
    ConstantSP hold = referenced;
    AvoltValue counter = cellOf(COUNTER, 0);
    counter.payload.obj = referenced;
    counter.setNull(true);
    EXPECT_TRUE(referenced->isNull());
    // 13 is past the last named kind, so the message calls it UNKNOWN.
    AvoltValue bad = cellOf(static_cast<ValueType>(13), 0);
    EXPECT_EQ(messageOf([&] { bad.setNull(true); }), "AvoltValue::setNull not support type: UNKNOWN");
}

TEST(AvoltCell, NamesOfKinds) {
    const char* names[] = {"BOOL", "CHAR", "SHORT", "INT", "LONG", "TIME", "TIMESTAMP",
                           "SECOND", "DATE", "FLOAT", "DOUBLE", "DECIMAL64", "COUNTER"};
    // Kinds are numbered 0 to 12 in the order of names; any number outside that range, above or
    // below, is UNKNOWN.
    for (int i = 0; i < 13; ++i) EXPECT_EQ(ValueTypeToString(i), names[i]);
    EXPECT_EQ(ValueTypeToString(13), "UNKNOWN");
    EXPECT_EQ(ValueTypeToString(-1), "UNKNOWN");
}

TEST(AvoltCell, KindOfEngineTypes) {
    // Codes without a cell kind of their own, including 0 and 37, map to COUNTER. A vector form is
    // COUNTER whatever its type.
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 37};
    const ValueType kinds[] = {BOOL, CHAR, SHORT, INT, LONG, DATE, COUNTER, TIME, COUNTER, SECOND,
                               COUNTER, TIMESTAMP, COUNTER, COUNTER, FLOAT, DOUBLE, COUNTER, COUNTER, COUNTER, COUNTER};
    for (size_t i = 0; i < std::size(codes); ++i)
        EXPECT_EQ(cellTypeOf(static_cast<DATA_TYPE>(codes[i]), DF_SCALAR), kinds[i]) << codes[i];
    EXPECT_EQ(cellTypeOf(DT_INT, DF_VECTOR), COUNTER);
}

TEST(AvoltCell, CastAssignmentConverts) {
    struct Case {
        ValueType to;
        AvoltValue from;
        long long expected;  // read at the destination's width, sign-extended
    };
    // Reads the payload member that matches the destination kind, so each result is compared at
    // that width.
    auto readAs = [](const AvoltValue& v) -> long long {
        switch (v.type) {
            case BOOL:
            case CHAR: return v.payload.b;
            case SHORT: return v.payload.s;
            case INT:
            case TIME:
            case SECOND:
            case DATE: return v.payload.i;
            default: return v.payload.l;
        }
    };
    // Doubles truncate toward zero: 2.9 gives 2 and -1.5 gives -1. Wider integers keep their low
    // bits, so 0x12345 into SHORT gives 0x2345. Narrower signed kinds sign-extend, so CHAR 0xFF
    // into LONG gives -1. A double beyond the LONG range gives LONG_NULL.
    std::vector<Case> cases = {
        {INT, doubleCell(2.9), 2},
        {SHORT, doubleCell(-1.5), -1},
        {INT, cellOf(LONG, 0x100000001ull), 1},
        {CHAR, cellOf(SHORT, 0x0102), 2},
        {LONG, cellOf(CHAR, 0xFF), -1},
        {LONG, cellOf(INT, 0xFFFFFFFEu), -2},
        {TIMESTAMP, cellOf(LONG, 123456789012ull), 123456789012ll},
        {DATE, cellOf(SHORT, 0xFFFF), -1},
        {SHORT, cellOf(INT, 0x12345), 0x2345},
        {LONG, doubleCell(1e300), LONG_NULL},  // no undefined conversion
    };
    for (const Case& c : cases) {
        // Every destination starts with the null mark set, and each cast must leave it set.
        AvoltValue dst = cellOf(c.to, 0, AvoltValue::NULL_FLAG);
        AvoltValue::castAssignment(dst, c.from, nullptr, 0);
        EXPECT_EQ(dst.type, c.to);
        EXPECT_EQ(readAs(dst), c.expected) << ValueTypeToString(c.to) << " from " << ValueTypeToString(c.from.type);
        EXPECT_TRUE(dst.isNull());  // flags of the destination stay
    }
    AvoltValue f = cellOf(FLOAT, 0);
    // -7 is given as its 32-bit pattern and must come out as the float -7.0.
    AvoltValue::castAssignment(f, cellOf(INT, static_cast<uint32_t>(-7)), nullptr, 0);
    EXPECT_EQ(f.payload.f, -7.0f);
    AvoltValue same = cellOf(DOUBLE, 0);
    AvoltValue src = doubleCell(4.5);
    src.flags = 1;
    AvoltValue::castAssignment(same, src, nullptr, 0);
    EXPECT_EQ(same.payload.d, 4.5);
    EXPECT_TRUE(same.isNull());  // same kind: the whole cell is copied
}

TEST(AvoltCell, CastAssignmentRefusesMismatchedKinds) {
    QuorinClassSP cls = tenAttributeClass();
    AvoltValue counter = cellOf(COUNTER, 0);
    AvoltValue integer = cellOf(INT, 5);
    // Putting a plain value into a COUNTER attribute names the attribute by its index in the class
    // (4 is symbol) and names the class. Putting a COUNTER into a plain cell, or turning a cell of
    // an unknown kind into a scalar, gives an internal error instead; the two texts differ by a
    // final period.
    EXPECT_EQ(messageOf([&] { AvoltValue::castAssignment(counter, integer, cls.get(), 4); }),
              "JIT: Data type does not match when assign value to attribute 'symbol' in class 'Bar'.");
    EXPECT_EQ(messageOf([&] { AvoltValue::castAssignment(integer, counter, cls.get(), 0); }), "JIT internal error");
    AvoltValue bad = cellOf(static_cast<ValueType>(20), 0);
    EXPECT_EQ(messageOf([&] { bad.toConstantSP(false); }), "JIT internal error.");
}

TEST(AvoltCell, CounterCellsGiveTheReferencedValue) {
    ConstantSP v = text("abc");
    AvoltValue c = cellOf(COUNTER, 0);
    c.payload.obj = v.get();
    // A COUNTER cell returns the object it points at, not a copy. With false the result takes a
    // new reference, so the count goes from 1 to 2.
    ConstantSP r = c.toConstantSP(false);
    EXPECT_EQ(r.get(), v.get());
    EXPECT_EQ(v.count(), 2);
    // Handing over the cell's own reference: the count does not grow.
    v->incRef();  // the reference the cell owns
    // With true the result adopts the reference the cell owns, which the incRef above supplies.
    // The count goes to 3 from that incRef and does not rise again.
    ConstantSP taken = c.toConstantSP(true);
    EXPECT_EQ(v.count(), 3);
    AvoltValue empty = cellOf(COUNTER, 0);
    // A COUNTER cell with no object gives the void nothing value.
    ConstantSP nothing = empty.toConstantSP(false);
    EXPECT_EQ(nothing->getType(), DT_VOID);
    EXPECT_TRUE(nothing->isNothing());
}

TEST(JitInstance, TenAttributesStartNullAndSpillToExtraArrays) {
    QuorinClassSP cls = tenAttributeClass();
    ObjectPtr<JITQuorinInstance> inst = new JITQuorinInstance(cls);
    EXPECT_EQ(inst->getClassId(), cls->getClassId());
    EXPECT_EQ(inst->getAttributeCount(), 10);
    // Only the plain cells start null, each holding its kind's null payload. COUNTER cells start
    // with no object and no null mark. Attributes 8 and 9 sit outside the inline cells, yet
    // getAttribute reads them the same way.
    EXPECT_EQ(inst->getRawType(), 40);
    const ValueType kinds[] = {INT, DOUBLE, SHORT, LONG, COUNTER, BOOL, DATE, TIMESTAMP, FLOAT, COUNTER};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(inst->getAttribute(i).type, kinds[i]);
        EXPECT_EQ(inst->getAttribute(i).isNull(), kinds[i] != COUNTER) << i;
    }
    EXPECT_EQ(inst->getAttribute(1).payload.d, DOUBLE_NULL);
    EXPECT_EQ(inst->getAttribute(8).payload.f, FLOAT_NULL);
    EXPECT_EQ(inst->getAttribute(9).payload.obj, nullptr);
}

TEST(JitInstance, SetByNameOrPosition) {
    QuorinClassSP cls = tenAttributeClass();
    ObjectPtr<JITQuorinInstance> inst = new JITQuorinInstance(cls);
    // An integral key is a position, any other key a name.
    EXPECT_TRUE(inst->set(new Num(DT_INT, 0), new Num(DT_DOUBLE, 2.9, FLOATING)));
    // set converts by the castAssignment rules: 2.9 into the INT volume gives 2, and the cell is
    // no longer null.
    EXPECT_EQ(inst->getAttribute(0).payload.i, 2);
    EXPECT_FALSE(inst->getAttribute(0).isNull());
    EXPECT_TRUE(inst->set(text("lots"), new Num(DT_DOUBLE, -1.5, FLOATING)));
    // -1.5 into the SHORT lots truncates to -1.
    EXPECT_EQ(inst->getAttribute(2).payload.s, -1);
    EXPECT_TRUE(inst->set(text("ratio"), new Num(DT_DOUBLE, 0.25, FLOATING)));  // index 8, extra array
    EXPECT_EQ(inst->getAttribute(8).payload.f, 0.25f);

    // A null INT into a LONG attribute: the null mark follows the source.
    Num* nullInt = new Num(DT_INT, 0);
    nullInt->setNull();
    EXPECT_TRUE(inst->set(text("qty"), nullInt));
    EXPECT_TRUE(inst->getAttribute(3).isNull());
    EXPECT_EQ(inst->getAttribute(3).payload.l, INT_NULL);  // the widened INT null

    // An engine value for a COUNTER attribute is kept alive by the instance.
    ConstantSP sym = text("600000");
    EXPECT_TRUE(sym->isTemporary());
    // Storing adds one reference to the value and clears its temporary mark. getMember then
    // returns that same object.
    EXPECT_TRUE(inst->set(text("symbol"), sym));
    EXPECT_FALSE(sym->isTemporary());
    EXPECT_EQ(sym.count(), 2);
    EXPECT_EQ(inst->getMember("symbol").get(), sym.get());
    EXPECT_TRUE(inst->set(text("symbol"), text("000001")));
    EXPECT_EQ(sym.count(), 1);  // the old held value was released

    // A missing name, a position past the ten attributes, and a string into an INT attribute each
    // throw. A bad position appears in the message as if it were a name.
    EXPECT_EQ(messageOf([&] { inst->set(text("nope"), new Num(DT_INT, 1)); }),
              "JIT: member 'nope' not found in 'Backtest::Bar'.");
    EXPECT_EQ(messageOf([&] { inst->set(new Num(DT_INT, 10), new Num(DT_INT, 1)); }),
              "JIT: member '10' not found in 'Backtest::Bar'.");
    EXPECT_EQ(messageOf([&] { inst->set(text("volume"), text("x")); }), "JIT internal error");

    // setValue stores as set does with a position key.
    inst->setValue(1, new Num(DT_INT, 7));
    // INT 7 is converted into the DOUBLE price cell.
    EXPECT_EQ(inst->getAttribute(1).payload.d, 7.0);
    // A null string into a COUNTER attribute makes the cell null, yet the cell still takes the
    // value and clears its temporary mark.
    ConstantSP held = text("");
    held->setNull();
    inst->setValue(4, held);
    EXPECT_TRUE(inst->getAttribute(4).isNull());
    EXPECT_FALSE(held->isTemporary());
    EXPECT_EQ(messageOf([&] { inst->setValue(10, new Num(DT_INT, 1)); }), "JIT: member '10' not found in 'Backtest::Bar'.");
}

TEST(JitInstance, MembersMethodsAndCopies) {
    QuorinClassSP cls = tenAttributeClass();
    ObjectPtr<JITQuorinInstance> inst = new JITQuorinInstance(cls);
    // getMember falls back to the class's methods: onBar comes back as the class's own function
    // object. A name that is neither an attribute nor a method throws, and serialising an instance
    // always throws.
    ConstantSP method = inst->getMember("onBar");
    EXPECT_EQ(method->getType(), DT_FUNCTIONDEF);
    EXPECT_EQ(method.get(), cls->getMethod("onBar").get());
    EXPECT_TRUE(inst->hasMethod("onBar"));
    EXPECT_FALSE(inst->hasMethod("price"));
    EXPECT_EQ(messageOf([&] { inst->getMember("missing"); }), "JIT: member 'missing' not found in 'Backtest::Bar'.");
    EXPECT_EQ(messageOf([&] { inst->serialize(ByteArrayCodeBufferSP()); }),
              "serialize for OOP instance is not supported in JIT.");

    ConstantSP sym = text("600000");
    inst->set(text("symbol"), sym);
    inst->set(text("signal"), new Num(DT_INT, 3, INTEGRAL, DF_VECTOR));  // extra holder
    inst->set(text("price"), new Num(DT_DOUBLE, 9.5, FLOATING));
    // The copy takes plain cells by value and shares COUNTER objects. sym therefore gains one
    // reference per instance holding it and loses one when the copy is dropped.
    ConstantSP copy = inst->getValue();
    auto* c = static_cast<JITQuorinInstance*>(copy.get());
    EXPECT_NE(c, inst.get());
    EXPECT_EQ(c->getClassId(), inst->getClassId());
    EXPECT_EQ(c->getAttribute(1).payload.d, 9.5);
    EXPECT_EQ(c->getAttribute(4).payload.obj, sym.get());
    EXPECT_EQ(sym.count(), 3);  // held by both instances
    copy.clear();
    EXPECT_EQ(sym.count(), 2);
}

namespace {
// Writes the row number into "price" (an inline cell) and ten times it into "ratio" (a cell of the
// extra arrays), counting its calls.
class RowNumbers : public JitRowSource {
public:
    // Called with the instance and its pending row. It writes price through the reference
    // accessor, clearing flags so the cell is no longer null, and writes ratio through
    // setAttribute. The tests show calls staying at 1, so these accessor calls inside fillRow
    // start no second fill.
    void fillRow(JITQuorinInstance& instance, long long row) const override {
        ++calls;
        instance.getAttributeRef(1).payload.d = static_cast<double>(row);
        instance.getAttributeRef(1).flags = 0;
        instance.setAttribute(8, doubleCell(static_cast<double>(row) * 10));
    }
    // Mutable because fillRow is const; each case resets it.
    mutable int calls = 0;
};
}  // namespace

// setPending records a source and a row but touches no cell, and peekAttribute reads without
// filling. Each listed access must call fillRow exactly once and leave row 7's values, 7 and 70,
// in place. Later reads must not call the source again.
TEST(JitInstance, PendingCellsAreWrittenOnTheFirstAccessOnly) {
    QuorinClassSP cls = tenAttributeClass();
    RowNumbers source;
    // Every way a cell is read or written first fills the pending row, once.
    std::vector<std::pair<std::string, std::function<void(JITQuorinInstance&)>>> reads = {
        {"getAttribute", [](JITQuorinInstance& i) { i.getAttribute(5); }},
        {"getAttributeRef", [](JITQuorinInstance& i) { i.getAttributeRef(0); }},
        {"getMember", [](JITQuorinInstance& i) { EXPECT_EQ(i.getMember("price")->getDouble(), 7.0); }},
        {"get", [](JITQuorinInstance& i) { EXPECT_EQ(i.get(text("ratio"))->getFloat(), 70.0f); }},
        {"getValue", [](JITQuorinInstance& i) {
             ConstantSP copy = i.getValue();
             EXPECT_EQ(static_cast<JITQuorinInstance&>(*copy).getAttribute(1).payload.d, 7.0);
         }},
        {"getString", [](JITQuorinInstance& i) { EXPECT_NE(i.getString().find("price: 7"), std::string::npos); }},
        {"set", [](JITQuorinInstance& i) { i.set(text("volume"), new Num(DT_INT, 4)); }},
        {"setAttribute", [](JITQuorinInstance& i) { i.setAttribute(0, cellOf(INT, 4)); }},
        {"materialise", [](JITQuorinInstance& i) { i.materialise(); }},
    };
    // Each access gets a fresh instance, so every case starts pending with nothing filled.
    for (auto& [name, read] : reads) {
        ObjectPtr<JITQuorinInstance> inst = new JITQuorinInstance(cls);
        source.calls = 0;
        inst->setPending(&source, 7);
        EXPECT_TRUE(inst->isPending()) << name;
        EXPECT_TRUE(inst->peekAttribute(1).isNull()) << name;  // a peek fills nothing
        EXPECT_EQ(source.calls, 0) << name;
        read(*inst);
        EXPECT_FALSE(inst->isPending()) << name;
        EXPECT_EQ(source.calls, 1) << name;
        EXPECT_EQ(inst->getAttribute(1).payload.d, 7.0) << name;
        EXPECT_EQ(inst->getAttribute(8).payload.f, 70.0f) << name;
        EXPECT_EQ(source.calls, 1) << name;
    }

    // Dropped, the mark leaves the cells as they were and the source is never asked.
    ObjectPtr<JITQuorinInstance> inst = new JITQuorinInstance(cls);
    inst->setAttribute(1, doubleCell(2.5));
    source.calls = 0;
    inst->setPending(&source, 8);
    inst->dropPending();
    EXPECT_FALSE(inst->isPending());
    EXPECT_EQ(inst->getAttribute(1).payload.d, 2.5);
    EXPECT_EQ(source.calls, 0);
    // A later mark names its own row.
    inst->setPending(&source, 9);
    // The second mark replaces the first before any read, so the single fill uses row 11.
    inst->setPending(&source, 11);
    EXPECT_EQ(inst->getMember("price")->getDouble(), 11.0);
    EXPECT_EQ(source.calls, 1);
}


TEST(JitInstanceWithScalars, CellsReadBackAsEngineScalars) {
    struct Case {
        AvoltValue cell;
        DATA_TYPE type;
        long long asLong;
    };
    // Each kind becomes the engine scalar of the matching type, with its payload read at that
    // kind's width, so SHORT 0xFFFF gives -1 rather than 65535.
    std::vector<Case> cases = {
        {cellOf(BOOL, 1), DT_BOOL, 1},           {cellOf(CHAR, 0x41), DT_CHAR, 65},
        {cellOf(SHORT, 0xFFFF), DT_SHORT, -1},   {cellOf(INT, 42), DT_INT, 42},
        {cellOf(LONG, 1ull << 40), DT_LONG, 1ll << 40}, {cellOf(TIME, 1000), DT_TIME, 1000},
        {cellOf(TIMESTAMP, 5), DT_TIMESTAMP, 5}, {cellOf(SECOND, 61), DT_SECOND, 61},
        {cellOf(DATE, 19000), DT_DATE, 19000},
    };
    for (const Case& c : cases) {
        ConstantSP v = c.cell.toConstantSP(false);
        EXPECT_EQ(v->getType(), c.type) << ValueTypeToString(c.cell.type);
        EXPECT_EQ(v->getLong(), c.asLong) << ValueTypeToString(c.cell.type);
        EXPECT_FALSE(v->isNull());
    }
    // A DOUBLE cell holding NaN or either infinity comes back as the engine's double null, not as
    // that value.
    for (double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        ConstantSP v = doubleCell(d).toConstantSP(false);
        EXPECT_EQ(v->getType(), DT_DOUBLE);
        EXPECT_TRUE(v->isNull());
        EXPECT_EQ(v->getDouble(), DOUBLE_NULL);
    }
    AvoltValue nullInt = cellOf(INT, 7, AvoltValue::NULL_FLAG);
    EXPECT_TRUE(nullInt.toConstantSP(false)->isNull());  // the null mark wins over the payload
}

TEST(JitInstanceWithScalars, FreshInstanceListsAllAttributesAsNulls) {
    QuorinClassSP cls = tenAttributeClass();
    ObjectPtr<JITQuorinInstance> inst = new JITQuorinInstance(cls);
    ConstantSP price = inst->getMember("price");
    EXPECT_EQ(price->getType(), DT_DOUBLE);
    EXPECT_TRUE(price->isNull());
    EXPECT_EQ(price->getDouble(), DOUBLE_NULL);
    // The library scalars go through the same routing: a Double 2.9 at position 0 stores 2 in
    // volume, and a String key is a name.
    inst->set(ConstantSP(new Int(0)), ConstantSP(new Double(2.9)));
    inst->set(ConstantSP(new String("symbol")), ConstantSP(new String("600000")));
    EXPECT_EQ(inst->getMember(ConstantSP(new String("volume")))->getInt(), 2);
    EXPECT_EQ(inst->get(ConstantSP(new String("symbol")))->getString(), "600000");

    std::string text = inst->getString();
    // The text begins with the class's full name and the instance address printed as a decimal
    // number. One "name: value" line per attribute follows, and getScript must return the same
    // text.
    std::string head = "<Instance of Backtest::Bar " + std::to_string(reinterpret_cast<uintptr_t>(inst.get())) + ">\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const char* names[] = {"volume", "price", "lots", "qty", "symbol", "flag", "day", "stamp", "ratio", "signal"};
    size_t pos = head.size();
    for (const char* n : names) {
        size_t at = text.find(std::string(n) + ": ", pos);
        ASSERT_NE(at, std::string::npos) << n;  // every attribute, in declaration order
        pos = at + 1;
    }
    EXPECT_NE(text.find("volume: 2\n"), std::string::npos);
    EXPECT_NE(text.find("symbol: 600000\n"), std::string::npos);
    EXPECT_EQ(inst->getScript(), text);
}

}  // namespace jit_instance_test
