// The joins count their pairs in 64 bits but address rows by INDEX: a count past the limit is refused
// before anything is built, naming the count. Small limits stand in for INT_MAX.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>

#include "../../base/pellan/src/functions/FunctionSupport.h"
#include "ExceptionText.h"

namespace join_row_limit_test {

struct Case {
    size_t rows;
    size_t limit;
    std::string message;  // empty: accepted
};

TEST(JoinRowLimit, CountsPastTheLimitAreRefusedNamingTheCount) {
    const Case cases[] = {
        {0, 0, ""},
        {5, 5, ""},
        {6, 5, "ej: the joined table would hold 6 rows, more than the longest table (5 rows)"},
        {static_cast<size_t>(INT_MAX), static_cast<size_t>(INT_MAX), ""},
        {static_cast<size_t>(INT_MAX) + 1, static_cast<size_t>(INT_MAX),
         "ej: the joined table would hold 2147483648 rows, more than the longest table (2147483647 rows)"},
        {size_t(1) << 62, static_cast<size_t>(INT_MAX),
         "ej: the joined table would hold 4611686018427387904 rows, more than the longest table (2147483647 rows)"},
    };
    for (const Case& c : cases) {
        std::string got = messageOf([&] { qrn::builtin::requireRowCount(c.rows, "ej", "the joined table", c.limit); });
        EXPECT_EQ(got, c.message.empty() ? "no exception" : c.message) << c.rows << " rows, limit " << c.limit;
    }
    // the default limit is the row index's
    EXPECT_EQ(messageOf([] { qrn::builtin::requireRowCount(size_t(3) << 30, "lj", "the joined table"); }),
              "lj: the joined table would hold 3221225472 rows, more than the longest table (2147483647 rows)");
}

}  // namespace join_row_limit_test
