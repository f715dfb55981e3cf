// Bytes in and out: md5 digests (OpenSSL), compress / decompress of vectors
// (LZ4 or Zstandard), and pack / unpack of binary records with format strings
// in the manner of Python's struct module.
#include <lz4.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "StringVector.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Hashes in one call and throws on failure. Each digest byte becomes two lowercase hex digits,
// high nibble first, so byte 0xA3 gives "a3" and the text is twice the digest length.
std::string md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1)
        throw RuntimeException("md5: the digest failed");
    static const char hex[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) out[2 * i] = hex[digest[i] >> 4], out[2 * i + 1] = hex[digest[i] & 15];
    return out;
}

// md5(X): the hexadecimal MD5 digest of a string (or of each string of a vector).
ConstantSP md5Fn(Call& c) {
    const ConstantSP& x = c[0];
    // A text value or a BLOB is accepted. A scalar gives one STRING, and a vector gives a STRING
    // vector of the same length with one digest per element.
    if (!isText(x) && x->getType() != DT_BLOB) c.fail("X must be a string or a string vector");
    if (x->isScalar()) return new String(md5Hex(x->getString()));
    VectorSP out = Util::createVector(DT_STRING, x->size());
    for (INDEX i = 0; i < x->size(); ++i) out->setString(i, md5Hex(x->getString(i)));
    return out;
}

// ---- compress / decompress ----
//
// A compressed value is a BLOB: "QZC1", method (1 LZ4, 2 Zstandard), the data
// type, the decimal scale, the element count and the raw size, then the
// compressed bytes. Texts are laid out as length-prefixed bytes first.

constexpr char kMagic[4] = {'Q', 'Z', 'C', '1'};

#pragma pack(push, 1)
// Packing removes padding, so the header is 4+1+1+4+8+8 = 26 bytes. Its fields are copied in host
// byte order by both compress and decompress.
struct Header {
    char magic[4];
    unsigned char method;
    unsigned char type;
    int scale;
    long long count;
    long long rawSize;
};
#pragma pack(pop)

bool isTextType(DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL || t == DT_BLOB; }

// Lays the vector out as raw bytes, writes the header, then appends the compressed bytes and
// returns the lot as a BLOB. The method defaults to "lz4"; any other text than "lz4" or "zstd"
// fails.
ConstantSP compressFn(Call& c) {
    const ConstantSP& x = c[0];
    std::string method = c.size() > 1 ? requireText(c[1], c.name, "method") : "lz4";
    unsigned char code = method == "lz4" ? 1 : method == "zstd" ? 2 : 0;
    if (!code) c.fail("method must be \"lz4\" or \"zstd\"");
    if (!x->isVector() || x->getType() == DT_ANY) c.fail("X must be a vector of one type");
    DATA_TYPE t = x->getType();
    INDEX n = x->size();
    std::string raw;
    if (isTextType(t)) {
        // Each text is a 4-byte length in host order followed by its bytes, so ["ab", "c"] makes
        // 4+2+4+1 = 11 raw bytes.
        for (INDEX i = 0; i < n; ++i) {
            std::string s = x->getString(i);
            unsigned int len = static_cast<unsigned int>(s.size());
            raw.append(reinterpret_cast<const char*>(&len), sizeof len);
            raw += s;
        }
    } else {
        int unit = x->getUnitLength();
        void* data = static_cast<Vector*>(x.get())->getDataArray();
        // Fixed-width vectors are copied straight from their data array, unit*n bytes. A vector
        // without a unit length, or without a data array while it has elements, is rejected.
        if (unit <= 0 || (!data && n > 0)) c.fail("X must be a vector of fixed-width elements or texts");
        if (n > 0) raw.assign(static_cast<const char*>(data), static_cast<size_t>(unit) * n);
    }
    std::string out(sizeof(Header), '\0');
    Header h;
    std::memcpy(h.magic, kMagic, 4);
    h.method = code;
    h.type = static_cast<unsigned char>(t);
    // The scale is stored so that decompress can rebuild the vector with it.
    h.scale = x->getExtraParam();
    h.count = n;
    h.rawSize = static_cast<long long>(raw.size());
    std::memcpy(out.data(), &h, sizeof h);
    if (code == 1) {
        // LZ4 takes int sizes, so input beyond its limit is refused rather than truncated.
        if (raw.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) c.fail("X is too large for LZ4; use \"zstd\"");
        int bound = LZ4_compressBound(static_cast<int>(raw.size()));
        // The buffer is grown to the worst-case bound first, then shrunk to the bytes actually
        // written.
        out.resize(sizeof h + bound);
        int written = LZ4_compress_default(raw.data(), out.data() + sizeof h, static_cast<int>(raw.size()), bound);
        // A zero result is tolerated only for empty input.
        if (written <= 0 && !raw.empty()) throw RuntimeException("compress: LZ4 failed");
        out.resize(sizeof h + written);
    } else {
        size_t bound = ZSTD_compressBound(raw.size());
        out.resize(sizeof h + bound);
        // Zstandard at compression level 3.
        size_t written = ZSTD_compress(out.data() + sizeof h, bound, raw.data(), raw.size(), 3);
        if (ZSTD_isError(written)) throw RuntimeException(std::string("compress: ") + ZSTD_getErrorName(written));
        out.resize(sizeof h + written);
    }
    return new String(out, true);
}

