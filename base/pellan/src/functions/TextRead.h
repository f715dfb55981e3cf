// Reading delimited text: what other modules share with loadText.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qrn::builtin {

// The body of a text file (after its header record) cut into chunks of whole
// records, each at least chunkBytes long but the last, as loadText reads
// records: byte offsets [begin, end). A quote that never closes refuses the file.
std::vector<std::pair<long long, long long>> textFileChunks(const std::string& path, char delim, long long chunkBytes,
                                                            const char* fn);

}  // namespace qrn::builtin
