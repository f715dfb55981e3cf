/*
 * Holds a column of strings in one of two forms: packed texts (one byte buffer plus an offsets
 * array of size+1 entries) or a vector of QuorinString element strings in a reference-counted
 * TextCells block. A vector built from packed texts makes its element strings lazily, once, under
 * a striped lock, the first time a reader needs them. Several vectors can hold one TextCells
 * block: sharePrefix hands out non-writing holders, and every write goes through ownCells or
 * makeRoom, which drop the packed texts and copy or trim the strings until this vector may change
 * them alone. containNull_ is raised by any write or growth that leaves an empty string, and empty
 * strings count as null.
 */
#include "StringVector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Concurrent.h"
#include "AnyVector.h"
#include "ElementConvert.h"
#include "TextBlocks.h"
#include "VectorCommon.h"
#include "VectorUtil.h"

namespace qrn {

namespace strdetail {

// Points each of out[0..len) at a text of `value`; a scalar gives the same pointer len times, and
// a void value gives a shared empty string.
bool readTexts(const Constant& value, INDEX start, int len, QuorinString** out) {
    // A function-local static, so the pointers handed out stay valid after the call returns.
    static const QuorinString EMPTY;
    if (value.getType() == DT_VOID) {
        std::fill(out, out + len, const_cast<QuorinString*>(&EMPTY));
        return true;
    }
    DATA_CATEGORY c = value.getCategory();
    // Only text-bearing categories are read; any other category fails the read rather than
    // converting.
    if (c != LITERAL && c != MIXED) return false;
    // A scalar is read once at element 0 and its pointer copied, e.g. len 3 gives out = {p, p, p}.
    if (value.isScalar()) {
        if (!value.getString(0, 1, out)) return false;
        std::fill(out + 1, out + len, out[0]);
        return true;
    }
    return value.getString(start, len, out);
}

}  // namespace strdetail

using strdetail::forEachTextBlock;
using strdetail::readTexts;

// ---- PackedTexts ----

PackedTexts::PackedTexts(INDEX size, long long byteCapacity)
    : size_(std::max<INDEX>(size, 0)), capacity_(std::max<long long>(byteCapacity, 1)) {
    // The offsets array has size+1 entries: text i spans bytes [offsets_[i], offsets_[i+1]).
    offsets_ = static_cast<long long*>(std::malloc((static_cast<size_t>(size_) + 1) * sizeof(long long)));
    bytes_ = static_cast<char*>(std::malloc(static_cast<size_t>(capacity_)));
    // If only one of the two allocations succeeded it is released before throwing; free on a null
    // pointer does nothing.
    if (offsets_ == nullptr || bytes_ == nullptr) {
        std::free(offsets_);
        std::free(bytes_);
        throw std::bad_alloc();
    }
    // Only the first offset is known here; the filler writes offsets 1..size as it copies bytes
    // in.
    offsets_[0] = 0;
}

PackedTexts::~PackedTexts() {
    std::free(offsets_);
    std::free(bytes_);
}

// Grows the byte buffer to at least `need`, by at least half again, e.g. capacity 100 and need 120
// gives 150, need 200 gives 200. On a failed realloc the old buffer and capacity stay as they were
// and false is returned.
bool PackedTexts::growBytes(long long need) {
    if (need <= capacity_) return true;
    long long to = std::max(need, capacity_ + capacity_ / 2);
    char* moved = static_cast<char*>(std::realloc(bytes_, static_cast<size_t>(to)));
    if (moved == nullptr) return false;
    bytes_ = moved;
    capacity_ = to;
    return true;
}

void PackedTexts::fitBytes() {
    // Shrinks the buffer to the bytes in use but never below one byte; a failed shrink keeps the
    // larger buffer.
    const long long used = std::max(byteCount(), 1LL);
    if (used >= capacity_) return;
    if (char* moved = static_cast<char*>(std::realloc(bytes_, static_cast<size_t>(used)))) {
        bytes_ = moved;
        capacity_ = used;
    }
}

// ---- StringVector ----

StringVector::StringVector(DATA_TYPE type, INDEX size, INDEX capacity) : Vector(type, LITERAL) {
    if (size < 0) size = 0;
    cells_ = new TextCells;
    // Capacity is taken as at least size, and the size rows start as empty strings.
    cells_->items.reserve(std::max(size, capacity));
    cells_->items.resize(size);
}

StringVector::StringVector(DATA_TYPE type, PackedTextsSP packed, bool containNull)
    : Vector(type, LITERAL), packed_(std::move(packed)) {
    // A null pack is replaced by an empty one, so later code can dereference packed_ without
    // checking.
    if (!packed_) packed_ = std::make_shared<const PackedTexts>(0, 1);
    // Element strings are not made yet; makeCells builds them on first need.
    cellsMade_.store(false, std::memory_order_relaxed);
    containNull_ = containNull;
}

namespace {

// Drops one hold on the block; fetch_sub returns the count before the drop, so 1 means this was
// the last holder and the block is deleted.
void letGoCells(TextCells* cells) noexcept {
    if (cells != nullptr && cells->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cells;
}

// Keeps the strings a write reads from alive while the write leaves them behind (a share may still
// hold them); holds nothing when the vector is their only holder.
struct KeptTextCells {
    TextCells* cells;
    // Takes an extra hold only when the vector is shared, because only then can ownCells release
    // the block that the source pointers lie in.
    KeptTextCells(TextCells* c, bool shared) noexcept : cells(c != nullptr && shared ? c : nullptr) {
        if (cells != nullptr) cells->holders.fetch_add(1, std::memory_order_relaxed);
    }
    ~KeptTextCells() { letGoCells(cells); }
    KeptTextCells(const KeptTextCells&) = delete;
    KeptTextCells& operator=(const KeptTextCells&) = delete;
};

}  // namespace

StringVector::~StringVector() { letGoCells(cells_); }

// Shared means a write must not touch the strings in place: this vector only reads another's
// strings, or other vectors still hold its own.
bool StringVector::isShared() const noexcept {
    return cellsMade() && (!writer_ || cells_->holders.load(std::memory_order_acquire) > 1);
}

// Returns a vector showing the first `length` rows of this one, clamped to [0, size()].
ConstantSP StringVector::sharePrefix(INDEX length) const {
    length = std::clamp<INDEX>(length, 0, size());
    if (!cellsMade()) {
        // Packed texts never change: the same ones serve.
        if (length == packed_->size()) return new StringVector(getType(), packed_, containNull_);
        // A shorter prefix of packed texts is copied through getSubVector into a new pack.
        return getSubVector(0, length);
    }
    // The new vector's own empty block is released and replaced by a hold on this one, so no
    // strings are copied; it is a non-writer that records `length` in shown_.
    auto* v = new StringVector(getType(), 0, 0);
    ConstantSP result(v);
    letGoCells(v->cells_);
    cells_->holders.fetch_add(1, std::memory_order_relaxed);
    v->cells_ = cells_;
    v->writer_ = false;
    v->shown_ = length;
    // Packed texts are passed on only when the prefix covers all of them.
    if (packed_ && length == packed_->size()) v->packed_ = packed_;
    v->containNull_ = containNull_;
    return result;
}

// Gives this vector a private copy of its first size() strings, reserving at least `capacity`, and
// makes it the writer.
void StringVector::separate(size_t capacity) {
    const INDEX n = size();
    const QuorinString* from = cells_->items.data();
    auto* own = new TextCells;
    try {
        own->items.reserve(std::max(capacity, static_cast<size_t>(n)));
        // The copy is made before the old block is released, so a failed allocation leaves the
        // vector holding its original strings.
        own->items.assign(from, from + n);
    } catch (...) {
        delete own;
        throw;
    }
    letGoCells(cells_);
    cells_ = own;
    writer_ = true;
}

namespace {

// Making the element strings of a packed vector is rare (once per vector): a few locks shared by all,
// so that vectors made at once on different threads seldom wait for each other.
qrn::Mutex& cellsLock(const void* vector) {
    static qrn::Mutex locks[16];
    // Striped by address: the low 6 bits are dropped so vectors within one 64-byte span share a
    // lock, and the rest picks one of 16 locks.
    return locks[(reinterpret_cast<uintptr_t>(vector) >> 6) % 16];
}

}  // namespace

// Builds the element strings from packed_ once; the flag is checked again under the lock so that a
// racing second caller returns without building.
void StringVector::makeCells() const {
    std::lock_guard<qrn::Mutex> hold(cellsLock(this));
    if (cellsMade_.load(std::memory_order_relaxed)) return;
    const PackedTexts& packed = *packed_;
    const INDEX n = packed.size();
    std::vector<QuorinString> made;
    made.reserve(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) {
        std::string_view t = packed.text(i);
        made.emplace_back(t.data(), t.size());
    }
    auto* cells = new TextCells;
    cells->items = std::move(made);
    // cells_ is set before the release store of the flag, so a thread that reads the flag as true
    // with acquire also sees the block.
    cells_ = cells;
    cellsMade_.store(true, std::memory_order_release);
}

// Returns strings this vector alone may change: makes them from packed texts if needed and drops
// the packed form, since it would go stale after a write.
std::vector<QuorinString>& StringVector::ownCells() {
    if (packed_) {
        if (!cellsMade()) makeCells();
        packed_.reset();
    }
    // Other holders exist: a writer keeps its capacity in the copy; a non-writer copies only the
    // shown_ rows it was given.
    if (cells_->holders.load(std::memory_order_acquire) > 1) {
        separate(writer_ ? cells_->items.capacity() : static_cast<size_t>(shown_));
    } else if (!writer_) {
        // The last holder of strings another vector wrote: the rows past its own go.
        cells_->items.resize(static_cast<size_t>(shown_));
        // The last non-writing holder trims the rows appended past its prefix and then becomes the
        // writer of the block.
        writer_ = true;
    }
    return cells_->items;
}

void StringVector::reserve(INDEX capacity) {
    // Reserving never shrinks; a capacity at or below size() does nothing.
    if (capacity > size()) makeRoom(static_cast<size_t>(capacity - size()));
}

// A fresh vector of the same type and size, with every row an empty string.
ConstantSP StringVector::getInstance() const { return new StringVector(getType(), size(), size()); }

long long StringVector::getAllocatedMemory() const {
    long long bytes = sizeof(*this);
    // Packed memory counts 8 bytes per offset entry plus the reserved byte buffer; a vector still
    // packed returns here without counting element strings.
    if (packed_) bytes += (static_cast<long long>(packed_->size()) + 1) * 8 + packed_->byteCapacity();
    if (!cellsMade()) return bytes;
    bytes += static_cast<long long>(getCapacity()) * sizeof(QuorinString);
    const QuorinString* items = cells();
    // Strings held inline add nothing; others add their heap capacity plus one terminating byte.
    for (INDEX i = 0, n = size(); i < n; ++i)
        if (!items[i].isInline()) bytes += static_cast<long long>(items[i].capacity()) + 1;
    return bytes;
}

ConstantSP StringVector::get(INDEX index) const {
    // An out-of-range index gives a scalar holding an empty string, read from a temporary one-row
    // vector.
    if (index < 0 || index >= size()) {
        StringVector empty(getType(), 1, 1);
        return vec::scalarOf(empty, 0);
    }
    return vec::scalarOf(*this, index);
}

std::string StringVector::getElementText(INDEX index) const {
    std::string_view s = textAt(index);
    return vec::quoteText(s.data(), s.size());
}

namespace {

// Byte-wise order where a shorter text that is a prefix of a longer one comes first, e.g. "ab"
// against "abc": memcmp of 2 bytes is 0 and la < lb gives -1.
int compareBytes(const char* a, size_t la, const char* b, size_t lb) {
    int c = std::memcmp(a, b, std::min(la, lb));
    if (c != 0) return c < 0 ? -1 : 1;
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

}  // namespace

int StringVector::compare(INDEX index, const ConstantSP& target) const {
    std::string t = target->getString();
    std::string_view s = textAt(index);
    return compareBytes(s.data(), s.size(), t.data(), t.size());
}

int StringVector::compare(INDEX i, INDEX j) const {
    std::string_view a = textAt(i), b = textAt(j);
    return compareBytes(a.data(), a.size(), b.data(), b.size());
}

// An empty string is reported as null; buf gets 1 for each empty row.
bool StringVector::isNull(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    for (int i = 0; i < len; ++i) buf[i] = textAt(start + i).empty();
    return true;
}

bool StringVector::isValid(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    for (int i = 0; i < len; ++i) buf[i] = !textAt(start + i).empty();
    return true;
}

// Clamps the range to the vector instead of failing; a negative or zero remaining length returns
// false.
bool StringVector::hasNull(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (len > size() - start) len = size() - start;
    for (int i = 0; i < len; ++i)
        if (textAt(start + i).empty()) return true;
    return false;
}

// Hands out pointers into the element strings, so a packed vector has its strings made first; the
// pointers stay valid only until the strings are next changed or released.
bool StringVector::getString(INDEX start, int len, QuorinString** buf) const {
    if (!validRange(start, len)) return false;
    const auto& cells = this->cells();
    for (int i = 0; i < len; ++i) buf[i] = const_cast<QuorinString*>(&cells[start + i]);
    return true;
}

bool StringVector::getString(INDEX start, int len, char** buf) const {
    if (!validRange(start, len)) return false;
    const auto& cells = this->cells();
    for (int i = 0; i < len; ++i) buf[i] = const_cast<char*>(cells[start + i].data());
    return true;
}

bool StringVector::getString(const INDEX* indices, int len, QuorinString** buf) const {
    static const QuorinString EMPTY;
    const auto& cells = this->cells();
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        // Indices outside [0, size()) get a shared empty string, so this overload returns true
        // whatever the indices are.
        buf[i] = const_cast<QuorinString*>(k >= 0 && k < size() ? &cells[k] : &EMPTY);
    }
    return true;
}

bool StringVector::getString(const INDEX* indices, int len, char** buf) const {
    static const char EMPTY[1] = {0};
    const auto& cells = this->cells();
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        buf[i] = const_cast<char*>(k >= 0 && k < size() ? cells[k].data() : EMPTY);
    }
    return true;
}

QuorinString** StringVector::getStringConst(INDEX start, int len, QuorinString** buf) const {
    // On a bad range the base Constant version supplies the result.
    if (!getString(start, len, buf)) return Constant::getStringConst(start, len, buf);
    return buf;
}

char** StringVector::getStringConst(INDEX start, int len, char** buf) const {
    if (!getString(start, len, buf)) return Constant::getStringConst(start, len, buf);
    return buf;
}

bool StringVector::getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const {
    // Returns false without a symbol base; otherwise each string is looked up, and inserted first
    // when insertIfNotThere is set.
    if (!validRange(start, len) || symBase == nullptr) return false;
    const auto& cells = this->cells();
    for (int i = 0; i < len; ++i) {
        const QuorinString& s = cells[start + i];
        buf[i] = insertIfNotThere ? symBase->findAndInsert(s) : symBase->find(s);
    }
    return true;
}

const int* StringVector::getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                                        bool insertIfNotThere) const {
    if (!getSymbol(start, len, buf, symBase, insertIfNotThere))
        return Constant::getSymbolConst(start, len, buf, symBase, insertIfNotThere);
    return buf;
}

