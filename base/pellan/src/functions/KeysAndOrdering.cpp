// Keys made of several columns (makeKey, makeSortedKey, hashBucket,
// symbolCode), orderings over several columns (isortTop, isort!, sortBy!) and
// rows gathered from columns (fixedLengthArrayVector).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>

#include "BasicTable.h"
#include "Concurrent.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "ScalarUtil.h"
#include "StringVector.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// The rows shared by the arguments: a scalar repeats, vectors agree in length.
INDEX commonRows(Call& c, size_t from, bool& allScalar) {
    INDEX n = -1;
    allScalar = true;
    for (size_t k = from; k < c.size(); ++k) {
        const ConstantSP& x = c[k];
        if (x->isScalar()) continue;
        if (!x->isVector() || x->getForm() == DF_MATRIX)
            c.fail("argument " + std::to_string(k + 1) + " must be a scalar or a vector");
        allScalar = false;
        if (n >= 0 && x->size() != n) c.fail("the vectors must have the same length");
        n = x->size();
    }
    return n < 0 ? 1 : n;
}

void putBigEndian(std::string& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Appends element i of x to a key. Sorted keys compare with memcmp in the
// order of the values (nulls first); plain keys are only equal or not.
void appendKey(std::string& out, const ConstantSP& x, INDEX i, bool sorted, Call& c, size_t arg) {
    INDEX at = x->isScalar() ? 0 : i;
    DATA_CATEGORY cat = x->getCategory();
    auto longAt = [&] { return x->isScalar() ? x->getLong() : x->getLong(at); };
    auto doubleAt = [&] { return x->isScalar() ? x->getDouble() : x->getDouble(at); };
    auto textAt = [&] { return x->isScalar() ? x->getString() : x->getString(at); };
    switch (cat) {
        case LOGICAL:
        case INTEGRAL:
        case TEMPORAL: {
            uint64_t v = static_cast<uint64_t>(longAt());
            if (sorted) putBigEndian(out, v ^ (uint64_t(1) << 63));  // LONG_NULL is the least
            else out.append(reinterpret_cast<const char*>(&v), 8);
            return;
        }
        case DENARY:
            if (!sorted) {
                // exact: the decimal's text at the column's scale
                std::string t = textAt();
                uint32_t len = static_cast<uint32_t>(t.size());
                out.append(reinterpret_cast<const char*>(&len), 4);
                out += t;
                return;
            }
            [[fallthrough]];
        case FLOATING: {
            double d = doubleAt();
            if (d != d) d = DOUBLE_NULL;  // NaN keys as null
            if (d == 0) d = 0;            // -0.0 keys as 0.0
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            if (sorted) putBigEndian(out, (bits >> 63) ? ~bits : bits ^ (uint64_t(1) << 63));
            else out.append(reinterpret_cast<const char*>(&bits), 8);
            return;
        }
        case LITERAL: {
            std::string t = textAt();
            if (sorted) {
                // a zero byte escaped, the text closed by two zero bytes: a prefix sorts first
                for (char ch : t) {
                    out.push_back(ch);
                    if (ch == 0) out.push_back(static_cast<char>(0xFF));
                }
                out.push_back(0), out.push_back(0);
            } else {
                uint32_t len = static_cast<uint32_t>(t.size());
                out.append(reinterpret_cast<const char*>(&len), 4);
                out += t;
            }
            return;
        }
        case BINARY:
        case COMPLEX: {
            if (sorted) break;
            const unsigned char* b = x->isScalar() ? x->getBinary() : x->getBinary(at);
            out.append(reinterpret_cast<const char*>(b), 16);
            return;
        }
        default: break;
    }
    c.fail("argument " + std::to_string(arg + 1) + " has type " + Util::getDataTypeString(x->getType()) +
           (sorted ? ", which has no sortable key" : ", which cannot make a key"));
}

ConstantSP keysOf(Call& c, bool sorted) {
    bool allScalar;
    INDEX n = commonRows(c, 0, allScalar);
    VectorSP out = Util::createVector(DT_BLOB, n);
    std::string key;
    for (INDEX i = 0; i < n; ++i) {
        key.clear();
        for (size_t k = 0; k < c.size(); ++k) appendKey(key, c[k], i, sorted, c, k);
        out->setString(i, QuorinString(key));
    }
    return allScalar ? out->get(0) : ConstantSP(out);
}

// makeKey(X1, [X2], ...): one BLOB per row, equal exactly when every column is equal.
ConstantSP makeKeyFn(Call& c) { return keysOf(c, false); }

// makeSortedKey(X1, [X2], ...): one BLOB per row whose byte order is the order
// of the rows by X1, then X2, ... (nulls first).
ConstantSP makeSortedKeyFn(Call& c) { return keysOf(c, true); }

// 64-bit mix of a key's bits (a finaliser with good avalanche).
uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

uint64_t hashBytes(const char* p, size_t len) {
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a, then mixed
    for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL;
    return mix(h ^ len);
}

// hashBucket(X, buckets): the bucket in [0, buckets) of each value's hash; an
// integer hashes by value whatever its width; nulls stay null.
ConstantSP hashBucketFn(Call& c) {
    const ConstantSP& x = c[0];
    long long buckets = requireInteger(c[1], c.name, "buckets");
    if (buckets <= 0 || buckets > INT_MAX) c.fail("buckets must be a positive integer");
    if (!x->isScalar() && (!x->isVector() || x->getForm() == DF_MATRIX)) c.fail("X must be a scalar or a vector");
    DATA_CATEGORY cat = x->getCategory();
    if (cat != LOGICAL && cat != INTEGRAL && cat != TEMPORAL && cat != FLOATING && cat != LITERAL && cat != BINARY)
        c.fail("X must hold integers, temporal values, floating numbers or texts");
    INDEX n = x->isScalar() ? 1 : x->size();
    VectorSP out = Util::createVector(DT_INT, n);
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        bool isNull = x->isScalar() ? x->isNull() : x->isNull(i);
        if (isNull) {
            out->setInt(i, INT_NULL);
            nulls = true;
            continue;
        }
        uint64_t h;
        if (cat == FLOATING) {
            double d = x->isScalar() ? x->getDouble() : x->getDouble(i);
            if (d == 0) d = 0;
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            h = mix(bits);
        } else if (cat == LITERAL) {
            std::string t = x->isScalar() ? x->getString() : x->getString(i);
            h = hashBytes(t.data(), t.size());
        } else if (cat == BINARY) {
            const unsigned char* b = x->isScalar() ? x->getBinary() : x->getBinary(i);
            h = hashBytes(reinterpret_cast<const char*>(b), 16);
        } else {
            h = mix(static_cast<uint64_t>(x->isScalar() ? x->getLong() : x->getLong(i)));
        }
        out->setInt(i, static_cast<int>(h % static_cast<uint64_t>(buckets)));
    }
    out->setNullFlag(nulls);
    return x->isScalar() ? out->get(0) : ConstantSP(out);
}

