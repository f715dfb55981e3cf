// Text forms of the 16-byte types: UUID, IPADDR and INT128.
#include "ValueText.h"

#include <arpa/inet.h>

#include <cstring>

namespace qrn {
namespace Util {

namespace {

// Answers -1 for any character that is not a hex digit, which the parsers treat as a failure.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The formatters below print an all-zero value as empty text, and the parsers read empty text back
// as all zeros.
bool isZero(const unsigned char* bytes16) {
    for (int i = 0; i < 16; ++i)
        if (bytes16[i]) return false;
    return true;
}

const char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

// Two characters per byte, high nibble first. With littleEndianOrder the bytes are read from last
// to first, so {0x01, 0xab} prints as "ab01".
std::string toHex(const unsigned char* data, int len, bool littleEndianOrder) {
    std::string text(static_cast<size_t>(len) * 2, '0');
    for (int i = 0; i < len; ++i) {
        const unsigned char b = data[littleEndianOrder ? len - 1 - i : i];
        text[2 * i] = HEX_DIGITS[b >> 4];
        text[2 * i + 1] = HEX_DIGITS[b & 15];
    }
    return text;
}

bool parseUuid(std::string_view text, unsigned char* out16) {
    // Empty text stands for the zero value and counts as success.
    if (text.empty()) {
        std::memset(out16, 0, 16);
        return true;
    }
    if (text.size() != 36) return false;
    unsigned char bytes[16];
    int k = 0;
    for (size_t i = 0; i < 36;) {
        // Dashes must sit exactly at positions 8, 13, 18 and 23 of the 36 characters, giving 32
        // hex digits.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The first hex pair is stored in byte 15, so the text order is the reverse of the storage
        // order. The output is written only after every pair has parsed.
        bytes[15 - k++] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
    }
    std::memcpy(out16, bytes, 16);
    return true;
}

std::string formatGuid(const unsigned char* bytes16) {
    // Reversing the bytes restores the text order, which is then grouped 8-4-4-4-12 to mirror
    // parseUuid.
    const std::string hex = toHex(bytes16, 16, LITTLE_ENDIAN_ORDER);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string formatUuid(const unsigned char* bytes16) {
    return isZero(bytes16) ? std::string() : formatGuid(bytes16);
}

bool parseInt128(std::string_view text, unsigned char* out16) {
    if (text.empty()) {
        std::memset(out16, 0, 16);
        return true;
    }
    // Exactly 32 hex digits with no separators. The most significant pair is stored in byte 15.
    if (text.size() != 32) return false;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[15 - i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::memcpy(out16, bytes, 16);
    return true;
}

std::string formatInt128(const unsigned char* bytes16) {
    return isZero(bytes16) ? std::string() : toHex(bytes16, 16, LITTLE_ENDIAN_ORDER);
}

// An IPv4 address sits in the low 4 bytes (its first octet in byte 3); an
// IPv6 address fills all 16 bytes, its first octet in byte 15.
bool parseIPAddr(std::string_view text, unsigned char* out16) {
    if (text.empty()) {
        std::memset(out16, 0, 16);
        return true;
    }
    // 45 characters is the limit; longer text is rejected before it is copied into the 46-byte
    // buffer with its terminator.
    if (text.size() > 45) return false;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    unsigned char network[16];
    // A colon anywhere selects IPv6 parsing, and anything else is parsed as dotted IPv4.
    if (text.find(':') == std::string_view::npos) {
        if (inet_pton(AF_INET, buf, network) != 1) return false;
        std::memset(out16, 0, 16);
        // The octets are reversed into bytes 3..0, and bytes 4..15 stay zero.
        for (int i = 0; i < 4; ++i) out16[3 - i] = network[i];
        return true;
    }
    if (inet_pton(AF_INET6, buf, network) != 1) return false;
    for (int i = 0; i < 16; ++i) out16[15 - i] = network[i];
    return true;
}

std::string formatIPAddr(const unsigned char* bytes16) {
    if (isZero(bytes16)) return std::string();
    unsigned char network[16];
    char buf[64];
    bool v4 = true;
    // Any nonzero byte above the low four means IPv6. An IPv6 value whose top 12 bytes are zero
    // therefore prints in dotted IPv4 form.
    for (int i = 4; i < 16; ++i)
        if (bytes16[i]) v4 = false;
    if (v4) {
        for (int i = 0; i < 4; ++i) network[i] = bytes16[3 - i];
        inet_ntop(AF_INET, network, buf, sizeof buf);
    } else {
        for (int i = 0; i < 16; ++i) network[i] = bytes16[15 - i];
        inet_ntop(AF_INET6, network, buf, sizeof buf);
    }
    return buf;
}

}  // namespace Util
}  // namespace qrn