void StringVector::setString(INDEX index, const QuorinString& val) {
    if (index < 0 || index >= size()) return;
    // A shared vector copies val before ownCells may release the block val lies in.
    if (isShared()) {
        // val may be one of the strings about to be left behind.
        QuorinString copy(val);
        const bool empty = copy.empty();
        ownCells()[index] = std::move(copy);
        if (empty) containNull_ = true;
        return;
    }
    auto& items = ownCells();
    // Writing a row onto itself is skipped, since assign from its own storage could read what it
    // overwrites.
    if (&items[index] != &val) items[index].assign(val.data(), val.size());
    if (val.empty()) containNull_ = true;
}

void StringVector::setNull(INDEX index) {
    if (index < 0 || index >= size()) return;
    ownCells()[index].clear();
    containNull_ = true;
}

bool StringVector::setString(INDEX start, int len, const QuorinString* buf) {
    if (!validRange(start, len)) return false;
    // buf may point into the strings about to be left behind: they stay alive while still shared.
    KeptTextCells kept(cells_, isShared());
    // The self check matters here too: buf may be this vector's own rows when it is the only
    // holder.
    auto& items = ownCells();
    for (int i = 0; i < len; ++i) {
        if (&items[start + i] != buf + i) items[start + i].assign(buf[i].data(), buf[i].size());
        if (buf[i].empty()) containNull_ = true;
    }
    return true;
}