// Checks the header, decompresses exactly rawSize bytes, then rebuilds the vector from the stored
// type, scale and count.
ConstantSP decompressFn(Call& c) {
    const ConstantSP& x = c[0];
    if (!x->isScalar() || (x->getType() != DT_BLOB && x->getType() != DT_STRING))
        c.fail("X must be a value made by compress");
    std::string in = x->getString();
    Header h;
    if (in.size() < sizeof h) c.fail("X is not a value made by compress");
    std::memcpy(&h, in.data(), sizeof h);
    // count is capped at INT_MAX before it becomes an INDEX.
    if (std::memcmp(h.magic, kMagic, 4) != 0 || (h.method != 1 && h.method != 2) || h.count < 0 || h.rawSize < 0 ||
        h.count > INT_MAX)
        c.fail("X is not a value made by compress");
    std::string raw(static_cast<size_t>(h.rawSize), '\0');
    const char* src = in.data() + sizeof h;
    size_t srcSize = in.size() - sizeof h;
    if (h.method == 1) {
        if (h.rawSize > LZ4_MAX_INPUT_SIZE) c.fail("X is corrupt");
        int got = LZ4_decompress_safe(src, raw.data(), static_cast<int>(srcSize), static_cast<int>(raw.size()));
        // A short or failed decode both fail, because the byte count must match rawSize exactly.
        if (got != h.rawSize) c.fail("X is corrupt");
    } else {
        size_t got = ZSTD_decompress(raw.data(), raw.size(), src, srcSize);
        if (ZSTD_isError(got) || got != raw.size()) c.fail("X is corrupt");
    }
    DATA_TYPE t = static_cast<DATA_TYPE>(h.type);
    INDEX n = static_cast<INDEX>(h.count);
    // Text vectors start empty and grow by append. Fixed-width ones are created with n elements
    // and filled by one copy.
    VectorSP out = Util::createVector(t, isTextType(t) ? 0 : n, -1, true, h.scale);
    // A type code the vector factory does not know yields a null vector.
    if (out.isNull()) c.fail("X holds an unknown type");
    if (isTextType(t)) {
        size_t p = 0;
        for (INDEX i = 0; i < n; ++i) {
            unsigned int len;
            // Both the length prefix and its body are bounds-checked before reading, so a
            // truncated stream fails instead of reading past raw.
            if (p + sizeof len > raw.size()) c.fail("X is corrupt");
            std::memcpy(&len, raw.data() + p, sizeof len);
            p += sizeof len;
            if (p + len > raw.size()) c.fail("X is corrupt");
            if (!out->append(new String(std::string(raw.data() + p, len), t == DT_BLOB))) c.fail("X is corrupt");
            p += len;
        }
    } else {
        int unit = out->getUnitLength();
        // unit*n must equal rawSize. For example, 3 elements of 8 bytes need exactly 24 raw bytes.
        if (static_cast<long long>(unit) * n != h.rawSize || (n > 0 && !out->getDataArray())) c.fail("X is corrupt");
        if (n > 0) std::memcpy(out->getDataArray(), raw.data(), raw.size());
        // The bytes were copied in behind the vector's back, so the null flag is recomputed by
        // scanning until the first null.
        bool nulls = false;
        for (INDEX i = 0; i < n && !nulls; ++i) nulls = out->isNull(i);
        out->setNullFlag(nulls);
    }
    return out;
}