// symbolCode(X): the code of each SYMBOL in its symbol base (0 for the empty symbol).
ConstantSP symbolCodeFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x->getType() != DT_SYMBOL) c.fail("X must be a SYMBOL scalar or vector");
    if (x->isScalar()) {
        // a symbol scalar is its text; it codes as a one-element vector would
        VectorSP v = Util::createVector(DT_SYMBOL, 1);
        v->set(0, x);
        auto* sym = dynamic_cast<SymbolVector*>(v.get());
        return intScalar(sym ? sym->codes()[0] : 0);
    }
    auto* sym = dynamic_cast<SymbolVector*>(x.get());
    INDEX n = x->size();
    VectorSP out = Util::createVector(DT_INT, n);
    if (sym) {
        if (n) out->setInt(0, static_cast<int>(n), sym->codes());
    } else {
        // a view of a symbol vector: its elements copied into one
        ConstantSP whole = x->getValue();
        auto* w = dynamic_cast<SymbolVector*>(whole.get());
        if (!w) c.fail("X must be a SYMBOL vector");
        if (n) out->setInt(0, static_cast<int>(n), w->codes());
    }
    return out;
}

// The key vectors of X: one vector, or a tuple of vectors of one length.
std::vector<ConstantSP> sortKeys(Call& c, const ConstantSP& x) {
    std::vector<ConstantSP> keys;
    if (x->isVector() && x->getType() == DT_ANY && x->getForm() == DF_VECTOR) {
        for (INDEX i = 0; i < x->size(); ++i) keys.push_back(x->get(i));
        if (keys.empty()) c.fail("X must hold at least one vector");
    } else {
        keys.push_back(x);
    }
    for (const ConstantSP& k : keys) {
        if (!k->isVector() || k->getForm() == DF_MATRIX) c.fail("X must be a vector or a tuple of vectors");
        if (k->size() != keys[0]->size()) c.fail("the vectors of X must have the same length");
    }
    return keys;
}