bool StringVector::setString(INDEX start, int len, char* const* buf) {
    if (!validRange(start, len)) return false;
    KeptTextCells kept(cells_, isShared());
    auto& items = ownCells();
    for (int i = 0; i < len; ++i) {
        // A null pointer is written as an empty string, and so marks the column as holding a null.
        const char* p = buf[i] ? buf[i] : "";
        items[start + i].assign(p, std::strlen(p));
        if (!*p) containNull_ = true;
    }
    return true;
}

bool StringVector::set(INDEX index, const ConstantSP& value) {
    // Only one scalar value is accepted; the write goes through fill with a single row.
    if (index < 0 || index >= size() || value.isNull() || !value->isScalar()) return false;
    return fill(index, 1, value, 0);
}

void StringVector::nullFill(const ConstantSP& value) {
    if (value.isNull()) return;
    // The strings are made private before the value is checked, so even a call that changes
    // nothing leaves this vector the sole writer.
    auto& items = ownCells();
    INDEX n = size();
    if (value->isScalar()) {
        QuorinString* text;
        // An unreadable or empty scalar leaves every row as it is; otherwise each empty row gets
        // the scalar, so no null remains.
        if (!readTexts(*value, 0, 1, &text) || text->empty()) return;
        QuorinString copy(*text);
        for (QuorinString& s : items)
            if (s.empty()) s = copy;
        containNull_ = false;
        return;
    }
    // A vector value must match this vector's length row for row; its rows fill only the empty
    // ones here.
    if (value->size() != n) return;
    for (INDEX i = 0; i < n; ++i) {
        if (!items[i].empty()) continue;
        QuorinString* text;
        if (value->getString(i, 1, &text)) items[i].assign(text->data(), text->size());
    }
    // Rows whose source was also empty stay null, so the flag is recomputed by scanning.
    containNull_ = hasNull(0, n);
}

