// Dictionaries over a typed hash index: one template per key width (64-bit,
// 128-bit, text), instantiated here only. Keys and values live in two engine
// vectors at the slots the index hands out, so keys() and values() are plain
// vector copies and bulk sets move whole blocks.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "Concurrent.h"
#include "AnyVector.h"
#include "BasicTable.h"
#include "ContainerOps.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "KeyedContainer.h"
#include "Reachable.h"
#include "SyncDictionary.h"
#include "TextKeyedEntries.h"
#include "SystemUtil.h"

namespace qrn {

namespace {
std::atomic<unsigned long long> lastVersion{0};
}

Dictionary::Dictionary(DATA_TYPE keyType, DATA_TYPE valueType, DATA_CATEGORY valueCategory)
    : Constant(DF_DICTIONARY, valueType, valueCategory),
      keyType_(keyType),
      version_(lastVersion.fetch_add(1, std::memory_order_relaxed) + 1) {}

Dictionary::Dictionary(const Dictionary& other)
    : Constant(other), keyType_(other.keyType_), version_(lastVersion.fetch_add(1, std::memory_order_relaxed) + 1) {}

Dictionary& Dictionary::operator=(const Dictionary& other) {
    Constant::operator=(other);
    keyType_ = other.keyType_;
    touch();
    return *this;
}

void Dictionary::touch() { version_ = lastVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

Dictionary::~Dictionary() = default;

DATA_CATEGORY Dictionary::getKeyCategory() const { return containers::keyCategoryOf(keyType_); }

// The keyed implementations sit with the helpers they are built from.
namespace containers {
namespace {

template <class K>
class HashDictionary final : public KeyedContainer<K, Dictionary> {
    using Keyed = KeyedContainer<K, Dictionary>;
    using Keyed::forEachKey;
    using Keyed::getCategory;
    using Keyed::index_;
    using Keyed::keys_;
    using Keyed::spec_;

public:
    using Keyed::contain;
    using Keyed::getType;

    HashDictionary(const KeySpec& spec, DATA_TYPE valueType, int valueScale, bool ordered, ConstantSP keys,
                   ConstantSP values, bool synchronized = false)
        : Keyed(spec, std::move(keys), spec.type, valueType, keyCategoryOf(valueType)),
          valueScale_(valueScale),
          ordered_(ordered),
          values_(std::move(values)),
          mutex_(synchronized ? std::make_unique<qrn::Mutex>() : nullptr),
          reachable_(synchronized) {
        findAnyItems();
    }

    qrn::Mutex* lock() const { return mutex_.get(); }
    INDEX size() const override {
        Hold h = hold();
        return Keyed::size();
    }
    INDEX count() const override {
        Hold h = hold();
        return Keyed::count();
    }
    bool contain(const ConstantSP& key) const override {
        Hold h = hold();
        return Keyed::contain(key);
    }
    void contain(const ConstantSP& target, const ConstantSP& resultSP) const override {
        Hold h = hold();
        Keyed::contain(target, resultSP);
    }

    int getExtraParam() const override { return valueScale_; }
    bool isOrdered() const override { return ordered_; }
    // A synchronized one is written from other threads: what a reader keeps could be stale.
    bool membersFollowVersion() const override { return getType() == DT_ANY && mutex_ == nullptr; }

    void clear() override {
        Hold h = hold();
        this->touch();
        index_.clear();
        truncate(keys_, 0);
        truncate(values_, 0);
    }

    bool set(const ConstantSP& key, const ConstantSP& value) override {
        lockIfReachable(value);
        Hold h = hold();
        this->touch();
        if (key.isNull() || value.isNull() || !spec_.accepts(*key)) return false;
        if (key->isScalar()) return setOne(key, value);
        if (!key->isVector()) return false;
        return setMany(key, value);
    }

    bool remove(const ConstantSP& key) override {
        Hold h = hold();
        this->touch();
        if (key.isNull() || !spec_.accepts(*key)) return false;
        this->eraseKeys(*key);
        if (this->wantsCompaction()) compact();
        return true;
    }

    ConstantSP getMember(const ConstantSP& key) const override {
        Hold h = hold();
        if (key.isNull()) return ConstantSP();
        if (key->isScalar()) {
            int slot = spec_.accepts(*key) ? index_.find(KeyCodec<K>::readScalar(spec_, *key)) : -1;
            return slot < 0 ? nullScalar(getType(), valueScale_) : values_->get(slot);
        }
        // A missing key gathers position -1, which reads as null.
        int n = key->size();
        std::vector<INDEX> slots(n, -1);
        if (spec_.accepts(*key)) forEachKey(*key, [&](INDEX i, const K& k) { slots[i] = index_.find(k); });
        return gather(values_, slots);
    }

    ConstantSP getMember(const std::string& key) const override {
        Hold h = hold();
        if constexpr (std::is_same_v<K, std::string>) {
            int slot = index_.find(key);
            return slot < 0 ? nullScalar(getType(), valueScale_) : values_->get(slot);
        } else {
            return ConstantSP();
        }
    }

    // keys() lists the slots in order, skipping none while no slot is dead.
    ConstantSP memberAt(INDEX position, unsigned long long version) const override {
        Hold h = hold();
        if (version != this->version() || index_.hasDead() || position < 0 || position >= index_.slots())
            return ConstantSP();
        return values_->get(position);
    }

    // The text-keyed reads and writes of TextKeyedEntries.h.
    ConstantSP textMember(std::string_view key, int& hint) const {
        Hold h = hold();
        int slot = index_.findText(key, hint);
        return slot < 0 ? nullScalar(getType(), valueScale_) : values_->get(slot);
    }
    // The stored value of an ANY dictionary unsynchronised (no lock to hold across the read), or null.
    [[gnu::always_inline]] const ConstantSP* textEntryRef(std::string_view key, int& hint) const {
        if (anyItems_ == nullptr) return nullptr;
        int slot = index_.findText(key, hint);
        return slot < 0 ? nullptr : &anyItems_->items()[slot];
    }
    bool replaceText(std::string_view key, int& hint, const ConstantSP& value) {
        lockIfReachable(value);
        Hold h = hold();
        if (value.isNull() || (getType() != DT_ANY && (!value->isScalar() || !valueFits(value)))) return false;
        int slot = index_.findText(key, hint);
        if (slot < 0) return false;
        this->touch();
        return values_->set(slot, value);
    }

    bool textNumber(std::string_view key, int& hint, TextEntryNumber& out) const {
        Hold h = hold();
        const DATA_TYPE t = getType();
        if (t != DT_BOOL && t != DT_INT && t != DT_LONG && t != DT_DOUBLE) return false;
        int slot = index_.findText(key, hint);
        if (slot < 0 || values_->isNull(slot)) return false;
        out.type = t;
        if (t == DT_DOUBLE)
            out.d = values_->getDouble(slot);
        else
            out.l = t == DT_BOOL ? values_->getBool(slot) != 0 : values_->getLong(slot);
        return true;
    }
    bool replaceTextNumber(std::string_view key, int& hint, const TextEntryNumber& value) {
        Hold h = hold();
        if (getType() != value.type) return false;
        int slot = index_.findText(key, hint);
        if (slot < 0) return false;
        this->touch();
        switch (value.type) {
            case DT_BOOL: values_->setBool(slot, value.l != 0 ? 1 : 0); return true;
            case DT_INT: values_->setInt(slot, static_cast<int>(value.l)); return true;
            case DT_LONG: values_->setLong(slot, value.l); return true;
            case DT_DOUBLE: values_->setDouble(slot, value.d); return true;
            default: return false;
        }
    }

    // A dictionary of these keys (in their slots) holding `values` instead, for textDictionaryLike.
    Dictionary* withValues(std::vector<ConstantSP> values) const {
        Hold h = hold();
        if (getType() != DT_ANY || index_.hasDead() || static_cast<size_t>(index_.slots()) != values.size())
            return nullptr;
        auto* copy = new HashDictionary(spec_, DT_ANY, valueScale_, ordered_, keys_->getValue(),
                                        new AnyVector(std::move(values), false), mutex_ != nullptr);
        copy->index_ = index_;
        return copy;
    }

    bool mayHoldTables() const override {
        if (getType() != DT_ANY) return false;
        Hold h = hold();
        // Asked on every call given the dictionary: a type test costs less than a cast.
        return typeid(*values_) == typeid(AnyVector) && static_cast<const AnyVector*>(values_.get())->mayHoldTables();
    }
    void markMayHoldTables() override {
        Hold h = hold();
        if (auto* any = getType() == DT_ANY ? dynamic_cast<AnyVector*>(values_.get()) : nullptr)
            any->markMayHoldTables();
    }

    void visitValuesHoldingTables(Dictionary::ValueVisitor visit, void* context) const override {
        Hold h = hold();
        const auto* any = getType() == DT_ANY ? dynamic_cast<const AnyVector*>(values_.get()) : nullptr;
        if (any == nullptr) return;
        any->forEachHolding([&](INDEX, const ConstantSP& item) { visit(context, item); });
    }

    ConstantSP withValuesReplaced(Dictionary::ValueReplacer replace, void* context) const override {
        Hold h = hold();
        const auto* any = getType() == DT_ANY ? dynamic_cast<const AnyVector*>(values_.get()) : nullptr;
        if (any == nullptr || !any->mayHoldTables()) return ConstantSP();
        // Only the values holding tables are looked at; the copy is made only when one changes.
        std::vector<std::pair<INDEX, ConstantSP>> changes;
        any->forEachHolding([&](INDEX i, const ConstantSP& item) {
            ConstantSP replaced = replace(context, item);
            if (replaced.get() != item.get()) changes.emplace_back(i, std::move(replaced));
        });
        if (changes.empty()) return ConstantSP();
        std::vector<ConstantSP> replaced = any->items();
        for (auto& [i, value] : changes) replaced[i] = std::move(value);
        auto* copy = new HashDictionary(spec_, DT_ANY, valueScale_, ordered_, keys_->getValue(),
                                        new AnyVector(std::move(replaced), false), mutex_ != nullptr);
        copy->index_ = index_;
        return copy;
    }

    ConstantSP keys() const override {
        Hold h = hold();
        return this->liveCopy(keys_);
    }
    ConstantSP values() const override {
        Hold h = hold();
        return this->liveCopy(values_);
    }

    std::string getString() const override {
        Hold h = hold();
        Util::checkValueNesting();
        std::string out;
        bool first = true;
        for (int s = 0; s < index_.slots(); ++s) {
            if (!index_.alive(s)) continue;
            if (!first) out += '\n';
            first = false;
            out += keys_->getString(s);
            out += "->";
            out += values_->getString(s);
        }
        return out;
    }

    ConstantSP getValue() const override {
        Hold h = hold();
        Util::checkValueNesting();
        auto* copy = new HashDictionary(spec_, getType(), valueScale_, ordered_, keys_->getValue(),
                                        values_->getValue(), mutex_ != nullptr);
        copy->index_ = index_;
        return copy;
    }

    ConstantSP getInstance() const override {
        return new HashDictionary(spec_, getType(), valueScale_, ordered_,
                                  newEmptyColumn(spec_.type, spec_.scale, 0),
                                  newEmptyColumn(getType(), valueScale_, 0), mutex_ != nullptr);
    }

    long long getAllocatedMemory() const override {
        Hold h = hold();
        return sizeof(*this) + keys_->getAllocatedMemory() + values_->getAllocatedMemory() + this->indexMemory();
    }

    // Another session can reach the dictionary: the tables set into it from now on get their locks
    // first. The caller then reads the values (and locks the tables they hold).
    void markReachable() { reachable_.store(true, std::memory_order_release); }

private:
    using Hold = std::unique_lock<qrn::Mutex>;
    Hold hold() const { return mutex_ ? Hold(*mutex_) : Hold(); }

    // Outside the dictionary's own lock: the walk may take other dictionaries' locks.
    void lockIfReachable(const ConstantSP& value) const {
        if (getType() == DT_ANY && !value.isNull() && reachable_.load(std::memory_order_acquire))
            lockReachableTables(value);
    }

    bool valueFits(const ConstantSP& value) const {
        return getType() == DT_ANY || typeFits(getType(), getCategory(), *value);
    }

    // Appends one value to the value vector; an ANY vector holds it as one item.
    bool appendValue(const ConstantSP& value) {
        if (getType() != DT_ANY || value->isScalar()) return appendTo(values_, value);
        INDEX n = values_->size();
        if (!appendTo(values_, nullScalar(DT_VOID, 0))) return false;
        return values_->set(n, value);
    }

    // Takes back the keys and values appended past `slots`; allocates nothing.
    void rollback(int slots) noexcept {
        index_.truncate(slots);
        dropAppended(keys_, slots);
        dropAppended(values_, slots);
    }

    bool setOne(const ConstantSP& key, const ConstantSP& value) {
        if (getType() != DT_ANY && (!value->isScalar() || !valueFits(value))) return false;
        bool inserted = false;
        int slot = index_.insert(KeyCodec<K>::readScalar(spec_, *key), inserted);
        if (!inserted) return values_->set(slot, value);
        bool added;
        try {
            added = appendTo(keys_, key) && appendValue(value);
        } catch (...) {
            // A key or value its type refuses (a time past DATETIME's range): nothing stays.
            rollback(slot);
            throw;
        }
        if (!added) {
            rollback(slot);
            return false;
        }
        return true;
    }

    bool setMany(const ConstantSP& key, const ConstantSP& value) {
        int n = key->size();
        bool broadcast = value->isScalar() || (getType() == DT_ANY && !value->isVector());
        if (!broadcast && (value->size() != n || (getType() != DT_ANY && !valueFits(value)))) return false;
        if (broadcast && !valueFits(value)) return false;
        int oldSlots = index_.slots();
        index_.reserve(index_.live() + n);
        std::vector<INDEX> newFirst, newLast, updSlots, updRows;
        try {
            forEachKey(*key, [&](INDEX i, const K& k) {
                bool inserted = false;
                int slot = index_.insert(k, inserted);
                if (inserted) {
                    newFirst.push_back(i);
                    newLast.push_back(i);
                } else if (slot >= oldSlots) {
                    newLast[slot - oldSlots] = i;  // a repeated new key: the last value wins
                } else {
                    updSlots.push_back(slot);
                    updRows.push_back(i);
                }
            });
        } catch (...) {
            index_.truncate(oldSlots);
            throw;
        }
        // Every key new and distinct: take the vectors whole, without gathering.
        bool allNew = static_cast<int>(newFirst.size()) == n;
        try {
            bool ok = setManyValues(key, value, broadcast, allNew, newFirst, newLast, updSlots, updRows);
            if (!ok) rollback(oldSlots);
            return ok;
        } catch (...) {
            rollback(oldSlots);
            throw;
        }
    }

    // The keys and values of setMany once their slots are known; false when a vector refuses them.
    bool setManyValues(const ConstantSP& key, const ConstantSP& value, bool broadcast, bool allNew,
                       const std::vector<INDEX>& newFirst, const std::vector<INDEX>& newLast,
                       const std::vector<INDEX>& updSlots, const std::vector<INDEX>& updRows) {
        // What replaces held values is made before anything is appended and written last, where a
        // failure can no longer happen: in place in storage made this dictionary's own, or into a
        // copy of the values swapped in.
        const bool any = getType() == DT_ANY;
        std::vector<ConstantSP> anyUpdates;
        ConstantSP updIndex, updValues;
        bool inPlace = false;
        if (any) {
            anyUpdates.reserve(updSlots.size());
            for (INDEX row : updRows) anyUpdates.push_back(broadcast ? value : value->get(row));
        } else if (!updSlots.empty()) {
            updIndex = indexVector(updSlots);
            updValues = broadcast ? value : gather(value, updRows);
            inPlace = ownFixedStorage(values_);
        }
        bool ok = newFirst.empty() || appendTo(keys_, allNew ? key : gather(key, newFirst));
        if (ok && any) {
            for (size_t j = 0; ok && j < newLast.size(); ++j) {
                ok = appendValue(broadcast ? value : value->get(newLast[j]));
            }
        } else if (ok) {
            if (broadcast) {
                for (size_t j = 0; ok && j < newLast.size(); ++j) ok = appendTo(values_, value);
            } else {
                ok = newLast.empty() || appendTo(values_, allNew ? value : gather(value, newLast));
            }
        }
        if (!ok || updSlots.empty()) return ok;
        if (any) {
            for (size_t j = 0; ok && j < updSlots.size(); ++j) ok = values_->set(updSlots[j], anyUpdates[j]);
        } else if (inPlace) {
            ok = values_->set(updIndex, updValues);
        } else {
            ConstantSP updated = values_->getValue();
            ok = updated->set(updIndex, updValues);
            if (ok) {
                values_ = updated;
                findAnyItems();
            }
        }
        return ok;
    }

    void compact() {
        std::vector<INDEX> kept = index_.compact();
        keys_ = gather(keys_, kept);
        values_ = gather(values_, kept);
        findAnyItems();
    }

    // The stored objects of an ANY dictionary without a lock, found whenever values_ is set, so the
    // readers of textEntryRef test one pointer.
    void findAnyItems() {
        anyItems_ = mutex_ == nullptr && getType() == DT_ANY && typeid(*values_) == typeid(AnyVector)
                        ? static_cast<const AnyVector*>(values_.get())
                        : nullptr;
    }

    int valueScale_;
    bool ordered_;
    ConstantSP values_;
    std::unique_ptr<qrn::Mutex> mutex_;  // synchronized dictionaries only
    std::atomic<bool> reachable_;        // other sessions may reach it (markReachable)
    const AnyVector* anyItems_ = nullptr;          // values_ when textEntryRef may hand out its items
};

template <class K>
Dictionary* makeDictionary(const KeySpec& spec, DATA_TYPE valueType, int valueScale, bool ordered, int capacity,
                           bool synchronized) {
    ConstantSP keys = newEmptyColumn(spec.type, spec.scale, capacity);
    ConstantSP values = newEmptyColumn(valueType, valueScale, capacity);
    if (keys.isNull() || values.isNull()) return nullptr;
    auto* dict = new HashDictionary<K>(spec, valueType, valueScale, ordered, keys, values, synchronized);
    dict->reserve(capacity);
    return dict;
}

ObjectPtr<Dictionary> makeDictionaryOf(DATA_TYPE keyType, DATA_TYPE valueType, bool ordered, int keyScale,
                                       int valueScale, bool synchronized) {
    KeySpec spec;
    if (!keySpecOf(keyType, keyScale, spec)) return DictionarySP();
    DATA_CATEGORY vc = keyCategoryOf(valueType);
    if (vc == SYSTEM || valueType == DT_VOID) return DictionarySP();
    try {
        return withKeyWidth(spec.mode, [&](auto* width) {
            return makeDictionary<std::remove_pointer_t<decltype(width)>>(spec, valueType, valueScale, ordered, 0,
                                                                          synchronized);
        });
    } catch (const MemoryException&) {
        throw;
    } catch (const TraceableException&) {
    }
    return DictionarySP();
}

}  // namespace
}  // namespace containers

std::string Dictionary::getScript() const {
    Util::checkValueNesting();
    ConstantSP k = keys(), v = values();
    return "dict(" + k->getScript() + ", " + v->getScript() + (isOrdered() ? ", true)" : ")");
}

namespace Util {

DictionarySP createDictionary(DATA_TYPE keyType, const SymbolBaseSP& keySymbolBase, DATA_TYPE valueType,
                              const SymbolBaseSP& valueSymbolBase, bool ordered, int keyScale, int valueScale) {
    return containers::makeDictionaryOf(keyType, valueType, ordered, keyScale, valueScale, false);
}

ObjectPtr<Dictionary> createDictionaryLike(const Dictionary& shape, std::vector<ConstantSP> values) {
    if (typeid(shape) != typeid(containers::HashDictionary<std::string>)) return DictionarySP();
    const DATA_TYPE t = shape.getKeyType();
    if (t != DT_STRING && t != DT_SYMBOL) return DictionarySP();
    const auto& text = static_cast<const containers::HashDictionary<std::string>&>(shape);
    return DictionarySP(text.withValues(std::move(values)));
}

}  // namespace Util

namespace containers {

ObjectPtr<Dictionary> createSynchronizedDictionary(DATA_TYPE keyType, DATA_TYPE valueType, bool ordered, int keyScale,
                                                   int valueScale) {
    return makeDictionaryOf(keyType, valueType, ordered, keyScale, valueScale, true);
}

namespace {

// True (and the dictionary marked) for a hash dictionary of ANY values.
bool markDictionaryReachable(Constant* value) {
    if (auto* d = dynamic_cast<HashDictionary<std::string>*>(value)) d->markReachable();
    else if (auto* d = dynamic_cast<HashDictionary<long long>*>(value)) d->markReachable();
    else if (auto* d = dynamic_cast<HashDictionary<int128>*>(value)) d->markReachable();
    else return false;
    return true;
}

}  // namespace

// A stack of its own, not recursion: a value may nest deeper than a thread's stack; each container
// once, so that one holding itself ends.
void lockReachableTables(const ConstantSP& value) {
    if (value.isNull()) return;
    const DATA_FORM top = value->getForm();
    if (top == DF_TABLE) {
        if (auto* table = dynamic_cast<BasicTable*>(value.get())) table->enableLock();
        return;
    }
    // Only tuples and dictionaries of any values hold tables.
    if (value->getType() != DT_ANY || (top != DF_VECTOR && top != DF_DICTIONARY)) return;
    std::vector<ConstantSP> pending{value};
    std::unordered_set<const Constant*> seen;
    while (!pending.empty()) {
        ConstantSP v = std::move(pending.back());
        pending.pop_back();
        if (v.isNull()) continue;
        const DATA_FORM form = v->getForm();
        if (form == DF_TABLE) {
            if (auto* table = dynamic_cast<BasicTable*>(v.get())) table->enableLock();
            continue;
        }
        if (v->getType() != DT_ANY || (form != DF_VECTOR && form != DF_DICTIONARY) || !seen.insert(v.get()).second)
            continue;
        if (form == DF_VECTOR) {
            // Marked before its elements are read, as a dictionary is.
            if (auto* tuple = dynamic_cast<AnyVector*>(v.get())) tuple->markReachable();
            for (INDEX i = 0, n = v->size(); i < n; ++i) pending.push_back(v->get(i));
            continue;
        }
        // Marked before its values are read: a table set meanwhile is locked by the set.
        if (!markDictionaryReachable(v.get())) continue;
        ConstantSP keys = v->keys();
        if (keys.isNull() || keys->size() == 0) continue;
        // The values themselves, by key: values() would copy each one.
        ConstantSP values = v->getMember(keys);
        for (INDEX i = 0, n = values->size(); i < n; ++i) pending.push_back(values->get(i));
    }
}

qrn::Mutex* synchronizedLock(const Constant* value) {
    if (auto* d = dynamic_cast<const HashDictionary<long long>*>(value)) return d->lock();
    if (auto* d = dynamic_cast<const HashDictionary<int128>*>(value)) return d->lock();
    if (auto* d = dynamic_cast<const HashDictionary<std::string>*>(value)) return d->lock();
    return nullptr;
}

namespace {
// Text keys only: a BLOB-keyed dictionary compares bytes its own way.
[[gnu::always_inline]] inline const HashDictionary<std::string>* textKeyed(const Constant& value) {
    if (typeid(value) != typeid(HashDictionary<std::string>)) return nullptr;
    // The class is final: its key type is read without a virtual call.
    const auto* d = static_cast<const HashDictionary<std::string>*>(&value);
    const DATA_TYPE t = d->getKeyType();
    return t == DT_STRING || t == DT_SYMBOL ? d : nullptr;
}
}  // namespace

bool readTextEntry(const Dictionary& dict, std::string_view key, int& hint, ConstantSP& value) {
    const HashDictionary<std::string>* d = textKeyed(dict);
    if (d == nullptr) return false;
    value = d->textMember(key, hint);
    return true;
}

const ConstantSP* textEntryRef(const Constant& value, std::string_view key, int& hint) {
    const HashDictionary<std::string>* d = textKeyed(value);
    return d == nullptr ? nullptr : d->textEntryRef(key, hint);
}

bool replaceTextEntry(Dictionary& dict, std::string_view key, int& hint, const ConstantSP& value) {
    const HashDictionary<std::string>* d = textKeyed(dict);
    return d != nullptr && const_cast<HashDictionary<std::string>*>(d)->replaceText(key, hint, value);
}

bool readTextEntryNumber(const Constant& value, std::string_view key, int& hint, TextEntryNumber& out) {
    const HashDictionary<std::string>* d = textKeyed(value);
    return d != nullptr && d->textNumber(key, hint, out);
}

bool replaceTextEntryNumber(Dictionary& dict, std::string_view key, int& hint, const TextEntryNumber& value) {
    const HashDictionary<std::string>* d = textKeyed(dict);
    return d != nullptr && const_cast<HashDictionary<std::string>*>(d)->replaceTextNumber(key, hint, value);
}

}  // namespace containers
}  // namespace qrn
