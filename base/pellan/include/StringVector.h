// Text vectors.
//
// StringVector holds STRING or BLOB elements as engine strings (a BLOB may
// hold zero bytes; lengths are kept). The null string is the empty one.
// A long vector read in from a columnar source may instead hold its texts
// packed (PackedTexts): the element strings are then made the first time
// something asks for them, and the packed texts are dropped at the first
// change.
// SymbolVector holds SYMBOL elements as INT codes into a shared SymbolBase:
// its raw type is INT, its int reads (getInt, getIntConst, getDataArray)
// give the codes, its string reads give the texts; code 0 is the null.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "SymbolBase.h"
#include "Vector.h"

namespace qrn {

// Texts one after another, row i's bytes at [offsets()[i], offsets()[i + 1]): the layout columnar
// libraries exchange, so a column can leave the engine without a copy. Filled once by its maker, then
// never changed: readers outside the engine may keep these very buffers.
class PackedTexts {
public:
    // Room for size texts and byteCapacity bytes; offsets()[0] is 0, the rest to be written.
    PackedTexts(INDEX size, long long byteCapacity);
    ~PackedTexts();
    PackedTexts(const PackedTexts&) = delete;
    PackedTexts& operator=(const PackedTexts&) = delete;

    INDEX size() const noexcept { return size_; }
    const long long* offsets() const noexcept { return offsets_; }
    long long* offsets() noexcept { return offsets_; }
    const char* bytes() const noexcept { return bytes_; }
    char* bytes() noexcept { return bytes_; }
    long long byteCapacity() const noexcept { return capacity_; }
    // The bytes of every text, once all offsets are written.
    long long byteCount() const noexcept { return offsets_[size_]; }
    std::string_view text(INDEX i) const noexcept {
        return {bytes_ + offsets_[i], static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
    }
    // Makes room for at least `need` bytes, keeping those written; false when memory runs out.
    bool growBytes(long long need);
    // Gives back the room past the bytes of every text.
    void fitBytes();
    // Whether every text is known to be well-formed UTF-8 (from where it came); set by the maker.
    bool utf8() const noexcept { return utf8_; }
    void setUtf8(bool utf8) noexcept { utf8_ = utf8; }

private:
    INDEX size_;
    bool utf8_ = false;
    long long capacity_;
    long long* offsets_;
    char* bytes_;
};

using PackedTextsSP = std::shared_ptr<const PackedTexts>;

// Element strings counted by the text vectors that show them (StringVector::sharePrefix): the one
// writer appends in place past what the others show; any other change, by anyone, first takes a
// copy of its own while another vector still holds them.
struct TextCells {
    std::atomic<int> holders{1};
    std::vector<QuorinString> items;
};

class StringVector : public Vector {
public:
    // size empty strings with room for capacity; type is DT_STRING or DT_BLOB.
    StringVector(DATA_TYPE type, INDEX size, INDEX capacity);
    // Over packed texts; containNull tells whether one of them is empty.
    StringVector(DATA_TYPE type, PackedTextsSP packed, bool containNull);
    ~StringVector() override;

    using Vector::append;
    using Vector::compare;
    using Vector::get;
    using Vector::getString;
    using Vector::hash;
    using Vector::set;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::setString;
    using Constant::setNull;
    using Constant::getSymbol;

    // The element strings (for fast loops in other value classes). The const form keeps packed texts;
    // the other is for writing, and drops them.
    const QuorinString* data() const { return cells(); }
    QuorinString* data() { return ownCells().data(); }
    // The packed texts the elements still are, or null (made otherwise, or changed since).
    const PackedTextsSP& packedTexts() const noexcept { return packed_; }
    // A vector of the first `length` elements over these very strings: the first change on either
    // side takes a copy of its own (appends past what the other shows excepted). Called under the
    // lock that writers of this vector take; shares of one vector may be taken at once.
    ConstantSP sharePrefix(INDEX length) const;
    // True while another vector shows these strings.
    bool isShared() const noexcept;

    INDEX size() const override {
        if (!cellsMade()) return packed_->size();
        return writer_ ? static_cast<INDEX>(cells_->items.size()) : shown_;
    }
    INDEX getCapacity() const override {
        return cellsMade() && writer_ ? static_cast<INDEX>(cells_->items.capacity()) : size();
    }
    DATA_TYPE getRawType() const override { return getType(); }
    ConstantSP getInstance() const override;
    long long getAllocatedMemory() const override;