namespace {

// The packed texts `value` reads (its own, or those of the vector it is a window on) and where its
// element 0 lies in them; null when it has none.
PackedTextsSP packedTextsOf(const Constant& value, INDEX& offset) {
    offset = 0;
    const Constant* v = &value;
    // Looks through one window layer only, shifting element 0 by the window's offset into its
    // source.
    if (auto* window = dynamic_cast<const SubVector*>(v)) {
        offset = window->getOffset();
        v = window->getSource().get();
    }
    auto* strings = dynamic_cast<const StringVector*>(v);
    return strings != nullptr ? strings->packedTexts() : PackedTextsSP();
}

}  // namespace

bool StringVector::append(const ConstantSP& value, INDEX start, int len) {
    if (value.isNull() || len < 0) return false;
    if (len == 0) return true;
    // A scalar is taken as repeatable, so no range check applies to it.
    if (!value->isScalar() && (start < 0 || static_cast<long long>(start) + len > value->size())) return false;
    // Room first: the text pointers read below may point into this vector.
    auto& items = makeRoom(len);
    const size_t old = items.size();
    // Packed texts are copied from where they lie: reading them as element strings would make every
    // string of their vector first. (This vector's own were dropped above.)
    INDEX offset = 0;
    // Offsets of the packed source are shifted by the window offset, e.g. window offset 3 and
    // start 2 read packed rows 5 to 5+len-1.
    if (PackedTextsSP packed = packedTextsOf(*value, offset)) {
        for (INDEX i = offset + start; i < offset + start + len; ++i) {
            std::string_view text = packed->text(i);
            items.emplace_back(text);
            if (text.empty()) containNull_ = true;
        }
        return true;
    }
    // The third callback argument is not used; each block gives n text pointers in source order.
    bool ok = forEachTextBlock(*value, start, len, [&](QuorinString** texts, int n, int) {
        for (int i = 0; i < n; ++i) {
            const QuorinString& text = *texts[i];
            // An inline string keeps all its bytes inside the object, so a raw copy of the object
            // duplicates it without touching the heap.
            if (text.isInline()) {
                // A text held in the string itself: its 24 bytes, without a copy call sized by its length.
                items.emplace_back();
                std::memcpy(static_cast<void*>(&items.back()), static_cast<const void*>(&text), sizeof(QuorinString));
            } else {
                items.emplace_back(text);
            }
            if (text.empty()) containNull_ = true;
        }
    });
    // A failed read drops the rows appended so far, so the vector keeps its old length.
    if (!ok) items.resize(old);
    return ok;
}

