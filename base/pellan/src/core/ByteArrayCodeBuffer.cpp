/*
 * Collects bytes in a growing string and ignores non-positive lengths. A scalar goes out as a zero
 * flag byte, then its type code's low byte and high byte, then its data.
 */
#include "ByteArrayCodeBuffer.h"

namespace qrn {

int ByteArrayCodeBuffer::write(const char* bytes, int length) {
    if (length <= 0) return 0;
    bytes_.append(bytes, static_cast<size_t>(length));
    return length;
}

int writeScalarCode(ByteArrayCodeBuffer& buffer, int typeCode, const char* bytes, int length) {
    const char flag = 0;
    buffer.write(&flag, 1);
    const char type[2] = {static_cast<char>(typeCode & 0xFF), static_cast<char>((typeCode >> 8) & 0xFF)};
    buffer.write(type, 2);
    buffer.write(bytes, length);
    return 0;
}

}  // namespace qrn
