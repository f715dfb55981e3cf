/*
 * Exercises the engine's core value layer: the shared void, null and default placeholders on
 * Expression, the fallbacks and refusal messages Constant gives a subclass that overrides almost
 * nothing, the reference counts of ObjectPtr and SmartPointer handles, the inline and heap forms
 * of QuorinString, and the messages of the exception types. Probe is the common test subject. It
 * counts its destructions in a static that each counting test resets first, and its getValue
 * returns a new Probe with a higher tag, so a copy can be told from the original by its string.
 * messageOf turns a thrown RuntimeException into its text, so refusal messages can be checked from
 * tables of calls and expected texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "Constant.h"
#include "Expression.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace core_value_test {

using namespace qrn;

namespace {

// A value class that overrides only what the root class leaves open.
class Probe : public Constant {
public:
    // Passes form before type to Constant, the reverse of its own parameter order; the default tag
    // of 0 makes getString return "probe0".
    explicit Probe(DATA_TYPE type = DT_POINT, DATA_FORM form = DF_SCALAR, int tag = 0)
        : Constant(form, type, MIXED), tag_(tag) {}
    // Counts every destruction in the shared static, so a test can check that an object dies
    // exactly once; tests set it to zero before relying on it.
    ~Probe() override { ++destroyed; }
    std::string getScript() const override { return "probe"; }
    std::string getString() const override { return "probe" + std::to_string(tag_); }
    DATA_TYPE getRawType() const override { return getType(); }
    // Gives a fresh Probe with the same type and form but tag 0, so it does not carry this
    // object's tag.
    ConstantSP getInstance() const override { return new Probe(getType(), getForm()); }
    // Copies with the tag raised by one, so a copy is visible in its text: a Probe tagged 7 yields
    // a copy whose string is "probe8".
    ConstantSP getValue() const override { return new Probe(getType(), getForm(), tag_ + 1); }
    int tag_;
    static int destroyed;
};
int Probe::destroyed = 0;

// Returns the text of a RuntimeException that f throws, or "<no exception>" when f returns
// normally; an exception of any other type escapes to the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

// The three placeholders are static handles on Expression that must already be built before any
// test body runs.
TEST(CoreSmoke, VoidPlaceholdersAreReadyAndDistinct) {
    ASSERT_FALSE(Expression::void_.isNull());
    ASSERT_FALSE(Expression::null_.isNull());
    ASSERT_FALSE(Expression::default_.isNull());
    EXPECT_EQ(Expression::void_->getType(), DT_VOID);
    EXPECT_EQ(Expression::void_->getForm(), DF_SCALAR);
    EXPECT_EQ(Expression::void_->getCategory(), NOTHING);
    EXPECT_TRUE(Expression::void_->isNothing());
    EXPECT_FALSE(Expression::null_->isNothing());
    EXPECT_TRUE(Expression::null_->isNull());
    // isDefault is reached through Void, so the handles, declared as Constant, are cast down;
    // default_ carries the mark and void_ does not.
    EXPECT_TRUE(static_cast<Void*>(Expression::default_.get())->isDefault());
    EXPECT_FALSE(static_cast<Void*>(Expression::void_.get())->isDefault());
    // Copies of the shared values come and go without freeing them.
    { std::vector<ConstantSP> many(100, Expression::null_); }
    EXPECT_TRUE(Expression::null_->isNull());
}

// Reads a Void's raw bytes at fixed offsets, so any change to the order or width of the object
// header fields fails here.
TEST(CoreSmoke, HeaderLayout) {
    Void v;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&v);
    EXPECT_EQ(*reinterpret_cast<const int*>(bytes + 8), 0);   // reserved word
    EXPECT_EQ(*reinterpret_cast<const int*>(bytes + 12), 0);  // count
    EXPECT_EQ(bytes[16], 3 | 16);                             // temporary, second flag, nothing
    // Only the low four bits of this byte hold the form, so the high bits are masked off before
    // comparing.
    EXPECT_EQ(bytes[17] & 0x0F, DF_SCALAR);
    EXPECT_EQ(bytes[18], DT_VOID);
    EXPECT_EQ(bytes[20], 0);  // default mark right after the header
    // The second constructor argument sets the mark at offset 20 to 1, against 0 for the
    // default-built v.
    Void d(false, true);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&d)[20], 1);
    // Clearing the temporary flag must leave the object independent.
    v.setTemporary(false);
    EXPECT_FALSE(v.isTemporary());
    EXPECT_TRUE(v.isIndependent());
}

// A Void answers every numeric read with that type's null value, for scalar and buffer reads
// alike, with or without an index.
TEST(CoreSmoke, VoidReadsAsNullOfAnyType) {
    Void v(true);
    EXPECT_EQ(v.getInt(), INT_NULL);
    EXPECT_EQ(v.getLong(3), LONG_NULL);
    EXPECT_EQ(v.getDouble(), DOUBLE_NULL);
    int buf[3] = {1, 2, 3};
    // The buffer read of three items succeeds and overwrites the preset 1, 2, 3 with INT_NULL; the
    // last slot shows that the whole range was filled.
    EXPECT_TRUE(v.getInt(0, 3, buf));
    EXPECT_EQ(buf[2], INT_NULL);
    EXPECT_EQ(v.size(), 1);
    // A copy of this Void is not nothing, but a copy of the shared void_ placeholder still is.
    ConstantSP copy = v.getValue();
    EXPECT_FALSE(copy->isNothing());
    EXPECT_EQ(Expression::void_->getValue()->isNothing(), true);
}

// Each case calls a Constant method that Probe leaves alone and checks the exact refusal text. The
// texts are not uniform: some end with a period, and deepCopy's names Object. Copy them exactly
// when adding cases.
TEST(ConstantDefaults, RefusalMessages) {
    ConstantSP p = new Probe();
    std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { p->getIterator(p); }, "getIterator method not supported."},
        {[&] { p->next(); }, "next method not supported."},
        {[&] { p->getColumnRef(0); }, "getColumnRef method not supported."},
        {[&] { p->getExactItem(p); }, "getExactItem method not supported"},
        {[&] { p->getSlice(p, p); }, "getSlice method not supported"},
        {[&] { char b[1]; p->getBoolConst(0, 1, b); }, "getBoolConst method not supported"},
        {[&] { char b[1]; p->getCharConst(0, 1, b); }, "getCharConst method not supported"},
        {[&] { short b[1]; p->getShortConst(0, 1, b); }, "getShortConst method not supported"},
        {[&] { int b[1]; p->getIntConst(0, 1, b); }, "getIntConst method not supported"},
        {[&] { long long b[1]; p->getLongConst(0, 1, b); }, "getLongConst method not supported"},
        {[&] { INDEX b[1]; p->getIndexConst(0, 1, b); }, "getIndexConst method not supported"},
        {[&] { float b[1]; p->getFloatConst(0, 1, b); }, "getFloatConst method not supported"},
        {[&] { double b[1]; p->getDoubleConst(0, 1, b); }, "getDoubleConst method not supported"},
        {[&] { int b[1]; p->getSymbolConst(0, 1, b, nullptr, false); }, "getSymbolConst method not supported"},
        {[&] { QuorinString* b[1]; p->getStringConst(0, 1, b); }, "getStringConst method not supported"},
        {[&] { char* b[1]; p->getStringConst(0, 1, b); }, "getStringConst method not supported"},
        {[&] { unsigned char b[16]; p->getBinaryConst(0, 1, 16, b); }, "getBinaryConst method not supported"},
        {[&] { p->serialize(ByteArrayCodeBufferSP()); }, "code serialize method not supported"},
        {[&] { int n, q; p->serialize(nullptr, 0, 0, 0, n, q); }, "serialize method not supported"},
        {[&] { int n, q; p->deserialize(nullptr, 0, 0, 0, n, q); }, "deserialize method not supported"},
        {[&] { p->getMember(p); }, "getMember method not supported"},
        {[&] { p->getMember(std::string("x")); }, "getMember method not supported"},
        {[&] { p->keys(); }, "keys method not supported"},
        {[&] { p->values(); }, "values method not supported"},
        {[&] { p->contain(p, p); }, "contain method not supported"},
        {[&] { p->deepCopy(); }, "Object::deepCopy not implemented yet."},
    };
    // A call that throws nothing yields "<no exception>", so the comparison fails and names the
    // expected text.
    for (auto& [call, expected] : cases) EXPECT_EQ(messageOf(call), expected);
}

// Each scalar getter builds its message from a single word; getBinary reuses the word int128.
TEST(ConstantDefaults, ScalarGettersRefuseWithTheirWord) {
    ConstantSP p = new Probe();
    std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { p->getBool(); }, "boolean"},   {[&] { p->getChar(); }, "char"},
        {[&] { p->getShort(); }, "short"},    {[&] { p->getInt(); }, "int"},
        {[&] { p->getLong(); }, "long"},      {[&] { p->getIndex(); }, "index"},
        {[&] { p->getFloat(); }, "float"},    {[&] { p->getDouble(); }, "double"},
        {[&] { p->getInt128(); }, "int128"},  {[&] { p->getBinary(); }, "int128"},
        // Indexed forms forward to the scalar form and so refuse the same way.
        {[&] { p->getInt(5); }, "int"},       {[&] { p->getDouble(2); }, "double"},
        {[&] { p->getBinary(1); }, "int128"},
    };
    for (auto& [call, word] : cases)
        EXPECT_EQ(messageOf(call), "The object can't be converted to " + word + " scalar.");
}

// Decimal refusals give the data type and form as numbers and the method name in backquotes. The
// last check shows the same format for a matrix of another type, with its own numbers.
TEST(ConstantDefaults, DecimalAccessorsNameTypeFormAndOperation) {
    ConstantSP point = new Probe(DT_POINT, DF_SCALAR);
    ConstantSP vec = new Probe(DT_DECIMAL128, DF_MATRIX);
    int i32[2];
    long long i64[2];
    int128 i128[2];
    INDEX idx[1] = {0};
    std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { point->getDecimal32(2); }, "getDecimal32"},
        {[&] { point->getDecimal64(1, 2); }, "getDecimal64"},
        {[&] { point->getDecimal128(0, 1, 2, i128); }, "getDecimal128"},
        {[&] { point->getDecimal32(idx, 1, 2, i32); }, "getDecimal32"},
        {[&] { point->getDecimal64Const(0, 1, 2, i64); }, "getDecimal64Const"},
        {[&] { point->getDecimal32Const(0, 1, 2, i32); }, "getDecimal32Const"},
        {[&] { point->getDecimal128Const(0, 1, 2, i128); }, "getDecimal128Const"},
        {[&] { point->getDecimal32Buffer(0, 1, 2, i32); }, "getDecimal32Buffer"},
        {[&] { point->getDecimal128Buffer(0, 1, 2, i128); }, "getDecimal128Buffer"},
        {[&] { point->setDecimal64(0, 2, 5LL); }, "setDecimal64"},
        {[&] { point->setDecimal128(0, 1, 2, i128); }, "setDecimal128"},
    };
    for (auto& [call, name] : cases)
        EXPECT_EQ(messageOf(call), "Data type [35] form [0] does not implement `" + name + "`");
    EXPECT_EQ(messageOf([&] { vec->getDecimal32Buffer(0, 1, 2, i32); }),
              "Data type [39] form [3] does not implement `getDecimal32Buffer`");
}

// Checks the fallbacks Constant supplies. Element access returns getValue copies, string
// references point at the shared DEMPTY, and equality is identity. Reads into caller buffers and
// writes report failure without touching any data.
TEST(ConstantDefaults, ForwardersAndConstants) {
    Probe* raw = new Probe(DT_POINT, DF_SCALAR, 7);
    ConstantSP p = raw;
    EXPECT_EQ(p->get(7)->getString(), "probe8");  // a copy through getValue()
    EXPECT_EQ(p->get(1, 2)->getString(), "probe8");
    EXPECT_EQ(p->getColumn(3)->getString(), "probe8");
    EXPECT_EQ(p->getWindow(0, 1, 0, 1)->getString(), "probe8");
    ConstantSP out;
    EXPECT_TRUE(p->get(p, out));
    EXPECT_EQ(out->getString(), "probe8");
    // The overloads that take a pointer argument give the same text as Probe's no-argument
    // overrides, and they accept nullptr.
    EXPECT_EQ(p->getString(nullptr), "probe7");
    EXPECT_EQ(p->getScript(nullptr), "probe");
    EXPECT_EQ(&p->getStringRef(), &Constant::DEMPTY);
    EXPECT_EQ(&p->getStringRef(3), &Constant::DEMPTY);
    EXPECT_TRUE(p->equal(p));
    // Equality is by object identity, so a copy made by getValue is not equal.
    EXPECT_FALSE(p->equal(p->getValue()));
    // hash is the object's address, so it differs between copies and between runs.
    EXPECT_EQ(p->hash(), reinterpret_cast<uint64_t>(raw));
    EXPECT_EQ(p->size(), 1);
    EXPECT_EQ(p->elementCount(), p->size());
    EXPECT_EQ(p->columns(), 1);
    EXPECT_FALSE(p->isLargeConstant());
    EXPECT_FALSE(p->isNull());
    EXPECT_FALSE(p->sizeable());
    EXPECT_TRUE(p->copyable());
    EXPECT_EQ(p->getExtraParam(), 0);
    EXPECT_EQ(p->getAllocatedMemory(), 0);
    EXPECT_EQ(p->getObjectType(), 0);
    EXPECT_EQ(p->getUnitLength(), 1);
    EXPECT_TRUE(p->getSymbolBase().isNull());
    bool found = true;
    // findIndex returns 0 and sets found to false, so callers must check found rather than the
    // index.
    EXPECT_EQ(p->findIndex(p, found), 0);
    EXPECT_FALSE(found);
    int ibuf[2] = {11, 12};
    // The buffer read fails and leaves the caller's buffer as it was: slot 0 still holds 11.
    EXPECT_FALSE(p->getInt(0, 2, ibuf));
    EXPECT_EQ(ibuf[0], 11);
    // getIntBuffer hands back the caller's buffer even though nothing was filled, while
    // getDataBuffer returns null.
    EXPECT_EQ(p->getIntBuffer(0, 2, ibuf), ibuf);
    EXPECT_EQ(p->getDataBuffer(0, 2, ibuf), nullptr);
    EXPECT_FALSE(p->set(0, p));
    EXPECT_FALSE(p->set(0, p, 0));
    EXPECT_FALSE(p->assign(p));
    EXPECT_FALSE(p->add(0, 1, 2LL));
    EXPECT_EQ(p->compare(0, p), 0);
    // The indexed setters reach scalar setters that do nothing.
    p->setInt(4, 9);
    p->setNull(0);
    // tag_ is still 7, showing that neither setter changed the object.
    EXPECT_EQ(raw->tag_, 7);
    EXPECT_FALSE(p->isNull());
}

// elementCount returns columns() for a matrix and size() for other forms. Grid reports 12 items in
// 3 columns, so it counts 3 as a matrix and 12 once its form is set to vector.
TEST(ConstantDefaults, ElementCountOfMatrixIsColumns) {
    class Grid : public Probe {
    public:
        Grid() : Probe(DT_INT, DF_MATRIX) {}
        INDEX size() const override { return 12; }
        INDEX columns() const override { return 3; }
    };
    ConstantSP g = new Grid();
    EXPECT_EQ(g->elementCount(), 3);
    g->setForm(DF_VECTOR);
    EXPECT_EQ(g->elementCount(), 12);
}

// A raw Probe starts at count 0; the first handle that wraps it takes the first reference.
TEST(ObjectPtrCounts, AssignmentAndRelease) {
    Probe::destroyed = 0;
    Probe* raw = new Probe();
    EXPECT_EQ(raw->getRefCount(), 0);
    {
        ConstantSP a = raw;
        EXPECT_EQ(a.count(), 1);
        a = a;  // self-assignment keeps object and count
        EXPECT_EQ(a.count(), 1);
        ConstantSP b = a;
        EXPECT_EQ(a.count(), 2);
        a = b;  // same object from another pointer: count unchanged, object alive
        EXPECT_EQ(a.count(), 2);
        // Five more copies raise the count from 2 to 7, and the object lives until the last handle
        // leaves the scope.
        std::vector<ConstantSP> copies(5, a);
        EXPECT_EQ(a.count(), 7);
        EXPECT_EQ(Probe::destroyed, 0);
    }
    EXPECT_EQ(Probe::destroyed, 1);  // destroyed exactly once
}

// Eight threads each copy and reassign their own handle 10000 times. The original handle is
// already gone by then, so the last thread to clear its copy destroys the Probe. The count must
// stay exact under contention for the destroy counter to end at 1.
TEST(ObjectPtrCounts, ReleasesFromManyThreadsDestroyOnce) {
    Probe::destroyed = 0;
    {
        std::vector<std::thread> threads;
        {
            ConstantSP shared = new Probe();
            for (int t = 0; t < 8; ++t) {
                // Each lambda captures its own copy by value, and mutable lets it call clear on
                // that copy.
                threads.emplace_back([copy = shared]() mutable {
                    for (int i = 0; i < 10000; ++i) {
                        ConstantSP local = copy;
                        ConstantSP other;
                        other = local;
                    }
                    copy.clear();
                });
            }
        }
        // Joining before the check makes sure every thread has released its reference.
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(Probe::destroyed, 1);
}

// The message names the handle's declared class rather than the object's actual class, so the
// empty handle and the Probe handle both report Constant.
TEST(ObjectPtrCounts, GetAsNamesDeclaredAndRequestedClass) {
    ConstantSP empty;
    std::string msg = messageOf([&] { empty.getAs<Void>(); });
    EXPECT_EQ(msg, "cast from type<qrn::Constant> to type<qrn::Void> is not allowed");
    ConstantSP probe = new Probe();
    msg = messageOf([&] { probe.getAs<Void>(); });
    EXPECT_EQ(msg, "cast from type<qrn::Constant> to type<qrn::Void> is not allowed");
    ConstantSP v = new Void();
    // A successful cast shares the object, and the new handle adds a second reference.
    ObjectPtr<Void> asVoid = v.getAs<Void>();
    EXPECT_EQ(asVoid.get(), v.get());
    EXPECT_EQ(v.count(), 2);
}

namespace {
// Adds one to a counter owned by the caller when destroyed, so tests can count the deaths of
// objects held by SmartPointer.
struct Tracked {
    explicit Tracked(int* d) : deaths(d) {}
    ~Tracked() { ++*deaths; }
    int* deaths;
};
// Stores each counter block passed to notifyRelease instead of acting on it.
struct RecordingHelper : RefCountHelper {
    void notifyRelease(void* block) override { blocks.push_back(block); }
    std::vector<void*> blocks;
};
}  // namespace

// SmartPointer keeps its count in a separate counter block. Copies share that block, and the
// object dies once, when the last handle ends.
TEST(SmartPointerCounts, BlockLifecycle) {
    int deaths = 0;
    {
        SmartPointer<Tracked> a(new Tracked(&deaths));
        EXPECT_EQ(a.count(), 1);
        SmartPointer<Tracked> b = a;
        EXPECT_EQ(a.count(), 2);
        b = a;
        EXPECT_EQ(a.count(), 2);
    }
    EXPECT_EQ(deaths, 1);

    // A default-built pointer has no counter block, while one built from a null object pointer
    // still has one.
    SmartPointer<Tracked> never;
    EXPECT_TRUE(never.isNull());
    EXPECT_EQ(never.counterBlock(), nullptr);
    SmartPointer<Tracked> nullObject(static_cast<Tracked*>(nullptr));
    EXPECT_TRUE(nullObject.isNull());
    EXPECT_NE(nullObject.counterBlock(), nullptr);  // freed at its own end
}

// Installs the recording helper as the global RefCountHelper::inst_ and restores the previous one
// afterwards. Only the pointer whose counter block has notice_ set is reported on release, and it
// is reported by its block address.
TEST(SmartPointerCounts, NoticeWordReachesTheHelperOnlyWhenSet) {
    RecordingHelper helper;
    RefCountHelper* saved = RefCountHelper::inst_;
    RefCountHelper::inst_ = &helper;
    int deaths = 0;
    void* noticed = nullptr;
    {
        SmartPointer<Tracked> quiet(new Tracked(&deaths));
        SmartPointer<Tracked> loud(new Tracked(&deaths));
        loud.counterBlock()->notice_ = 1;
        noticed = loud.counterBlock();
    }
    // Restored before the assertions, because a failing ASSERT returns early and would leave the
    // global pointing at this stack helper.
    RefCountHelper::inst_ = saved;
    EXPECT_EQ(deaths, 2);
    ASSERT_EQ(helper.blocks.size(), 1u);
    EXPECT_EQ(helper.blocks[0], noticed);
}

// detach gives up the pointer without destroying it. A SmartPointer can therefore wrap a stack
// object, provided it is detached before the handle ends.
TEST(SmartPointerCounts, DetachLeavesBorrowedObjectAlive) {
    int deaths = 0;
    Tracked borrowed(&deaths);
    {
        SmartPointer<Tracked> p(&borrowed);
        EXPECT_EQ(p.detach(), &borrowed);
    }
    EXPECT_EQ(deaths, 0);
}

// The cases sit on both sides of the bound: up to 22 characters stay inside the object, and 23 or
// more move to the heap.
TEST(EngineString, InlineAndHeapForms) {
    struct Case {
        size_t len;
        bool inlineForm;
    };
    for (Case c : {Case{0, true}, Case{5, true}, Case{22, true}, Case{23, false}, Case{30, false}, Case{1000, false}}) {
        std::string text(c.len, 'x');
        // A repeating a-z pattern makes any misplaced byte change the text.
        for (size_t i = 0; i < c.len; ++i) text[i] = static_cast<char>('a' + i % 26);
        QuorinString s(text.data(), text.size());
        const unsigned char* raw = reinterpret_cast<const unsigned char*>(&s);
        EXPECT_EQ(s.isInline(), c.inlineForm) << c.len;
        EXPECT_EQ(s.size(), c.len);
        EXPECT_EQ(s.getString(), text);
        EXPECT_EQ(s.c_str()[c.len], '\0');
        if (c.inlineForm) {
            // In inline form the last byte holds the length with the top bit set, so length 5
            // gives 0x85, and the text starts at the object's own address.
            EXPECT_EQ(raw[23], 0x80 | c.len);
            EXPECT_EQ(static_cast<const void*>(s.data()), static_cast<const void*>(&s));
        } else {
            EXPECT_LT(raw[23], 0x80);  // capacity's top bit is always clear
            EXPECT_GE(s.capacity(), c.len);
        }
        // A copy keeps the form of its source; a heap copy gets a buffer of its own.
        QuorinString copy(s);
        EXPECT_EQ(copy, s);
        EXPECT_EQ(copy.isInline(), c.inlineForm);
        if (!c.inlineForm) {
            EXPECT_NE(copy.data(), s.data());  // its own buffer
        }
    }
}

// An empty string is inline: 23 zero bytes, then 0x80, meaning length zero with the inline bit
// set.
TEST(EngineString, EmptyMoveAndAssign) {
    QuorinString e;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&e);
    for (int i = 0; i < 23; ++i) EXPECT_EQ(raw[i], 0);
    EXPECT_EQ(raw[23], 0x80);
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(*e.c_str(), '\0');

    QuorinString big(std::string(40, 'q'));
    // Moving out of a heap string leaves the source as an empty inline string.
    QuorinString moved(std::move(big));
    EXPECT_EQ(moved.size(), 40u);
    EXPECT_TRUE(big.isInline());
    EXPECT_EQ(big.size(), 0u);

    moved.assign("short", 5);
    EXPECT_TRUE(moved.isInline());
    EXPECT_EQ(moved.getString(), "short");
    moved.assign(std::string(60, 'z'));
    EXPECT_EQ(moved.getString(), std::string(60, 'z'));
    // The 30 bytes start 10 into the current 60-byte buffer, so assign must read them before it
    // releases or reuses that buffer.
    moved.assign(moved.data() + 10, 30);  // source inside its own buffer
    EXPECT_EQ(moved.getString(), std::string(30, 'z'));
    moved.clear();
    EXPECT_TRUE(moved.empty());
    // The HeapOnly tag selects the heap form directly.
    QuorinString heapOnly(QuorinString::HeapOnly{}, std::string(25, 'h').data(), 25);
    EXPECT_FALSE(heapOnly.isInline());
}

// Checks what() and the accessors of each exception type, and that each can be caught through a
// base class.
TEST(EngineExceptions, WhatAndBases) {
    IllegalArgumentException ia("createMatchEngine", "bad config");
    EXPECT_STREQ(ia.what(), "bad config");
    EXPECT_EQ(ia.getFunctionName(), "createMatchEngine");
    try {
        throw RuntimeException("boom");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    try {
        throw MemoryException();
    } catch (const TraceableException& e) {
        EXPECT_STREQ(e.what(), "Out of memory");
    }
    // The message names both types. Array types are formed as ARRAY_TYPE_BASE plus the element
    // type and print with a [] suffix.
    IncompatibleTypeException it(DT_INT, DT_STRING);
    std::string text = it.what();
    EXPECT_NE(text.find("INT"), std::string::npos);
    EXPECT_NE(text.find("STRING"), std::string::npos);
    EXPECT_EQ(it.getExpectedType(), DT_INT);
    std::string arrays = IncompatibleTypeException(DT_DECIMAL64, static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE)).what();
    EXPECT_NE(arrays.find("DECIMAL64"), std::string::npos);
    EXPECT_NE(arrays.find("DOUBLE[]"), std::string::npos);
}

}  // namespace core_value_test
