// Scalars of the boolean, integral and floating types, the named integer
// EnumInt and the text scalar String (STRING and BLOB).
//
// AbstractScalar<T> holds one value of T and gives it the whole numeric
// surface of Constant: reads as any other width (null becomes the target's
// null), writes from any width (a source null makes the scalar null), bulk
// reads into a caller's buffer, compare/assign/nullFill/add and decimal access.
// The template is instantiated in AbstractScalar.cpp for char, short, int,
// long long, float and double only.
#pragma once

#include <string>

#include "Constant.h"

namespace qrn {

template <class T>
class AbstractScalar : public Constant {
public:
    AbstractScalar(DATA_TYPE type, DATA_CATEGORY category, T val) noexcept
        : Constant(DF_SCALAR, type, category), val_(val) {}
    ~AbstractScalar() override;

    T getRawValue() const noexcept { return val_; }
    void setRawValue(T val) noexcept { val_ = val; }

    using Constant::add;
    using Constant::get;
    using Constant::getBool;
    using Constant::getBoolConst;
    using Constant::getChar;
    using Constant::getCharConst;
    using Constant::getDecimal128;
    using Constant::getDecimal32;
    using Constant::getDecimal64;
    using Constant::getDouble;
    using Constant::getDoubleConst;
    using Constant::getFloat;
    using Constant::getFloatConst;
    using Constant::getIndex;
    using Constant::getIndexConst;
    using Constant::getInt;
    using Constant::getIntConst;
    using Constant::getLong;
    using Constant::getLongConst;
    using Constant::getScript;
    using Constant::getShort;
    using Constant::getShortConst;
    using Constant::getString;
    using Constant::getValue;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::serialize;
    using Constant::set;
    using Constant::setBool;
    using Constant::setChar;
    using Constant::setDecimal128;
    using Constant::setDecimal32;
    using Constant::setDecimal64;
    using Constant::setDouble;
    using Constant::setFloat;
    using Constant::setIndex;
    using Constant::setInt;
    using Constant::setLong;
    using Constant::setNull;
    using Constant::setShort;

    bool isNull() const override;
    void setNull() override;

    // Scalar reads. Float and Double round halves away from zero for the
    // char/short/int/long reads; every other read truncates.
    char getBool() const override;
    char getChar() const override;
    short getShort() const override;
    int getInt() const override;
    long long getLong() const override;
    INDEX getIndex() const override;
    float getFloat() const override;
    double getDouble() const override;

    void setBool(char val) override;
    void setChar(char val) override;
    void setShort(short val) override;
    void setInt(int val) override;
    void setLong(long long val) override;
    void setIndex(INDEX val) override;
    void setFloat(float val) override;
    void setDouble(double val) override;

    // Bulk reads write len copies of the value (start and indices ignored).
    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getIndex(INDEX start, int len, INDEX* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool isNull(const INDEX* indices, int len, char* buf) const override;
    bool isValid(const INDEX* indices, int len, char* buf) const override;
    bool getBool(const INDEX* indices, int len, char* buf) const override;
    bool getChar(const INDEX* indices, int len, char* buf) const override;
    bool getShort(const INDEX* indices, int len, short* buf) const override;
    bool getInt(const INDEX* indices, int len, int* buf) const override;
    bool getLong(const INDEX* indices, int len, long long* buf) const override;
    bool getIndex(const INDEX* indices, int len, INDEX* buf) const override;
    bool getFloat(const INDEX* indices, int len, float* buf) const override;
    bool getDouble(const INDEX* indices, int len, double* buf) const override;
    const char* getBoolConst(INDEX start, int len, char* buf) const override;
    const char* getCharConst(INDEX start, int len, char* buf) const override;
    const short* getShortConst(INDEX start, int len, short* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    const long long* getLongConst(INDEX start, int len, long long* buf) const override;
    const INDEX* getIndexConst(INDEX start, int len, INDEX* buf) const override;
    const float* getFloatConst(INDEX start, int len, float* buf) const override;
    const double* getDoubleConst(INDEX start, int len, double* buf) const override;

    // Range writes accept exactly one element.
    bool setBool(INDEX start, int len, const char* buf) override;
    bool setChar(INDEX start, int len, const char* buf) override;
    bool setShort(INDEX start, int len, const short* buf) override;
    bool setInt(INDEX start, int len, const int* buf) override;
    bool setLong(INDEX start, int len, const long long* buf) override;
    bool setFloat(INDEX start, int len, const float* buf) override;
    bool setDouble(INDEX start, int len, const double* buf) override;

    // Decimal access: every form forwards to getDecimal<U> / setDecimal<U>.
    int getDecimal32(int scale) const override;
    long long getDecimal64(int scale) const override;
    int128 getDecimal128(int scale) const override;
    int getDecimal32(INDEX index, int scale) const override;
    long long getDecimal64(INDEX index, int scale) const override;
    int128 getDecimal128(INDEX index, int scale) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;
    bool getDecimal32(const INDEX* indices, int len, int scale, int* buf) const override;
    bool getDecimal64(const INDEX* indices, int len, int scale, long long* buf) const override;
    bool getDecimal128(const INDEX* indices, int len, int scale, int128* buf) const override;
    const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const override;
    const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const override;
    const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const override;
    int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf) const override;
    long long* getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) const override;
    int128* getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) const override;
    void setDecimal32(INDEX index, int scale, int val) override;
    void setDecimal64(INDEX index, int scale, long long val) override;
    void setDecimal128(INDEX index, int scale, int128 val) override;
    bool setDecimal32(INDEX start, int len, int scale, const int* buf) override;
    bool setDecimal64(INDEX start, int len, int scale, const long long* buf) override;
    bool setDecimal128(INDEX start, int len, int scale, const int128* buf) override;

