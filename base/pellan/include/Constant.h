// Root value class of the engine.
//
// Every engine value starts with the header {vptr, reserved, count (Object),
// flags, form, type, category}. The virtual operations below keep a fixed
// order; their defaults forward to a more general operation, answer a
// constant, do nothing, or refuse with RuntimeException naming the operation.
// Overriding classes need `using Constant::name;` to keep the other overloads
// of an operation visible through their own type.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Exceptions.h"
#include "QuorinString.h"
#include "SmartPointer.h"
#include "Types.h"

namespace qrn {

// Adds four header bytes after Object's part and declares the interface every value answers; the
// 16-byte scalars override the plain getters, the range and index reads and serialisation for
// their own storage, and take everything else from here. Form and category keep their value in the
// low four bits of their byte: the setters preserve the high four bits and the getters strip them,
// so those bits never change what isScalar or getCategory report. Type uses its whole byte.
class Constant : public Object {
public:
    // Flag bits of the header.
    static constexpr unsigned char FLAG_TEMPORARY = 1;
    // The flag constants are distinct single bits, so setFlag can raise or clear one without
    // disturbing the others; a fresh value's flag byte is 1 | 2 = 3.
    static constexpr unsigned char FLAG_INDEPENDENT = 2;
    // isNothing and setNothing read and write only this bit. The NOTHING category that the default
    // constructor stores lives in a separate byte, and nothing in this class keeps the two in
    // step.
    static constexpr unsigned char FLAG_NOTHING = 16;
    // One reference is a wrapper cache's that nothing else reaches (see heldByCache).
    static constexpr unsigned char FLAG_CACHE_HELD = 4;

    // Target of the string-reference defaults.
    static const std::string DEMPTY;

    // With no arguments the value is a temporary, independent scalar of type DT_VOID and category
    // NOTHING, flag byte 3, not held by any cache.
    constexpr Constant() noexcept
        : flag_(FLAG_TEMPORARY | FLAG_INDEPENDENT), form_(DF_SCALAR), type_(DT_VOID), category_(NOTHING) {}
    // Form and category are cast straight to bytes without masking, so any bits above their low
    // four are stored as given; getForm and getCategory still answer only the low four.
    constexpr Constant(DATA_FORM form, DATA_TYPE type, DATA_CATEGORY category) noexcept
        : flag_(FLAG_TEMPORARY | FLAG_INDEPENDENT),
          form_(static_cast<unsigned char>(form)),
          type_(static_cast<unsigned char>(type)),
          category_(static_cast<unsigned char>(category)) {}
    // A copy is not in any cache.
    constexpr Constant(const Constant& o) noexcept
        : Object(o),
          flag_(static_cast<unsigned char>(o.flag_ & ~FLAG_CACHE_HELD)),
          form_(o.form_),
          type_(o.type_),
          category_(o.category_) {}

    // ---- header accessors (not virtual) ----
    DATA_FORM getForm() const noexcept { return static_cast<DATA_FORM>(form_ & 0x0F); }
    // The only header getter without a mask: the full byte is the type code, which isArray also
    // reads.
    DATA_TYPE getType() const noexcept { return static_cast<DATA_TYPE>(type_); }
    DATA_CATEGORY getCategory() const noexcept { return static_cast<DATA_CATEGORY>(category_ & 0x0F); }
    // The high four bits of form_ survive: with form_ holding 0x35 and a form code of 2, the byte
    // becomes 0x32 and getForm answers 2.
    void setForm(DATA_FORM form) noexcept { form_ = static_cast<unsigned char>((form_ & 0xF0) | (form & 0x0F)); }
    // Replaces the whole byte, so the code must fit in eight bits; a value narrowed here reads
    // back changed through getType and isArray.
    void setType(DATA_TYPE type) noexcept { type_ = static_cast<unsigned char>(type); }
    // Same masking as setForm: a category byte of 0xF3 set to code 1 becomes 0xF1.
    void setCategory(DATA_CATEGORY c) noexcept { category_ = static_cast<unsigned char>((category_ & 0xF0) | (c & 0x0F)); }
    // The raw byte with every bit, FLAG_CACHE_HELD included; the copy constructor is the only
    // shown code that drops a bit when a value is copied.
    unsigned char getFlag() const noexcept { return flag_; }

