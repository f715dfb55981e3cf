/*
 * Turns a block of one column's keys into bytes appended to one string per row, so that keys of
 * several columns concatenate into one composite key. Fixed-width keys are appended as their raw 8
 * or 16 bytes and text keys as a 4-byte length followed by the text. The `count` must not exceed
 * `KEY_BLOCK`, the size of the stack buffers.
 */
#include <cstdint>

#include "KeyCodec.h"

namespace qrn::containers {

void appendKeys(const KeySpec& spec, const Constant& col, INDEX start, int count, std::string* keys) {
    switch (spec.mode) {
        case KeyMode::INTEGER:
        case KeyMode::FLOATING:
        // All three modes are held as 64-bit keys, so one decoder serves them.
        case KeyMode::DECIMAL64: {
            long long buf[KEY_BLOCK];
            KeyCodec<long long>::readBlock(spec, col, start, count, buf);
            // Eight bytes per row in the machine's byte order.
            for (int i = 0; i < count; ++i) keys[i].append(reinterpret_cast<const char*>(&buf[i]), sizeof(long long));
            break;
        }
        case KeyMode::RAW128:
        case KeyMode::DECIMAL128: {
            int128 buf[KEY_BLOCK];
            KeyCodec<int128>::readBlock(spec, col, start, count, buf);
            for (int i = 0; i < count; ++i) keys[i].append(reinterpret_cast<const char*>(&buf[i]), sizeof(int128));
            break;
        }
        case KeyMode::STRING:
        case KeyMode::BLOB: {
            std::string buf[KEY_BLOCK];
            KeyCodec<std::string>::readBlock(spec, col, start, count, buf);
            for (int i = 0; i < count; ++i) {
                // Length first, so that ("ab","c") and ("a","bc") differ.
                uint32_t len = static_cast<uint32_t>(buf[i].size());
                // The length is written in the machine's byte order, four bytes wide.
                keys[i].append(reinterpret_cast<const char*>(&len), sizeof(len));
                keys[i].append(buf[i]);
            }
            break;
        }
    }
}

}  // namespace qrn::containers
