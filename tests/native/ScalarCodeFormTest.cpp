// Code form of the fixed-width scalars: a flag byte 0, the type code as a 16-bit
// little-endian integer, then the value's bytes in machine order.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "BinaryScalar.h"
#include "ByteArrayCodeBuffer.h"
#include "Scalar.h"
#include "TemporalScalar.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace scalar_code_form_test {

using namespace qrn;

namespace {

// Serializes into a fresh buffer, expects 0 as the result, and copies the written bytes out.
std::vector<unsigned char> codeOf(const ConstantSP& value) {
    ByteArrayCodeBufferSP buffer(new ByteArrayCodeBuffer());
    EXPECT_EQ(value->serialize(buffer), 0);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer->getBuffer());
    return std::vector<unsigned char>(p, p + buffer->size());
}

// Builds the expected form: flag 0, the type code as the low byte with a zero high byte, so it
// fits only codes below 256, then the value's bytes in machine order.
template <class T>
std::vector<unsigned char> expected(int typeCode, T value) {
    std::vector<unsigned char> out = {0, static_cast<unsigned char>(typeCode), 0};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
    return out;
}

}  // namespace

TEST(ScalarCodeForm, FlagTypeCodeThenValueBytes) {
    struct Case {
        const char* name;
        ConstantSP value;
        std::vector<unsigned char> bytes;
    };
    // The literal rows are little-endian, e.g. Short(0x0102) writes 02 01 after its header;
    // EnumInt writes DT_INT, not a type of its own.
    const Case cases[] = {
        {"int 1", new Int(1), {0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"bool", new Bool(1), {0x00, 0x01, 0x00, 0x01}},
        {"char", new Char('A'), {0x00, 0x02, 0x00, 0x41}},
        {"short", new Short(0x0102), {0x00, 0x03, 0x00, 0x02, 0x01}},
        {"long", new Long(-2), expected<long long>(DT_LONG, -2)},
        {"float", new Float(1.5f), expected<float>(DT_FLOAT, 1.5f)},
        {"double", new Double(-0.25), expected<double>(DT_DOUBLE, -0.25)},
        {"null int", new Int(INT_MIN), expected<int>(DT_INT, INT_MIN)},
        // Temporal scalars write their own type code, not the integer's.
        {"date", new Date(19723), expected<int>(DT_DATE, 19723)},
        {"month", new Month(24289), expected<int>(DT_MONTH, 24289)},
        {"timestamp", new Timestamp(1704067200123LL), expected<long long>(DT_TIMESTAMP, 1704067200123LL)},
        {"nanotime", new NanoTime(5), expected<long long>(DT_NANOTIME, 5)},
        {"enum int", new EnumInt("LONG", 5), expected<int>(DT_INT, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf(c.value), c.bytes);
    }
}

TEST(ScalarCodeForm, PointWritesItsSixteenBytes) {
    ConstantSP point = new Point(1.5, -2.0);
    std::vector<unsigned char> bytes = codeOf(point);
    // Three header bytes plus the point's 16 binary bytes give 19.
    ASSERT_EQ(bytes.size(), 19u);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], DT_POINT);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 3, point->getBinary(), 16), 0);
}

TEST(ScalarCodeForm, AppendsToWhatTheBufferHolds) {
    ByteArrayCodeBufferSP buffer(new ByteArrayCodeBuffer());
    ConstantSP first = new Short(1), second = new Char(2);
    first->serialize(buffer);
    second->serialize(buffer);
    // Short(1) writes 5 bytes and Char(2) writes 4 after them, 9 in all, showing each call
    // appends.
    EXPECT_EQ(std::string(buffer->getBuffer(), buffer->size()), std::string("\x00\x03\x00\x01\x00\x00\x02\x00\x02", 9));
    // The heap form hands the buffer on unchanged.
    buffer->clear();
    // With a null heap the heap form writes the same 5 bytes the short wrote above.
    EXPECT_EQ(first->serialize(nullptr, buffer), 0);
    EXPECT_EQ(buffer->size(), 5);
}

}  // namespace scalar_code_form_test