// ---- pack / unpack ----

struct Item {
    char code;
    // A count of 0 is allowed; "0s" reads or writes no bytes.
    int count;  // repeat count, or the byte length of 's'
};

struct Format {
    // With no prefix character, native sizes, native alignment and little-endian order apply.
    bool little = true;
    bool native = true;  // '@': native sizes and alignment
    std::vector<Item> items;
};

// Sizes in native mode. A result of 0 marks an unknown code, which parseFormat uses to reject it.
int itemSize(char code) {
    switch (code) {
        case 'x': case 'c': case 'b': case 'B': case '?': case 's': return 1;
        case 'h': case 'H': return 2;
        case 'i': case 'I': case 'f': return 4;
        case 'l': case 'L': return 8;  // native long on this platform; standard sizes below
        case 'q': case 'Q': case 'd': return 8;
        default: return 0;
    }
}

// Standard mode differs from native only for 'l' and 'L', which take 4 bytes instead of 8.
int standardSize(char code) { return (code == 'l' || code == 'L') ? 4 : itemSize(code); }

// The optional first character sets the mode: '@' is native little-endian, '=' and '<' are
// standard little-endian, and '>' and '!' are standard big-endian. Each item is an optional
// decimal count followed directly by a code, so "3h 10s" gives {h,3} and {s,10}. Whitespace is
// skipped only between items.
Format parseFormat(const std::string& f, const char* fn) {
    Format out;
    size_t i = 0;
    if (i < f.size() && std::strchr("@=<>!", f[i])) {
        char o = f[i++];
        out.native = o == '@';
        out.little = o == '<' || o == '@' || o == '=';
    }
    while (i < f.size()) {
        if (std::isspace(static_cast<unsigned char>(f[i]))) {
            ++i;
            continue;
        }
        int count = 1;
        if (std::isdigit(static_cast<unsigned char>(f[i]))) {
            count = 0;
            while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
                count = count * 10 + (f[i++] - '0');
                // The check runs after every digit, so the count cannot overflow int.
                if (count > 1 << 24) fail(fn, "format has too large a count");
            }
            if (i >= f.size()) fail(fn, "format ends with a count");
        }
        char code = f[i++];
        if (!itemSize(code)) fail(fn, std::string("format has an unknown code '") + code + "'");
        out.items.push_back({code, count});
    }
    return out;
}

int sizeOf(const Format& f, char code) { return f.native ? itemSize(code) : standardSize(code); }

// Only native mode aligns. The buffer gets zero bytes until its size is a multiple of the item
// size; after one byte, an 'i' adds 3 bytes to reach offset 4. 's' and 'x' are never aligned.
void pad(std::string& buf, const Format& f, char code) {
    if (!f.native) return;
    int align = itemSize(code);
    if (code == 's' || code == 'x' || align <= 1) return;
    while (buf.size() % align) buf += '\0';
}

