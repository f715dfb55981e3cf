// Growable byte buffer that values write their code form into: one flag byte, the type
// code as a 16-bit little-endian integer, then the value's own bytes.
#pragma once

#include <string>

namespace qrn {

class ByteArrayCodeBuffer {
public:
    ByteArrayCodeBuffer() = default;
    ByteArrayCodeBuffer(const ByteArrayCodeBuffer&) = delete;
    ByteArrayCodeBuffer& operator=(const ByteArrayCodeBuffer&) = delete;

    // Appends `length` bytes; answers the number appended (0 for a length of 0 or less).
    int write(const char* bytes, int length);

    const char* getBuffer() const noexcept { return bytes_.data(); }
    int size() const noexcept { return static_cast<int>(bytes_.size()); }
    void clear() noexcept { bytes_.clear(); }

private:
    std::string bytes_;
};

// The code form of a scalar, each piece through write: the flag byte 0, the type code as a
// 16-bit little-endian integer, then `length` value bytes. Answers 0.
int writeScalarCode(ByteArrayCodeBuffer& buffer, int typeCode, const char* bytes, int length);

}  // namespace qrn
