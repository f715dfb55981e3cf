// Private to the containers: what sets and dictionaries share over a typed
// hash index. Keys live in an engine vector at the slots the index hands out;
// `Base` is Set or Dictionary, K the key width (long long, int128, string).
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ContainerOps.h"
#include "KeyCodec.h"
#include "KeyIndex.h"

namespace qrn::containers {

template <class K, class Base>
class KeyedContainer : public Base {
public:
    int getKeyExtraParam() const override { return spec_.scale; }
    INDEX size() const override { return index_.live(); }
    INDEX count() const override { return index_.live(); }
    DATA_TYPE getRawType() const override { return this->getType(); }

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

    void reserve(int capacity) { index_.reserve(capacity); }

protected:
    template <class... BaseArgs>
    KeyedContainer(const KeySpec& spec, ConstantSP keys, BaseArgs&&... baseArgs)
        : Base(std::forward<BaseArgs>(baseArgs)...), spec_(spec), keys_(std::move(keys)) {}

    // Calls f(row, key) for each key of the vector, decoding a block at a time.
    template <class F>
    void forEachKey(const Constant& vec, F&& f) const {
        // Text keys are objects: a short block spares a few keys the making of a thousand.
        constexpr int block = std::is_same_v<K, std::string> ? 64 : KEY_BLOCK;
        K buf[block];
        int n = vec.size();
        for (int start = 0; start < n; start += block) {
            int count = std::min(block, n - start);
            KeyCodec<K>::readBlock(spec_, vec, start, count, buf);
            for (int i = 0; i < count; ++i) f(start + i, buf[i]);
        }
    }

    // Marks the slots of a key or a vector of keys dead; the caller checks `accepts`.
    void eraseKeys(const Constant& keys) {
        if (keys.isScalar()) {
            index_.erase(KeyCodec<K>::readScalar(spec_, keys));
        } else {
            forEachKey(keys, [&](INDEX, const K& k) { index_.erase(k); });
        }
    }

    // Dead slots are squeezed out once they outnumber the live ones.
    bool wantsCompaction() const { return index_.slots() - index_.live() > index_.live(); }

    // The live slots of a vector kept at the index's slots, in slot order.
    ConstantSP liveCopy(const ConstantSP& vec) const {
        if (!index_.hasDead()) return vec->getValue();
        std::vector<INDEX> live;
        live.reserve(index_.live());
        for (int s = 0; s < index_.slots(); ++s) {
            if (index_.alive(s)) live.push_back(s);
        }
        return gather(vec, live);
    }

    long long indexMemory() const { return static_cast<long long>(index_.slots()) * (sizeof(K) + 2 * sizeof(int)); }

    KeySpec spec_;
    KeyIndex<K> index_;
    ConstantSP keys_;
};

// Calls make(static_cast<K*>(nullptr)) with the key width the mode is held in.
template <class Make>
auto withKeyWidth(KeyMode mode, Make&& make) -> decltype(make(static_cast<long long*>(nullptr))) {
    switch (mode) {
        case KeyMode::INTEGER:
        case KeyMode::FLOATING:
        case KeyMode::DECIMAL64: return make(static_cast<long long*>(nullptr));
        case KeyMode::RAW128:
        case KeyMode::DECIMAL128: return make(static_cast<int128*>(nullptr));
        case KeyMode::STRING:
        case KeyMode::BLOB: return make(static_cast<std::string*>(nullptr));
    }
    return nullptr;
}

}  // namespace qrn::containers