// Ensures room for `extra` more rows and returns the strings appends may push onto. Example: size
// 100, capacity 100, extra 1 gives need 101 and grown 150.
std::vector<QuorinString>& StringVector::makeRoom(size_t extra) {
    if (packed_) ownCells();
    std::vector<QuorinString>* items = &cells_->items;
    const size_t need = static_cast<size_t>(size()) + extra;
    // Grow geometrically: reserving exactly what one append needs would copy
    // the whole column on every append.
    const size_t grown = std::max(need, items->capacity() + items->capacity() / 2);
    // A writer whose block others still hold appends past their prefixes while capacity lasts,
    // since reallocating would move strings they read; if room runs out it copies into a grown
    // block of its own instead.
    if (writer_ && cells_->holders.load(std::memory_order_acquire) > 1) {
        // Appends past what the others show go in place while they fit; growth leaves the strings to them.
        if (need <= items->capacity()) return *items;
        separate(grown);
        return cells_->items;
    }
    // Otherwise the usual ownership rules apply, and the reserve happens only when the capacity is
    // short.
    items = &ownCells();
    if (need > items->capacity()) items->reserve(grown);
    return *items;
}

bool StringVector::appendString(const std::string* buf, int len) {
    if (len < 0) return false;
    auto& items = makeRoom(len);
    for (int i = 0; i < len; ++i) {
        items.emplace_back(buf[i].data(), buf[i].size());
        if (buf[i].empty()) containNull_ = true;
    }
    return true;
}