    // Each accessor pair tests or sets exactly one bit; the setters go through setFlag and are
    // constexpr, so they also work while a value is built at compile time.
    bool isTemporary() const noexcept { return flag_ & FLAG_TEMPORARY; }
    constexpr void setTemporary(bool v) noexcept { setFlag(FLAG_TEMPORARY, v); }
    bool isIndependent() const noexcept { return flag_ & FLAG_INDEPENDENT; }
    constexpr void setIndependent(bool v) noexcept { setFlag(FLAG_INDEPENDENT, v); }
    bool isNothing() const noexcept { return flag_ & FLAG_NOTHING; }
    constexpr void setNothing(bool v) noexcept { setFlag(FLAG_NOTHING, v); }
    // Set while one of the value's references is held by a cache of wrappers that nobody else holds:
    // an owner that refills the value in place counts that reference as its own (heldOutside).
    bool heldByCache() const noexcept { return flag_ & FLAG_CACHE_HELD; }
    // heldOutside allows one extra reference while this bit is set: with 2 references and ownRefs
    // 1 it answers true (2 > 1) while the bit is clear and false (2 > 1 + 1) once set. If the bit
    // stays set after the cache drops its reference, heldOutside counts one reference too few.
    constexpr void setHeldByCache(bool v) noexcept { setFlag(FLAG_CACHE_HELD, v); }
    // Whether anyone beyond `ownRefs` references and a cache's holds the value: an owner that
    // refills it in place must then give the holder a value of its own.
    bool heldOutside(int ownRefs) const noexcept { return getRefCount() > ownRefs + (heldByCache() ? 1 : 0); }

    // These tests go through getForm, so a form byte with high bits set still matches the form in
    // its low four bits.
    bool isScalar() const noexcept { return getForm() == DF_SCALAR; }
    bool isVector() const noexcept { return getForm() == DF_VECTOR; }
    bool isPair() const noexcept { return getForm() == DF_PAIR; }
    bool isMatrix() const noexcept { return getForm() == DF_MATRIX; }
    bool isSet() const noexcept { return getForm() == DF_SET; }
    bool isDictionary() const noexcept { return getForm() == DF_DICTIONARY; }
    bool isTable() const noexcept { return getForm() == DF_TABLE; }
    // Unlike the form tests this reads the full type byte: any type code at or above
    // ARRAY_TYPE_BASE counts as an array, whatever the form.
    bool isArray() const noexcept { return type_ >= ARRAY_TYPE_BASE; }

