// Reading delimited text: what other modules share with loadText.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "SmartPointer.h"

namespace qrn::builtin {

// Whole records of a text file's body: bytes [begin, end), the first of them data row firstRow + 1.
struct TextChunk {
    long long begin = 0, end = 0;
    long long firstRow = 0;
};

struct TextChunks {
    std::vector<TextChunk> chunks;
    ConstantSP schema;  // table(name, type) the chunks are read with
};

// The body of a text file (after its header record) cut into chunks of whole
// records, each at least chunkBytes long but the last, as loadText reads
// records. Without a schema, the columns take the types loadText gives the
// whole file (a value past the sampled lines widens its column). A quote that
// never closes refuses the file.
TextChunks textFileChunks(const std::string& path, char delim, long long chunkBytes, const ConstantSP& schema,
                          const char* fn);

// The rows of one chunk, read with the schema textFileChunks answered; a
// refusal names the file's own data row.
ConstantSP loadTextChunk(const std::string& path, char delim, const ConstantSP& schema, const TextChunk& chunk,
                         const char* fn);

}  // namespace qrn::builtin
