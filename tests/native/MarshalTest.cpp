/*
 * Round-trip tests for scalar marshalling. Each value is written with Util::marshall and read back
 * with Util::unmarshall. It is also streamed through ConstantMarshalFactory and
 * ConstantUnmarshalFactory, both over memory streams and over test streams that stage writes in a
 * small buffer and serve reads in small pieces. A value counts as preserved when its form, type,
 * extra parameter, size, text, null state and re-marshalled bytes all match. The loader helper
 * follows the read protocol: it reads a two-byte flag first (form in the high byte, type in the
 * low byte), uses the form to pick the unmarshaller, and hands that unmarshaller the whole flag.
 * Other tests cut inputs at every prefix, add trailing bytes, and feed bad flags and bodies,
 * checking each failure's status.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BinaryScalar.h"
#include "DecimalScalar.h"
#include "Marshal.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SerialUtil.h"
#include "TemporalScalar.h"
#include "ValueText.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace marshal_test {

using namespace qrn;

namespace {

// The buffer's text is the value's raw marshalled bytes, which the tests compare, measure and
// slice.
std::string bytesOf(const ConstantSP& v) { return Util::marshall(v)->getString(); }

// Passes the whole string as the input length; unmarshall throws on short or trailing input, so a
// result means every byte was used.
ConstantSP fromBytes(const std::string& b) { return Util::unmarshall(b.data(), (int)b.size()); }

// Reads the first two bytes in native byte order, the same order the flagged helpers below use to
// build flags. Callers pass strings of at least two bytes.
short flagOf(const std::string& b) {
    short f;
    memcpy(&f, b.data(), 2);
    return f;
}

// A scalar of the type with a raw value set through the generic setters.
ConstantSP scalarOf(int type, std::function<void(Constant&)> set, int scale = 0) {
    // The scale is passed through for types that take one; a type with no scalar gives an empty
    // pointer, reported with its type code.
    ConstantSP v = Util::createConstant(type, scale);
    EXPECT_FALSE(v.isNull()) << type;
    set(*v);
    return v;
}

// Sixteen bytes for the 16-byte binary types, each 17 above the last modulo 256. With first = 1
// this gives 1, 18, 35 and so on, and the last byte is 1 + 255 = 256, which wraps to 0. Different
// first values keep the three types' payloads apart.
ConstantSP bytes16(int type, unsigned char first) {
    unsigned char raw[16];
    for (int i = 0; i < 16; i++) raw[i] = (unsigned char)(first + i * 17);
    // raw is captured by reference; it stays alive because scalarOf runs the setter before this
    // function returns.
    return scalarOf(type, [&](Constant& c) { c.setBinary(raw, 16); });
}

// The same value: form, type, scale, nulls, text, and the same bytes again.
void expectSameValue(const ConstantSP& a, const ConstantSP& b, const std::string& label) {
    // On an empty result the ASSERT returns from this helper only, so nothing below dereferences
    // it while the calling test carries on.
    ASSERT_FALSE(b.isNull()) << label;
    EXPECT_EQ(a->getForm(), b->getForm()) << label;
    EXPECT_EQ(a->getType(), b->getType()) << label;
    EXPECT_EQ(a->getExtraParam(), b->getExtraParam()) << label;
    EXPECT_EQ(a->size(), b->size()) << label;
    EXPECT_EQ(a->getString(), b->getString()) << label;
    // The null state is compared only when the original is a scalar.
    if (a->isScalar()) EXPECT_EQ(a->isNull(), b->isNull()) << label;
    // Marshalling both values again and comparing the bytes catches any marshalled detail that the
    // checks above do not look at.
    EXPECT_EQ(bytesOf(a), bytesOf(b)) << label;
}

struct Case {
    std::string name;
    ConstantSP value;
};

// One value of each scalar kind plus edge values: the largest int, a 1003-byte string, embedded
// zero bytes, an empty blob, and 128-bit decimals beyond 64 bits. The null of each listed type
// follows, with decimal nulls made at scale 4.
std::vector<Case> scalarCases() {
    std::vector<Case> cases = {
        {"void nothing", new Void()},
        {"void null", new Void(true)},
        {"void default", new Void(false, true)},
        {"bool true", new Bool(1)},
        {"bool false", new Bool(0)},
        {"char", new Char('A')},
        {"short", new Short(-12345)},
        {"int", new Int(2147483647)},
        {"long", new Long(-1234567890123LL)},
        {"float", new Float(3.25f)},
        {"double", new Double(-1.0e300)},
        {"date", new Date(19000)},
        {"month", new Month(2024 * 12)},
        {"time", new Time(45296789)},
        {"minute", new Minute(1439)},
        {"second", new Second(86399)},
        {"datetime", new DateTime(1700000000)},
        {"datehour", new DateHour(472222)},
        {"timestamp", new Timestamp(1700000000123LL)},
        {"nanotime", new NanoTime(45296789123456LL)},
        {"nanotimestamp", new NanoTimestamp(1700000000123456789LL)},
        {"string", new String("hello")},
        {"long string", new String(std::string(1000, 'x') + "end")},
        {"string with zero bytes", new String(std::string("a\0b\0", 4))},
        {"symbol", String::createSymbol("IBM")},
        {"blob with zero bytes", new String(std::string("\0\1\2\0", 4), true)},
        {"empty blob", new String(std::string(), true)},
        {"uuid", bytes16(DT_UUID, 1)},
        {"ipaddr", bytes16(DT_IPADDR, 2)},
        {"int128", bytes16(DT_INT128, 3)},
        {"point", new Point(1.5, -2.25)},
        {"complex", new Double2(0.5, 7)},
        {"duration", new Duration(DU_DAY, 5)},
        {"duration ms", new Duration(DU_MS, -10)},
        {"decimal32", new Decimal<int>(2, 12345)},
        {"decimal32 scale 9", new Decimal<int>(9, -999999999)},
        {"decimal64", new Decimal<long long>(18, 123456789012345678LL)},
        {"decimal128", new Decimal<int128>(38, (int128)1 << 100)},
        {"decimal128 negative", new Decimal<int128>(5, -((int128)7 << 90))},
    };
    // The null of every type that has a scalar.
    for (int type : {DT_BOOL, DT_CHAR, DT_SHORT, DT_INT, DT_LONG, DT_DATE, DT_MONTH, DT_TIME, DT_MINUTE, DT_SECOND,
                     DT_DATETIME, DT_TIMESTAMP, DT_NANOTIME, DT_NANOTIMESTAMP, DT_FLOAT, DT_DOUBLE, DT_SYMBOL,
                     DT_STRING, DT_UUID, DT_DATEHOUR, DT_IPADDR, DT_INT128, DT_BLOB, DT_COMPLEX, DT_POINT,
                     DT_DURATION}) {
        // The type's name labels the case, so a failure points at the type.
        cases.push_back({"null " + Util::getDataTypeString(type), Util::createNullConstant(type)});
    }
    for (int type : {DT_DECIMAL32, DT_DECIMAL64, DT_DECIMAL128})
        cases.push_back({"null " + Util::getDataTypeString(type), Util::createNullConstant(type, 4)});
    return cases;
}

// A sink that hands its bytes on a bufferful at a time, as a file adapter does.
class StringSink : public DataOutputStream {
public:
    // The test sets the staging size; 16 in the sink test forces most values out over several
    // writes.
    explicit StringSink(int cap = 2048) : DataOutputStream(USER_STREAM), buf_(cap) {}
    // The check fails if the stream ever writes more than the capacity it was given. calls counts
    // the writes so the test can see that values were split.
    IO_ERR write(const char* buf, int n) override {
        EXPECT_LE(n, (int)buf_.size());
        bytes.append(buf, n);
        calls++;
        return OK;
    }
    // Reports the buffer's full size as the capacity, the same size the write check compares
    // against.
    char* createBuffer(int& capacity) override {
        capacity = (int)buf_.size();
        return buf_.data();
    }
    std::string bytes;
    int calls = 0;

private:
    std::vector<char> buf_;
};

// A source that serves bytes in small pieces and never says how many remain.
class StringSource : public DataInputStream {
public:
    // Each read serves at most piece bytes (7 by default, 3 in the truncation test), so multi-byte
    // fields arrive split across reads.
    explicit StringSource(std::string data, int piece = 7)
        : DataInputStream(USER_STREAM, 2048), data_(std::move(data)), piece_(piece) {}
    IO_ERR read(char* buf, int n, int& got) override {
        // got is the smallest of the request, the piece size and the bytes left. At the end it is
        // 0 with OK, and the end-of-input checks expect the stream above to report END_OF_STREAM
        // then.
        got = std::min<int>({n, piece_, (int)(data_.size() - at_)});
        memcpy(buf, data_.data() + at_, got);
        at_ += got;
        return OK;
    }
    // Bytes handed out so far. The factory test compares this with the summed sizes of the values
    // loaded, so a load must not take bytes past its value.
    size_t at() const { return at_; }

private:
    std::string data_;
    size_t at_ = 0;
    int piece_;
};

// Writes through the factory as the binding's dump does.
void dumpThroughFactory(const ConstantSP& v, const DataOutputStreamSP& out) {
    // A fresh factory per value; the shared out stream carries the values one after another.
    ConstantMarshalFactory factory(out);
    ConstantMarshal* m = factory.getConstantMarshal(v->getForm());
    // status starts as OTHERERR so the check below proves that start itself set it to OK.
    IO_ERR status = OTHERERR;
    EXPECT_TRUE(m->start(v, true, status)) << m->getErrorMessage();
    EXPECT_EQ(status, OK);
    // The byte comparisons made after this call expect every byte of the value to have reached
    // out.
    EXPECT_EQ(m->flush(), OK);
}

// Reads one value as the binding's load does; status and message on failure.
ConstantSP loadThroughFactory(const DataInputStreamSP& in, IO_ERR& status, std::string& message) {
    ConstantUnmarshalFactory factory(in);
    // The flag is read here rather than by the unmarshaller: its high byte chooses the
    // unmarshaller, and start then gets the whole flag, type included.
    short flag = 0;
    status = in->readShort(flag);
    if (status != OK) {
        // status keeps the stream's code, for instance END_OF_STREAM once the input is used up.
        message = "no flag";
        return ConstantSP();
    }
    // flag >> 8 keeps the sign, so a flag with its top bit set gives a negative form; the refusal
    // tests send one on purpose.
    ConstantUnmarshal* u = factory.getConstantUnmarshal(flag >> 8);
    if (!u->start(flag, true, status)) {
        message = u->getErrorMessage();
        return ConstantSP();
    }
    return u->getConstant();
}

}  // namespace

// Checks the header of each case: DF_SCALAR in the flag's high byte, the value's type in its low
// byte, and MARSHAL_VERSION as the third byte.
TEST(Marshal, ScalarsRoundTripWithTheirFlag) {
    for (const Case& c : scalarCases()) {
        ASSERT_FALSE(c.value.isNull()) << c.name;
        std::string b = bytesOf(c.value);
        short flag = flagOf(b);
        EXPECT_EQ(flag >> 8, DF_SCALAR) << c.name;
        EXPECT_EQ(flag & 0xFF, c.value->getType()) << c.name;
        EXPECT_EQ((unsigned char)b[2], MARSHAL_VERSION) << c.name;
        expectSameValue(c.value, fromBytes(b), c.name);
    }
}

// Details checked one by one: blob bytes with zeros, and decimal scale with a worked value (-1234
// at scale 3 reads as -1.234). It also covers the three Void flavours, duration unit and length,
// and the null sentinels.
TEST(Marshal, ScalarDetailsSurvive) {
    ConstantSP blob = fromBytes(bytesOf(new String(std::string("\0\1\2\0", 4), true)));
    EXPECT_EQ(blob->getType(), DT_BLOB);
    EXPECT_EQ(blob->getString(), std::string("\0\1\2\0", 4));

    ConstantSP dec = fromBytes(bytesOf(new Decimal<long long>(3, -1234)));
    EXPECT_EQ(dec->getExtraParam(), 3);
    EXPECT_EQ(dec->getDecimal64(3), -1234);
    EXPECT_EQ(dec->getString(), "-1.234");

    // Void() is nothing only, Void(true) is neither nothing nor default, and Void(false, true) is
    // default only.
    struct VoidCase { ConstantSP v; bool nothing, isDefault; };
    for (const VoidCase& c : {VoidCase{new Void(), true, false}, VoidCase{new Void(true), false, false},
                              VoidCase{new Void(false, true), false, true}}) {
        ConstantSP back = fromBytes(bytesOf(c.v));
        EXPECT_EQ(back->getType(), DT_VOID);
        EXPECT_EQ(back->isNothing(), c.nothing);
        EXPECT_EQ(static_cast<Void&>(*back).isDefault(), c.isDefault);
    }

    ConstantSP d = fromBytes(bytesOf(new Duration(DU_WEEK, 3)));
    EXPECT_EQ(static_cast<Duration&>(*d).getUnit(), DU_WEEK);
    EXPECT_EQ(static_cast<Duration&>(*d).getLength(), 3);

    // Nulls stay the engine's sentinels.
    EXPECT_EQ(fromBytes(bytesOf(Util::createNullConstant(DT_INT)))->getInt(), INT_MIN);
    EXPECT_EQ(fromBytes(bytesOf(Util::createNullConstant(DT_DOUBLE)))->getDouble(), -DBL_MAX);
    // A decimal128 null at scale 7, unlike the scale 4 of the case list, must still read back as
    // null.
    EXPECT_TRUE(fromBytes(bytesOf(Util::createNullConstant(DT_DECIMAL128, 7)))->isNull());
}

// Every type code: either an exact round trip or a clean refusal.
TEST(Marshal, EveryScalarTypeRoundTripsOrIsRefused) {
    // Sweeps codes 0 to 127, plain and null. Codes with no scalar give an empty pointer and are
    // skipped, a RuntimeException from marshall counts as a refusal, and anything written must
    // read back the same.
    for (int type = 0; type < 128; type++) {
        for (bool null : {false, true}) {
            ConstantSP v = null ? Util::createNullConstant(type) : Util::createConstant(type);
            if (v.isNull()) continue;
            std::string b;
            try {
                b = bytesOf(v);
            } catch (const RuntimeException&) {
                continue;
            }
            expectSameValue(v, fromBytes(b), "type " + std::to_string(type));
        }
    }
}

TEST(Marshal, FactoriesOverSinkAndSourceStreams) {
    // Several values in one stream, through 16-byte staging buffers and
    // 7-byte reads: each load leaves the source right after its value.
    std::vector<Case> cases = scalarCases();
    // Raw pointers keep access to bytes, calls and at() after the objects are wrapped in out and
    // in.
    StringSink* sink = new StringSink(16);
    DataOutputStreamSP out(sink);
    for (const Case& c : cases) dumpThroughFactory(c.value, out);
    // More writes than values shows that at least one value, such as the 1003-byte string, went
    // out through the 16-byte buffer in several pieces.
    EXPECT_GT(sink->calls, (int)cases.size());

    StringSource* source = new StringSource(sink->bytes);
    DataInputStreamSP in(source);
    size_t expectedAt = 0;
    for (const Case& c : cases) {
        IO_ERR status;
        std::string message;
        ConstantSP v = loadThroughFactory(in, status, message);
        ASSERT_EQ(status, OK) << c.name << ": " << message;
        expectSameValue(c.value, v, c.name);
        // Adds each value's standalone marshalled size. This relies on the factory writing the
        // same bytes as Util::marshall, which the next test checks.
        expectedAt += bytesOf(c.value).size();
        EXPECT_EQ(source->at(), expectedAt) << c.name;
    }
    IO_ERR status;
    std::string message;
    // After the last value the flag read finds no bytes, so the result is empty and the status is
    // END_OF_STREAM rather than a corruption code.
    EXPECT_TRUE(loadThroughFactory(in, status, message).isNull());
    EXPECT_EQ(status, END_OF_STREAM);
}

// Uses the built-in memory streams. Factory output must equal Util::marshall's bytes, and loading
// from that buffer must leave remaining() at 0, so the loader reads exactly one value.
TEST(Marshal, MemoryStreamsThroughFactories) {
    for (const Case& c : scalarCases()) {
        DataOutputStreamSP out(new DataOutputStream(2048));
        dumpThroughFactory(c.value, out);
        EXPECT_EQ(std::string(out->getBuffer(), out->size()), bytesOf(c.value)) << c.name;
        DataInputStreamSP in(new DataInputStream(out->getBuffer(), (int)out->size(), false));
        IO_ERR status;
        std::string message;
        expectSameValue(c.value, loadThroughFactory(in, status, message), c.name);
        EXPECT_EQ(in->remaining(), 0);
    }
}

// Every proper prefix of a value fails cleanly, from memory and from a source.
TEST(Marshal, TruncatedInputFailsAtEveryPrefix) {
    for (const Case& c : scalarCases()) {
        std::string b = bytesOf(c.value);
        // Cuts run from 0 to size - 1, so a 7-byte value gives cuts 0 to 6, and each cut is tried
        // in memory and through a 3-byte source.
        for (size_t cut = 0; cut < b.size(); cut++) {
            EXPECT_THROW(Util::unmarshall(b.data(), (int)cut), RuntimeException) << c.name << " cut " << cut;
            DataInputStreamSP in(new StringSource(b.substr(0, cut), 3));
            IO_ERR status = OK;
            std::string message;
            EXPECT_TRUE(loadThroughFactory(in, status, message).isNull()) << c.name << " cut " << cut;
            EXPECT_TRUE(status == END_OF_STREAM || status == CORRUPT) << c.name << " cut " << cut;
            // Once both flag bytes are present, the input ends inside a value that has started, so
            // only CORRUPT is accepted; cuts 0 and 1 may also end as END_OF_STREAM.
            if (cut >= 2) EXPECT_EQ(status, CORRUPT) << c.name << " cut " << cut;
        }
    }
}

// One byte past a complete Int makes unmarshall throw, because the given length must be used
// exactly.
TEST(Marshal, TrailingBytesAreRefusedByUnmarshall) {
    std::string b = bytesOf(new Int(5)) + "x";
    EXPECT_THROW(Util::unmarshall(b.data(), (int)b.size()), RuntimeException);
}

// Each bad input is refused three ways: unmarshall throws, and loads from a memory stream and from
// a piece-wise source both return empty with the expected status and a message. INVALIDDATA marks
// forms, types, versions and units the reader does not accept. CORRUPT marks an accepted layout
// whose contents are out of range or cut short.
TEST(Marshal, UnknownOrMalformedInputIsRefused) {
    // Writes the short in native byte order, the order flagOf reads, then appends the body.
    auto flagged = [](int form, int type, std::string body) {
        short flag = (short)((form << 8) | type);
        return std::string(reinterpret_cast<char*>(&flag), 2) + body;
    };
    // The single version byte that every case carries after its flag, except the future-version
    // case.
    const std::string v1(1, (char)MARSHAL_VERSION);
    struct Bad { std::string name, bytes; IO_ERR status; };
    std::vector<Bad> cases = {
        {"chart form", flagged(DF_CHART, DT_INT, v1 + "1234"), INVALIDDATA},
        {"form 11", flagged(11, DT_INT, v1), INVALIDDATA},
        {"form 12", flagged(12, DT_INT, v1), INVALIDDATA},
        {"negative flag", std::string("\xff\xff", 2) + v1, INVALIDDATA},
        {"function scalar", flagged(DF_SCALAR, DT_FUNCTIONDEF, v1 + "1234"), INVALIDDATA},
        {"type 99", flagged(DF_SCALAR, 99, v1 + "1234"), INVALIDDATA},
        {"vector of type 26", flagged(DF_VECTOR, DT_COMPRESS, v1 + std::string(4, '\0')), INVALIDDATA},
        {"future version", flagged(DF_SCALAR, DT_INT, std::string(1, '\2') + "1234"), INVALIDDATA},
        {"bool 5", flagged(DF_SCALAR, DT_BOOL, v1 + "\5"), CORRUPT},
        {"decimal32 scale 10", flagged(DF_SCALAR, DT_DECIMAL32, v1 + "\x0a" + "1234"), CORRUPT},
        {"void mark 4", flagged(DF_SCALAR, DT_VOID, v1 + "\4"), CORRUPT},
        {"duration unit 99", flagged(DF_SCALAR, DT_DURATION, v1 + std::string("\x63\0\0\0", 4) + "1234"), INVALIDDATA},
        {"negative string length", flagged(DF_SCALAR, DT_STRING, v1 + "\xff\xff\xff\xff"), CORRUPT},
        {"string longer than input", flagged(DF_SCALAR, DT_STRING, v1 + std::string("\x10\0\0\0abc", 7)), CORRUPT},
    };
    for (const Bad& c : cases) {
        EXPECT_THROW(Util::unmarshall(c.bytes.data(), (int)c.bytes.size()), RuntimeException) << c.name;
        for (bool memory : {true, false}) {
            // The cast gives both branches of the conditional one pointer type.
            DataInputStreamSP in(memory ? new DataInputStream(c.bytes.data(), (int)c.bytes.size(), true)
                                        : (DataInputStream*)new StringSource(c.bytes));
            IO_ERR status = OK;
            std::string message;
            EXPECT_TRUE(loadThroughFactory(in, status, message).isNull()) << c.name;
            EXPECT_EQ(status, c.status) << c.name << ": " << message;
            // Every refusal must come with a message, on both stream kinds.
            EXPECT_FALSE(message.empty()) << c.name;
        }
    }
}

// Every form asked for, valid or not, yields a non-null marshaller and unmarshaller, and starting
// one on a form it cannot handle fails with INVALIDDATA. Empty streams are enough because nothing
// valid is ever read or written.
TEST(Marshal, FactoriesRefuseFormsWithoutMarshaller) {
    DataOutputStreamSP out(new DataOutputStream());
    ConstantMarshalFactory mf(out);
    DataInputStreamSP in(new DataInputStream(nullptr, 0, false));
    ConstantUnmarshalFactory uf(in);
    // Both session forms are accepted; neither takes ownership.
    ConstantUnmarshalFactory withRaw(in, (Session*)nullptr), withCounted(in, SessionSP());
    EXPECT_NE(withRaw.getConstantUnmarshal(0), nullptr);
    EXPECT_NE(withCounted.getConstantUnmarshal(0), nullptr);
    for (int form : {-1, 7, 9, 11, 12, 255}) {
        ConstantMarshal* m = mf.getConstantMarshal(form);
        ASSERT_NE(m, nullptr);
        IO_ERR status = OK;
        // Only forms outside 0 to 11 are started on the write side; for 7, 9 and 11 only the read
        // side's refusal is checked.
        if (form < 0 || form > 11) {
            EXPECT_FALSE(m->start(new Int(1), true, status));
            EXPECT_EQ(status, INVALIDDATA);
        }
        ConstantUnmarshal* u = uf.getConstantUnmarshal(form);
        ASSERT_NE(u, nullptr);
        status = OK;
        // The flag carries the same form in its high byte and type 0, so each unmarshaller sees
        // the form it was chosen for.
        EXPECT_FALSE(u->start((short)(form << 8), true, status));
        EXPECT_EQ(status, INVALIDDATA);
    }
    // A flag given to the unmarshaller of another form.
    IO_ERR status = OK;
    // DT_INT on its own has form byte 0, so the vector unmarshaller gets a scalar flag and must
    // refuse it.
    EXPECT_FALSE(uf.getConstantUnmarshal(DF_VECTOR)->start((short)DT_INT, true, status));
    EXPECT_EQ(status, INVALIDDATA);
    // An empty value.
    EXPECT_FALSE(mf.getConstantMarshal(0)->start(ConstantSP(), true, status));
    EXPECT_EQ(status, INVALIDDATA);
    EXPECT_EQ(out->size(), 0u);
    EXPECT_THROW(Util::marshall(ConstantSP()), RuntimeException);
}

}  // namespace marshal_test
