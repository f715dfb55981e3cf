// Type specs of the conversions: an engine type code (64 + element
// code for an array type, HT_EXTENSION, or HT_UNKNOWN to infer the type from
// the data) paired with a decimal scale, INT_MIN meaning no scale.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace converter {

enum HELPER_TYPE : int {
    HT_EXTENSION = 41,
    HT_UNKNOWN = 42,
};

constexpr int kNoScale = INT_MIN;

struct TypeSpec {
    int type = HT_UNKNOWN;
    int scale = kNoScale;

    bool unknown() const noexcept { return type == HT_UNKNOWN; }
    bool hasScale() const noexcept { return scale != kNoScale; }
    // The scale handed to the host: 0 when none was given.
    int scaleOrZero() const noexcept { return scale == kNoScale ? 0 : scale; }
    bool isArray() const noexcept { return type > 63; }
    int elementType() const noexcept { return type >= 64 ? type - 64 : type; }
};

inline constexpr TypeSpec kInferType{HT_UNKNOWN, kNoScale};

// What a conversion builds; only used to pick the behaviour of a sequence
// and the prefix of its errors.
enum VectorKind : int {
    VK_VECTOR = 0,
    VK_ANY_VECTOR = 1,
    VK_ARRAY_VECTOR = 2,
    VK_SET = 3,
    VK_DICTIONARY_KEY = 4,
};

// Where a value sits, for error messages only. mode 0: an element position;
// 1: a row of the named column; 2: a numbered column (indexIsRow: the
// position is a row inside column columnIndex, else the position is printed
// as the column and columnIndex as "col").
struct VectorInfo {
    int mode = 0;
    std::string columnName;
    uint64_t columnIndex = 0;
    bool indexIsRow = false;
};

// Packed form used by callers that carry a spec in one integer: type in the
// low 32 bits, scale in the high 32.
inline long long packTypeSpec(TypeSpec spec) {
    return static_cast<long long>((static_cast<uint64_t>(static_cast<uint32_t>(spec.scale)) << 32) |
                                  static_cast<uint32_t>(spec.type));
}
inline TypeSpec unpackTypeSpec(long long packed) {
    return TypeSpec{static_cast<int>(static_cast<uint32_t>(packed)),
                    static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(packed) >> 32))};
}

// Type name for messages: "extension", "unknown" or the host's name.
std::string getHelperTypeString(int type);
inline std::string getHelperTypeString(TypeSpec spec) { return getHelperTypeString(spec.type); }

}  // namespace converter
