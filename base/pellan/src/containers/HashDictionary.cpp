// Dictionaries over a typed hash index: one template per key width (64-bit,
// 128-bit, text), instantiated here only. Keys and values live in two engine
// vectors at the slots the index hands out, so keys() and values() are plain
// vector copies and bulk sets move whole blocks.
#include <algorithm>

#include "ContainerOps.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "KeyCodec.h"
#include "KeyIndex.h"

namespace qrn {

using namespace containers;

Dictionary::Dictionary(DATA_TYPE keyType, DATA_TYPE valueType, DATA_CATEGORY valueCategory)
    : Constant(DF_DICTIONARY, valueType, valueCategory), keyType_(keyType) {}

Dictionary::~Dictionary() = default;

DATA_CATEGORY Dictionary::getKeyCategory() const { return categoryOf(keyType_); }

namespace {

template <class K>
class HashDictionary final : public Dictionary {
public:
    HashDictionary(const KeySpec& spec, DATA_TYPE valueType, int valueScale, bool ordered, ConstantSP keys,
                   ConstantSP values)
        : Dictionary(spec.type, valueType, categoryOf(valueType)),
          spec_(spec),
          valueScale_(valueScale),
          ordered_(ordered),
          keys_(std::move(keys)),
          values_(std::move(values)) {}

    int getKeyExtraParam() const override { return spec_.scale; }
    int getExtraParam() const override { return valueScale_; }
    bool isOrdered() const override { return ordered_; }
    INDEX size() const override { return index_.live(); }
    INDEX count() const override { return index_.live(); }
    DATA_TYPE getRawType() const override { return getType(); }

    void clear() override {
        index_.clear();
        truncate(keys_, 0);
        truncate(values_, 0);
    }

    bool set(const ConstantSP& key, const ConstantSP& value) override {
        if (key.isNull() || value.isNull() || !spec_.accepts(*key)) return false;
        if (key->isScalar()) return setOne(key, value);
        if (!key->isVector()) return false;
        return setMany(key, value);
    }

    bool remove(const ConstantSP& key) override {
        if (key.isNull() || !spec_.accepts(*key)) return false;
        if (key->isScalar()) {
            index_.erase(KeyCodec<K>::readScalar(spec_, *key));
        } else {
            forEachKey(*key, [&](INDEX, const K& k) { index_.erase(k); });
        }
        // Dead slots are squeezed out once they outnumber the live ones.
        if (index_.slots() - index_.live() > index_.live()) compact();
        return true;
    }

    ConstantSP getMember(const ConstantSP& key) const override {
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
        if constexpr (std::is_same_v<K, std::string>) {
            int slot = index_.find(key);
            return slot < 0 ? nullScalar(getType(), valueScale_) : values_->get(slot);
        } else {
            return ConstantSP();
        }
    }

    bool contain(const ConstantSP& key) const override {
        if (key.isNull() || !key->isScalar() || !spec_.accepts(*key)) return false;
        return index_.find(KeyCodec<K>::readScalar(spec_, *key)) >= 0;
    }

    void contain(const ConstantSP& target, const ConstantSP& resultSP) const override {
        if (target->isScalar()) {
            resultSP->setBool(contain(target) ? 1 : 0);
            return;
        }
        int n = target->size();
        std::vector<char> found(n, 0);
        if (spec_.accepts(*target)) {
            forEachKey(*target, [&](INDEX i, const K& k) { found[i] = index_.find(k) >= 0; });
        }
        resultSP->setBool(0, n, found.data());
    }

    ConstantSP keys() const override { return liveCopy(keys_); }
    ConstantSP values() const override { return liveCopy(values_); }

    std::string getString() const override {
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
        auto* copy = new HashDictionary(spec_, getType(), valueScale_, ordered_, keys_->getValue(),
                                        values_->getValue());
        copy->index_ = index_;
        return copy;
    }

    ConstantSP getInstance() const override {
        return new HashDictionary(spec_, getType(), valueScale_, ordered_,
                                  newEmptyColumn(spec_.type, spec_.scale, 0),
                                  newEmptyColumn(getType(), valueScale_, 0));
    }

    long long getAllocatedMemory() const override {
        return sizeof(*this) + keys_->getAllocatedMemory() + values_->getAllocatedMemory() +
               static_cast<long long>(index_.slots()) * (sizeof(K) + 2 * sizeof(int));
    }

    void reserve(int capacity) { index_.reserve(capacity); }

private:
    template <class F>
    void forEachKey(const Constant& vec, F&& f) const {
        K buf[KEY_BLOCK];
        int n = vec.size();
        for (int start = 0; start < n; start += KEY_BLOCK) {
            int count = std::min(KEY_BLOCK, n - start);
            KeyCodec<K>::readBlock(spec_, vec, start, count, buf);
            for (int i = 0; i < count; ++i) f(start + i, buf[i]);
        }
    }

