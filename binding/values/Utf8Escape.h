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

}  // namespace vudore_vadezizi
