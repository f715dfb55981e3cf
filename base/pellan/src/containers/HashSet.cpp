// Sets over a typed hash index, one template per key width, instantiated here
// only. Members live in an engine vector at the slots the index hands out.
#include <algorithm>
#include <type_traits>

#include "ContainerOps.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "KeyedContainer.h"
#include "Set.h"

namespace qrn {

// Builds an empty set; the key type and category are passed on to the `Constant` base as the set's
// own type and category.
Set::Set(DATA_TYPE keyType, DATA_CATEGORY keyCategory) : Constant(DF_SET, keyType, keyCategory) {}

Set::~Set() = default;

// The script form wraps the script of the live keys, so a set with keys 1 and 2 becomes "set("
// plus the keys' script plus ")".
std::string Set::getScript() const { return "set(" + keys()->getScript() + ")"; }

// The keyed implementation sits with the helpers it is built from.
namespace containers {
namespace {

// Each key sits in `keys_` at the slot `index_` gave it. A removed key leaves a dead slot in both
// until compaction, so every loop over `keys_` must skip the slots that `index_.alive` reports
// dead.
template <class K>
class HashSet final : public KeyedContainer<K, Set> {
    using Keyed = KeyedContainer<K, Set>;
    using Keyed::index_;
    using Keyed::keys_;
    using Keyed::spec_;

public:
    HashSet(const KeySpec& spec, ConstantSP keys) : Keyed(spec, std::move(keys), spec.type, spec.category) {}

    int getExtraParam() const override { return spec_.scale; }

    void clear() override {
        index_.clear();
        truncate(keys_, 0);
    }

    bool append(const ConstantSP& value) override {
        if (value.isNull() || !spec_.accepts(*value)) return false;
        // The slot count before the append is the point that any failure rolls back to.
        int oldSlots = index_.slots();
        if (value->isScalar()) {
            bool inserted = false;
            index_.insert(KeyCodec<K>::readScalar(spec_, *value), inserted);
            bool kept;
            try {
                // A key that is already present appends nothing and counts as kept, so the call
                // answers true.
                kept = !inserted || appendTo(keys_, value);
            } catch (...) {
                // A key its type refuses (a time past DATETIME's range): the set stays as it was.
                index_.truncate(oldSlots);
                throw;
            }
            // When the key vector refuses the value, the new slot is dropped again so that
            // `index_` and `keys_` keep the same length.
            if (!kept) {
                index_.truncate(oldSlots);
                return false;
            }
            return true;
        }
        if (!value->isVector()) return false;
        // Holds the rows of `value` whose keys were new. A key repeated inside `value` is inserted
        // only at its first row: appending [3,5,3] to {5} gives fresh = [0].
        std::vector<INDEX> fresh;
        index_.reserve(index_.live() + value->size());
        this->forEachKey(*value, [&](INDEX i, const K& k) {
            bool inserted = false;
            index_.insert(k, inserted);
            if (inserted) fresh.push_back(i);
        });
        // Only when every row was new is `value` appended as it is; otherwise just the fresh rows
        // are gathered, in the example above row 0 alone.
        bool allNew = static_cast<int>(fresh.size()) == value->size();
        bool kept;
        try {
            kept = fresh.empty() || appendTo(keys_, allNew ? value : gather(value, fresh));
        } catch (...) {
            index_.truncate(oldSlots);
            dropAppended(keys_, oldSlots);
            throw;
        }
        if (!kept) {
            index_.truncate(oldSlots);
            dropAppended(keys_, oldSlots);
            return false;
        }
        return true;
    }

    // Answers true even when none of the keys were present.
    bool remove(const ConstantSP& value) override {
        if (value.isNull() || !spec_.accepts(*value)) return false;
        this->eraseKeys(*value);
        // After compaction the slots are renumbered 0..live-1, so `keys_` is rebuilt from the old
        // slots in `kept` to stay aligned with them.
        if (this->wantsCompaction()) {
            std::vector<INDEX> kept = index_.compact();
            keys_ = gather(keys_, kept);
        }
        return true;
    }

    ConstantSP keys() const override { return this->liveCopy(keys_); }

    std::string getString() const override {
        std::string out = "set(";
        bool first = true;
        // Walks the slots in order, so the text lists the keys in insertion order.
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
        // The copy takes the index with its dead slots, so it lines up with the copied key vector
        // slot for slot.
        copy->index_ = index_;
        return copy;
    }

    ConstantSP getInstance() const override { return new HashSet(spec_, newEmptyColumn(spec_.type, spec_.scale, 0)); }

    long long getAllocatedMemory() const override {
        return sizeof(*this) + keys_->getAllocatedMemory() + this->indexMemory();
    }
};

// Answers nullptr when no column of the key type can be made; otherwise the index is sized for
// `capacity` keys up front.
template <class K>
Set* makeSet(const KeySpec& spec, int capacity) {
    ConstantSP keys = newEmptyColumn(spec.type, spec.scale, capacity);
    if (keys.isNull()) return nullptr;
    auto* set = new HashSet<K>(spec, keys);
    set->reserve(capacity);
    return set;
}

}  // namespace
}  // namespace containers

namespace Util {

// Answers an empty SetSP when the type can't be a key or a `TraceableException` is raised, while a
// `MemoryException` is passed on to the caller. A negative capacity is treated as 0.
SetSP createSet(DATA_TYPE keyType, const SymbolBaseSP& symbolBase, int capacity, int keyScale) {
    containers::KeySpec spec;
    if (!containers::keySpecOf(keyType, keyScale, spec)) return SetSP();
    capacity = std::max(capacity, 0);
    try {
        // `withKeyWidth` passes a null pointer typed by the key width, and its pointee type
        // selects the `HashSet` instantiation.
        return containers::withKeyWidth(spec.mode, [&](auto* width) {
            return containers::makeSet<std::remove_pointer_t<decltype(width)>>(spec, capacity);
        });
    } catch (const MemoryException&) {
        throw;
    } catch (const TraceableException&) {
    }
    return SetSP();
}

}  // namespace Util
}  // namespace qrn
