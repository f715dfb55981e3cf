#include "VectorSupport.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "FunctionSupport.h"
#include "StringVector.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn::builtin {

std::vector<INDEX> sortedPositions(const ConstantSP& x, bool ascending) {
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    DATA_CATEGORY c = x->getCategory();
    auto order = [&](auto& keys) {
        if (ascending)
            std::stable_sort(idx.begin(), idx.end(), [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
        else
            std::stable_sort(idx.begin(), idx.end(), [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
    };
    // Numbers: (key, position) pairs sorted side by side, ties by position,
    // which keeps equal keys in their order and reads memory in sequence.
    auto orderPairs = [&](auto get) {
        using K = decltype(get(INDEX(0)));
        std::vector<std::pair<K, INDEX>> pairs(n);
        for (INDEX i = 0; i < n; ++i) pairs[i] = {get(i), i};
        if (ascending)
            std::sort(pairs.begin(), pairs.end());
        else
            std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
                return a.first > b.first || (a.first == b.first && a.second < b.second);
            });
        for (INDEX i = 0; i < n; ++i) idx[i] = pairs[i].second;
    };
    if (n == 0) return idx;
    if (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) {
        std::vector<long long> keys(n);
        const long long* p = x->getLongConst(0, static_cast<int>(n), keys.data());
        orderPairs([p](INDEX i) { return p[i]; });  // LONG_NULL is the least value
    } else if (c == FLOATING || c == DENARY) {
        Doubles d(x, "sort");
        const double* p = d.data();
        // DOUBLE_NULL is the least value; a NaN sorts as null (the sort needs a strict order)
        orderPairs([p](INDEX i) { return p[i] != p[i] ? DOUBLE_NULL : p[i]; });
    } else if (isText(x)) {
        std::vector<std::string> keys(n);
        for (INDEX i = 0; i < n; ++i) keys[i] = x->getString(i);
        order(keys);
    } else {
        auto* v = static_cast<Vector*>(x.get());
        if (ascending)
            std::stable_sort(idx.begin(), idx.end(), [v](INDEX a, INDEX b) { return v->compare(a, b) < 0; });
        else
            std::stable_sort(idx.begin(), idx.end(), [v](INDEX a, INDEX b) { return v->compare(b, a) < 0; });
    }
    return idx;
}

namespace {

// 32-bit keys in a narrow range, read in place: a slot per value. False
// (nothing done) when the range is too wide for slots.
bool groupNarrowInts(const ConstantSP& x, INDEX n, std::vector<INDEX>& group, std::vector<INDEX>& firstOfGroup) {
    std::vector<int> copy;
    auto* vec = dynamic_cast<Vector*>(x.get());
    const int* keys = vec ? static_cast<const int*>(vec->getDataArray()) : nullptr;
    if (!keys) {
        copy.resize(n);
        keys = x->getIntConst(0, static_cast<int>(n), copy.data());
    }
    int lo = INT_MAX, hi = INT_MIN;
    for (INDEX i = 0; i < n; ++i)
        if (keys[i] != INT_NULL) lo = std::min(lo, keys[i]), hi = std::max(hi, keys[i]);
    long long limit = std::max<long long>(1 << 16, 2LL * n);
    long long range = lo > hi ? 0 : static_cast<long long>(hi) - lo + 1;
    if (range > limit) return false;
    std::vector<INDEX> slot(static_cast<size_t>(range) + 1, -1);  // the last slot holds null
    for (INDEX i = 0; i < n; ++i) {
        size_t s = keys[i] == INT_NULL ? static_cast<size_t>(range) : static_cast<size_t>(keys[i] - lo);
        INDEX& g = slot[s];
        if (g < 0) {
            g = static_cast<INDEX>(firstOfGroup.size());
            firstOfGroup.push_back(i);
        }
        group[i] = g;
    }
    return true;
}

// Equal doubles as one key: -0.0 as 0.0, NaN as null.
double canonicalDouble(double v) { return v != v ? DOUBLE_NULL : v == 0 ? 0.0 : v; }

}  // namespace

INDEX groupNumbers(const ConstantSP& x, std::vector<INDEX>& group, std::vector<INDEX>& firstOfGroup) {
    INDEX n = x->size();
    group.assign(n, 0);
    firstOfGroup.clear();
    if (n == 0) return 0;
    DATA_CATEGORY c = x->getCategory();
    if ((c == INTEGRAL || c == TEMPORAL) && x->getRawType() == DT_INT && groupNarrowInts(x, n, group, firstOfGroup))
        return static_cast<INDEX>(firstOfGroup.size());
    auto byKey = [&](auto& keys) {
        using K = typename std::decay_t<decltype(keys)>::value_type;
        std::unordered_map<K, INDEX> seen;
        seen.reserve(static_cast<size_t>(n) / 4 + 16);
        for (INDEX i = 0; i < n; ++i) {
            auto it = seen.try_emplace(keys[i], static_cast<INDEX>(firstOfGroup.size()));
            if (it.second) firstOfGroup.push_back(i);
            group[i] = it.first->second;
        }
    };
    // symbols group on their codes: one code per text within a base
    if (x->getType() == DT_SYMBOL && x->getRawType() == DT_INT && groupNarrowInts(x, n, group, firstOfGroup))
        return static_cast<INDEX>(firstOfGroup.size());
    if (x->getType() == DT_STRING) {
        if (auto* sv = dynamic_cast<StringVector*>(x.get())) {
            const QuorinString* text = sv->data();
            std::vector<std::string_view> keys(n);
            for (INDEX i = 0; i < n; ++i) keys[i] = std::string_view(text[i].data(), text[i].size());
            byKey(keys);
            return static_cast<INDEX>(firstOfGroup.size());
        }
    }
    if (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) {
        std::vector<long long> keys(n);
        const long long* p = x->getLongConst(0, static_cast<int>(n), keys.data());
        if (p != keys.data()) std::copy(p, p + n, keys.begin());
        // keys in a narrow range: a slot per value instead of hashing
        long long lo = LLONG_MAX, hi = LLONG_MIN;
        for (long long k : keys)
            if (k != LONG_NULL) lo = std::min(lo, k), hi = std::max(hi, k);
        long long limit = std::max<long long>(1 << 16, 2LL * n);
        if (lo > hi || static_cast<unsigned long long>(hi - lo) < static_cast<unsigned long long>(limit)) {
            long long range = lo > hi ? 0 : hi - lo + 1;
            std::vector<INDEX> slot(static_cast<size_t>(range) + 1, -1);  // the last slot holds null
            for (INDEX i = 0; i < n; ++i) {
                size_t s = keys[i] == LONG_NULL ? static_cast<size_t>(range) : static_cast<size_t>(keys[i] - lo);
                INDEX& g = slot[s];
                if (g < 0) {
                    g = static_cast<INDEX>(firstOfGroup.size());
                    firstOfGroup.push_back(i);
                }
                group[i] = g;
            }
        } else {
            byKey(keys);
        }
    } else if (c == FLOATING || c == DENARY) {
        Doubles d(x, "group");
        std::vector<double> keys(d.data(), d.data() + n);
        for (double& k : keys) k = canonicalDouble(k);
        byKey(keys);
    } else {
        std::vector<std::string> keys(n);
        for (INDEX i = 0; i < n; ++i) keys[i] = x->getString(i);
        byKey(keys);
    }
    return static_cast<INDEX>(firstOfGroup.size());
}

namespace {

// How a key column compares: numbers (exact integers or doubles), texts, or
// one temporal type.
enum class KeyKind { Integer, Floating, Text, Temporal, Other };

KeyKind keyKind(const ConstantSP& x) {
    switch (x->getCategory()) {
        case LOGICAL:
        case INTEGRAL: return KeyKind::Integer;
        case FLOATING:
        case DENARY: return KeyKind::Floating;
        case LITERAL: return KeyKind::Text;
        case TEMPORAL: return KeyKind::Temporal;
        default: return KeyKind::Other;
    }
}

std::vector<long long> longsOf(const ConstantSP& x) {
    INDEX n = x->size();
    std::vector<long long> out(n);
    if (n) {
        const long long* p = x->getLongConst(0, static_cast<int>(n), out.data());
        if (p != out.data()) std::copy(p, p + n, out.begin());
    }
    return out;
}

// Numbers both sides' values of one key column, in one table of keys.
template <class K>
void numberBoth(const std::vector<K>& l, const std::vector<K>& r, std::vector<INDEX>& lk, std::vector<INDEX>& rk,
                INDEX& count) {
    std::unordered_map<K, INDEX> seen;
    seen.reserve(l.size() + r.size());
    auto number = [&](const std::vector<K>& keys, std::vector<INDEX>& out) {
        out.resize(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) out[i] = seen.try_emplace(keys[i], static_cast<INDEX>(seen.size())).first->second;
    };
    number(l, lk);
    number(r, rk);
    count = static_cast<INDEX>(seen.size());
}

std::vector<double> canonicalDoubles(const ConstantSP& x) {
    Doubles d(x, "join");
    std::vector<double> out(d.data(), d.data() + d.size());
    for (double& v : out) v = canonicalDouble(v);
    return out;
}

std::vector<std::string> textsOf(const ConstantSP& x) {
    INDEX n = x->size();
    std::vector<std::string> out(n);
    for (INDEX i = 0; i < n; ++i) out[i] = x->getString(i);
    return out;
}

// Key numbers of one column on both sides; false when the kinds never match.
bool columnKeyNumbers(const ConstantSP& l, const ConstantSP& r, std::vector<INDEX>& lk, std::vector<INDEX>& rk,
                      INDEX& count) {
    KeyKind a = keyKind(l), b = keyKind(r);
    if (a == KeyKind::Other || b == KeyKind::Other) {
        if (l->getType() != r->getType()) return false;
        numberBoth(textsOf(l), textsOf(r), lk, rk, count);
        return true;
    }
    if (a == KeyKind::Temporal || b == KeyKind::Temporal) {
        if (l->getType() != r->getType()) return false;
        numberBoth(longsOf(l), longsOf(r), lk, rk, count);
        return true;
    }
    if ((a == KeyKind::Text) != (b == KeyKind::Text)) return false;
    if (a == KeyKind::Text) {
        auto* ls = dynamic_cast<SymbolVector*>(l.get());
        auto* rs = dynamic_cast<SymbolVector*>(r.get());
        if (ls && rs && ls->symbolBase().get() == rs->symbolBase().get()) {
            std::vector<long long> lc(ls->codes(), ls->codes() + ls->size()), rc(rs->codes(), rs->codes() + rs->size());
            numberBoth(lc, rc, lk, rk, count);
        } else {
            numberBoth(textsOf(l), textsOf(r), lk, rk, count);
        }
        return true;
    }
    if (a == KeyKind::Integer && b == KeyKind::Integer) numberBoth(longsOf(l), longsOf(r), lk, rk, count);
    else numberBoth(canonicalDoubles(l), canonicalDoubles(r), lk, rk, count);
    return true;
}

}  // namespace

bool isNullOrNaN(const ConstantSP& x, INDEX i) {
    if (x->isNull(i)) return true;
    return x->getCategory() == FLOATING && std::isnan(x->getDouble(i));
}

INDEX joinKeyNumbers(const std::vector<ConstantSP>& left, const std::vector<ConstantSP>& right,
                     std::vector<INDEX>& leftKey, std::vector<INDEX>& rightKey) {
    INDEX nl = left.empty() ? 0 : left[0]->size(), nr = right.empty() ? 0 : right[0]->size();
    leftKey.assign(nl, 0);
    rightKey.assign(nr, 0);
    INDEX count = 1;
    for (size_t c = 0; c < left.size(); ++c) {
        std::vector<INDEX> lk, rk;
        INDEX m = 0;
        if (!columnKeyNumbers(left[c], right[c], lk, rk, m)) {
            // no pair can match: the right rows get numbers of their own
            for (INDEX i = 0; i < nl; ++i) leftKey[i] = i;
            for (INDEX j = 0; j < nr; ++j) rightKey[j] = nl + j;
            return nl + nr;
        }
        if (c == 0) {
            leftKey.swap(lk), rightKey.swap(rk), count = m;
            continue;
        }
        std::unordered_map<long long, INDEX> combined;
        combined.reserve(nl + nr);
        auto merge = [&](std::vector<INDEX>& key, const std::vector<INDEX>& part) {
            for (size_t i = 0; i < key.size(); ++i)
                key[i] = combined.try_emplace(static_cast<long long>(key[i]) * m + part[i],
                                              static_cast<INDEX>(combined.size())).first->second;
        };
        merge(leftKey, lk);
        merge(rightKey, rk);
        count = static_cast<INDEX>(combined.size());
    }
    return count;
}

ConstantSP gatherPositions(const ConstantSP& x, const std::vector<INDEX>& positions) {
    return static_cast<Vector*>(x.get())->gather(positions.data(), static_cast<int>(positions.size()));
}

ConstantSP positionVector(const std::vector<INDEX>& positions) {
    INDEX n = static_cast<INDEX>(positions.size());
    VectorSP v = Util::createVector(DT_INT, n);
    if (n) std::copy(positions.begin(), positions.end(), static_cast<int*>(v->getDataArray()));
    return v;
}

}  // namespace qrn::builtin
