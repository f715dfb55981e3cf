// Private to the containers: how sets and dictionaries read keys of each
// kind out of scalars and, a block at a time, out of vectors.
#pragma once

#include <string>

#include "Constant.h"

namespace qrn::containers {

// How a key type is held in the hash index: 64-bit (integral, temporal,
// floating as normalised bits, decimal32/64 unscaled), 128-bit (INT128, UUID,
// IPADDR, decimal128 unscaled) or text (STRING, SYMBOL, BLOB).
enum class KeyMode { INTEGER, FLOATING, DECIMAL64, RAW128, DECIMAL128, STRING, BLOB };

struct KeySpec {
    DATA_TYPE type = DT_VOID;
    DATA_CATEGORY category = NOTHING;
    int scale = 0;
    KeyMode mode = KeyMode::INTEGER;

    // Whether a value of this type can stand for a key of this spec.
    bool accepts(const Constant& value) const;
};

// False when the type can't be a key type.
bool keySpecOf(DATA_TYPE type, int scale, KeySpec& out);

DATA_CATEGORY keyCategoryOf(DATA_TYPE type);

constexpr int KEY_BLOCK = 1024;

template <class K>
struct KeyCodec;

template <>
struct KeyCodec<long long> {
    static long long readScalar(const KeySpec& spec, const Constant& value);
    static void readBlock(const KeySpec& spec, const Constant& vec, INDEX start, int count, long long* out);
};

template <>
struct KeyCodec<int128> {
    static int128 readScalar(const KeySpec& spec, const Constant& value);
    static void readBlock(const KeySpec& spec, const Constant& vec, INDEX start, int count, int128* out);
};

template <>
struct KeyCodec<std::string> {
    static std::string readScalar(const KeySpec& spec, const Constant& value);
    static void readBlock(const KeySpec& spec, const Constant& vec, INDEX start, int count, std::string* out);
};

// Appends the keys of rows [start, start + count) of one column, a block at
// most, to keys[0..count): the bytes of several columns' keys joined stay
// unambiguous (text keys carry their length).
void appendKeys(const KeySpec& spec, const Constant& col, INDEX start, int count, std::string* keys);

}  // namespace qrn::containers
