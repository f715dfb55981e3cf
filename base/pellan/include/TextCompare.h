// Equality of short texts (codes, symbols, column names) without a library call.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qrn {

// a == b for the short texts keys mostly are (codes, column names): two overlapping word
// compares instead of a library call.
[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8 && n <= 16) {
        uint64_t x0, y0, x1, y1;
        std::memcpy(&x0, x, 8), std::memcpy(&y0, y, 8);
        std::memcpy(&x1, x + n - 8, 8), std::memcpy(&y1, y + n - 8, 8);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n >= 4 && n < 8) {
        uint32_t x0, y0, x1, y1;
        std::memcpy(&x0, x, 4), std::memcpy(&y0, y, 4);
        std::memcpy(&x1, x + n - 4, 4), std::memcpy(&y1, y + n - 4, 4);
        return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    if (n < 4) {
        for (size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return false;
        return true;
    }
    return std::memcmp(x, y, n) == 0;
}

}  // namespace qrn