    bool valueFits(const ConstantSP& value) const {
        return getType() == DT_ANY || typeFits(getType(), getCategory(), *value);
    }

    // Appends one value to the value vector; an ANY vector holds it as one item.
    bool appendValue(const ConstantSP& value) {
        if (getType() != DT_ANY) return appendTo(values_, value);
        INDEX n = values_->size();
        if (!appendTo(values_, nullScalar(DT_VOID, 0))) return false;
        return values_->set(n, value);
    }

    void rollback(int slots) {
        index_.truncate(slots);
        truncate(keys_, slots);
        truncate(values_, slots);
    }

    bool setOne(const ConstantSP& key, const ConstantSP& value) {
        if (getType() != DT_ANY && (!value->isScalar() || !valueFits(value))) return false;
        bool inserted = false;
        int slot = index_.insert(KeyCodec<K>::readScalar(spec_, *key), inserted);
        if (!inserted) return values_->set(slot, value);
        if (!appendTo(keys_, key) || !appendValue(value)) {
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
        // Every key new and distinct: take the vectors whole, without gathering.
        bool allNew = static_cast<int>(newFirst.size()) == n;
        bool ok = newFirst.empty() || appendTo(keys_, allNew ? key : gather(key, newFirst));
        if (ok && getType() == DT_ANY) {
            for (size_t j = 0; ok && j < newLast.size(); ++j) {
                ok = appendValue(broadcast ? value : value->get(newLast[j]));
            }
            for (size_t j = 0; ok && j < updSlots.size(); ++j) {
                ok = values_->set(updSlots[j], broadcast ? value : value->get(updRows[j]));
            }
        } else if (ok) {
            if (broadcast) {
                for (size_t j = 0; ok && j < newLast.size(); ++j) ok = appendTo(values_, value);
                for (size_t j = 0; ok && j < updSlots.size(); ++j) ok = values_->set(updSlots[j], value);
            } else {
                ok = newLast.empty() || appendTo(values_, allNew ? value : gather(value, newLast));
                if (ok && !updSlots.empty()) ok = values_->set(indexVector(updSlots), gather(value, updRows));
            }
        }
        if (!ok) rollback(oldSlots);
        return ok;
    }

    ConstantSP liveCopy(const ConstantSP& vec) const {
        if (!index_.hasDead()) return vec->getValue();
        std::vector<INDEX> live;
        live.reserve(index_.live());
        for (int s = 0; s < index_.slots(); ++s) {
            if (index_.alive(s)) live.push_back(s);
        }
        return gather(vec, live);
    }

    void compact() {
        std::vector<INDEX> kept = index_.compact();
        keys_ = gather(keys_, kept);
        values_ = gather(values_, kept);
    }

    KeySpec spec_;
    int valueScale_;
    bool ordered_;
    KeyIndex<K> index_;
    ConstantSP keys_;
    ConstantSP values_;
};

template <class K>
Dictionary* makeDictionary(const KeySpec& spec, DATA_TYPE valueType, int valueScale, bool ordered, int capacity) {
    ConstantSP keys = newEmptyColumn(spec.type, spec.scale, capacity);
    ConstantSP values = newEmptyColumn(valueType, valueScale, capacity);
    if (keys.isNull() || values.isNull()) return nullptr;
    auto* dict = new HashDictionary<K>(spec, valueType, valueScale, ordered, keys, values);
    dict->reserve(capacity);
    return dict;
}

}  // namespace

namespace Util {

DictionarySP createDictionary(DATA_TYPE keyType, const SymbolBaseSP& keySymbolBase, DATA_TYPE valueType,
                              const SymbolBaseSP& valueSymbolBase, bool ordered, int keyScale, int valueScale) {
    KeySpec spec;
    if (!keySpecOf(keyType, keyScale, spec)) return DictionarySP();
    DATA_CATEGORY vc = categoryOf(valueType);
    if (vc == SYSTEM || valueType == DT_VOID) return DictionarySP();
    try {
        switch (spec.mode) {
            case KeyMode::INTEGER:
            case KeyMode::FLOATING:
            case KeyMode::DECIMAL64: return makeDictionary<long long>(spec, valueType, valueScale, ordered, 0);
            case KeyMode::RAW128:
            case KeyMode::DECIMAL128: return makeDictionary<int128>(spec, valueType, valueScale, ordered, 0);
            case KeyMode::STRING:
            case KeyMode::BLOB: return makeDictionary<std::string>(spec, valueType, valueScale, ordered, 0);
        }
    } catch (const TraceableException&) {
    }
    return DictionarySP();
}

}  // namespace Util
}  // namespace qrn
