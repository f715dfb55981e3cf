// 16-byte scalars: INT128, UUID, IPADDR, Double2 and POINT.
#include "BinaryScalar.h"

#include <cstring>
#include <random>

#include "ByteArrayCodeBuffer.h"
#include "ScalarUtil.h"
#include "ValueHash.h"
#include "ValueText.h"

namespace qrn {

namespace {

// Sixteen random bytes laid out as a version-4 UUID (text bytes 6 and 8 carry
// the version and the variant; text byte i is stored at 15 - i).
void randomUuid(unsigned char* out16) {
    // One engine per thread, seeded once from std::random_device on that thread's first call.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    const uint64_t a = engine(), b = engine();
    std::memcpy(out16, &a, 8);
    std::memcpy(out16 + 8, &b, 8);
    out16[15 - 6] = static_cast<unsigned char>((out16[15 - 6] & 0x0F) | 0x40);
    out16[15 - 8] = static_cast<unsigned char>((out16[15 - 8] & 0x3F) | 0x80);
}

// Copying into two 64-bit words tests all 16 bytes without assuming any alignment of b.
bool allZero(const unsigned char* b) {
    uint64_t lo, hi;
    std::memcpy(&lo, b, 8);
    std::memcpy(&hi, b + 8, 8);
    return (lo | hi) == 0;
}

// All-zero bytes, the null of INT128, UUID and IPADDR.
const unsigned char ZERO16[16] = {};

template <class B>
void fillBinaryBuffer(B* buf, int len, B v) {
    for (int i = 0; i < len; ++i) buf[i] = v;
}

// buf must hold 16 * len bytes; each slot gets the same 16.
void fill16(unsigned char* buf, int len, const unsigned char* v) {
    for (int i = 0; i < len; ++i) std::memcpy(buf + 16 * i, v, 16);
}

}  // namespace

// ---- Guid ----

Guid::Guid(bool newGuid) {
    if (newGuid) randomUuid(uuid_);
    else std::memset(uuid_, 0, 16);
}

Guid::Guid(const unsigned char* bytes16) noexcept { std::memcpy(uuid_, bytes16, 16); }

Guid::Guid(const std::string& text) {
    // Unlike Uuid's text constructor, bad text throws here rather than giving null.
    if (!fromGuid(text.c_str(), uuid_)) throw RuntimeException("Invalid UUID string: " + text);
}

bool Guid::isZero() const noexcept { return allZero(uuid_); }
bool Guid::operator==(const Guid& o) const noexcept { return std::memcmp(uuid_, o.uuid_, 16) == 0; }
uint64_t Guid::hash() const noexcept { return hashing::hashBytes16(uuid_); }

std::string Guid::toGuid(const unsigned char* bytes16) { return Util::formatGuid(bytes16); }

bool Guid::fromGuid(const char* text, unsigned char* bytes16) {
    const size_t len = std::strlen(text);
    // Only the 36-character hyphenated form is parsed; any other length is refused first.
    if (len != 36) return false;
    return Util::parseUuid(std::string_view(text, len), bytes16);
}

// ---- Int128 ----

Int128::Int128() noexcept : Int128(DT_INT128, BINARY, ZERO16) {}
Int128::Int128(const unsigned char* bytes16) noexcept : Int128(DT_INT128, BINARY, bytes16) {}
// Shared by every subclass: type and category vary while the value always lives in the 16 bytes of
// uuid_.
Int128::Int128(DATA_TYPE type, DATA_CATEGORY category, const unsigned char* bytes16) noexcept
    : Constant(DF_SCALAR, type, category) {
    std::memcpy(uuid_, bytes16, 16);
}
Int128::~Int128() = default;

Int128* Int128::parseInt128(const char* text, int len) {
    unsigned char b[16];
    // nullptr for a negative length or unparsable text; the caller owns the new object.
    if (len < 0 || !Util::parseInt128(std::string_view(text, len), b)) return nullptr;
    return new Int128(b);
}

std::string Int128::toString(const unsigned char* bytes16) { return Util::formatInt128(bytes16); }

// INT128, UUID and IPADDR treat the all-zero value as null; Double2 overrides both isNull and
// setNull.
bool Int128::isNull() const { return allZero(uuid_); }
void Int128::setNull() { std::memset(uuid_, 0, 16); }

int128 Int128::getInt128() const {
    int128 v;
    std::memcpy(&v, uuid_, 16);
    return v;
}

void Int128::setBinary(const unsigned char* val, int unitLength) {
    // Any unit length other than 16 leaves the value unchanged.
    if (unitLength == 16) std::memcpy(uuid_, val, 16);
}

// The index arguments are ignored: all len positions get the same flag.
bool Int128::isNull(INDEX, int len, char* buf) const {
    fillBinaryBuffer<char>(buf, len, isNull() ? 1 : 0);
    return true;
}
bool Int128::isValid(INDEX, int len, char* buf) const {
    fillBinaryBuffer<char>(buf, len, isNull() ? 0 : 1);
    return true;
}
bool Int128::isNull(const INDEX*, int len, char* buf) const {
    fillBinaryBuffer<char>(buf, len, isNull() ? 1 : 0);
    return true;
}
bool Int128::isValid(const INDEX*, int len, char* buf) const {
    fillBinaryBuffer<char>(buf, len, isNull() ? 0 : 1);
    return true;
}

// Only a 16-byte unit is served; buf receives len copies of the value.
bool Int128::getBinary(INDEX, int len, int unitLength, unsigned char* buf) const {
    if (unitLength != 16) return false;
    fill16(buf, len, uuid_);
    return true;
}
bool Int128::getBinary(const INDEX*, int len, int unitLength, unsigned char* buf) const {
    if (unitLength != 16) return false;
    fill16(buf, len, uuid_);
    return true;
}
const unsigned char* Int128::getBinaryConst(INDEX start, int len, int unitLength,
                                            unsigned char* buf) const {
    // A unit length other than 16 throws here instead of answering false.
    if (!getBinary(start, len, unitLength, buf))
        throw RuntimeException("getBinaryConst method not supported");
    return buf;
}

std::string Int128::getString() const { return toString(uuid_); }
std::string Int128::getScript() const {
    const DATA_TYPE type = getType();
    // Other types stored here, such as COMPLEX and POINT, print their plain text; the three wrap a
    // literal of the text in the conversion named by their type, a null passing the literal of an
    // empty string.
    if (type != DT_UUID && type != DT_IPADDR && type != DT_INT128) return getString();
    std::string conversion = type == DT_UUID ? "uuid" : type == DT_IPADDR ? "ipaddr" : "int128";
    return conversion + "(" + Util::literalConstant(isNull() ? std::string() : getString()) + ")";
}
ConstantSP Int128::getInstance() const { return new Int128(); }
ConstantSP Int128::getValue() const { return new Int128(uuid_); }

int Int128::compare(INDEX, const ConstantSP& target) const {
    const bool n1 = isNull(), n2 = target->isNull();
    if (n1 || n2) return n1 == n2 ? 0 : (n1 ? -1 : 1);
    // Values compare as unsigned 128-bit numbers, so one with its top bit set, such as INT128 -1,
    // sorts after 1.
    const uint128 a = static_cast<uint128>(getInt128());
    const uint128 b = static_cast<uint128>(target->getInt128());
    return a == b ? 0 : (a < b ? -1 : 1);
}

bool Int128::parseOwnText(const std::string& text, unsigned char* out16) const {
    switch (getType()) {
        case DT_UUID: return Util::parseUuid(text, out16);
        case DT_IPADDR: return Util::parseIPAddr(text, out16);
        case DT_INT128: return Util::parseInt128(text, out16);
        default: return false;
    }
}

bool Int128::assign(const ConstantSP& value) {
    if (value->isNull(0)) {
        setNull();
        return true;
    }
    // A LITERAL is parsed by this scalar's own type, so text assigned to an IPADDR is read as an
    // address; a parse failure answers false.
    if (value->getCategory() == LITERAL) return parseOwnText(value->getString(), uuid_);
    // Other categories hand over their 16 bytes through getInt128.
    const int128 v = value->getInt128();
    std::memcpy(uuid_, &v, 16);
    return true;
}

void Int128::nullFill(const ConstantSP& value) {
    if (!isNull()) return;
    const int128 v = value->getInt128();
    std::memcpy(uuid_, &v, 16);
}

bool Int128::set(INDEX, const ConstantSP& value, INDEX valueIndex) {
    // The index is ignored and no null test is made; the value's 16 bytes are copied as they are.
    const int128 v = value->getInt128(valueIndex);
    std::memcpy(uuid_, &v, 16);
    return true;
}

uint64_t Int128::hash() const { return hashing::hashBytes16(uuid_); }

bool Int128::equal(const ConstantSP& other) const {
    // Same form and exact type, then a byte comparison, so a UUID never equals an INT128 with the
    // same bytes.
    if (!other || other->getForm() != DF_SCALAR || other->getType() != getType()) return false;
    const int128 v = other->getInt128();
    return std::memcmp(&v, uuid_, 16) == 0;
}

int Int128::serialize(char* buf, int bufSize, INDEX, int offset, int& numElement,
                      int& partial) const {
    // Same resumable scheme as the numeric scalars, copying the smaller of bufSize and what
    // remains: offset 10 with bufSize 4 sends 4 bytes, numElement 0 and partial 14.
    const int n = 16 - offset;
    if (n < 0) return -1;
    const int copied = bufSize < n ? bufSize : n;
    std::memcpy(buf, uuid_ + offset, copied);
    numElement = copied == n ? 1 : 0;
    partial = copied == n ? 0 : offset + copied;
    return copied;
}

int Int128::serialize(const ByteArrayCodeBufferSP& buffer) const {
    return writeScalarCode(*buffer, getType(), reinterpret_cast<const char*>(uuid_), 16);
}

// ---- Uuid ----

Uuid::Uuid(bool newUuid) : Int128(DT_UUID, BINARY, ZERO16) {
    if (newUuid) randomUuid(uuid_);
}
Uuid::Uuid(const unsigned char* bytes16) noexcept : Int128(DT_UUID, BINARY, bytes16) {}
Uuid::Uuid(const char* text, int len) : Int128(DT_UUID, BINARY, ZERO16) {
    // Bad or negatively sized text leaves a null UUID rather than throwing; IPAddr's text
    // constructor does the same.
    if (len < 0 || !Util::parseUuid(std::string_view(text, len), uuid_)) setNull();
}
Uuid::~Uuid() = default;

Uuid* Uuid::parseUuid(const char* text, int len) {
    unsigned char b[16];
    if (len < 0 || !Util::parseUuid(std::string_view(text, len), b)) return nullptr;
    return new Uuid(b);
}

std::string Uuid::toString(const unsigned char* bytes16) { return Util::formatUuid(bytes16); }
ConstantSP Uuid::getInstance() const { return new Uuid(false); }
ConstantSP Uuid::getValue() const { return new Uuid(uuid_); }

// ---- IPAddr ----

IPAddr::IPAddr() noexcept : Int128(DT_IPADDR, BINARY, ZERO16) {}
IPAddr::IPAddr(const unsigned char* bytes16) noexcept : Int128(DT_IPADDR, BINARY, bytes16) {}
IPAddr::IPAddr(const char* text, int len) : Int128(DT_IPADDR, BINARY, ZERO16) {
    if (len < 0 || !Util::parseIPAddr(std::string_view(text, len), uuid_)) setNull();
}
IPAddr::~IPAddr() = default;

IPAddr* IPAddr::parseIPAddr(const char* text, int len) {
    unsigned char b[16];
    if (len < 0 || !Util::parseIPAddr(std::string_view(text, len), b)) return nullptr;
    return new IPAddr(b);
}

bool IPAddr::parseIPAddr(const char* text, size_t len, unsigned char* bytes16) {
    return Util::parseIPAddr(std::string_view(text, len), bytes16);
}

std::string IPAddr::toString(const unsigned char* bytes16) { return Util::formatIPAddr(bytes16); }
ConstantSP IPAddr::getInstance() const { return new IPAddr(); }
ConstantSP IPAddr::getValue() const { return new IPAddr(uuid_); }

// ---- Double2 and Point ----

namespace {
// Byte image of (x, y): x in the first 8 bytes, y in the last 8.
struct TwoDoubles {
    unsigned char bytes[16];
    TwoDoubles(double x, double y) {
        std::memcpy(bytes, &x, 8);
        std::memcpy(bytes + 8, &y, 8);
    }
};

std::string pairText(const unsigned char* b) {
    double x, y;
    std::memcpy(&x, b, 8);
    std::memcpy(&y, b + 8, 8);
    // Only both halves null give empty text; a single null half is still formatted.
    if (x == DOUBLE_NULL && y == DOUBLE_NULL) return std::string();
    return "(" + Util::formatDouble(x) + ", " + Util::formatDouble(y) + ")";
}
}  // namespace

// Null here is two DOUBLE_NULL values, not zero bytes, which is why isNull and setNull are
// overridden.
Double2::Double2() noexcept : Int128(DT_COMPLEX, COMPLEX, TwoDoubles(DOUBLE_NULL, DOUBLE_NULL).bytes) {}
Double2::Double2(double x, double y) noexcept
    : Int128(DT_COMPLEX, COMPLEX, TwoDoubles(x, y).bytes) {}
Double2::Double2(const unsigned char* bytes16) noexcept : Int128(DT_COMPLEX, COMPLEX, bytes16) {}
Double2::~Double2() = default;

double Double2::getX() const noexcept {
    double x;
    std::memcpy(&x, uuid_, 8);
    return x;
}
double Double2::getY() const noexcept {
    double y;
    std::memcpy(&y, uuid_ + 8, 8);
    return y;
}
bool Double2::isNull() const { return getX() == DOUBLE_NULL && getY() == DOUBLE_NULL; }
void Double2::setNull() { std::memcpy(uuid_, TwoDoubles(DOUBLE_NULL, DOUBLE_NULL).bytes, 16); }
std::string Double2::getString() const { return pairText(uuid_); }
ConstantSP Double2::getInstance() const { return new Double2(); }
ConstantSP Double2::getValue() const { return new Double2(uuid_); }

// Point keeps the Double2 layout but reports the BINARY category, where Double2 reports COMPLEX.
Point::Point() noexcept : Double2(DT_POINT, BINARY, TwoDoubles(DOUBLE_NULL, DOUBLE_NULL).bytes) {}
Point::Point(double x, double y) noexcept : Double2(DT_POINT, BINARY, TwoDoubles(x, y).bytes) {}
Point::Point(const unsigned char* bytes16) noexcept : Double2(DT_POINT, BINARY, bytes16) {}
Point::~Point() = default;
std::string Point::toString(const unsigned char* bytes16) { return pairText(bytes16); }
ConstantSP Point::getInstance() const { return new Point(); }
ConstantSP Point::getValue() const { return new Point(uuid_); }

}  // namespace qrn
