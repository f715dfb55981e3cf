/*
 * Helpers for the partitioned-database built-ins: they turn a partition's stored key (level keys
 * joined by '/', each tagged V:l:, V:d:, V:s:, R:, H: or L:) into the path users write, map a
 * value to its level key, and match user patterns or values against a table's partitions.
 * levelKeyOf builds the keys that partitionPath and levelEndMs read back, and matchPartitions
 * combines both directions. The guards pair an in-process lock with a file lock, and the rest
 * builds result columns, sums file sizes and hashes dfs paths into chunk ids.
 */
#include "AdminSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>

#include "../functions/FunctionSupport.h"
#include "../functions/TextSupport.h"
#include "../util/Folders.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"

namespace qrn::dfs {

namespace fs = std::filesystem;
using builtin::fail;

namespace {

// A value's text without the separators of temporal forms: 2024.01.01 -> 20240101.
std::string pathText(const std::string& s) {
    std::string out;
    // The slash is dropped as well, so a value's text always yields one path segment.
    for (char c : s)
        if (c != '.' && c != ':' && c != ' ' && c != '/') out += c;
    return out;
}

std::string scalarText(DATA_TYPE type, long long v) {
    ConstantSP c = Util::createConstant(type);
    // A type with no constant falls back to the plain decimal digits of v.
    if (c.isNull()) return std::to_string(v);
    c->setLong(v);
    return c->getString();
}

// Days from 1970-01-01 to a Gregorian date, counting years from March so the leap day ends the
// year; 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080, and 584388+135080-719468 =
// 0.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The first millisecond of a temporal value, or LLONG_MIN for other types.
long long startMs(DATA_TYPE type, long long v) {
    switch (type) {
        case DT_DATE: return v * 86400000LL;
        // A month value counts months from year 0: 24288 is year 2024, month 24288%12+1 = 1.
        case DT_MONTH: return daysFromCivil(v / 12, static_cast<unsigned>(v % 12 + 1), 1) * 86400000LL;
        case DT_DATEHOUR: return v * 3600000LL;
        case DT_DATETIME: return v * 1000LL;
        case DT_TIMESTAMP: return v;
        // Nanoseconds are truncated to whole milliseconds.
        case DT_NANOTIMESTAMP: return v / 1000000LL;
        default: return LLONG_MIN;
    }
}

}  // namespace

DatabaseGuard::DatabaseGuard(const std::string& url) : lock_(url) {
    std::error_code ec;
    std::string dir = databaseDirectory(url);
    // A failed directory check leaves ec set and counts as no directory, so no file lock is taken
    // then.
    if (fs::is_directory(dir, ec)) file_ = std::make_unique<FileLock>(dir + "/.lock");
}

TableGuard::TableGuard(const std::string& dir) : lock_(dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) file_ = std::make_unique<FileLock>(dir + "/.lock");
}

// An absent argument and an explicit void argument are treated alike.
bool isVoidArg(const ConstantSP& v) { return v.isNull() || v->getType() == DT_VOID; }

std::string textArg(const ConstantSP& v, const char* fn, const char* what) {
    // Only a single string or symbol passes; a vector of strings fails.
    if (v.isNull() || !v->isScalar() || (v->getType() != DT_STRING && v->getType() != DT_SYMBOL))
        fail(fn, std::string(what) + " must be a string");
    return v->getString();
}

std::string databaseUrl(const ConstantSP& v, const char* fn, const char* what) {
    if (auto* h = dynamic_cast<const SystemHandle*>(v.get())) {
        if (h->getDatabasePath().empty()) fail(fn, std::string(what) + " names no database");
        // A handle's path is returned without the form check a string gets.
        return h->getDatabasePath();
    }
    std::string url = textArg(v, fn, what);
    databaseDirectory(url);  // checks the form
    return url;
}

std::string databaseName(const std::string& url) { return url.substr(6); }