bool StringVector::appendString(const char** buf, int len) {
    if (len < 0) return false;
    auto& items = makeRoom(len);
    for (int i = 0; i < len; ++i) {
        const char* p = buf[i] ? buf[i] : "";
        items.emplace_back(p, std::strlen(p));
        if (!*p) containNull_ = true;
    }
    return true;
}

bool StringVector::appendString(const QuorinString* buf, int len) {
    if (len < 0) return false;
    auto& items = makeRoom(len);
    for (int i = 0; i < len; ++i) {
        items.emplace_back(buf[i]);
        if (buf[i].empty()) containNull_ = true;
    }
    return true;
}

bool StringVector::fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset) {
    if (value.isNull() || start < 0 || len < 0) return false;
    if (len == 0) return true;
    // A one-element vector is repeated like a scalar across the whole range.
    const bool repeat = value->isScalar() || value->size() == 1;
    if (!repeat && (valueOffset < 0 || static_cast<long long>(valueOffset) + len > value->size())) return false;
    long long end = static_cast<long long>(start) + len;
    // The end row must fit in 32 bits, e.g. start 2147483000 with len 1000 is refused.
    if (end > INT32_MAX) return false;
    // The source may be this very vector: its texts are read before anything changes.
    if (repeat) {
        QuorinString* text;
        if (!readTexts(*value, 0, 1, &text)) return false;
        // The text is copied before ownCells, since the value may be this vector and ownCells may
        // release or move its strings.
        QuorinString copy(*text);
        INDEX old = size();
        auto& items = ownCells();
        // A fill past the end grows the vector, and rows between the old end and start stay empty.
        if (end > size()) items.resize(static_cast<size_t>(end));
        for (long long i = start; i < end; ++i) items[i] = copy;
        // Example: size 5 and fill(8, 2, v) grows the vector to 10, and rows 5 to 7 stay empty, so
        // the null flag is raised.
        if (copy.empty() || start > old) containNull_ = true;
        return true;
    }
    std::vector<QuorinString> copies;
    copies.reserve(len);
    // All source texts are copied out first, for the same reason as the scalar case: the source
    // may be this very vector.
    bool read = forEachTextBlock(*value, valueOffset, len, [&](QuorinString** texts, int n, int) {
        for (int i = 0; i < n; ++i) copies.emplace_back(*texts[i]);
    });
    if (!read) return false;
    INDEX old = size();
    auto& items = ownCells();
    if (end > size()) items.resize(static_cast<size_t>(end));
    for (int i = 0; i < len; ++i) {
        if (copies[i].empty()) containNull_ = true;
        items[start + i] = std::move(copies[i]);
    }
    if (start > old) containNull_ = true;
    return true;
}

bool StringVector::resize(INDEX newSize) {
    if (newSize < 0) return false;
    if (newSize > size()) {
        // Grown rows are empty strings, which count as nulls.
        containNull_ = true;
        makeRoom(static_cast<size_t>(newSize - size())).resize(static_cast<size_t>(newSize));
        return true;
    }
    ownCells().resize(newSize);
    return true;
}

