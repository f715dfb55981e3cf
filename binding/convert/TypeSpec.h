// Type specs of the conversions: an engine type code (64 + element code for
// an array type, HT_EXTENSION, or HT_UNKNOWN to infer the type from the data)
// paired with a decimal scale, INT_MIN meaning no scale.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace converter {

enum HELPER_TYPE : int {
    HT_EXTENSION = 41,
    HT_UNKNOWN = 42,
};

struct TypeSpec {
    int type = HT_UNKNOWN;
    int scale = INT_MIN;

    bool unknown() const noexcept { return type == HT_UNKNOWN; }
    int scaleOrZero() const noexcept { return scale == INT_MIN ? 0 : scale; }
};

inline constexpr TypeSpec kInferType{HT_UNKNOWN, INT_MIN};

// Packed form used by some calls: type in the low 32 bits, scale in the high 32.
inline long long packTypeSpec(TypeSpec spec) {
    return static_cast<long long>((static_cast<uint64_t>(static_cast<uint32_t>(spec.scale)) << 32) |
                                  static_cast<uint32_t>(spec.type));
}
inline TypeSpec unpackTypeSpec(long long packed) {
    return TypeSpec{static_cast<int>(static_cast<uint32_t>(packed)),
                    static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(packed) >> 32))};
}

// Type name for messages: "extension", "unknown" or the host's name.
std::string getHelperTypeString(TypeSpec spec);

}  // namespace converter