std::vector<std::string> listDatabases() {
    std::vector<std::string> out;
    std::string root = dataDirectory() + "/dfs";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    files::walkTree(root, [&](const std::string& path, const files::FolderEntry& e) {
        // below skips root and its slash, and end is where the file's name starts; for
        // "/d/dfs/trade/database.meta" under "/d/dfs" they are 7 and 13, giving "trade".
        size_t below = root.size() + 1, end = path.size() - e.name.size();
        // A database.meta directly under root has no folder name and is skipped.
        if (e.name != "database.meta" || end <= below + 1) return;
        std::string rel = path.substr(below, end - 1 - below);
        if (rel.rfind(".", 0) != 0) out.push_back("dfs://" + rel);
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> levelKeys(const std::string& key) { return Util::split(key, '/'); }

const Domain& levelDomain(const Domain& domain, size_t level) {
    // For COMPO, at() throws on a level past the scheme's levels; any other scheme answers itself
    // for every level.
    return domain.getPartitionType() == PARTITION_COMPO ? *domain.levels.at(level) : domain;
}

std::string partitionPath(const Domain& domain, const TableManifest& m, const std::string& key) {
    if (m.dimension) return "";
    std::vector<std::string> keys = levelKeys(key);
    std::string path;
    for (size_t l = 0; l < keys.size(); ++l) {
        const std::string& k = keys[l];
        const Domain& d = levelDomain(domain, l);
        // Levels beyond the recorded partition columns are rendered as longs.
        DATA_TYPE type = l < m.partitionColumns.size()
                             ? Util::unpackTypeCode(m.types[m.columnIndex(m.partitionColumns[l])])
                             : DT_LONG;
        std::string part;
        // The integer is shown as the column's type would print it, then stripped of separators.
        if (k.rfind("V:l:", 0) == 0) part = pathText(scalarText(type, std::stoll(k.substr(4))));
        else if (k.rfind("V:d:", 0) == 0) {
            // The key holds the double's bit pattern; copied back, 1.5 prints as "1.500000" and
            // becomes "1500000".
            long long bits = std::stoll(k.substr(4));
            double x;
            std::memcpy(&x, &bits, 8);
            part = pathText(std::to_string(x));
        } else if (k.rfind("V:s:", 0) == 0) part = unhex(k.substr(4));
        else if (k.rfind("R:", 0) == 0) {
            // A range key names the index of its lower bound; bounds 0 and 100 give "0_100".
            long long at = std::stoll(k.substr(2));
            const ConstantSP& s = d.getPartitionSchema();
            part = pathText(s->get(at)->getString()) + "_" + pathText(s->get(at + 1)->getString());
        } else if (k.rfind("H:", 0) == 0) part = "Key" + k.substr(2);
        else if (k.rfind("L:", 0) == 0) part = "List" + k.substr(2);
        else part = k;
        path += "/" + part;
    }
    return path;
}

long long levelEndMs(const Domain& level, DATA_TYPE columnType, const std::string& k) {
    if (k.rfind("V:l:", 0) == 0) {
        long long v = std::stoll(k.substr(4));
        // The end is the start of the next value: a DATE v ends at (v+1)*86400000, and a
        // non-temporal column gives LLONG_MIN.
        return startMs(columnType, v + 1);
    }
    if (k.rfind("R:", 0) == 0) {
        const ConstantSP& s = level.getPartitionSchema();
        long long at = std::stoll(k.substr(2));
        // The last bound has no upper neighbour, and only integer bounds carry a time.
        if (at + 1 >= s->size() || keyKind(s->getType()) != KeyKind::Integer) return LLONG_MIN;
        // The bound's own type, not columnType, decides the unit.
        return startMs(s->getType(), s->get(at + 1)->getLong());
    }
    return LLONG_MIN;
}

std::string levelKeyOf(const Domain& level, const ConstantSP& value) {
    KeyKind kind = keyKind(value->getType());
    // Nulls and values of other kinds belong to no partition.
    if (kind == KeyKind::Other || value->isNull()) return "";
    auto valueKey = [&](const ConstantSP& v) -> std::string {
        if (kind == KeyKind::Integer) return "V:l:" + std::to_string(v->getLong());
        if (kind == KeyKind::Real) {
            double x = v->getDouble();
            long long bits;
            std::memcpy(&bits, &x, 8);
            // Reals are keyed by exact bits, so the key matches only the identical double.
            return "V:d:" + std::to_string(bits);
        }
        return "V:s:" + hexText(v->getString());
    };
    const ConstantSP& s = level.getPartitionSchema();
    switch (level.getPartitionType()) {
        case PARTITION_VALUE: return valueKey(value);
        case PARTITION_RANGE: {
            // Ranges are half-open and tried in order: bounds [0,10,20] put 10 in "R:1", and 20 or
            // -1 in none.
            for (INDEX b = 0; b + 1 < s->size(); ++b) {
                bool geLo, ltHi;
                if (kind == KeyKind::Integer) {
                    geLo = value->getLong() >= s->get(b)->getLong();
                    ltHi = value->getLong() < s->get(b + 1)->getLong();
                } else if (kind == KeyKind::Real) {
                    geLo = value->getDouble() >= s->get(b)->getDouble();
                    ltHi = value->getDouble() < s->get(b + 1)->getDouble();
                } else {
                    geLo = value->getString() >= s->get(b)->getString();
                    ltHi = value->getString() < s->get(b + 1)->getString();
                }
                if (geLo && ltHi) return "R:" + std::to_string(b);
            }
            return "";
        }
        case PARTITION_HASH: {
            // Element 1 of a hash scheme is the bucket count.
            long long buckets = s->get(1)->getLong();
            // A negative integer wraps to a large unsigned value before the modulo; 7 with 5
            // buckets gives "H:2".
            unsigned long long h = kind == KeyKind::Integer ? static_cast<unsigned long long>(value->getLong())
                                   : kind == KeyKind::Real  ? textHash(std::to_string(value->getDouble()))
                                                            : textHash(value->getString());
            return "H:" + std::to_string(h % static_cast<unsigned long long>(buckets));
        }
        case PARTITION_LIST: {
            // List members are keyed with the searched value's kind, and the first list holding it
            // wins.
            std::string want = valueKey(value);
            for (INDEX l = 0; l < s->size(); ++l) {
                ConstantSP values = s->get(l);
                INDEX n = values->isScalar() ? 1 : values->size();
                for (INDEX i = 0; i < n; ++i)
                    if (valueKey(values->isScalar() ? values : values->get(i)) == want) return "L:" + std::to_string(l);
            }
            return "";
        }
        default: return "";
    }
}

// The builtin takes the text first, then the pattern.
bool likeMatch(const std::string& p, const std::string& t) { return builtin::likeMatch(t, p, false); }

ConstantSP stringColumn(const std::vector<std::string>& items) {
    // Created empty with room for all items, then appended to.
    VectorSP v = Util::createVector(DT_STRING, 0, static_cast<INDEX>(items.size()));
    for (const std::string& s : items) v->append(new String(s));
    return v;
}

ConstantSP longColumn(const std::vector<long long>& items) {
    // Created at full length and filled by index.
    VectorSP v = Util::createVector(DT_LONG, static_cast<INDEX>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) v->setLong(static_cast<INDEX>(i), items[i]);
    return v;
}

long long directoryBytes(const std::string& dir) {
    long long total = 0;
    std::error_code ec;
    // A missing path counts as zero bytes.
    if (!fs::exists(dir, ec)) return 0;
    if (fs::is_regular_file(dir, ec)) return static_cast<long long>(fs::file_size(dir, ec));
    files::walkTree(
        dir,
        [&](const std::string& path, const files::FolderEntry&) {
            struct stat st {};
            // Entries that cannot be stat-ed or are not regular files add nothing.
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<long long>(st.st_size);
        },
        true);
    return total;
}

// The partitions of a table named by paths ("/20240101", "20240101", with % and _)
// or by values of its first partitioning level.
std::vector<std::string> matchPartitions(const DatabaseMeta& db, const TableManifest& m, const ConstantSP& which) {
    std::vector<std::string> keys;
    INDEX n = which->isScalar() ? 1 : which->size();
    bool textual = which->getType() == DT_STRING || which->getType() == DT_SYMBOL;
    DATA_TYPE first = m.partitionColumns.empty() ? DT_VOID
                                                 : Util::unpackTypeCode(m.types[m.columnIndex(m.partitionColumns[0])]);
    bool textColumn = first == DT_STRING || first == DT_SYMBOL;
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP v = which->isScalar() ? which : which->get(i);
        std::string s = textual ? v->getString() : std::string();
        // Text is a path unless the first column is textual and the text lacks a leading '/': for
        // a symbol column "AAPL" is a value and "/AAPL" a path.
        if (textual && (!textColumn || (!s.empty() && s[0] == '/'))) {
            // A leading slash is added and trailing ones cut, keeping a lone "/"; the pattern must
            // match the whole path, so a COMPO partition needs "/20240101/%" rather than
            // "/20240101".
            std::string pattern = s.empty() || s[0] != '/' ? "/" + s : s;
            while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
            for (const PartitionEntry& p : m.partitions)
                if (likeMatch(pattern, partitionPath(*db.domain, m, p.key))) keys.push_back(p.key);
        } else {
            // Values are keyed on the first level only; a value in no partition is skipped without
            // error.
            std::string k = levelKeyOf(levelDomain(*db.domain, 0), v);
            if (k.empty()) continue;
            for (const PartitionEntry& p : m.partitions)
                if (levelKeys(p.key)[0] == k) keys.push_back(p.key);
        }
    }
    // Several values or patterns can pick one partition, so the keys are sorted and deduplicated.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

}  // namespace qrn::dfs

namespace qrn::dfs {

std::string dfsPath(const std::string& url, const DatabaseMeta& db, const TableManifest& m, const std::string& table,
                    const std::string& key) {
    // A dimension table has one partition, named by the table.
    if (m.dimension) return "/" + databaseName(url) + "/" + table;
    return "/" + databaseName(url) + partitionPath(*db.domain, m, key);
}

std::string chunkIdOf(const std::string& path) {
    // 64-bit FNV-1a over the path's bytes, so equal paths always give equal ids.
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : path) h = (h ^ c) * 1099511628211ULL;
    static const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    // Sixteen lowercase hex digits, the most significant first.
    for (int i = 15; i >= 0; --i, h >>= 4) out[i] = digits[h & 15];
    return out;
}

}  // namespace qrn::dfs
