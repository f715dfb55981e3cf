// Short DNA sequences packed into one LONG: two bits per base (A 0, C 1,
// G 2, T 3), the first base highest, the length in bits 56 to 60. Up to 28
// bases fit; a sequence with another letter (N for an unknown base) or too
// long to fit packs to null.
#include <string>

#include "Executors.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

constexpr int kMaxBases = 28;
constexpr int kLengthShift = 56;

int baseCode(char ch) {
    switch (ch) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return -1;
    }
}

long long encode(const char* s, size_t n) {
    if (n == 0 || n > kMaxBases) return LONG_NULL;
    long long code = 0;
    for (size_t i = 0; i < n; ++i) {
        int b = baseCode(s[i]);
        if (b < 0) return LONG_NULL;
        code = (code << 2) | b;
    }
    return code | (static_cast<long long>(n) << kLengthShift);
}

// The text of a code, or false for a value that is no code.
bool decode(long long code, std::string& out) {
    out.clear();
    if (code == LONG_NULL || code < 0) return false;
    long long n = code >> kLengthShift;
    if (n < 1 || n > kMaxBases) return false;
    long long bases = code & ((1LL << (2 * n)) - 1);
    if (code != (bases | (n << kLengthShift))) return false;
    static const char letters[] = "ACGT";
    for (long long i = n - 1; i >= 0; --i) out += letters[(bases >> (2 * i)) & 3];
    return true;
}

const ConstantSP& sequences(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || !isText(x) || x->isMatrix()) c.fail("X must be a string scalar or vector.");
    return x;
}

// encodeShortGenomeSeq(X): each DNA sequence of up to 28 bases packed into a LONG.
ConstantSP encodeShortGenomeSeqFn(Call& c) {
    const ConstantSP& x = sequences(c);
    if (x->isScalar()) {
        std::string s = x->getString();
        return longScalar(encode(s.data(), s.size()));
    }
    long long* out;
    VectorSP r = newLongs(x->size(), out);
    bool nulls = false;
    for (INDEX i = 0; i < x->size(); ++i) {
        std::string s = x->getString(i);
        out[i] = encode(s.data(), s.size());
        nulls |= out[i] == LONG_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

// decodeShortGenomeSeq(X): the DNA sequence of each packed LONG; null for a value that is no code.
ConstantSP decodeShortGenomeSeqFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || (x->getCategory() != INTEGRAL && x->getType() != DT_VOID) || x->isMatrix())
        c.fail("X must be an integer scalar or vector.");
    std::string s;
    if (x->isScalar()) return new String(decode(x->isNull() ? LONG_NULL : x->getLong(), s) ? s : std::string());
    Longs in(x);
    VectorSP r = Util::createVector(DT_STRING, in.size());
    for (INDEX i = 0; i < in.size(); ++i) r->setString(i, decode(in.data()[i], s) ? s : std::string());
    r->setNullFlag(true);
    return r;
}

// genShortGenomeSeq(X, window): the packed code of the window of bases ending at each position of a DNA
// sequence; null until the window is full and where the window holds another letter.
ConstantSP genShortGenomeSeqFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || !isText(x) || !x->isScalar()) c.fail("X must be a string scalar.");
    long long w = positiveInt(c[1], c.name, "window");
    if (w > kMaxBases) c.fail("window must be at most 28.");
    std::string s = x->isNull() ? std::string() : x->getString();
    INDEX n = static_cast<INDEX>(s.size());
    long long* out;
    VectorSP r = newLongs(n, out);
    long long mask = (1LL << (2 * w)) - 1, bases = 0;
    INDEX valid = 0;  // known bases ending here
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        int b = baseCode(s[i]);
        if (b < 0) {
            valid = 0;
            bases = 0;
        } else {
            ++valid;
            bases = ((bases << 2) | b) & mask;
        }
        out[i] = valid >= w ? bases | (w << kLengthShift) : LONG_NULL;
        nulls |= out[i] == LONG_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

}  // namespace

const Family genomeSequences{{
    fn<"encodeShortGenomeSeq", &encodeShortGenomeSeqFn>(1, 1, Kind::Scalar, "encodeShortGenomeSeq(X)"),
    fn<"decodeShortGenomeSeq", &decodeShortGenomeSeqFn>(1, 1, Kind::Scalar, "decodeShortGenomeSeq(X)"),
    fn<"genShortGenomeSeq", &genShortGenomeSeqFn>(2, 2, Kind::Series, "genShortGenomeSeq(X, window)"),
}};

}  // namespace qrn::builtin
