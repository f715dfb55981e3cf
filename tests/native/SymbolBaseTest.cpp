/*
 * Tests SymbolBase, which gives each distinct string a dense integer code and can give the string
 * back for a code. The empty string is present from the start as code 0. Each new text takes the
 * next code, a repeat gets its first code again, and find answers -1 without inserting anything.
 * The cases cover codes past multiples of 1024, four threads inserting the same keys at once,
 * direct reads of the index while the base's mutex is held, and one base shared by two smart
 * pointers.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "SymbolBase.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace symbol_base_test {

using namespace qrn;

TEST(SymbolBase, EmptyStringIsCodeZero) {
    SymbolBase base;
    // size counts the preset empty string, so a fresh base already answers 1.
    EXPECT_EQ(base.size(), 1);
    EXPECT_EQ(base.find(""), 0);
    EXPECT_EQ(base.findAndInsert(""), 0);
    EXPECT_TRUE(base.getSymbol(0).empty());
}

TEST(SymbolBase, CodesAreDenseAndStable) {
    SymbolBase base;
    struct Case {
        const char* text;
        int code;
    } cases[] = {{"AAPL", 1}, {"MSFT", 2}, {"AAPL", 1}, {"a symbol longer than twenty-two bytes", 3}, {"MSFT", 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(base.findAndInsert(c.text), c.code) << c.text;
        EXPECT_EQ(base.getSymbol(c.code).view(), c.text);
    }
    // Four codes in all: the empty string plus the three distinct texts.
    EXPECT_EQ(base.size(), 4);
}

TEST(SymbolBase, FindWithoutInsertAnswersMinusOne) {
    SymbolBase base;
    base.findAndInsert("IBM");
    EXPECT_EQ(base.find("IBM"), 1);
    // The lookup compares bytes exactly, so a different case is a different text.
    EXPECT_EQ(base.find("ibm"), -1);
    EXPECT_EQ(base.find("not there at all, and long enough for the heap"), -1);
    // Neither failed find inserted anything: only the empty string and "IBM" remain.
    EXPECT_EQ(base.size(), 2);
}

TEST(SymbolBase, IndexIsTheSwissLayoutUnderTheFirstMutex) {
    SymbolBase base;
    for (int i = 0; i < 100; ++i) base.findAndInsert("s" + std::to_string(i));
    // The index is read directly, so the base's mutex is held for the rest of the scope while it
    // is read.
    LockGuard<Mutex> guard(&base.getMutex());
    const SymbolBase::StringIndex& index = base.getIndex();
    // 101 entries: the 100 inserted texts plus the empty string.
    EXPECT_EQ(index.size(), 101u);
    const int* code = index.find(QuorinString("s42"));
    ASSERT_NE(code, nullptr);
    // Insert i gets code i + 1 because code 0 is taken, so "s42" is code 43.
    EXPECT_EQ(*code, 43);
    // The loop stopped at "s99", so "s100" was never inserted.
    EXPECT_EQ(index.find(QuorinString("s100")), nullptr);
}

TEST(SymbolBase, CrossesBlockBoundaries) {
    SymbolBase base;
    const int n = 1024 * 3 + 17;  // spans the first three blocks
    // Counting starts at 1 because code 0 is the empty string, so the text of i must come back as
    // code i.
    for (int i = 1; i < n; ++i) ASSERT_EQ(base.findAndInsert(std::to_string(i)), i);
    // The probes sit on both sides of 1024 and 3072, and at the last code, n - 1 = 3088.
    for (int code : {1, 1023, 1024, 1025, 3071, 3072, n - 1})
        EXPECT_EQ(base.getSymbol(code).view(), std::to_string(code)) << code;
    // Codes run from 0 to n - 1, so size equals n.
    EXPECT_EQ(base.size(), n);
}

TEST(SymbolBase, ConcurrentInsertersAgreeOnCodes) {
    SymbolBase base;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> codes(4, std::vector<int>(500));
    for (int t = 0; t < 4; ++t) {
        // t is captured by value so each thread fills its own row of codes, while base and codes
        // are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) codes[t][i] = base.findAndInsert("k" + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    // All four threads inserted the same 500 keys, so only 500 codes plus the empty string may
    // exist.
    EXPECT_EQ(base.size(), 501);
    // Whichever thread inserted a key first, every thread must have got the same code for it.
    for (int t = 1; t < 4; ++t) EXPECT_EQ(codes[t], codes[0]);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(base.getSymbol(codes[0][i]).view(), "k" + std::to_string(i));
}

TEST(SymbolBase, SharedThroughSmartPointer) {
    SymbolBaseSP a(new SymbolBase());
    SymbolBaseSP b = a;
    EXPECT_EQ(a->findAndInsert("x"), 1);
    EXPECT_EQ(b->find("x"), 1);
    // Copying the smart pointer shares the one base: a holds 1 and b holds 1, so the count is 2.
    EXPECT_EQ(a.count(), 2);
}

}  // namespace symbol_base_test