    // The value as an unscaled decimal of U (int, long long, int128) at the
    // scale: false for a scale outside U's range, a value that does not fit,
    // or a NaN/infinite float. A null scalar gives U's null.
    template <class U>
    bool getDecimal(INDEX start, int len, int scale, U* buf) const;
    // Takes one unscaled decimal, rounding half away from zero to T's
    // precision; false when it does not fit T.
    template <class U>
    bool setDecimal(INDEX start, int len, int scale, const U* buf);

    int compare(INDEX index, const ConstantSP& target) const override;
    bool assign(const ConstantSP& value) override;
    void nullFill(const ConstantSP& value) override;
    bool set(INDEX index, const ConstantSP& value, INDEX valueIndex) override;
    bool add(INDEX start, int len, long long inc) override;
    bool add(INDEX start, int len, double inc) override;
    ConstantSP get(const ConstantSP& index) const override;

    // "00" + the type's symbol for null, else the text form.
    std::string getScript() const override;
    std::string getScript(Heap* heap) const override;

    int serialize(char* buf, int bufSize, INDEX indexStart, int offset, int& numElement,
                  int& partial) const override;
    // Flag byte 0, the type code (16-bit little-endian), then the value's bytes.
    int serialize(const ByteArrayCodeBufferSP& buffer) const override;

    uint64_t hash() const override;
    // Same type code and the same value.
    bool equal(const ConstantSP& other) const override;

    long long getAllocatedMemory() const override { return sizeof(AbstractScalar<T>); }
    // The storage type: BOOL or CHAR for char, SHORT, INT, LONG, FLOAT, DOUBLE.
    DATA_TYPE getRawType() const override;

protected:
    T val_;
};

extern template class AbstractScalar<char>;
extern template class AbstractScalar<short>;
extern template class AbstractScalar<int>;
extern template class AbstractScalar<long long>;
extern template class AbstractScalar<float>;
extern template class AbstractScalar<double>;

