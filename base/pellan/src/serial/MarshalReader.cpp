/*
 * Decodes one marshalled value from a DataInputStream. read() takes the two-byte flag, and
 * readBody checks the form, the nesting depth and the version byte before dispatching on form. ANY
 * vectors, array vectors, matrices, sets, dictionaries and tables read their parts by calling
 * read() again, so depth_ is shared by the whole recursion. Malformed or truncated input throws
 * MarshalError with CORRUPT, and unsupported forms or types throw INVALIDDATA. Claimed sizes are
 * checked against remaining() when the end is known; otherwise buffers grow only as bytes arrive.
 */
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "MarshalCodec.h"
#include "MarshalValues.h"
#include "Marshal.h"
#include "SymbolBase.h"
#include "VectorUtil.h"

namespace qrn {
namespace marshal {

namespace {

// Element buffers come from malloc or aligned_alloc, so they are released with free.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, FreeDeleter> RawBuffer;

// First allocation when the input's end is unknown; doubled as bytes arrive.
constexpr long long GROW_START = 1 << 20;

}  // namespace

ValueReader::ValueReader(DataInputStream& in) : in_(in) {}

// corrupt marks input that breaks the format; refuse marks well-formed input this reader does not
// support.
void ValueReader::corrupt(const std::string& message) { throw MarshalError{CORRUPT, message}; }

void ValueReader::refuse(const std::string& message) { throw MarshalError{INVALIDDATA, message}; }

// The message keeps the stream's own error text. Statuses other than END_OF_STREAM pass through
// unchanged.
void ValueReader::get(IO_ERR err, const char* what) {
    if (err == OK) return;
    // Inside a value, an early end is a truncation.
    IO_ERR status = err == END_OF_STREAM ? CORRUPT : err;
    throw MarshalError{status, std::string("Truncated or unreadable input while reading ") + what + ": " +
                                   ioErrorText(err) + "."};
}

// Does nothing when remaining() is -1. Example: a vector of 1000 ints claims 4000 bytes; if only
// 100 bytes remain in memory, it is refused before anything is allocated.
void ValueReader::need(long long bytes, const char* what) {
    long long left = in_.remaining();
    if (left >= 0 && bytes > left)
        corrupt(std::string("Truncated input: ") + what + " needs " + std::to_string(bytes) + " bytes but only " +
                std::to_string(left) + " remain.");
}

int ValueReader::readCount(const char* what) {
    int n = 0;
    get(in_.readInt(n), what);
    if (n < 0) corrupt(std::string("Corrupt input: negative ") + what + " " + std::to_string(n) + ".");
    return n;
}

std::string ValueReader::readText(const char* what) {
    std::string s;
    get(in_.readString(s), what);
    return s;
}

int ValueReader::readScale(int type) {
    char c = 0;
    get(in_.readChar(c), "a decimal scale");
    // Read unsigned, so the scale is 0 to 255 before the check against maxScale.
    int scale = (unsigned char)c;
    if (scale > maxScale(type))
        corrupt("Corrupt input: scale " + std::to_string(scale) + " is out of range for " + typeText(type) + ".");
    return scale;
}

int ValueReader::readElementType(const char* what) {
    char c = 0;
    get(in_.readChar(c), what);
    // Only the byte is read here; dictionary compares it with the flag and with the decoded
    // vectors.
    return (unsigned char)c;
}

ConstantSP ValueReader::read() {
    short flag = 0;
    IO_ERR err = in_.readShort(flag);
    if (err != OK) {
        // Only an end before the outermost flag is a clean END_OF_STREAM; a nested end goes
        // through get and becomes CORRUPT.
        if (depth_ == 0 && err == END_OF_STREAM) throw MarshalError{END_OF_STREAM, "No value to read: the input has ended."};
        get(err, "the flag of a value");
    }
    return readBody(flag);
}

ConstantSP ValueReader::readBody(short flag) {
    // A negative flag gives a negative form and is refused.
    int form = flag >> 8;
    int type = flag & 0xFF;
    if (form < DF_SCALAR || form > DF_TABLE)
        refuse("Cannot unmarshal data form " + std::to_string(form) + " (flag " + std::to_string(flag) + ").");
    // depth_ rises before the version byte is read, so a value at the 129th nested level fails. It
    // falls only on a normal return.
    if (++depth_ > MAX_DEPTH) corrupt("Corrupt input: values nested more than 128 levels deep.");
    char version = 0;
    get(in_.readChar(version), "the format version");
    if ((unsigned char)version != MARSHAL_VERSION)
        refuse("Cannot unmarshal format version " + std::to_string((unsigned char)version) + "; this build reads " +
               std::to_string(MARSHAL_VERSION) + ".");
    ConstantSP result;
    switch (form) {
        case DF_SCALAR: result = scalar(type); break;
        case DF_VECTOR:
        case DF_PAIR: result = vector(form, type); break;
        case DF_MATRIX: result = matrix(type); break;
        case DF_SET: result = set(type); break;
        case DF_DICTIONARY: result = dictionary(type); break;
        // After the range check, only DF_TABLE can reach this branch.
        default: result = table(); break;
    }
    --depth_;
    return result;
}

ConstantSP ValueReader::scalar(int type) {
    switch (type) {
        case DT_VOID: {
            char mark = 0;
            get(in_.readChar(mark), "a void mark");
            // Only the two low bits may be set, and they become the two flags passed to newVoid. A
            // negative char also fails this test.
            if (mark & ~3) corrupt("Corrupt input: unknown void mark " + std::to_string((int)mark) + ".");
            return newVoid(mark & 1, mark & 2);
        }
        case DT_BOOL:
        case DT_CHAR: {
            char c = 0;
            get(in_.readChar(c), "a scalar");
            if (type == DT_BOOL && c != 0 && c != 1 && c != BOOL_NULL)
                corrupt("Corrupt input: " + std::to_string((int)c) + " is not a boolean.");
            ConstantSP s = newScalar(type, 0);
            if (type == DT_BOOL) s->setBool(c);
            else s->setChar(c);
            return s;
        }
        case DT_SHORT: {
            short v = 0;
            get(in_.readShort(v), "a scalar");
            ConstantSP s = newScalar(type, 0);
            s->setShort(v);
            return s;
        }
        case DT_FLOAT: {
            float v = 0;
            get(in_.readFloat(v), "a scalar");
            ConstantSP s = newScalar(type, 0);
            s->setFloat(v);
            return s;
        }
        case DT_DOUBLE: {
            double v = 0;
            get(in_.readDouble(v), "a scalar");
            ConstantSP s = newScalar(type, 0);
            s->setDouble(v);
            return s;
        }
        case DT_STRING:
        case DT_SYMBOL:
        case DT_BLOB: {
            std::string text = readText("a string scalar");
            ConstantSP s = newScalar(type, 0);
            s->setString(QuorinString(text));
            return s;
        }
        case DT_DURATION: {
            int unit = 0, length = 0;
            get(in_.readInt(unit), "a duration unit");
            get(in_.readInt(length), "a duration length");
            return newDuration(unit, length);
        }
        case DT_DECIMAL32:
        case DT_DECIMAL64:
        case DT_DECIMAL128: {
            int scale = readScale(type);
            // The 128-bit form is copied byte for byte from the stream into raw; the narrower
            // forms widen by sign.
            int128 raw = 0;
            if (type == DT_DECIMAL32) {
                int v = 0;
                get(in_.readInt(v), "a decimal");
                raw = v;
            } else if (type == DT_DECIMAL64) {
                long long v = 0;
                get(in_.readLong(v), "a decimal");
                raw = v;
            } else {
                get(in_.readBytes(reinterpret_cast<char*>(&raw), 16), "a decimal");
            }
            return newDecimal(type, scale, raw);
        }
        default: break;
    }
    // Types with no case above are read by width; a 4-byte type, for example, is read as an int
    // and stored with setInt.
    switch (Util::getTypeWidth(type)) {
        case 4: {
            int v = 0;
            get(in_.readInt(v), "a scalar");
            ConstantSP s = newScalar(type, 0);
            s->setInt(v);
            return s;
        }
        case 8: {
            long long v = 0;
            get(in_.readLong(v), "a scalar");
            ConstantSP s = newScalar(type, 0);
            s->setLong(v);
            return s;
        }
        case 16: {
            unsigned char raw[16];
            get(in_.readBytes(reinterpret_cast<char*>(raw), 16), "a scalar");
            ConstantSP s = newScalar(type, 0);
            s->setBinary(raw, 16);
            return s;
        }
        default: refuse("Cannot unmarshal a scalar of " + typeText(type) + ".");
    }
}

ConstantSP ValueReader::vector(int form, int type) {
    if (isArrayType(type)) {
        // Array types are accepted only as vectors, and the count read next is their row count.
        if (form != DF_VECTOR) refuse("Cannot unmarshal a pair of arrays.");
        return arrayVector(type, readCount("the row count of an array vector"));
    }
    bool objects = Util::isAnyVectorType(type);
    if (!objects && !isMarshallableElement(type)) refuse("Cannot unmarshal a vector of " + typeText(type) + ".");
    INDEX n = readCount("the size of a vector");
    if (form == DF_PAIR && n != 2) corrupt("Corrupt input: a pair of " + std::to_string(n) + " items.");
    // Only decimal vectors carry a scale byte, between the size and the elements.
    int scale = isDecimalType(type) ? readScale(type) : 0;
    ConstantSP v;
    if (objects) {
        char tuple = 0;
        get(in_.readChar(tuple), "the tuple mark of an ANY vector");
        if (tuple != 0 && tuple != 1) corrupt("Corrupt input: unknown tuple mark " + std::to_string((int)tuple) + ".");
        v = anyElements(type, n, tuple == 1);
    } else {
        v = elements(type, n, scale);
    }
    return form == DF_PAIR ? newPair(v) : v;
}

ConstantSP ValueReader::elements(int type, INDEX n, int scale) {
    if (type == DT_STRING || type == DT_BLOB) return stringElements(type, n);
    if (type == DT_SYMBOL) return symbolElements(n);
    return fixedElements(type, n, scale);
}

namespace {

// Reads `bytes` raw bytes into a malloc'd buffer. With the input's end
// unknown the buffer grows only as bytes arrive, so a forged size costs no
// more memory than the bytes actually sent.
RawBuffer readRaw(DataInputStream& in, long long bytes, IO_ERR& err) {
    err = OK;
    // With a known end the buffer is sized at once. Otherwise it starts at min(bytes, 1 MiB) and
    // doubles. Example: 3 MiB from an open stream reads 1 MiB, grows to 2 MiB, reads 1 MiB, grows
    // to 3 MiB, then reads the last 1 MiB.
    long long cap = in.remaining() >= 0 ? bytes : std::min(bytes, GROW_START);
    // At least one byte is requested, so a zero-size read still yields a non-null buffer.
    RawBuffer buf(static_cast<char*>(std::malloc((std::size_t)std::max(cap, 1LL))));
    if (!buf) throw MemoryException();
    long long have = 0;
    while (have < bytes) {
        if (have == cap) {
            cap = std::min(bytes, cap * 2);
            char* grown = static_cast<char*>(std::realloc(buf.get(), (std::size_t)cap));
            if (grown == nullptr) throw MemoryException();
            // realloc has already freed or moved the old block, so it is released rather than
            // freed by reset.
            buf.release();
            buf.reset(grown);
        }
        long long chunk = cap - have;
        err = in.readBytes(buf.get() + have, (std::size_t)chunk);
        // On a read error the buffer is dropped and err carries the reason.
        if (err != OK) return RawBuffer();
        have += chunk;
    }
    return buf;
}

// Storage for the elements of a vector, released with free(). Large blocks
// ask for transparent huge pages: filling 80 MB in 4 KB pages costs more in
// page faults than the copy itself.
char* allocateElements(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t(2) << 20;
    // Blocks under 4 MiB use plain malloc. Larger ones are rounded up to a multiple of 2 MiB, as
    // aligned_alloc requires: 5 MiB becomes 6 MiB. madvise is only a hint, and its result does not
    // change what is returned.
    if (bytes < 2 * kHuge) return static_cast<char*>(std::malloc(bytes));
    std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<char*>(p);
}

}  // namespace

ConstantSP ValueReader::fixedElements(int type, INDEX n, int scale) {
    long long bytes = (long long)n * Util::getTypeWidth(type);
    need(bytes, "a vector");
    // The direct path needs every byte already present. Booleans take the path below so each byte
    // can be validated first.
    if (n > 0 && in_.remaining() >= bytes && type != DT_BOOL) {
        // All bytes are at hand: they go straight into the vector's storage, a
        // block at a time, and each block is checked for nulls while it is
        // still in cache.
        char* data = allocateElements((std::size_t)bytes);
        if (data == nullptr) throw MemoryException();
        VectorSP v = Util::adoptVector((DATA_TYPE)type, n, scale, data, true);
        // If no vector came back, data is freed here and the elements are read by the path below.
        if (v.isNull()) {
            std::free(data);
        } else {
            int width = Util::getTypeWidth(type);
            constexpr INDEX kBlock = 16384;
            bool nulls = false;
            // With n 40000, the blocks hold 16384, 16384 and 7232 elements. Once a null has been
            // found, hasNull is no longer called.
            for (INDEX start = 0; start < n; start += kBlock) {
                int len = (int)std::min<INDEX>(kBlock, n - start);
                get(in_.readBytes(data + (std::size_t)start * width, (std::size_t)len * width), "the elements of a vector");
                nulls = nulls || v->hasNull(start, len);
            }
            v->setNullFlag(nulls);
            return v;
        }
    }
    IO_ERR err;
    RawBuffer data = readRaw(in_, bytes, err);
    get(err, "the elements of a vector");
    if (type == DT_BOOL) {
        const char* p = data.get();
        for (INDEX i = 0; i < n; i++) {
            if (p[i] != 0 && p[i] != 1 && p[i] != BOOL_NULL)
                corrupt("Corrupt input: " + std::to_string((int)p[i]) + " is not a boolean.");
        }
    }
    return adoptFixedVector(type, n, scale, data.release());
}

ConstantSP ValueReader::stringElements(int type, INDEX n) {
    // Each string costs at least its four-byte length prefix. When the end is unknown, the
    // reservation is capped at BLOCK, so a claimed count reserves no memory ahead of the data.
    need((long long)n * 4, "a string vector");
    std::vector<QuorinString> items;
    items.reserve(in_.remaining() >= 0 ? (std::size_t)n : std::min<std::size_t>(n, BLOCK));
    std::string text;
    for (INDEX i = 0; i < n; i++) {
        get(in_.readString(text), "a string");
        items.emplace_back(text.data(), text.size());
    }
    return newStringVector(type, items);
}

ConstantSP ValueReader::symbolElements(INDEX n) {
    int count = readCount("the symbol count of a symbol vector");
    // The stream holds a base of count strings, then n int codes that index it, and each part
    // takes at least 4 bytes per entry.
    need((long long)count * 4 + (long long)n * 4, "a symbol vector");
    std::vector<QuorinString> symbols;
    symbols.reserve(in_.remaining() >= 0 ? (std::size_t)count : std::min<std::size_t>(count, BLOCK));
    std::string text;
    for (int i = 0; i < count; i++) {
        get(in_.readString(text), "a symbol");
        symbols.emplace_back(text.data(), text.size());
    }
    if (n > 0 && in_.remaining() >= (long long)n * 4) {
        // All codes are at hand: read into the vector's storage a block at a time, each block
        // checked and mapped to the new base while it is still in cache.
        std::vector<int> to;
        // to maps each code of the stream's base to the code of the same symbol in the new
        // vector's base. A mapped code of 0 counts as null.
        VectorSP v = emptySymbolVector(symbols, n, to);
        int* out = static_cast<int*>(v->getDataArray());
        constexpr INDEX kBlock = 16384;
        bool nulls = false;
        for (INDEX start = 0; start < n; start += kBlock) {
            int len = (int)std::min<INDEX>(kBlock, n - start);
            get(in_.readBytes(reinterpret_cast<char*>(out + start), (std::size_t)len * 4), "the codes of a symbol vector");
            for (int j = 0; j < len; j++) {
                int c = out[start + j];
                // A code outside [0, count) cannot index the base that was read.
                if (c < 0 || c >= count)
                    corrupt("Corrupt input: symbol code " + std::to_string(c) + " is outside a base of " +
                            std::to_string(count) + " symbols.");
                out[start + j] = to[c];
                nulls |= to[c] == 0;
            }
        }
        v->setNullFlag(nulls);
        return v;
    }
    IO_ERR err;
    RawBuffer raw = readRaw(in_, (long long)n * 4, err);
    get(err, "the codes of a symbol vector");
    const int* codes = reinterpret_cast<const int*>(raw.get());
    for (INDEX i = 0; i < n; i++) {
        if (codes[i] < 0 || codes[i] >= count)
            corrupt("Corrupt input: symbol code " + std::to_string(codes[i]) + " is outside a base of " +
                    std::to_string(count) + " symbols.");
    }
    return newSymbolVector(symbols, std::vector<int>(codes, codes + n));
}

ConstantSP ValueReader::anyElements(int type, INDEX n, bool tuple) {
    need((long long)n * 3, "an ANY vector");  // the smallest value is a flag and a version
    std::vector<ConstantSP> items;
    items.reserve(in_.remaining() >= 0 ? (std::size_t)n : std::min<std::size_t>(n, BLOCK));
    // Each item goes through read(), so it carries its own flag and counts toward the depth limit.
    for (INDEX i = 0; i < n; i++) items.push_back(read());
    return newAnyVector(type, items, tuple);
}

ConstantSP ValueReader::nestedVector(const char* what) {
    ConstantSP v = read();
    // Pairs, matrices and scalars are rejected here, even when their elements would fit.
    if (v->getForm() != DF_VECTOR) corrupt(std::string("Corrupt input: ") + what + " is not a vector.");
    return v;
}

ConstantSP ValueReader::arrayVector(int type, INDEX rows) {
    int elem = type - ARRAY_TYPE_BASE;
    if (!isMarshallableElement(elem))
        refuse("Cannot unmarshal an array vector of " + typeText(elem) + ".");
    // rows int offsets follow, each one the end index of its row in the value vector.
    need((long long)rows * 4, "the offsets of an array vector");
    IO_ERR err;
    RawBuffer raw = readRaw(in_, (long long)rows * 4, err);
    get(err, "the offsets of an array vector");
    const int* p = reinterpret_cast<const int*>(raw.get());
    std::vector<int> ends(p, p + rows);
    // Offsets start from 0 and must never fall. Example: ends [2, 2, 5] describe rows of 2, 0 and
    // 3 values, and the value vector must then hold exactly 5. With no rows, prev stays 0 and the
    // values must be empty.
    int prev = 0;
    for (int e : ends) {
        if (e < prev) corrupt("Corrupt input: the offsets of an array vector decrease.");
        prev = e;
    }
    ConstantSP values = nestedVector("the values of an array vector");
    if (values->getType() != elem) corrupt("Corrupt input: the values of an array vector have another type.");
    if (values->size() != prev)
        corrupt("Corrupt input: an array vector ends at " + std::to_string(prev) + " but holds " +
                std::to_string(values->size()) + " values.");
    return newArrayVector(type, ends, values);
}

ConstantSP ValueReader::matrix(int type) {
    if (!isMarshallableElement(type)) refuse("Cannot unmarshal a matrix of " + typeText(type) + ".");
    INDEX rows = readCount("the rows of a matrix");
    INDEX cols = readCount("the columns of a matrix");
    // The product is formed in long long, so a claim past INT_MAX is caught rather than wrapped.
    if ((long long)rows * cols > INT_MAX) corrupt("Corrupt input: a matrix of more than 2^31 cells.");
    char mask = 0;
    get(in_.readChar(mask), "the label mask of a matrix");
    // Bit 0 announces row labels and bit 1 column labels, read in that order before the cells.
    if (mask & ~3) corrupt("Corrupt input: unknown matrix label mask " + std::to_string((int)mask) + ".");
    ConstantSP rowLabels, colLabels;
    if (mask & 1) {
        rowLabels = nestedVector("the row labels of a matrix");
        if (rowLabels->size() != rows) corrupt("Corrupt input: the row labels do not match the rows of a matrix.");
    }
    if (mask & 2) {
        colLabels = nestedVector("the column labels of a matrix");
        if (colLabels->size() != cols)
            corrupt("Corrupt input: the column labels do not match the columns of a matrix.");
    }
    ConstantSP cells = nestedVector("the cells of a matrix");
    if (cells->getType() != type || cells->size() != rows * cols)
        corrupt("Corrupt input: the cells do not fit the matrix.");
    return newMatrix(rows, cols, cells, rowLabels, colLabels);
}

ConstantSP ValueReader::set(int type) {
    ConstantSP keys = nestedVector("the keys of a set");
    // Set keys must have the type named in the flag.
    if (keys->getType() != type) corrupt("Corrupt input: the keys of a set have another type.");
    return newSet(type, keys);
}

ConstantSP ValueReader::dictionary(int type) {
    // For a dictionary the flag's type is the value type. The key type comes in its own byte, and
    // both are checked against the decoded vectors.
    int keyType = readElementType("the key type of a dictionary");
    int valueType = readElementType("the value type of a dictionary");
    char ordered = 0;
    get(in_.readChar(ordered), "the order mark of a dictionary");
    if (valueType != type || (ordered != 0 && ordered != 1))
        corrupt("Corrupt input: inconsistent dictionary header.");
    ConstantSP keys = nestedVector("the keys of a dictionary");
    ConstantSP values = nestedVector("the values of a dictionary");
    if (keys->getType() != keyType || values->getType() != valueType)
        corrupt("Corrupt input: the keys or values of a dictionary have another type.");
    if (keys->size() != values->size()) corrupt("Corrupt input: a dictionary with more keys than values or fewer.");
    return newDictionary(keyType, valueType, ordered == 1, keys, values);
}

ConstantSP ValueReader::table() {
    std::string name = readText("the name of a table");
    int cols = readCount("the column count of a table");
    need((long long)cols * 4, "the column names of a table");
    std::vector<std::string> names;
    // The reservation is capped at BLOCK because need() bounds cols only when the end is known.
    names.reserve(std::min(cols, BLOCK));
    for (int i = 0; i < cols; i++) names.push_back(readText("a column name"));
    std::vector<ConstantSP> columns;
    columns.reserve(names.size());
    for (int i = 0; i < cols; i++) {
        columns.push_back(nestedVector("a table column"));
        // Every column must match the first in length. With zero columns the loop never runs and
        // an empty table is built.
        if (columns.back()->size() != columns.front()->size())
            corrupt("Corrupt input: the columns of a table differ in length.");
    }
    return newTable(name, names, columns);
}

}  // namespace marshal
}  // namespace qrn
