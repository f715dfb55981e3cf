// 16-byte scalars: INT128, UUID, IPADDR, and the two-double POINT.
//
// The 16 bytes are kept in little-endian order: byte 15 is the first byte of
// the text form (and the most significant byte of an INT128). Sixteen zero
// bytes are the null value of INT128, UUID and IPADDR; their text is "".
#pragma once

#include <string>

#include "Constant.h"

namespace qrn {

// A plain 16-byte UUID value (no engine object).
class Guid {
public:
    // true: a new random (version 4) UUID; false: sixteen zero bytes.
    explicit Guid(bool newGuid = false);
    explicit Guid(const unsigned char* bytes16) noexcept;
    // Throws RuntimeException when the text is not the 36-character form.
    explicit Guid(const std::string& text);

    const unsigned char* bytes() const noexcept { return uuid_; }
    bool isZero() const noexcept;
    std::string getString() const { return toGuid(uuid_); }
    bool operator==(const Guid& o) const noexcept;
    bool operator!=(const Guid& o) const noexcept { return !(*this == o); }
    uint64_t hash() const noexcept;

    // The 36-character form, also for sixteen zero bytes.
    static std::string getString(const unsigned char* bytes16) { return toGuid(bytes16); }
    static std::string toGuid(const unsigned char* bytes16);
    // Parses the NUL-terminated 36-character form; false (bytes untouched) otherwise.
    static bool fromGuid(const char* text, unsigned char* bytes16);

private:
    unsigned char uuid_[16];
};

class Int128 : public Constant {
public:
    Int128() noexcept;  // null
    explicit Int128(const unsigned char* bytes16) noexcept;
    ~Int128() override;

    const unsigned char* bytes() const noexcept { return uuid_; }

    // 32 hex digits (empty text: null); nullptr for any other text.
    static Int128* parseInt128(const char* text, int len);
    static std::string toString(const unsigned char* bytes16);  // "" for null

    using Constant::compare;
    using Constant::getBinary;
    using Constant::getBinaryConst;
    using Constant::getInt128;
    using Constant::getScript;
    using Constant::getString;
    using Constant::getValue;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::serialize;
    using Constant::set;
    using Constant::setBinary;
    using Constant::setNull;

    bool isNull() const override;
    void setNull() override;
    int128 getInt128() const override;
    const unsigned char* getBinary() const override { return uuid_; }
    // Takes 16 bytes; any other unit length is ignored.
    void setBinary(const unsigned char* val, int unitLength) override;

    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool isNull(const INDEX* indices, int len, char* buf) const override;
    bool isValid(const INDEX* indices, int len, char* buf) const override;
    bool getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    bool getBinary(const INDEX* indices, int len, int unitLength, unsigned char* buf) const override;
    const unsigned char* getBinaryConst(INDEX start, int len, int unitLength,
                                        unsigned char* buf) const override;

    std::string getString() const override;
    // uuid("..."), ipaddr("..."), int128("..."): the bare text reads back as no literal.
    std::string getScript() const override;
    DATA_TYPE getRawType() const override { return DT_INT128; }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    long long getAllocatedMemory() const override { return sizeof(*this); }

    // Unsigned order of the 16 bytes, most significant first; null sorts first.
    int compare(INDEX index, const ConstantSP& target) const override;
    // From another 16-byte value, or from text of this type; false on bad text.
    bool assign(const ConstantSP& value) override;
    void nullFill(const ConstantSP& value) override;
    bool set(INDEX index, const ConstantSP& value, INDEX valueIndex) override;
    uint64_t hash() const override;
    bool equal(const ConstantSP& other) const override;
    int serialize(char* buf, int bufSize, INDEX indexStart, int offset, int& numElement,
                  int& partial) const override;
    // Flag byte 0, the type code (16-bit little-endian), then the 16 bytes.
    int serialize(const ByteArrayCodeBufferSP& buffer) const override;

protected:
    Int128(DATA_TYPE type, DATA_CATEGORY category, const unsigned char* bytes16) noexcept;
    // Parses text of this object's type into 16 bytes.
    bool parseOwnText(const std::string& text, unsigned char* out16) const;

    alignas(16) unsigned char uuid_[16];
};

class Uuid : public Int128 {
public:
    // true: a new random UUID; false: the null UUID.
    explicit Uuid(bool newUuid = false);
    explicit Uuid(const unsigned char* bytes16) noexcept;
    // The null UUID when the text is not a UUID.
    Uuid(const char* text, int len);
    ~Uuid() override;

    // 36-character form (empty text: null); nullptr for any other text.
    static Uuid* parseUuid(const char* text, int len);
    static std::string toString(const unsigned char* bytes16);  // "" for null

    using Int128::getString;
    std::string getString() const override { return toString(uuid_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
};

class IPAddr : public Int128 {
public:
    IPAddr() noexcept;  // null
    explicit IPAddr(const unsigned char* bytes16) noexcept;
    // The null address when the text is not an address.
    IPAddr(const char* text, int len);
    ~IPAddr() override;

    // Dotted IPv4 or IPv6 text (empty text: null); nullptr for any other text.
    static IPAddr* parseIPAddr(const char* text, int len);
    static bool parseIPAddr(const char* text, size_t len, unsigned char* bytes16);
    // IPv4 when the top 12 bytes are zero; "" for null.
    static std::string toString(const unsigned char* bytes16);

    using Int128::getString;
    std::string getString() const override { return toString(uuid_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
};

// Two doubles x (bytes 0-7) and y (bytes 8-15); null when both are the double null.
class Double2 : public Int128 {
public:
    Double2() noexcept;  // null
    Double2(double x, double y) noexcept;
    explicit Double2(const unsigned char* bytes16) noexcept;
    ~Double2() override;

    double getX() const noexcept;
    double getY() const noexcept;

    using Int128::getString;
    using Int128::isNull;
    using Int128::setNull;
    bool isNull() const override;
    void setNull() override;
    std::string getString() const override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;

protected:
    Double2(DATA_TYPE type, DATA_CATEGORY category, const unsigned char* bytes16) noexcept
        : Int128(type, category, bytes16) {}
};

class Point : public Double2 {
public:
    Point() noexcept;  // null
    Point(double x, double y) noexcept;
    explicit Point(const unsigned char* bytes16) noexcept;
    ~Point() override;

    static std::string toString(const unsigned char* bytes16);  // "(x, y)", "" for null

    using Double2::getString;
    std::string getString() const override { return toString(uuid_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
};

}  // namespace qrn