// Writes the low size bytes of v. 0x0102 with size 2 gives 02 01 little-endian and 01 02
// big-endian.
void putInt(std::string& buf, unsigned long long v, int size, bool little) {
    for (int k = 0; k < size; ++k) {
        int shift = little ? 8 * k : 8 * (size - 1 - k);
        buf += static_cast<char>((v >> shift) & 0xFF);
    }
}

// The inverse of putInt, giving an unsigned value that the caller sign-extends as needed.
unsigned long long getInt(const unsigned char* p, int size, bool little) {
    unsigned long long v = 0;
    for (int k = 0; k < size; ++k) {
        int shift = little ? 8 * k : 8 * (size - 1 - k);
        v |= static_cast<unsigned long long>(p[k]) << shift;
    }
    return v;
}

// pack(format, args...): the bytes of the values laid out by the format.
ConstantSP packFn(Call& c) {
    Format f = parseFormat(requireText(c[0], c.name, "format"), c.name);
    std::string buf;
    size_t arg = 1;
    // Values are taken in order from argument 1 on. Running out, or reaching a non-scalar, fails.
    auto next = [&]() -> const ConstantSP& {
        if (arg >= c.size()) c.fail("The format needs more values than were given");
        const ConstantSP& v = c[arg++];
        if (!v->isScalar()) c.fail("The values must be scalars");
        return v;
    };
    for (const Item& it : f.items) {
        int size = sizeOf(f, it.code);
        pad(buf, f, it.code);
        if (it.code == 'x') {
            // 'x' writes count zero bytes and consumes no value.
            buf.append(it.count, '\0');
            continue;
        }
        if (it.code == 's') {
            // 's' takes one value and cuts or zero-pads it to count bytes.
            std::string s = next()->getString();
            s.resize(it.count, '\0');
            buf += s;
            continue;
        }
        for (int k = 0; k < it.count; ++k) {
            const ConstantSP& v = next();
            if (v->isNull()) c.fail("The values must not be null");
            switch (it.code) {
                case 'c': {
                    // 'c' takes a CHAR or a text of exactly one byte.
                    std::string s = v->getType() == DT_CHAR ? std::string(1, v->getChar()) : v->getString();
                    if (s.size() != 1) c.fail("'c' takes a string of one byte");
                    buf += s;
                    break;
                }
                case '?': buf += static_cast<char>(v->getBool() ? 1 : 0); break;
                // Floats and doubles are written as their IEEE bit patterns in the chosen byte
                // order.
                case 'f': {
                    float x = v->getFloat();
                    unsigned int bits;
                    std::memcpy(&bits, &x, 4);
                    putInt(buf, bits, 4, f.little);
                    break;
                }
                case 'd': {
                    double x = v->getDouble();
                    unsigned long long bits;
                    std::memcpy(&bits, &x, 8);
                    putInt(buf, bits, 8, f.little);
                    break;
                }
                default: {
                    if (v->getCategory() != INTEGRAL && v->getType() != DT_BOOL)
                        c.fail(std::string("'") + it.code + "' takes an integer");
                    long long x = v->getLong();
                    bool isUnsigned = std::isupper(static_cast<unsigned char>(it.code));
                    // Range follows the item size. 'h' (16 bits) allows -32768..32767 and 'B'
                    // allows 0..255. 'q' is never range-checked, and 'Q' rejects only negatives.
                    int bits = 8 * size;
                    if (isUnsigned) {
                        if (x < 0 || (bits < 64 && static_cast<unsigned long long>(x) >> bits))
                            c.fail(std::string("The value is out of range for '") + it.code + "'");
                    } else if (bits < 64) {
                        long long lo = -(1LL << (bits - 1)), hi = (1LL << (bits - 1)) - 1;
                        if (x < lo || x > hi) c.fail(std::string("The value is out of range for '") + it.code + "'");
                    }
                    putInt(buf, static_cast<unsigned long long>(x), size, f.little);
                }
            }
        }
    }
    // Surplus values are an error, so the argument count must match the format exactly.
    if (arg != c.size()) c.fail("More values were given than the format takes");
    return new String(buf, true);
}

