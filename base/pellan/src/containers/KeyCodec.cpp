/*
 * Maps engine types to the way their keys are held, and reads keys out of values. `keySpecOf`
 * chooses a mode from the type's category, and `accepts` decides which values may be looked up
 * against that spec. The `KeyCodec` specializations then convert one scalar or a block of vector
 * rows into 64-bit, 128-bit or text keys. Floating keys go through `doubleKey`, and decimal keys
 * are read unscaled at the spec's scale, so equal numbers yield equal keys.
 */
#include "KeyCodec.h"

#include <cstring>

#include "QuorinString.h"
#include "ScalarUtil.h"

namespace qrn::containers {

namespace {

// Equal doubles must hash equally: fold -0.0 into 0.0.
long long doubleKey(double d) {
    // Since -0.0 == 0.0 is true, the assignment replaces negative zero with positive zero and both
    // then copy to the same bits.
    if (d == 0.0) d = 0.0;
    long long bits;
    std::memcpy(&bits, &d, sizeof(bits));
    return bits;
}

// Used for decimal keys, which take a value of any numeric category.
bool isNumeric(DATA_CATEGORY c) { return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == DENARY; }

}  // namespace

DATA_CATEGORY keyCategoryOf(DATA_TYPE type) { return Util::getCategory(type); }

// The fields of `out` are filled even when the answer is false.
bool keySpecOf(DATA_TYPE type, int scale, KeySpec& out) {
    out.type = type;
    out.category = keyCategoryOf(type);
    out.scale = scale;
    switch (out.category) {
        case LOGICAL:
        case INTEGRAL:
        case TEMPORAL: out.mode = KeyMode::INTEGER; return true;
        case FLOATING: out.mode = KeyMode::FLOATING; return true;
        // Only DECIMAL128 needs 128 bits; the other decimal types are held in 64.
        case DENARY: out.mode = type == DT_DECIMAL128 ? KeyMode::DECIMAL128 : KeyMode::DECIMAL64; return true;
        case BINARY: out.mode = KeyMode::RAW128; return true;
        case LITERAL: out.mode = type == DT_BLOB ? KeyMode::BLOB : KeyMode::STRING; return true;
        default: return false;
    }
}

bool KeySpec::accepts(const Constant& value) const {
    DATA_CATEGORY c = value.getCategory();
    // A void value is accepted by every mode, ahead of the category checks.
    if (value.getType() == DT_VOID) return true;  // the null key
    switch (mode) {
        case KeyMode::INTEGER:
            // A temporal key is only looked up by the same unit; plain integers
            // don't mix with dates either.
            if (category == TEMPORAL) return value.getType() == type;
            return c == LOGICAL || c == INTEGRAL;
        // Logical and integral values are read through `getDouble`, so 2 and 2.0 give the same
        // key.
        case KeyMode::FLOATING: return c == LOGICAL || c == INTEGRAL || c == FLOATING;
        case KeyMode::DECIMAL64:
        case KeyMode::DECIMAL128: return isNumeric(c);
        case KeyMode::RAW128: return c == BINARY;
        case KeyMode::STRING:
        case KeyMode::BLOB: return c == LITERAL;
    }
    return false;
}

long long KeyCodec<long long>::readScalar(const KeySpec& spec, const Constant& value) {
    switch (spec.mode) {
        case KeyMode::FLOATING: return doubleKey(value.getDouble());
        // The unscaled integer at the set's scale: with scale 2, 1.5 reads as 150.
        case KeyMode::DECIMAL64: return value.getDecimal64(spec.scale);
        default: return value.getLong();
    }
}

void KeyCodec<long long>::readBlock(const KeySpec& spec, const Constant& vec, INDEX start, int count,
                                    long long* out) {
    switch (spec.mode) {
        case KeyMode::FLOATING: {
            double buf[KEY_BLOCK];
            // The getter may return a pointer into the vector itself or into `buf`; either way
            // each value is normalised into `out`.
            const double* p = vec.getDoubleConst(start, count, buf);
            for (int i = 0; i < count; ++i) out[i] = doubleKey(p[i]);
            return;
        }
        case KeyMode::DECIMAL64: {
            const long long* p = vec.getDecimal64Const(start, count, spec.scale, out);
            // Copies only when the getter did not already write into `out`.
            if (p != out) std::memcpy(out, p, sizeof(long long) * count);
            return;
        }
        default: {
            const long long* p = vec.getLongConst(start, count, out);
            if (p != out) std::memcpy(out, p, sizeof(long long) * count);
            return;
        }
    }
}

int128 KeyCodec<int128>::readScalar(const KeySpec& spec, const Constant& value) {
    if (spec.mode == KeyMode::DECIMAL128) return value.getDecimal128(spec.scale);
    return value.getInt128();
}

void KeyCodec<int128>::readBlock(const KeySpec& spec, const Constant& vec, INDEX start, int count, int128* out) {
    if (spec.mode == KeyMode::DECIMAL128) {
        const int128* p = vec.getDecimal128Const(start, count, spec.scale, out);
        if (p != out) std::memcpy(static_cast<void*>(out), p, sizeof(int128) * count);
        return;
    }
    // Binary keys are read as 16 raw bytes each, straight into `out`.
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    const unsigned char* p = vec.getBinaryConst(start, count, sizeof(int128), bytes);
    if (p != bytes) std::memcpy(bytes, p, sizeof(int128) * count);
}

std::string KeyCodec<std::string>::readScalar(const KeySpec& spec, const Constant& value) {
    return value.getString();
}

void KeyCodec<std::string>::readBlock(const KeySpec& spec, const Constant& vec, INDEX start, int count,
                                      std::string* out) {
    // Text in a non-blob vector is read through the engine's string objects; blob keys, and any
    // blob vector, fall through to one `getString` per row.
    if (spec.mode == KeyMode::STRING && vec.getType() != DT_BLOB) {
        // Engine strings carry their length, so keys with zero bytes stay whole.
        QuorinString* buf[KEY_BLOCK];
        QuorinString** p = vec.getStringConst(start, count, buf);
        for (int i = 0; i < count; ++i) out[i].assign(p[i]->data(), p[i]->size());
        return;
    }
    // Blobs may hold zero bytes: read them whole.
    for (int i = 0; i < count; ++i) out[i] = vec.getString(start + i);
}

}  // namespace qrn::containers
