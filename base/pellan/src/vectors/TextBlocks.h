// Private to the string and symbol vectors: reading the texts of any value a
// block at a time.
#pragma once

#include <algorithm>

#include "Constant.h"
#include "SystemUtil.h"

namespace qrn::strdetail {

// Reads len texts of value (a scalar repeats) as engine-string pointers;
// false when the value holds no texts. VOID reads as empty strings.
bool readTexts(const Constant& value, INDEX start, int len, QuorinString** out);

// Calls f(texts, n, offset) for the texts of value from start, Util::BUF_SIZE
// at a time (a scalar repeats); false, leaving the rest, when value holds no texts.
template <class F>
bool forEachTextBlock(const Constant& value, INDEX start, int len, F&& f) {
    QuorinString* texts[Util::BUF_SIZE];
    for (int off = 0; off < len; off += Util::BUF_SIZE) {
        int n = std::min(Util::BUF_SIZE, len - off);
        if (!readTexts(value, value.isScalar() ? 0 : start + off, n, texts)) return false;
        f(texts, n, off);
    }
    return true;
}

}  // namespace qrn::strdetail