// unpack(format, bytes): a tuple of the values the format reads from the bytes.
ConstantSP unpackFn(Call& c) {
    Format f = parseFormat(requireText(c[0], c.name, "format"), c.name);
    if (!c[1]->isScalar() || (c[1]->getType() != DT_BLOB && c[1]->getType() != DT_STRING))
        c.fail("bytes must be a BLOB or a STRING");
    std::string in = c[1]->getString();
    size_t pos = 0;
    VectorSP out = Util::createVector(DT_ANY, 0);
    auto need = [&](size_t n) {
        if (pos + n > in.size()) c.fail("bytes is shorter than the format");
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
    for (const Item& it : f.items) {
        int size = sizeOf(f, it.code);
        // Native alignment rounds pos up to a multiple of the size: pos 1 before an 'i' becomes
        // (1+3)/4*4 = 4. Padding bytes are skipped unread.
        if (f.native && it.code != 's' && it.code != 'x' && size > 1) pos = (pos + size - 1) / size * size;
        if (it.code == 'x') {
            need(it.count);
            pos += it.count;
            continue;
        }
        if (it.code == 's') {
            need(it.count);
            // 's' yields a BLOB of exactly count bytes.
            out->append(new String(in.substr(pos, it.count), true));
            pos += it.count;
            continue;
        }
        for (int k = 0; k < it.count; ++k) {
            need(size);
            unsigned long long raw = getInt(p + pos, size, f.little);
            pos += size;
            ConstantSP v;
            switch (it.code) {
                // 'c' yields a one-byte BLOB, and 'f' is widened to a DOUBLE.
                case 'c': v = new String(std::string(1, static_cast<char>(raw)), true); break;
                case '?': v = new Bool(raw != 0); break;
                case 'f': {
                    unsigned int bits = static_cast<unsigned int>(raw);
                    float x;
                    std::memcpy(&x, &bits, 4);
                    v = new Double(x);
                    break;
                }
                case 'd': {
                    double x;
                    std::memcpy(&x, &raw, 8);
                    v = new Double(x);
                    break;
                }
                default: {
                    bool isUnsigned = std::isupper(static_cast<unsigned char>(it.code));
                    int bits = 8 * size;
                    long long x;
                    if (isUnsigned) {
                        // An unsigned 64-bit value above LLONG_MAX cannot be held in a LONG and
                        // fails.
                        if (bits == 64 && raw > static_cast<unsigned long long>(LLONG_MAX))
                            c.fail(std::string("'") + it.code + "' holds a value beyond LONG");
                        x = static_cast<long long>(raw);
                    } else {
                        // Narrower signed items are sign-extended by shifting up to bit 63 and
                        // back. 'h' with raw 0xFFFE gives -2.
                        x = bits == 64 ? static_cast<long long>(raw)
                                       : static_cast<long long>(raw << (64 - bits)) >> (64 - bits);
                    }
                    v = new Long(x);
                }
            }
            out->append(v);
        }
    }
    // Trailing bytes fail, so the format must consume the input exactly.
    if (pos != in.size()) c.fail("bytes is longer than the format");
    return out;
}

}  // namespace

// The numbers give the minimum and maximum argument counts. pack therefore takes a format plus at
// most 63 values.
const Family codecs{{
    fn<"md5", &md5Fn>(1, 1, Kind::Scalar, "md5(X)"),
    fn<"compress", &compressFn>(1, 2, Kind::Scalar, "compress(X, [method=\"lz4\"])"),
    fn<"decompress", &decompressFn>(1, 1, Kind::Scalar, "decompress(X)"),
    fn<"pack", &packFn>(1, 64, Kind::Scalar, "pack(format, args...)"),
    fn<"unpack", &unpackFn>(2, 2, Kind::Scalar, "unpack(format, bytes)"),
}};

}  // namespace qrn::builtin
