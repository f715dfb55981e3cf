// The storage facts every layer reads: physical type and size per data type,
// null sentinels per physical type, and column storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TypeTraits.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace type_traits_test {

using namespace qrn;

namespace {

// Temporal types and DECIMAL32 are stored as P_INT, and the 8-byte temporals and DECIMAL64 as
// P_LONG. STRING, SYMBOL and VOID have no fixed physical slot and size 0.
TEST(TypeTraits, EveryDataTypeHasItsStorage) {
    struct Row {
        DATA_TYPE type;
        Phys phys;
        int size;
    };
    const Row rows[] = {
        {DT_BOOL, P_CHAR, 1},         {DT_CHAR, P_CHAR, 1},          {DT_SHORT, P_SHORT, 2},
        {DT_INT, P_INT, 4},           {DT_DATE, P_INT, 4},           {DT_MONTH, P_INT, 4},
        {DT_TIME, P_INT, 4},          {DT_MINUTE, P_INT, 4},         {DT_SECOND, P_INT, 4},
        {DT_DATETIME, P_INT, 4},      {DT_DATEHOUR, P_INT, 4},       {DT_DATEMINUTE, P_INT, 4},
        {DT_DECIMAL32, P_INT, 4},     {DT_LONG, P_LONG, 8},          {DT_TIMESTAMP, P_LONG, 8},
        {DT_NANOTIME, P_LONG, 8},     {DT_NANOTIMESTAMP, P_LONG, 8}, {DT_DECIMAL64, P_LONG, 8},
        {DT_FLOAT, P_FLOAT, 4},       {DT_DOUBLE, P_DOUBLE, 8},      {DT_DECIMAL128, P_INT128, 16},
        {DT_STRING, P_NONE, 0},       {DT_SYMBOL, P_NONE, 0},        {DT_VOID, P_NONE, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.type));
        EXPECT_EQ(physOf(r.type), r.phys);
        EXPECT_EQ(physSize(physOf(r.type)), r.size);
        // withPhys calls the lambda with a value of the C++ type for that physical type, so sizeof
        // must match physSize. It is skipped for P_NONE.
        if (r.phys != P_NONE) EXPECT_EQ(withPhys(r.phys, [](auto zero) { return static_cast<int>(sizeof(zero)); }), r.size);
    }
}

TEST(TypeTraits, NullSentinelsAreTheEngineConstants) {
    EXPECT_EQ(nullOf<char>(), CHAR_NULL);
    EXPECT_EQ(nullOf<short>(), SHORT_NULL);
    EXPECT_EQ(nullOf<int>(), INT_NULL);
    EXPECT_EQ(nullOf<long long>(), LONG_NULL);
    EXPECT_EQ(nullOf<float>(), FLOAT_NULL);
    EXPECT_EQ(nullOf<double>(), DOUBLE_NULL);
    EXPECT_TRUE(nullOf<int128>() == INT128_NULL);
    EXPECT_TRUE(isNullOf(LONG_NULL));
    // 0.0 is an ordinary value, not the double null.
    EXPECT_FALSE(isNullOf(0.0));
}

TEST(TypeTraits, ColumnStorageHoldsWhatIsWritten) {
    // Covers zero bytes, a small block, and two blocks past 4 MiB, one of them an odd size.
    for (size_t bytes : {size_t(0), size_t(64), size_t(5) << 20, (size_t(9) << 20) + 3}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<unsigned char*>(allocColumn(bytes));
        // Even a zero-byte request must return a usable non-null pointer.
        ASSERT_NE(p, nullptr);
        if (bytes) {
            std::memset(p, 0x5a, bytes);
            EXPECT_EQ(p[bytes - 1], 0x5a);
        }
        // Blocks of 4 MiB or more are expected on a 2 MiB boundary.
        if (bytes >= (size_t(4) << 20)) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (size_t(2) << 20), 0u);
        // The block is released with std::free, so allocColumn memory must be compatible with it.
        std::free(p);
    }
}

}  // namespace

}  // namespace type_traits_test