    // Outside the vector an element reads as the null (empty) string.
    bool isNull(INDEX index) const override { return !inside(index) || textAt(index).empty(); }
    std::string getString(INDEX index) const override {
        return inside(index) ? std::string(textAt(index)) : std::string();
    }
    const unsigned char* getBinary(INDEX index) const override {
        return reinterpret_cast<const unsigned char*>(cells()[index].data());
    }
    ConstantSP get(INDEX index) const override;
    std::string getElementText(INDEX index) const override;
    int compare(INDEX index, const ConstantSP& target) const override;
    int compare(INDEX i, INDEX j) const override;

    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool hasNull(INDEX start, int len) const override;
    bool getString(INDEX start, int len, QuorinString** buf) const override;
    bool getString(INDEX start, int len, char** buf) const override;
    bool getString(const INDEX* indices, int len, QuorinString** buf) const override;
    bool getString(const INDEX* indices, int len, char** buf) const override;
    QuorinString** getStringConst(INDEX start, int len, QuorinString** buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    bool getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const override;
    const int* getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                              bool insertIfNotThere) const override;

    void setString(INDEX index, const QuorinString& val) override;
    void setNull(INDEX index) override;
    bool setString(INDEX start, int len, const QuorinString* buf) override;
    bool setString(INDEX start, int len, char* const* buf) override;
    bool set(INDEX index, const ConstantSP& value) override;
    void nullFill(const ConstantSP& value) override;

    bool append(const ConstantSP& value, INDEX start, int len) override;
    bool appendString(const std::string* buf, int len) override;
    bool appendString(const char** buf, int len) override;
    bool appendString(const QuorinString* buf, int len) override;
    bool fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset = 0) override;
    bool resize(INDEX newSize) override;
    void reserve(INDEX capacity) override;
    bool remove(INDEX count) override;
    // Takes back the elements past `size` appended since any share of these strings was taken (so
    // no other vector shows them), allocating nothing: the undo of a refused append.
    void dropAppended(INDEX size) noexcept;
    void clear() override;
    ConstantSP getSubVector(INDEX start, int len) const override;
    ConstantSP gather(const INDEX* indices, int len) const override;
    bool hash(INDEX start, int len, uint64_t* buf) const override;

private:
    bool validRange(INDEX start, int len) const noexcept {
        return start >= 0 && len >= 0 && static_cast<long long>(start) + len <= size();
    }
    bool inside(INDEX i) const noexcept { return i >= 0 && i < size(); }
    // Room for extra more elements, growing the capacity geometrically: the strings to append to
    // (in place past what other vectors show).
    std::vector<QuorinString>& makeRoom(size_t extra);

    bool cellsMade() const noexcept { return cellsMade_.load(std::memory_order_acquire); }
    // Element i's bytes, from whichever form the vector holds.
    std::string_view textAt(INDEX i) const noexcept {
        return cellsMade() ? cells_->items.data()[i].view() : packed_->text(i);
    }
    // The element strings, made from the packed texts the first time (by one thread; the others
    // wait). Read by position only: the writer of shared strings may append meanwhile.
    const QuorinString* cells() const {
        if (!cellsMade()) makeCells();
        return cells_->items.data();
    }
    // The element strings about to change, this vector's own: the packed texts no longer tell them.
    std::vector<QuorinString>& ownCells();
    // Moves to strings of its own with room for `capacity`, leaving the shared ones to the others.
    void separate(size_t capacity);
    void makeCells() const;
    // Rows row(0), ..., row(len - 1) of the packed texts as a new packed vector (a row outside reads empty).
    template <class Row>
    ConstantSP packedRows(int len, Row row) const;

    // Made once from packed_ when the elements start packed; the storage otherwise.
    mutable TextCells* cells_ = nullptr;
    // How many of cells_ this vector shows when it is not their writer.
    INDEX shown_ = 0;
    // Whether this vector appends to cells_ (all of them are its elements).
    bool writer_ = true;
    PackedTextsSP packed_;
    mutable std::atomic<bool> cellsMade_{true};
};

// Codes a symbol vector shares with others (SymbolVector::sharePrefix); freed by the last holder.
struct SharedCodes;

class SymbolVector : public Vector {
public:
    // size null symbols (code 0) over the base (a new base when empty).
    SymbolVector(const SymbolBaseSP& base, INDEX size, INDEX capacity);
    ~SymbolVector() override;

    using Vector::append;
    using Vector::compare;
    using Vector::get;
    using Vector::getString;
    using Vector::hash;
    using Vector::set;
    using Constant::getInt;
    using Constant::getIndex;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::setInt;
    using Constant::setString;
    using Constant::setNull;
    using Constant::getSymbol;