void StringVector::dropAppended(INDEX size) noexcept {
    // An append made the cells this vector's to write: past `size` they are its alone.
    if (size < 0 || !cellsMade() || !writer_) return;
    std::vector<QuorinString>& items = cells_->items;
    if (static_cast<size_t>(size) < items.size()) items.erase(items.begin() + size, items.end());
}

bool StringVector::remove(INDEX count) {
    if (count < 0) return false;
    // Removes `count` rows from the end; removing at least size() rows empties the vector.
    const INDEX keep = count >= size() ? 0 : size() - count;
    ownCells().resize(keep);
    return true;
}

void StringVector::clear() {
    packed_.reset();
    // A reader or a shared writer lets the block go to its other holders and starts a new one; a
    // sole writer clears its own in place and keeps its capacity.
    if (cells_ != nullptr && (!writer_ || cells_->holders.load(std::memory_order_acquire) > 1)) {
        // Others keep the strings; nothing is copied.
        letGoCells(cells_);
        cells_ = nullptr;
    }
    if (cells_ == nullptr) cells_ = new TextCells;
    else cells_->items.clear();
    writer_ = true;
    // After a clear the vector always holds element strings and no packed texts.
    cellsMade_.store(true, std::memory_order_release);
    containNull_ = false;
}

ConstantSP StringVector::getSubVector(INDEX start, int len) const {
    // The range is clamped to the vector: a start past the end gives an empty result.
    if (start < 0) start = 0;
    if (len < 0) len = 0;
    if (start > size()) start = size();
    if (len > size() - start) len = size() - start;
    // Packed texts are still the elements: a copy of their bytes is cheaper than of engine strings,
    // and it stays as ready for pandas.
    if (packed_) {
        // A packed source gives a packed result, with only the chosen texts' bytes copied.
        return packedRows(len, [start](int i) { return static_cast<INDEX>(start + i); });
    }
    StringVector* v = new StringVector(getType(), 0, len);
    ConstantSP result(v);
    const QuorinString* items = cells();
    // The null flag is taken from the whole source, so it may be raised even when the chosen rows
    // hold no empty string.
    v->cells_->items.assign(items + start, items + start + len);
    v->containNull_ = containNull_;
    return result;
}

ConstantSP StringVector::gather(const INDEX* indices, int len) const {
    if (packed_) return packedRows(len, [indices](int i) { return indices[i]; });
    StringVector* v = new StringVector(getType(), len, len);
    ConstantSP result(v);
    const QuorinString* items = cells();
    const INDEX n = size();
    QuorinString* to = v->cells_->items.data();
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        // Indices out of range leave the row as an empty string, which is then flagged as null.
        if (k >= 0 && k < n) to[i] = items[k];
        if (to[i].empty()) v->containNull_ = true;
    }
    return result;
}

template <class Row>
ConstantSP StringVector::packedRows(int len, Row row) const {
    const PackedTexts& from = *packed_;
    const INDEX n = from.size();
    len = std::max(len, 0);
    long long bytes = 0;
    for (int i = 0; i < len; ++i) {
        INDEX k = row(i);
        if (k >= 0 && k < n) bytes += from.offsets()[k + 1] - from.offsets()[k];
    }
    auto packed = std::make_shared<PackedTexts>(len, bytes);
    long long* off = packed->offsets();
    char* to = packed->bytes();
    bool hasNull = false;
    long long at = 0;
    for (int i = 0; i < len; ++i) {
        INDEX k = row(i);
        // A row index out of range gives a zero-length entry and marks the result as holding a
        // null.
        if (k >= 0 && k < n) {
            std::string_view t = from.text(k);
            std::memcpy(to + at, t.data(), t.size());
            at += static_cast<long long>(t.size());
            hasNull |= t.empty();
        } else {
            hasNull = true;
        }
        off[i + 1] = at;
    }
    // The new pack carries the source's UTF-8 marking.
    packed->setUtf8(from.utf8());
    return new StringVector(getType(), std::move(packed), hasNull);
}

bool StringVector::hash(INDEX start, int len, uint64_t* buf) const {
    if (!validRange(start, len)) return false;
    const auto& cells = this->cells();
    // Each element is hashed by its own hash, one value per row.
    for (int i = 0; i < len; ++i) buf[i] = cells[start + i].hash();
    return true;
}

}  // namespace qrn