std::vector<bool> directions(Call& c, const ConstantSP& asc, size_t count) {
    std::vector<bool> out(count, true);
    if (asc.isNull() || (asc->isScalar() && asc->getType() == DT_VOID)) return out;
    if (asc->getCategory() != LOGICAL && asc->getCategory() != INTEGRAL) c.fail("ascending must be boolean");
    if (asc->isScalar()) {
        if (asc->isNull()) c.fail("ascending must not be null");
        std::fill(out.begin(), out.end(), asc->getBool() != 0);
        return out;
    }
    if (static_cast<size_t>(asc->size()) != count) c.fail("ascending must have one flag per sort key");
    for (size_t k = 0; k < count; ++k) {
        if (asc->isNull(static_cast<INDEX>(k))) c.fail("ascending must not be null");
        out[k] = asc->getBool(static_cast<INDEX>(k)) != 0;
    }
    return out;
}

// Stable order of rows by the keys, the first key first: sorted by the last
// key, then stably by each earlier one.
std::vector<INDEX> orderBy(const std::vector<ConstantSP>& keys, const std::vector<bool>& asc) {
    INDEX n = keys[0]->size();
    std::vector<INDEX> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (size_t k = keys.size(); k-- > 0;) {
        ConstantSP gathered = k + 1 == keys.size() ? keys[k] : gatherPositions(keys[k], order);
        std::vector<INDEX> step = sortedPositions(gathered, asc[k]);
        std::vector<INDEX> next(n);
        for (INDEX i = 0; i < n; ++i) next[i] = order[step[i]];
        order.swap(next);
    }
    return order;
}

// isortTop(X, top, [ascending=true]): the positions of the first `top` rows
// of X in sorted order (X a vector or a tuple of vectors; ties keep their order).
ConstantSP isortTopFn(Call& c) {
    std::vector<ConstantSP> keys = sortKeys(c, c[0]);
    long long top = requireInteger(c[1], c.name, "top");
    if (top < 0) c.fail("top must not be negative");
    std::vector<bool> asc = directions(c, c.size() > 2 ? c[2] : ConstantSP(), keys.size());
    std::vector<INDEX> order = orderBy(keys, asc);
    if (static_cast<long long>(order.size()) > top) order.resize(static_cast<size_t>(top));
    return positionVector(order);
}

// isort!(X, [ascending=true], indices): writes the sorting positions of X into
// the integer vector indices (of X's length) and answers it.
ConstantSP isortInPlaceFn(Call& c) {
    std::vector<ConstantSP> keys = sortKeys(c, c[0]);
    ConstantSP asc = c.size() > 2 ? c[1] : ConstantSP();
    const ConstantSP& out = c[c.size() - 1];
    if (!out->isVector() || out->getForm() != DF_VECTOR || (out->getType() != DT_INT && out->getType() != DT_LONG))
        c.fail("indices must be an INT or LONG vector");
    if (out->size() != keys[0]->size()) c.fail("indices must have as many elements as X");
    std::vector<INDEX> order = orderBy(keys, directions(c, asc, keys.size()));
    for (INDEX i = 0; i < static_cast<INDEX>(order.size()); ++i) out->setLong(i, order[i]);
    out->setNullFlag(false);
    return out;
}

// sortBy!(table, sortColumns, [ascending=true]): sorts the rows of an
// in-memory table in place by the named columns.
ConstantSP sortByFn(Call& c) {
    const ConstantSP& t = c[0];
    if (!t->isTable()) c.fail("table must be a table");
    auto* table = static_cast<Table*>(t.get());
    if (!table->isBasicTable() || table->getTableType() == STREAMTBL || table->getKeyColumnCount() > 0)
        c.fail("table must be an in-memory table without keys");
    if (!isText(c[1]) && !(c[1]->isVector() && c[1]->getCategory() == LITERAL))
        c.fail("sortColumns must be column names");
    // Another session may append to a shared table: every column is sorted by the same rows.
    LockGuard<Mutex> guard(static_cast<BasicTable*>(table)->getLock());
    std::vector<ConstantSP> keys;
    INDEX names = c[1]->isScalar() ? 1 : c[1]->size();
    if (names == 0) c.fail("sortColumns must name at least one column");
    for (INDEX i = 0; i < names; ++i) {
        std::string name = c[1]->isScalar() ? c[1]->getString() : c[1]->getString(i);
        ConstantSP col = table->findColumn(name);
        if (col.isNull()) c.fail("the table has no column " + name);
        keys.push_back(col);
    }
    std::vector<bool> asc = directions(c, c.size() > 2 ? c[2] : ConstantSP(), keys.size());
    if (table->rows() == 0) return t;
    std::vector<INDEX> order = orderBy(keys, asc);
    std::vector<ConstantSP> sorted;
    for (int k = 0; k < table->columns(); ++k) sorted.push_back(gatherPositions(table->getColumn(k), order));
    for (int k = 0; k < table->columns(); ++k)
        if (!table->replaceColumn(k, sorted[k])) c.fail("the table cannot replace its columns");
    return t;
}

