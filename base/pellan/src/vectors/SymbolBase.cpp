/*
 * Interns texts as integer codes. Each distinct text is stored once in a chain of blocks whose
 * sizes double, and index_ maps text to code under mutex_. Lookups and inserts take the lock. The
 * new size is published with release order after the string is built, so a reader that sees the
 * count also sees the string.
 */
#include "SymbolBase.h"

#include <new>

#include "Exceptions.h"

namespace qrn {

SymbolBase::SymbolBase() : SymbolBase(std::string()) {}

SymbolBase::SymbolBase(const std::string& name) : name_(name) {
    // Code 0 is taken by the empty text before any other insert, so every base starts with size 1.
    insertLocked(std::string_view());
}

SymbolBase::~SymbolBase() {
    int n = size();
    for (int b = 0; b < MAX_BLOCKS && blocks_[b] != nullptr; ++b) {
        // Block b has room for 2^(FIRST_BLOCK_BITS + b) strings. Only the first `used` slots were
        // constructed, so only those are destroyed, last first.
        int cap = 1 << (FIRST_BLOCK_BITS + b);
        int used = n - blockStart(b);
        if (used > cap) used = cap;
        for (int i = used - 1; i >= 0; --i) blocks_[b][i].~QuorinString();
        ::operator delete(blocks_[b]);
    }
}

int SymbolBase::insertLocked(std::string_view text) {
    int code = size_.load(std::memory_order_relaxed);
    // A code of INT32_MAX would make the next size overflow int.
    if (code == INT32_MAX) throw RuntimeException("The symbol base is full");
    int b = blockOf(code);
    if (blocks_[b] == nullptr) {
        size_t cap = size_t(1) << (FIRST_BLOCK_BITS + b);
        // The storage is raw and is never moved once allocated, so strings already stored keep
        // their addresses as the base grows.
        blocks_[b] = static_cast<QuorinString*>(::operator new(cap * sizeof(QuorinString)));
    }
    QuorinString* slot = blocks_[b] + (code - blockStart(b));
    new (slot) QuorinString(text.data(), text.size());
    try {
        index_.insert(*slot, code);
    } catch (...) {
        // Undoing the construction leaves size_ unchanged, so the next insert reuses this slot.
        slot->~QuorinString();
        throw;
    }
    // Readers of getSymbol see the string once they see the new size.
    size_.store(code + 1, std::memory_order_release);
    return code;
}

int SymbolBase::findAndInsert(const QuorinString& text) {
    LockGuard<Mutex> guard(&mutex_);
    if (const int* code = index_.find(text)) return *code;
    return insertLocked(text.view());
}

int SymbolBase::findAndInsert(std::string_view text) {
    return findAndInsert(QuorinString(text));
}

int SymbolBase::find(const QuorinString& text) const {
    LockGuard<Mutex> guard(&mutex_);
    const int* code = index_.find(text);
    return code ? *code : -1;
}

int SymbolBase::find(std::string_view text) const {
    return find(QuorinString(text));
}

}  // namespace qrn
