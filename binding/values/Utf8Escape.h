// Engine text made safe for Python's strict UTF-8 decode.
#pragma once

#include <string>
#include <string_view>

namespace vudore_vadezizi {

// Copies well-formed UTF-8 (shortest forms, no surrogates, nothing above
// U+10FFFF) unchanged and writes every other byte as "\xHH" (upper-case hex),
// so the result always decodes. Engine text is arbitrary bytes: a STRING may
// hold Latin-1 or a cut multi-byte sequence.
std::string escapeInvalidUtf8(std::string_view bytes);

// Whether bytes are well-formed UTF-8 in that sense.
bool wellFormedUtf8(std::string_view bytes);

// The same check over bytes given in pieces of any size, in order (as a copy writes them out, while
// they are in the cache). It may start late, at any piece after only ASCII bytes.
class Utf8Stream {
public:
    Utf8Stream();
    void feed(const char* data, size_t n);
    // Whether every byte fed makes well-formed UTF-8. Once, after the last piece.
    bool wellFormed();

private:
    alignas(16) unsigned char state_[48];  // the error, the last block and its unfinished sequence
    alignas(16) char carry_[16];           // bytes short of a block
    size_t carried_ = 0;
    bool fast_;                            // else the pieces are kept whole and checked at the end
    std::string kept_;
};

}  // namespace vudore_vadezizi