    // ---- virtual operations, in slot order ----
    // 1-2: value and reference through a heap
    virtual ConstantSP getValue(Heap* heap);
    // Declaration order here is the slot order the section numbers count; adding, removing or
    // reordering any virtual, overloads included, shifts every later slot.
    virtual ConstantSP getValue(Heap* heap, ConstantSP& out);
    virtual ConstantSP getReference(Heap* heap);
    virtual ConstantSP getReference(Heap* heap, ConstantSP& out);
    // 3
    ~Constant() override;
    // 4-8
    virtual std::string getScript() const = 0;
    virtual std::string getScript(Heap* heap) const;
    virtual int serialize(Heap* heap, const ByteArrayCodeBufferSP& buffer) const;
    virtual bool isLargeConstant() const;
    virtual ConstantSP materialize() const;  // getValue()
    // 9-10
    virtual ConstantSP optimize(Heap* heap, OptimizeContext& context);
    virtual ConstantSP optimize(Heap* heap, OptimizeContext& context, const ConstantSP& self);
    virtual ConstantSP getComponent() const;
    // 11
    virtual void collectUserDefinedFunctions(std::unordered_map<std::string, FunctionDef*>& functions) const;
    virtual void collectUserDefinedFunctionsAndClasses(Heap* heap,
                                                       std::unordered_map<std::string, FunctionDef*>& functions,
                                                       std::unordered_map<std::string, OOClass*>& classes) const;
    // 12
    virtual ConstantSP getAttachment() const;
    virtual ConstantSP getParent() const;
    virtual bool isDerived() const;
    virtual void clearCache();
    // 13-15
    virtual ConstantSP getIterator(const ConstantSP& self) const;
    virtual ConstantSP next();
    // Int128 and its subclasses override both hash and equal, so 16-byte values can key hashed
    // containers; a class that overrides one must keep equal values hashing alike.
    virtual uint64_t hash() const;
    virtual bool equal(const ConstantSP& other) const;
    virtual bool tryName(const std::string& name);
    virtual bool isSystemObject() const;
    // 16: scalar getters
    virtual char getBool() const;
    virtual char getChar() const;
    virtual short getShort() const;
    virtual int getInt() const;
    virtual long long getLong() const;
    virtual INDEX getIndex() const;
    virtual float getFloat() const;
    virtual double getDouble() const;
    // 17-19
    virtual std::string getString() const = 0;
    virtual std::string getString(Heap* heap) const;
    virtual const std::string& getStringRef() const;
    // Int128 overrides this, getBinary, isNull, setBinary and setNull; Double2 overrides isNull
    // and setNull again, because its null is two double nulls, not sixteen zero bytes.
    virtual int128 getInt128() const;
    virtual const unsigned char* getBinary() const;
    virtual bool isNull() const;
    // 20
    virtual int getDecimal32(int scale) const;
    virtual long long getDecimal64(int scale) const;
    virtual int128 getDecimal128(int scale) const;
    // 21: scalar setters
    virtual void setBool(char val);
    virtual void setChar(char val);
    virtual void setShort(short val);
    virtual void setInt(int val);
    virtual void setLong(long long val);
    virtual void setIndex(INDEX val);
    virtual void setFloat(float val);
    virtual void setDouble(double val);
    virtual void setString(const QuorinString& val);
    virtual void setBinary(const unsigned char* val, int unitLength);
    virtual void setNull();
    // 22: indexed getters (a scalar ignores the index)
    virtual char getBool(INDEX index) const;
    virtual char getChar(INDEX index) const;
    virtual short getShort(INDEX index) const;
    virtual int getInt(INDEX index) const;
    virtual long long getLong(INDEX index) const;
    virtual INDEX getIndex(INDEX index) const;
    virtual float getFloat(INDEX index) const;
    virtual double getDouble(INDEX index) const;
    virtual std::string getString(INDEX index) const;
    virtual const std::string& getStringRef(INDEX index) const;
    virtual int128 getInt128(INDEX index) const;
    virtual const unsigned char* getBinary(INDEX index) const;
    virtual bool isNull(INDEX index) const;
    // 23
    virtual int getDecimal32(INDEX index, int scale) const;
    virtual long long getDecimal64(INDEX index, int scale) const;
    virtual int128 getDecimal128(INDEX index, int scale) const;
    // 24-25: items
    virtual ConstantSP get(INDEX index) const;
    virtual ConstantSP get(INDEX column, INDEX row) const;
    virtual ConstantSP get(const ConstantSP& index) const;
    virtual bool get(const ConstantSP& index, ConstantSP& out) const;
    virtual ConstantSP getAll() const;  // getValue()
    // 26
    virtual ConstantSP getColumn(INDEX index) const;
    virtual ConstantSP getColumnRef(INDEX index);
    // 27
    virtual ConstantSP getItem(INDEX index) const;
    virtual ConstantSP getItemRef(INDEX index) const;
    virtual ConstantSP& getItemRef(INDEX index, ConstantSP& out) const;
    virtual ConstantSP getExactItem(const ConstantSP& index) const;
    virtual ConstantSP getItem(const ConstantSP& index) const;
    virtual bool getItem(const ConstantSP& index, ConstantSP& out) const;
    // 28
    virtual ConstantSP getWindow(INDEX colStart, int colLength, INDEX rowStart, int rowLength) const;
    virtual ConstantSP getSlice(const ConstantSP& rowIndex, const ConstantSP& colIndex) const;
    virtual ConstantSP getRowLabel() const;
    virtual ConstantSP getColumnLabel() const;
    // 29: range reads into the caller's buffer; false when unsupported
    virtual bool isNull(INDEX start, int len, char* buf) const;
    virtual bool isValid(INDEX start, int len, char* buf) const;
    virtual bool getBool(INDEX start, int len, char* buf) const;
    virtual bool getChar(INDEX start, int len, char* buf) const;
    virtual bool getShort(INDEX start, int len, short* buf) const;
    virtual bool getInt(INDEX start, int len, int* buf) const;
    virtual bool getLong(INDEX start, int len, long long* buf) const;
    virtual bool getIndex(INDEX start, int len, INDEX* buf) const;
    virtual bool getFloat(INDEX start, int len, float* buf) const;
    virtual bool getDouble(INDEX start, int len, double* buf) const;
    virtual bool getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const;
    virtual bool getString(INDEX start, int len, QuorinString** buf) const;
    virtual bool getString(INDEX start, int len, char** buf) const;
    virtual bool getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const;
    virtual bool getDecimal32(INDEX start, int len, int scale, int* buf) const;
    virtual bool getDecimal64(INDEX start, int len, int scale, long long* buf) const;
    virtual bool getDecimal128(INDEX start, int len, int scale, int128* buf) const;
    // 30: reads by an array of indices
    virtual bool isNull(const INDEX* indices, int len, char* buf) const;
    virtual bool isValid(const INDEX* indices, int len, char* buf) const;
    virtual bool getBool(const INDEX* indices, int len, char* buf) const;
    virtual bool getChar(const INDEX* indices, int len, char* buf) const;
    virtual bool getShort(const INDEX* indices, int len, short* buf) const;
    virtual bool getInt(const INDEX* indices, int len, int* buf) const;
    virtual bool getLong(const INDEX* indices, int len, long long* buf) const;
    virtual bool getIndex(const INDEX* indices, int len, INDEX* buf) const;
    virtual bool getFloat(const INDEX* indices, int len, float* buf) const;
    virtual bool getDouble(const INDEX* indices, int len, double* buf) const;
    virtual bool getSymbol(const INDEX* indices, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const;
    virtual bool getString(const INDEX* indices, int len, QuorinString** buf) const;
    virtual bool getString(const INDEX* indices, int len, char** buf) const;
    virtual bool getBinary(const INDEX* indices, int len, int unitLength, unsigned char* buf) const;
    virtual bool getDecimal32(const INDEX* indices, int len, int scale, int* buf) const;
    virtual bool getDecimal64(const INDEX* indices, int len, int scale, long long* buf) const;
    virtual bool getDecimal128(const INDEX* indices, int len, int scale, int128* buf) const;
    // 31: pointer to the values, filling buf only when they are not contiguous
    virtual const char* getBoolConst(INDEX start, int len, char* buf) const;
    virtual const char* getCharConst(INDEX start, int len, char* buf) const;
    virtual const short* getShortConst(INDEX start, int len, short* buf) const;
    virtual const int* getIntConst(INDEX start, int len, int* buf) const;
    virtual const long long* getLongConst(INDEX start, int len, long long* buf) const;
    virtual const INDEX* getIndexConst(INDEX start, int len, INDEX* buf) const;
    virtual const float* getFloatConst(INDEX start, int len, float* buf) const;
    virtual const double* getDoubleConst(INDEX start, int len, double* buf) const;
    virtual const int* getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const;
    virtual QuorinString** getStringConst(INDEX start, int len, QuorinString** buf) const;
    virtual char** getStringConst(INDEX start, int len, char** buf) const;
    virtual const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const;
    virtual const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const;
    virtual const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const;
    virtual const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const;
    // 32: a writable window; the caller writes it back with the range setters
    virtual char* getBoolBuffer(INDEX start, int len, char* buf) const;
    virtual char* getCharBuffer(INDEX start, int len, char* buf) const;
    virtual short* getShortBuffer(INDEX start, int len, short* buf) const;
    // A caller must test for null before writing, since values without raw storage answer null
    // here instead of a window.
    virtual void* getDataBuffer(INDEX start, int len, void* buf) const;  // null: no raw storage
    virtual int* getIntBuffer(INDEX start, int len, int* buf) const;
    virtual long long* getLongBuffer(INDEX start, int len, long long* buf) const;
    virtual INDEX* getIndexBuffer(INDEX start, int len, INDEX* buf) const;
    virtual float* getFloatBuffer(INDEX start, int len, float* buf) const;
    virtual unsigned char* getBinaryBuffer(INDEX start, int len, int unitLength, unsigned char* buf) const;
    virtual double* getDoubleBuffer(INDEX start, int len, double* buf) const;
    virtual int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf) const;
    virtual long long* getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) const;
    virtual int128* getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) const;
    // 33: serialisation
    virtual int serialize(const ByteArrayCodeBufferSP& buffer) const;
    // numElement and partial are out-parameters that the callee sets; Int128 overrides this form,
    // and deserialize in the same slot reads it back with the same pair.
    virtual int serialize(char* buf, int bufSize, INDEX indexStart, int offset, int& numElement, int& partial) const;
    virtual int serialize(char* buf, int bufSize, INDEX indexStart, int offset, int cellCountToSerialize,
                          int& numElement, int& partial) const;
    virtual int deserialize(DataInputStream* in, INDEX indexStart, int offset, int targetNumElement,
                            int& numElement, int& partial);
    // 34
    virtual void nullFill(const ConstantSP& val);
    // 35: indexed setters (a scalar ignores the index)
    virtual void setBool(INDEX index, char val);
    virtual void setChar(INDEX index, char val);
    virtual void setShort(INDEX index, short val);
    virtual void setInt(INDEX index, int val);
    virtual void setLong(INDEX index, long long val);
    virtual void setIndex(INDEX index, INDEX val);
    virtual void setFloat(INDEX index, float val);
    virtual void setDouble(INDEX index, double val);
    virtual void setString(INDEX index, const QuorinString& val);
    virtual void setBinary(INDEX index, int unitLength, const unsigned char* val);
    virtual void setNull(INDEX index);
    // 36
    virtual void setDecimal32(INDEX index, int scale, int val);
    virtual void setDecimal64(INDEX index, int scale, long long val);
    virtual void setDecimal128(INDEX index, int scale, int128 val);
    // 37: item writes
    virtual bool set(INDEX index, const ConstantSP& value, INDEX valueIndex);
    virtual bool set(INDEX index, const ConstantSP& value);
    virtual bool setAll(const ConstantSP& value);
    virtual bool set(const ConstantSP& index, const ConstantSP& value);
    virtual bool setRow(INDEX row, const ConstantSP& value);
    virtual bool setColumn(INDEX column, const ConstantSP& value);
    virtual bool setByMask(const ConstantSP& mask, const ConstantSP& value);
    virtual bool set(INDEX index, const ConstantSP& value, Heap* heap);
    // Distinct from the heap-free assign in slot 39: Int128 overrides only that one, so a heap
    // assign on a 16-byte value takes Constant's default.
    virtual bool assign(Heap* heap, const ConstantSP& value);
    // 38
    virtual void setItemToHeap(Heap* heap, INDEX heapIndex, INDEX itemIndex, const std::string& name);
    virtual void detach();
    virtual void setReadOnly(bool readOnly);
    virtual bool isStatic() const;
    // 39
    virtual bool assign(const ConstantSP& value);
    // 40: range writes from the caller's buffer
    virtual bool setBool(INDEX start, int len, const char* buf);
    virtual bool setChar(INDEX start, int len, const char* buf);
    virtual bool setShort(INDEX start, int len, const short* buf);
    virtual bool setInt(INDEX start, int len, const int* buf);
    virtual bool setLong(INDEX start, int len, const long long* buf);
    virtual bool setIndex(INDEX start, int len, const INDEX* buf);
    virtual bool setFloat(INDEX start, int len, const float* buf);
    virtual bool setDouble(INDEX start, int len, const double* buf);
    virtual bool setString(INDEX start, int len, const QuorinString* buf);
    virtual bool setString(INDEX start, int len, char* const* buf);
    virtual bool setBinary(INDEX start, int len, int unitLength, const unsigned char* buf);
    virtual bool setData(INDEX start, int len, void* buf);
    virtual bool setInt128(INDEX start, int len, const int128* buf);
    virtual bool setDecimal32(INDEX start, int len, int scale, const int* buf);
    virtual bool setDecimal64(INDEX start, int len, int scale, const long long* buf);
    virtual bool setDecimal128(INDEX start, int len, int scale, const int128* buf);
    // 41-43
    virtual bool add(INDEX start, int len, long long inc);
    virtual bool add(INDEX start, int len, double inc);
    virtual void normalize();
    // Int128 orders by the 16 bytes read unsigned from the most significant byte down, putting
    // null first; Uuid, IPAddr and Point inherit that order, so Points compare by raw bytes, not
    // by x and y.
    virtual int compare(INDEX index, const ConstantSP& target) const;
    virtual bool isNullOrEmpty() const;  // isNull()
    virtual void setNullFlag(bool containNull);
    virtual bool hasNull() const;  // isNull()
    virtual bool hasNull(INDEX start, int len) const;  // isNull()
    // 44: sizes
    virtual bool sizeable() const;
    virtual bool copyable() const;
    virtual INDEX size() const;
    virtual INDEX elementCount() const;
    virtual INDEX rows() const;
    virtual INDEX count() const;
    virtual INDEX columns() const;
    // 45: members
    virtual ConstantSP getMember(const ConstantSP& key) const;
    virtual ConstantSP keys() const;
    virtual ConstantSP values() const;
    virtual bool hasMethod(const std::string& name) const;
    virtual bool hasOperator(const std::string& name) const;
    virtual FunctionDefSP getMethod(const std::string& name) const;
    virtual FunctionDefSP getOperator(const std::string& name) const;
    virtual ConstantSP getMember(const std::string& key) const;
    // 46-50
    virtual INDEX findIndex(const ConstantSP& key, bool& found) const;
    // Int128 answers sizeof(*this), the header plus its aligned 16-byte array.
    virtual long long getAllocatedMemory() const;
    // With getScript, getString, getInstance and getValue() this is one of the five pure
    // operations every concrete value must supply. Int128 answers DT_INT128 and Uuid, IPAddr,
    // Double2 and Point do not override it, so getRawType alone does not tell them apart; getType
    // does.
    virtual DATA_TYPE getRawType() const = 0;
    virtual int getExtraParam() const;
    virtual ConstantSP getInstance() const = 0;
    virtual ConstantSP getValue() const = 0;
    // 51
    virtual DATA_TYPE getKeyType() const;
    virtual SymbolBaseSP getSymbolBase() const;
    virtual void contain(const ConstantSP& target, const ConstantSP& resultSP) const;
    // 52
    virtual int getObjectType() const;
    virtual long long getVersion() const;
    virtual bool isView() const;
    virtual bool isSliced() const;
    virtual bool isIndexed() const;
    virtual bool isFastMode() const;
    virtual bool isPersisted() const;
    virtual int getUnitLength() const;  // 1
    virtual bool isLocked() const;
    virtual bool isUserDefined() const;
    virtual bool isRemote() const;

protected:
    // For pinned process-wide values (see Object).
    constexpr Constant(PinnedTag pin, DATA_FORM form, DATA_TYPE type, DATA_CATEGORY category) noexcept
        : Object(pin),
          flag_(FLAG_TEMPORARY | FLAG_INDEPENDENT),
          form_(static_cast<unsigned char>(form)),
          type_(static_cast<unsigned char>(type)),
          category_(static_cast<unsigned char>(category)) {}

    // "Data type [t] form [f] does not implement `name`"
    [[noreturn]] void throwNotImplemented(const char* name) const;

private:
    // The one writer of flag_ after construction: v chooses OR to raise the bit or AND with its
    // complement to clear it, so clearing bit 4 in a byte of 7 gives 3.
    constexpr void setFlag(unsigned char bit, bool v) noexcept {
        flag_ = static_cast<unsigned char>(v ? (flag_ | bit) : (flag_ & ~bit));
    }

    // Four single bytes laid out after Object's part in the header's order: flags, form, type,
    // category. Reordering or widening them changes the header layout every value shares.
    unsigned char flag_;
    unsigned char form_;
    unsigned char type_;
    unsigned char category_;
};

}  // namespace qrn
