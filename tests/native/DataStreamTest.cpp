/*
 * Tests DataOutputStream and DataInputStream in their in-memory form and in a user form whose
 * subclasses do the actual I/O. CollectingSink gives the stream a fixed buffer through
 * createBuffer and receives each full buffer in write, checking that the stream only writes from
 * that buffer. PieceSource serves bytes in capped pieces and totals the bytes asked for. writeAll
 * and readAll are a matched pair: round-trip tests call them in that order over exactly ALL_BYTES,
 * and readAll ends by expecting END_OF_STREAM. Numbers are little-endian, and strings carry a
 * four-byte length prefix.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "DataStream.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace data_stream_test {

using namespace qrn;

namespace {

// A sink that collects what it is handed, through a small buffer of its own.
class CollectingSink : public DataOutputStream {
public:
    // Builds a user stream whose staging buffer is the vector own_, cap bytes long.
    explicit CollectingSink(int cap) : DataOutputStream(USER_STREAM), cap_(cap), own_(cap) {}
    // Checks that the stream passes back the buffer it was given and never more than its capacity;
    // setting refuse makes every delivery return NOSPACE.
    IO_ERR write(const char* buf, int n) override {
        EXPECT_EQ(buf, own_.data());
        EXPECT_LE(n, cap_);
        calls++;
        bytes.append(buf, n);
        return refuse ? NOSPACE : OK;
    }
    char* createBuffer(int& capacity) override {
        capacity = cap_;
        return own_.data();
    }
    std::string bytes;
    int calls = 0;
    bool refuse = false;

private:
    int cap_;
    std::vector<char> own_;
};

// A source that serves a byte string in pieces of at most `piece` bytes and
// records every request.
class PieceSource : public DataInputStream {
public:
    PieceSource(std::string data, int piece, int bufSize = 2048)
        : DataInputStream(USER_STREAM, bufSize), data_(std::move(data)), piece_(piece) {}
    IO_ERR read(char* buf, int n, int& got) override {
        requested += n;
        // Gives the smallest of the request, the piece cap and what is left, and 0 once the data
        // runs out, which readers see as end of stream.
        got = std::min<int>({n, piece_, (int)(data_.size() - at_)});
        memcpy(buf, data_.data() + at_, got);
        at_ += got;
        return OK;
    }
    size_t at() const { return at_; }
    // Sum of every length asked for, used to show that the stream does not read ahead.
    long long requested = 0;

private:
    std::string data_;
    size_t at_ = 0;
    int piece_;
};

// One value of every typed write, written then read back the same way.
void writeAll(DataOutputStream& out) {
    ASSERT_EQ(out.writeBool(true), OK);
    ASSERT_EQ(out.writeChar(-128), OK);
    ASSERT_EQ(out.writeShort(-32768), OK);
    ASSERT_EQ(out.writeInt(INT_MIN), OK);
    ASSERT_EQ(out.writeLong(LLONG_MIN), OK);
    ASSERT_EQ(out.writeFloat(-FLT_MAX), OK);
    ASSERT_EQ(out.writeDouble(-DBL_MAX), OK);
    // The embedded zero shows that strings are length-prefixed, not zero-terminated.
    ASSERT_EQ(out.writeString(std::string("a\0b", 3)), OK);
    // readAll reads this into a string preset to "junk", so an empty string must replace the old
    // contents.
    ASSERT_EQ(out.writeString(std::string()), OK);
    ASSERT_EQ(out.writeBytes("xyz", 3), OK);
}

void readAll(DataInputStream& in) {
    bool b = false;
    char c = 0;
    short s = 0;
    int i = 0;
    long long l = 0;
    float f = 0;
    double d = 0;
    std::string str, empty = "junk";
    char raw[3];
    ASSERT_EQ(in.readBool(b), OK);
    ASSERT_EQ(in.readChar(c), OK);
    ASSERT_EQ(in.readShort(s), OK);
    ASSERT_EQ(in.readInt(i), OK);
    ASSERT_EQ(in.readLong(l), OK);
    ASSERT_EQ(in.readFloat(f), OK);
    ASSERT_EQ(in.readDouble(d), OK);
    ASSERT_EQ(in.readString(str), OK);
    ASSERT_EQ(in.readString(empty), OK);
    ASSERT_EQ(in.readBytes(raw, 3), OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(c, -128);
    EXPECT_EQ(s, -32768);
    EXPECT_EQ(i, INT_MIN);
    EXPECT_EQ(l, LLONG_MIN);
    EXPECT_EQ(f, -FLT_MAX);
    EXPECT_EQ(d, -DBL_MAX);
    EXPECT_EQ(str, std::string("a\0b", 3));
    EXPECT_EQ(empty, "");
    EXPECT_EQ(std::string(raw, 3), "xyz");
    char more;
    EXPECT_EQ(in.readChar(more), END_OF_STREAM);
}

// Each string counts as a four-byte length plus its bytes, "a\0b" as 4+3 and the empty one as 4+0,
// while writeBytes adds no prefix: 42 bytes in all.
constexpr size_t ALL_BYTES = 1 + 1 + 2 + 4 + 8 + 4 + 8 + (4 + 3) + 4 + 3;

}  // namespace

// Reads the same buffer once without and once with the copy flag, and both passes must consume
// exactly the 42 bytes.
TEST(DataStream, MemoryRoundTripOfEveryTypedWrite) {
    DataOutputStream out;
    writeAll(out);
    EXPECT_EQ(out.size(), ALL_BYTES);
    EXPECT_EQ(out.getStreamType(), ARRAY_STREAM);
    for (bool copy : {false, true}) {
        DataInputStream in(out.getBuffer(), (int)out.size(), copy);
        readAll(in);
        EXPECT_EQ(in.position(), (long long)ALL_BYTES);
        EXPECT_EQ(in.remaining(), 0);
    }
}

// Each number appears low byte first, so 0x0102 becomes 02 01, followed by the string's length 1
// as four bytes and its single byte.
TEST(DataStream, NumbersAreLittleEndian) {
    DataOutputStream out;
    out.writeShort(0x0102);
    out.writeInt(0x03040506);
    out.writeLong(0x0708090a0b0c0d0eLL);
    out.writeString("Q", 1);
    const unsigned char want[] = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b,
                                  0x0a, 0x09, 0x08, 0x07, 1, 0, 0, 0, 'Q'};
    ASSERT_EQ(out.size(), sizeof(want));
    EXPECT_EQ(memcmp(out.getBuffer(), want, sizeof(want)), 0);
}

// Starts at 4 bytes of capacity, then writes three 100000-byte blocks and an int. Checking the
// middle block shows that growth kept the earlier bytes.
TEST(DataStream, MemoryFormGrowsPastItsInitialCapacity) {
    DataOutputStream out(4);
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7);
    for (int i = 0; i < 3; i++) ASSERT_EQ(out.writeBytes(big.data(), big.size()), OK);
    ASSERT_EQ(out.writeInt(42), OK);
    ASSERT_EQ(out.size(), 3 * big.size() + 4);
    EXPECT_EQ(std::string(out.getBuffer() + big.size(), big.size()), big);
    out.clear();
    EXPECT_EQ(out.size(), 0u);
}

// The sink is called once per full buffer, plus once at flush for any remainder. Capacity 7 gives
// 42/7 = 6 calls, capacity 1 gives 42 and capacity 2048 gives 1.
TEST(DataStream, SinkReceivesBufferfulsThroughItsOwnBuffer) {
    struct Case { int cap; };
    for (Case c : {Case{1}, Case{3}, Case{7}, Case{2048}}) {
        CollectingSink sink(c.cap);
        writeAll(sink);
        ASSERT_EQ(sink.flush(), OK);
        ASSERT_EQ(sink.bytes.size(), ALL_BYTES) << c.cap;
        EXPECT_EQ(sink.totalWritten(), (long long)ALL_BYTES);
        EXPECT_EQ(sink.size(), 0u);
        EXPECT_EQ(sink.flush(), OK);  // nothing staged: no call
        EXPECT_EQ(sink.calls, (int)((ALL_BYTES + c.cap - 1) / c.cap));
        DataInputStream in(sink.bytes.data(), (int)sink.bytes.size());
        readAll(in);
    }
}

// With a 4-byte buffer the first int only fills it. The second write forces the buffer out, and
// the sink's NOSPACE comes back from that write.
TEST(DataStream, SinkRefusalIsReported) {
    CollectingSink sink(4);
    sink.refuse = true;
    EXPECT_EQ(sink.writeInt(1), OK);      // staged only
    EXPECT_EQ(sink.writeInt(2), NOSPACE);  // the full buffer is refused
}

// With neither createBuffer nor write overridden, a user stream reports NOSPACE once 3000 bytes
// are pushed through it.
TEST(DataStream, DefaultSinkBufferIsOwnedAndRefusesWithoutWrite) {
    DataOutputStream plain(USER_STREAM);
    EXPECT_EQ(plain.getStreamType(), USER_STREAM);
    std::string big(3000, 'x');
    EXPECT_EQ(plain.writeBytes(big.data(), big.size()), NOSPACE);
}

// Every pairing of piece size and stream buffer size, down to a 1-byte buffer, must decode the
// same values; remaining() reports -1 for a source-backed stream.
TEST(DataStream, SourceRoundTripInAnyPieceSize) {
    DataOutputStream out;
    writeAll(out);
    std::string bytes(out.getBuffer(), out.size());
    for (int piece : {1, 2, 5, 4096}) {
        for (int bufSize : {1, 3, 2048}) {
            PieceSource in(bytes, piece, bufSize);
            readAll(in);
            EXPECT_EQ(in.remaining(), -1);
        }
    }
}

// After an int and a 5-byte string, exactly 13 bytes have been requested and consumed although
// pieces of 4096 were allowed. The trailing int therefore stays in the source for the next reader.
TEST(DataStream, SourceNeverAsksForMoreThanNeeded) {
    DataOutputStream out;
    out.writeInt(7);
    out.writeString("hello", 5);
    out.writeInt(9);  // belongs to whoever reads next
    PieceSource in(std::string(out.getBuffer(), out.size()), 4096);
    int i;
    std::string s;
    ASSERT_EQ(in.readInt(i), OK);
    ASSERT_EQ(in.readString(s), OK);
    EXPECT_EQ(s, "hello");
    EXPECT_EQ(in.at(), 4u + 4u + 5u);
    EXPECT_EQ(in.requested, 13);
    EXPECT_EQ(in.position(), 13);
}

// Every prefix of a stream of typed items fails cleanly at the item it cuts.
TEST(DataStream, TruncatedInputFailsCleanlyAtEveryPrefix) {
    DataOutputStream out;
    writeAll(out);
    std::string bytes(out.getBuffer(), out.size());
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        for (int source = 0; source < 2; source++) {
            std::unique_ptr<DataInputStream> in;
            if (source) in.reset(new PieceSource(bytes.substr(0, cut), 3));
            else in.reset(new DataInputStream(bytes.data(), (int)cut, false));
            bool b; char c; short s; int i; long long l; float f; double d;
            std::string str;
            char raw[3];
            IO_ERR err = OK;
            int step = 0;
            while (err == OK && step < 10) {
                switch (step++) {
                    case 0: err = in->readBool(b); break;
                    case 1: err = in->readChar(c); break;
                    case 2: err = in->readShort(s); break;
                    case 3: err = in->readInt(i); break;
                    case 4: err = in->readLong(l); break;
                    case 5: err = in->readFloat(f); break;
                    case 6: err = in->readDouble(d); break;
                    case 7: err = in->readString(str); break;
                    case 8: err = in->readString(str); break;
                    case 9: err = in->readBytes(raw, 3); break;
                }
            }
            EXPECT_TRUE(err == END_OF_STREAM || err == CORRUPT) << "cut " << cut << " source " << source;
            EXPECT_LE(in->position(), (long long)cut);
        }
    }
}

// The length prefix is checked against the 3 bytes that follow it. Lengths -1, INT_MIN, 4 and
// INT_MAX all give CORRUPT on both stream kinds, and only 3 reads.
TEST(DataStream, StringLengthsAreCheckedBeforeAllocation) {
    struct Case { int len; IO_ERR want; };
    for (Case c : {Case{-1, CORRUPT}, Case{INT_MIN, CORRUPT}, Case{4, CORRUPT}, Case{INT_MAX, CORRUPT},
                   Case{3, OK}}) {
        DataOutputStream out;
        out.writeInt(c.len);
        out.writeBytes("abc", 3);
        std::string s;
        DataInputStream mem(out.getBuffer(), (int)out.size());
        EXPECT_EQ(mem.readString(s), c.want) << c.len;
        PieceSource src(std::string(out.getBuffer(), out.size()), 2);
        EXPECT_EQ(src.readString(s), c.want) << c.len;
    }
}

// A stream over no bytes ends at the first read. Skipping past the end of a source gives
// END_OF_STREAM, while skipping past the end of a short memory buffer gives CORRUPT.
TEST(DataStream, SkipAndEmptyInput) {
    DataInputStream empty(nullptr, 0, false);
    int i;
    EXPECT_EQ(empty.readInt(i), END_OF_STREAM);
    EXPECT_EQ(empty.remaining(), 0);

    DataOutputStream out;
    out.writeLong(1);
    out.writeInt(5);
    DataInputStream mem(out.getBuffer(), (int)out.size());
    ASSERT_EQ(mem.skip(8), OK);
    ASSERT_EQ(mem.readInt(i), OK);
    EXPECT_EQ(i, 5);
    PieceSource src(std::string(out.getBuffer(), out.size()), 3);
    ASSERT_EQ(src.skip(8), OK);
    ASSERT_EQ(src.readInt(i), OK);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(src.skip(1), END_OF_STREAM);
    DataInputStream shortMem(out.getBuffer(), 4);
    EXPECT_EQ(shortMem.skip(8), CORRUPT);
}

TEST(DataStream, StatusTexts) {
    EXPECT_STREQ(ioErrorText(OK), "ok");
    EXPECT_STREQ(ioErrorText(END_OF_STREAM), "end of stream");
    EXPECT_STREQ(ioErrorText(CORRUPT), "corrupt or truncated data");
}

// reserve makes room once, so the following 1000-byte write neither moves the buffer nor
// reallocates it.
TEST(DataStream, ReserveGrowsTheMemoryFormOnce) {
    DataOutputStream out(16);
    out.writeInt(1);
    ASSERT_EQ(out.reserve(1000), OK);
    const char* before = out.getBuffer();
    std::string big(1000, 'q');
    ASSERT_EQ(out.writeBytes(big.data(), big.size()), OK);
    EXPECT_EQ(out.getBuffer(), before);  // no move while filling the reserved room
    EXPECT_EQ(out.size(), 1004u);
    DataOutputStream sink(USER_STREAM);
    EXPECT_EQ(sink.reserve(1 << 30), OK);  // only a hint for a sink
}

}  // namespace data_stream_test
