// Sets over a typed hash index, one template per key width, instantiated here
// only. Members live in an engine vector at the slots the index hands out.
#include <algorithm>

#include "ContainerOps.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "KeyCodec.h"
#include "KeyIndex.h"
#include "Set.h"

namespace qrn {

using namespace containers;

Set::Set(DATA_TYPE keyType, DATA_CATEGORY keyCategory) : Constant(DF_SET, keyType, keyCategory) {}

Set::~Set() = default;

namespace {

template <class K>
class HashSet final : public Set {
public:
    HashSet(const KeySpec& spec, ConstantSP keys) : Set(spec.type, spec.category), spec_(spec), keys_(std::move(keys)) {}

    int getKeyExtraParam() const override { return spec_.scale; }
    int getExtraParam() const override { return spec_.scale; }
    INDEX size() const override { return index_.live(); }
    INDEX count() const override { return index_.live(); }
    DATA_TYPE getRawType() const override { return getType(); }

    void clear() override {
        index_.clear();
        truncate(keys_, 0);
    }

    bool append(const ConstantSP& value) override {
        if (value.isNull() || !spec_.accepts(*value)) return false;
        int oldSlots = index_.slots();
        if (value->isScalar()) {
            bool inserted = false;
            index_.insert(KeyCodec<K>::readScalar(spec_, *value), inserted);
            if (inserted && !appendTo(keys_, value)) {
                index_.truncate(oldSlots);
                return false;
            }
            return true;
        }
        if (!value->isVector()) return false;
        std::vector<INDEX> fresh;
        index_.reserve(index_.live() + value->size());
        forEachKey(*value, [&](INDEX i, const K& k) {
            bool inserted = false;
            index_.insert(k, inserted);
            if (inserted) fresh.push_back(i);
        });
        bool allNew = static_cast<int>(fresh.size()) == value->size();
        if (!fresh.empty() && !appendTo(keys_, allNew ? value : gather(value, fresh))) {
            index_.truncate(oldSlots);
            truncate(keys_, oldSlots);
            return false;
        }
        return true;
    }

    bool remove(const ConstantSP& value) override {
        if (value.isNull() || !spec_.accepts(*value)) return false;
        if (value->isScalar()) {
            index_.erase(KeyCodec<K>::readScalar(spec_, *value));
        } else {
            forEachKey(*value, [&](INDEX, const K& k) { index_.erase(k); });
        }
        if (index_.slots() - index_.live() > index_.live()) {
            std::vector<INDEX> kept = index_.compact();
            keys_ = gather(keys_, kept);
        }
        return true;
    }

    bool contain(const ConstantSP& value) const override {
        if (value.isNull() || !value->isScalar() || !spec_.accepts(*value)) return false;
        return index_.find(KeyCodec<K>::readScalar(spec_, *value)) >= 0;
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

    ConstantSP keys() const override {
        if (!index_.hasDead()) return keys_->getValue();
        std::vector<INDEX> live;
        live.reserve(index_.live());
        for (int s = 0; s < index_.slots(); ++s) {
            if (index_.alive(s)) live.push_back(s);
        }
        return gather(keys_, live);
    }

    std::string getString() const override {
        std::string out = "set(";
        bool first = true;
        for (int s = 0; s < index_.slots(); ++s) {
            if (!index_.alive(s)) continue;
            if (!first) out += ',';
            first = false;
            out += keys_->getString(s);
        }
        out += ')';
        return out;
    }

    ConstantSP getValue() const override {
        auto* copy = new HashSet(spec_, keys_->getValue());
        copy->index_ = index_;
        return copy;
    }

    ConstantSP getInstance() const override { return new HashSet(spec_, newEmptyColumn(spec_.type, spec_.scale, 0)); }

    long long getAllocatedMemory() const override {
        return sizeof(*this) + keys_->getAllocatedMemory() +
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

    KeySpec spec_;
    KeyIndex<K> index_;
    ConstantSP keys_;
};

template <class K>
Set* makeSet(const KeySpec& spec, int capacity) {
    ConstantSP keys = newEmptyColumn(spec.type, spec.scale, capacity);
    if (keys.isNull()) return nullptr;
    auto* set = new HashSet<K>(spec, keys);
    set->reserve(capacity);
    return set;
}

}  // namespace

namespace Util {

SetSP createSet(DATA_TYPE keyType, const SymbolBaseSP& symbolBase, int capacity, int keyScale) {
    KeySpec spec;
    if (!keySpecOf(keyType, keyScale, spec)) return SetSP();
    capacity = std::max(capacity, 0);
    try {
        switch (spec.mode) {
            case KeyMode::INTEGER:
            case KeyMode::FLOATING:
            case KeyMode::DECIMAL64: return makeSet<long long>(spec, capacity);
            case KeyMode::RAW128:
            case KeyMode::DECIMAL128: return makeSet<int128>(spec, capacity);
            case KeyMode::STRING:
            case KeyMode::BLOB: return makeSet<std::string>(spec, capacity);
        }
    } catch (const TraceableException&) {
    }
    return SetSP();
}

}  // namespace Util
}  // namespace qrn
