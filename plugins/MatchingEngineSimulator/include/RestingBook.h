// One side of a handler's resting user orders: price-time order for matching, and an index by
// order id so that a cancel finds its order without walking the book.
#pragma once

#include <map>
#include <unordered_map>
#include <utility>

namespace qrn {
namespace MatchingEnginePlugin {

// A std::map keyed by the order record (which carries `orderId`) that keeps the id index in step
// with every insertion and removal; only the operations the handlers use are exposed, so a
// change of the book that would bypass the index does not compile. Order ids are unique within
// a handler (the engine numbers every order it accepts), so one entry per id.
template <class Order, class Remain, class Cmp>
class RestingBook : private std::map<Order, Remain, Cmp> {
    using Base = std::map<Order, Remain, Cmp>;

public:
    using typename Base::const_iterator;
    using typename Base::const_reverse_iterator;
    using typename Base::iterator;
    using typename Base::key_type;
    using typename Base::mapped_type;
    using typename Base::reverse_iterator;
    using typename Base::value_type;
    using Base::begin;
    using Base::cbegin;
    using Base::cend;
    using Base::empty;
    using Base::end;
    using Base::rbegin;
    using Base::rend;
    using Base::size;

    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        std::pair<iterator, bool> placed = Base::emplace(std::forward<Args>(args)...);
        if (placed.second) ids_[placed.first->first.orderId] = placed.first;
        return placed;
    }

    iterator erase(const_iterator it) {
        ids_.erase(it->first.orderId);
        return Base::erase(it);
    }
    iterator erase(iterator it) { return erase(const_iterator(it)); }

    void clear() {
        Base::clear();
        ids_.clear();
    }

    // The entry of the order `orderId`, or end().
    iterator findOrder(long long orderId) {
        auto found = ids_.find(orderId);
        return found == ids_.end() ? end() : found->second;
    }

private:
    std::unordered_map<long long, iterator> ids_;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