class Bool : public AbstractScalar<char> {
public:
    explicit Bool(char val = 0) noexcept : AbstractScalar<char>(DT_BOOL, LOGICAL, val) {}
    ~Bool() override;
    using AbstractScalar<char>::getString;
    std::string getString() const override { return toString(val_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    static std::string toString(char val);  // "true", "false", "" for null
};

class Char : public AbstractScalar<char> {
public:
    explicit Char(char val = 0) noexcept : AbstractScalar<char>(DT_CHAR, INTEGRAL, val) {}
    ~Char() override;
    using AbstractScalar<char>::getString;
    std::string getString() const override { return toString(val_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    static std::string toString(char val);  // the code as a number: 'A' -> "65"
};

class Short : public AbstractScalar<short> {
public:
    explicit Short(short val = 0) noexcept : AbstractScalar<short>(DT_SHORT, INTEGRAL, val) {}
    ~Short() override;
    using AbstractScalar<short>::getString;
    std::string getString() const override { return toString(val_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    static std::string toString(short val);
};

class Int : public AbstractScalar<int> {
public:
    explicit Int(int val = 0) noexcept : AbstractScalar<int>(DT_INT, INTEGRAL, val) {}
    ~Int() override;
    using AbstractScalar<int>::getString;
    std::string getString() const override { return toString(val_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    static std::string toString(int val);

protected:
    // For the 32-bit temporal types and EnumInt.
    Int(DATA_TYPE type, DATA_CATEGORY category, int val) noexcept
        : AbstractScalar<int>(type, category, val) {}
};

class Long : public AbstractScalar<long long> {
public:
    explicit Long(long long val = 0) noexcept : AbstractScalar<long long>(DT_LONG, INTEGRAL, val) {}
    ~Long() override;
    using AbstractScalar<long long>::getString;
    std::string getString() const override { return toString(val_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    static std::string toString(long long val);

protected:
    // For the 64-bit temporal types.
    Long(DATA_TYPE type, DATA_CATEGORY category, long long val) noexcept
        : AbstractScalar<long long>(type, category, val) {}
};

// Keeps NaN and infinities as they are (a NaN is not null).
class Float : public AbstractScalar<float> {
public:
    explicit Float(float val = 0) noexcept : AbstractScalar<float>(DT_FLOAT, FLOATING, val) {}
    ~Float() override;
    using AbstractScalar<float>::getString;
    std::string getString() const override { return toString(val_); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    static std::string toString(float val);  // shortest round-trip form
};

// NaN and infinities become the null value on construction and setDouble.
class Double : public AbstractScalar<double> {
public:
    explicit Double(double val = 0) noexcept;
    ~Double() override;
    using AbstractScalar<double>::getString;
    using AbstractScalar<double>::setDouble;
    std::string getString() const override { return toString(val_); }
    void setDouble(double val) override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    static std::string toString(double val);  // shortest round-trip form
};

// An INT that shows itself by name (data types, forms, log levels...).
class EnumInt : public Int {
public:
    EnumInt(const std::string& name, int val) : Int(DT_INT, INTEGRAL, val), name_(name) {}
    ~EnumInt() override;
    const std::string& getName() const noexcept { return name_; }
    using Int::getScript;
    using Int::getString;
    std::string getString() const override { return name_; }
    std::string getScript() const override { return name_; }
    std::string getScript(Heap* heap) const override;
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;

private:
    std::string name_;
};

// One text: STRING (null when empty), or with the blob flag BLOB bytes.
// A SYMBOL scalar is a String whose type code is SYMBOL.
class String : public Constant {
public:
    String() noexcept : Constant(DF_SCALAR, DT_STRING, LITERAL), blob_(false) {}
    explicit String(const std::string& val, bool blob = false)
        : Constant(DF_SCALAR, blob ? DT_BLOB : DT_STRING, LITERAL), blob_(blob), val_(val) {}
    explicit String(std::string_view val, bool blob = false)
        : Constant(DF_SCALAR, blob ? DT_BLOB : DT_STRING, LITERAL), blob_(blob), val_(val) {}
    explicit String(const char* val, bool blob = false)
        : Constant(DF_SCALAR, blob ? DT_BLOB : DT_STRING, LITERAL), blob_(blob), val_(val) {}
    String(QuorinString&& val, bool blob) noexcept
        : Constant(DF_SCALAR, blob ? DT_BLOB : DT_STRING, LITERAL), blob_(blob), val_(std::move(val)) {}
    // A symbol scalar: type code SYMBOL, stored as text.
    static String* createSymbol(std::string_view val);
    ~String() override;

    bool isBlob() const noexcept { return blob_; }
    const QuorinString& getText() const noexcept { return val_; }

    using Constant::compare;
    using Constant::getBool;
    using Constant::getChar;
    using Constant::getDecimal128;
    using Constant::getDecimal32;
    using Constant::getDecimal64;
    using Constant::getDouble;
    using Constant::getFloat;
    using Constant::getIndex;
    using Constant::getInt;
    using Constant::getLong;
    using Constant::getScript;
    using Constant::getShort;
    using Constant::getString;
    using Constant::getStringConst;
    using Constant::getSymbol;
    using Constant::getValue;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::set;
    using Constant::setNull;
    using Constant::setString;

    DATA_TYPE getRawType() const override { return blob_ ? DT_BLOB : DT_STRING; }
    bool isNull() const override { return val_.empty(); }
    void setNull() override { val_.clear(); }
    bool isLargeConstant() const override { return !val_.isInline() && val_.size() > 1024; }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    long long getAllocatedMemory() const override;

    std::string getString() const override { return val_.getString(); }
    // The text as a script literal: double-quoted, with escapes.
    std::string getScript() const override;
    void setString(const QuorinString& val) override;
    bool set(INDEX index, const ConstantSP& value, INDEX valueIndex) override;
    void nullFill(const ConstantSP& value) override;
    bool assign(const ConstantSP& value) override;
    // Byte-wise unsigned comparison with the target's text; no null rule.
    int compare(INDEX index, const ConstantSP& target) const override;
    uint64_t hash() const override { return val_.hash(); }
    bool equal(const ConstantSP& other) const override;

    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool getString(INDEX start, int len, char** buf) const override;
    bool getString(INDEX start, int len, QuorinString** buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    QuorinString** getStringConst(INDEX start, int len, QuorinString** buf) const override;
    // The text's code in the symbol base (added when insertIfNotThere, else
    // -1 when absent), len times; the index form writes 0 at negative indices.
    bool getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const override;
    bool getSymbol(const INDEX* indices, int len, int* buf, SymbolBase* symBase,
                   bool insertIfNotThere) const override;
    const int* getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                              bool insertIfNotThere) const override;

    // Numeric reads are refused with IncompatibleTypeException.
    char getBool() const override;
    char getChar() const override;
    short getShort() const override;
    int getInt() const override;
    long long getLong() const override;
    INDEX getIndex() const override;
    float getFloat() const override;
    double getDouble() const override;
    int getDecimal32(INDEX index, int scale) const override;
    long long getDecimal64(INDEX index, int scale) const override;
    int128 getDecimal128(INDEX index, int scale) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;
    bool getDecimal32(const INDEX* indices, int len, int scale, int* buf) const override;
    bool getDecimal64(const INDEX* indices, int len, int scale, long long* buf) const override;
    bool getDecimal128(const INDEX* indices, int len, int scale, int128* buf) const override;
    const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const override;
    const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const override;
    const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const override;
    int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf) const override;
    long long* getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) const override;
    int128* getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) const override;

private:
    bool blob_;
    QuorinString val_;
};

}  // namespace qrn