    const int* codes() const noexcept { return codes_; }
    const SymbolBaseSP& symbolBase() const noexcept { return base_; }
    // A vector of the first `length` symbols over these very codes (and base): the first write
    // over them on either side takes a copy of its own; appends past them go in place. Called
    // under the lock that writers of this vector take; shares of one vector may be taken at once.
    ConstantSP sharePrefix(INDEX length) const;
    // True while the codes are shared with other vectors.
    bool isShared() const noexcept { return shared_.load(std::memory_order_acquire) != nullptr; }
    // Ends any sharing: the codes become this vector's own, so that writing them allocates nothing.
    void unshare() {
        if (isShared()) leaveShared(capacity_);
    }

    INDEX size() const override { return size_; }
    INDEX getCapacity() const override { return capacity_; }
    DATA_TYPE getRawType() const override { return DT_INT; }
    SymbolBaseSP getSymbolBase() const override { return base_; }
    int getUnitLength() const override { return sizeof(int); }
    void* getDataArray() const override { return codes_; }
    ConstantSP getInstance() const override;
    long long getAllocatedMemory() const override;

    // Outside the vector an element reads as the null symbol (code 0).
    bool isNull(INDEX index) const override { return codeAt(index) == 0; }
    std::string getString(INDEX index) const override { return base_->getSymbol(codeAt(index)).getString(); }
    int getInt(INDEX index) const override { return codeAt(index); }
    INDEX getIndex(INDEX index) const override { return codeAt(index); }
    ConstantSP get(INDEX index) const override;
    std::string getElementText(INDEX index) const override;
    int compare(INDEX index, const ConstantSP& target) const override;
    int compare(INDEX i, INDEX j) const override;

    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool hasNull(INDEX start, int len) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getIndex(INDEX start, int len, INDEX* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    const INDEX* getIndexConst(INDEX start, int len, INDEX* buf) const override;
    bool getString(INDEX start, int len, QuorinString** buf) const override;
    bool getString(INDEX start, int len, char** buf) const override;
    bool getString(const INDEX* indices, int len, QuorinString** buf) const override;
    bool getString(const INDEX* indices, int len, char** buf) const override;
    QuorinString** getStringConst(INDEX start, int len, QuorinString** buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    bool getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const override;
    const int* getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                              bool insertIfNotThere) const override;

    void setString(INDEX index, const QuorinString& val) override;
    void setNull(INDEX index) override;
    bool setString(INDEX start, int len, const QuorinString* buf) override;
    bool setString(INDEX start, int len, char* const* buf) override;
    bool set(INDEX index, const ConstantSP& value) override;
    void nullFill(const ConstantSP& value) override;

    bool append(const ConstantSP& value, INDEX start, int len) override;
    bool appendString(const std::string* buf, int len) override;
    bool appendString(const char** buf, int len) override;
    bool appendString(const QuorinString* buf, int len) override;
    bool fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset = 0) override;
    bool resize(INDEX newSize) override;
    void reserve(INDEX capacity) override;
    bool remove(INDEX count) override;
    void clear() override {
        size_ = 0;
        containNull_ = false;
    }
    ConstantSP getSubVector(INDEX start, int len) const override;
    ConstantSP gather(const INDEX* indices, int len) const override;
    bool hash(INDEX start, int len, uint64_t* buf) const override;

private:
    bool validRange(INDEX start, int len) const noexcept {
        return start >= 0 && len >= 0 && static_cast<long long>(start) + len <= size_;
    }
    int codeAt(INDEX i) const noexcept { return i >= 0 && i < size_ ? codes_[i] : 0; }
    void ensureCapacity(INDEX n);
    // Before a write over the codes from `start` on: a copy of its own when others show them.
    void beforeWrite(INDEX start) {
        if (isShared() && start < frozen_.load(std::memory_order_relaxed)) leaveShared(capacity_);
    }
    // Moves to codes of its own (the same storage when nobody else holds it any more).
    void leaveShared(INDEX capacity);
    // Appends the codes of len texts given as engine strings.
    bool appendTexts(QuorinString* const* texts, int len);

    SymbolBaseSP base_;
    int* codes_;
    INDEX size_;
    INDEX capacity_;
    // Set while codes_ is shared; codes below frozen_ are then read-only.
    mutable std::atomic<SharedCodes*> shared_{nullptr};
    mutable std::atomic<INDEX> frozen_{0};
};

}  // namespace qrn