// fixedLengthArrayVector(X1, [X2], ...): an array vector whose row i holds
// X1[i], X2[i], ...; a matrix or table gives its columns, a tuple its vectors.
ConstantSP fixedLengthArrayVectorFn(Call& c) {
    std::vector<ConstantSP> cols;
    for (size_t k = 0; k < c.size(); ++k) {
        const ConstantSP& x = c[k];
        if (x->isTable() || x->getForm() == DF_MATRIX) {
            for (INDEX j = 0; j < x->columns(); ++j) cols.push_back(x->getColumn(j));
        } else if (x->isVector() && x->getType() == DT_ANY) {
            for (INDEX j = 0; j < x->size(); ++j) cols.push_back(x->get(j));
        } else if (x->isVector() && x->getForm() == DF_VECTOR) {
            cols.push_back(x);
        } else {
            c.fail("argument " + std::to_string(k + 1) + " must be a vector, a tuple, a matrix or a table");
        }
    }
    if (cols.empty()) c.fail("give at least one column");
    DATA_TYPE type = cols[0]->getType();
    INDEX n = cols[0]->size();
    for (const ConstantSP& col : cols) {
        if (!col->isVector() || col->getForm() != DF_VECTOR || col->getType() == DT_ANY)
            c.fail("the columns must be vectors of one type");
        if (col->getType() != type) c.fail("the columns must be of one type");
        if (col->size() != n) c.fail("the columns must have the same length");
    }
    INDEX k = static_cast<INDEX>(cols.size());
    // the columns one after another, then read row by row
    ConstantSP all = cols[0]->getValue();
    for (INDEX j = 1; j < k; ++j)
        if (!static_cast<Vector*>(all.get())->append(cols[j])) c.fail("the columns cannot be joined");
    std::vector<INDEX> pos(static_cast<size_t>(n) * k);
    for (INDEX i = 0; i < n; ++i)
        for (INDEX j = 0; j < k; ++j) pos[static_cast<size_t>(i) * k + j] = j * n + i;
    ConstantSP values = gatherPositions(all, pos);
    VectorSP index = Util::createVector(DT_INT, n);
    for (INDEX i = 0; i < n; ++i) index->setInt(i, static_cast<int>((i + 1) * k));
    return OperatorImp::arrayVector(index, values);
}

}  // namespace

const Family keysAndOrdering{{
    fn<"makeKey", &makeKeyFn>(1, 64, Kind::Scalar, "makeKey(X1, [X2], ...)",
        "One BLOB per row, equal exactly when every column is equal."),
    fn<"makeSortedKey", &makeSortedKeyFn>(1, 64, Kind::Scalar, "makeSortedKey(X1, [X2], ...)",
        "One BLOB per row whose byte order is the order of the rows by X1, then X2, ..."),
    fn<"hashBucket", &hashBucketFn>(2, 2, Kind::Scalar, "hashBucket(X, buckets)",
        "The bucket in [0, buckets) of each value's hash."),
    fn<"symbolCode", &symbolCodeFn>(1, 1, Kind::Scalar, "symbolCode(X)",
        "The code of each SYMBOL in its symbol base."),
    fn<"isortTop", &isortTopFn>(2, 3, Kind::Scalar, "isortTop(X, top, [ascending])",
        "The positions of the first `top` elements of X in sorted order."),
    fn<"isort!", &isortInPlaceFn>(2, 3, Kind::Scalar, "isort!(X, [ascending], indices)",
        "Writes the sorting positions of X into `indices` and answers it."),
    fn<"sortBy!", &sortByFn>(2, 3, Kind::Table, "sortBy!(table, sortColumns, [ascending])",
        "Sorts the rows of an in-memory table in place by the named columns."),
    fn<"fixedLengthArrayVector", &fixedLengthArrayVectorFn>(1, 64, Kind::Scalar,
                                                             "fixedLengthArrayVector(X1, [X2], ...)",
        "An array vector whose row i holds X1[i], X2[i], ..."),
}};

}  // namespace qrn::builtin
