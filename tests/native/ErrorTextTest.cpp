#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "Exceptions.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace error_text_test {

using namespace qrn;

namespace {

// A library's own refusal, derived from std::bad_alloc with words of its own.
struct PoolExhausted : std::bad_alloc {
    const char* what() const noexcept override { return "pool exhausted"; }
};

// The words errorText gives for what call throws, caught as std::exception the way every site catches it.
std::string wordsOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return "no exception";
}

struct Case {
    const char* name;
    std::function<void()> call;
    const char* words;
};

// The length check new[] makes before it allocates: a refusal that costs nothing, under a sanitizer too.
void refuseHugeArray() {
    volatile std::size_t count = std::numeric_limits<std::size_t>::max() / 4;
    delete[] new long long[count];
}

const Case CASES[] = {
    {"bad_alloc", [] { throw std::bad_alloc(); }, "Out of memory"},
    {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, "Out of memory"},
    {"derived from bad_alloc", [] { throw PoolExhausted(); }, "Out of memory"},
    {"array new refused", refuseHugeArray, "Out of memory"},
    {"MemoryException", [] { throw MemoryException(); }, "Out of memory"},
    {"RuntimeException", [] { throw RuntimeException("The table is gone."); }, "The table is gone."},
    {"IllegalArgumentException", [] { throw IllegalArgumentException("f", "Bad x."); }, "Bad x."},
    {"IOException", [] { throw IOException("Can't open 'a'."); }, "Can't open 'a'."},
    {"std::runtime_error", [] { throw std::runtime_error("plain"); }, "plain"},
    {"std::length_error", [] { throw std::length_error("vector::reserve"); }, "vector::reserve"},
};

}  // namespace

TEST(ErrorTextTest, ARefusedAllocationIsOutOfMemoryAndAnyOtherFailureKeepsItsText) {
    for (const Case& c : CASES) EXPECT_EQ(wordsOf(c.call), c.words) << c.name;
}

}  // namespace error_text_test
