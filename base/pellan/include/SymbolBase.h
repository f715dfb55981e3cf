// Dictionary of the distinct strings of symbol vectors: each string gets a
// dense 32-bit code (0 is the empty string, the null symbol). Several
// vectors share one base through a SymbolBaseSP, so equal codes mean equal
// strings among them.
//
// Strings live in blocks that never move, so getSymbol(code) needs no lock
// for any code below size(). The string index (text -> code) is a Swiss
// table of the host's layout; it is read and changed only under the base's
// first mutex (getMutex()).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "Concurrent.h"
#include "QuorinString.h"
#include "SmartPointer.h"
#include "SwissTable.h"

namespace qrn {

class SymbolBase {
public:
    typedef SwissTableImpl<QuorinString, int> StringIndex;

    // A base holding the empty string at code 0.
    SymbolBase();
    explicit SymbolBase(const std::string& name);
    ~SymbolBase();
    SymbolBase(const SymbolBase&) = delete;
    SymbolBase& operator=(const SymbolBase&) = delete;

    // Code of the text, added when missing.
    int findAndInsert(const QuorinString& text);
    int findAndInsert(std::string_view text);
    int findAndInsert(const char* text) { return findAndInsert(std::string_view(text)); }
    int findAndInsert(const std::string& text) { return findAndInsert(std::string_view(text)); }
    // Code of the text, or -1 when the base does not hold it.
    int find(const QuorinString& text) const;
    int find(std::string_view text) const;
    int find(const char* text) const { return find(std::string_view(text)); }
    int find(const std::string& text) const { return find(std::string_view(text)); }
    // Number of codes handed out (codes run from 0 to size() - 1).
    int size() const noexcept { return size_.load(std::memory_order_acquire); }
    // The string of a code below size().
    const QuorinString& getSymbol(int code) const noexcept {
        int b = blockOf(code);
        return blocks_[b][code - blockStart(b)];
    }

    const std::string& getName() const noexcept { return name_; }
    // The first mutex, which guards the string index.
    Mutex& getMutex() const noexcept { return mutex_; }
    // The string index; read it only while holding getMutex().
    const StringIndex& getIndex() const noexcept { return index_; }

private:
    static constexpr int FIRST_BLOCK_BITS = 10;
    static constexpr int MAX_BLOCKS = 22;

    // Block b holds 1024 << b strings, starting at code 1024 * (2^b - 1).
    static int blockOf(int code) noexcept {
        unsigned q = (static_cast<unsigned>(code) >> FIRST_BLOCK_BITS) + 1;
        return 31 - __builtin_clz(q);
    }
    static int blockStart(int b) noexcept { return static_cast<int>(((1u << b) - 1) << FIRST_BLOCK_BITS); }
    int insertLocked(std::string_view text);

    std::string name_;
    QuorinString* blocks_[MAX_BLOCKS] = {};
    std::atomic<int> size_{0};
    mutable Mutex mutex_;
    StringIndex index_;
};

}  // namespace qrn
