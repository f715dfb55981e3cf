// Rows of the partitioned databases: routing to partitions, merging per
// storage engine, chunk files, reads with partition pruning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "Concurrent.h"
#include "../functions/VectorSupport.h"
#include "../serial/MarshalCodec.h"
#include "../util/Folders.h"
#include "../util/WholeFiles.h"
#include "ContainerUtil.h"
#include "DfsInternal.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SerialUtil.h"
#include "SystemUtil.h"
#include "TypeTraits.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn::dfs {

namespace fs = std::filesystem;
using builtin::gatherPositions;
using Util::unpackTypeCode;
using Util::unpackTypeScale;

// Sorts a column type into how its keys are compared. Strings and symbols compare as text and
// floating types as reals. Logical, integral and temporal types compare as 64-bit integers. Any
// other category is Other, which the pruning code treats as never excluding a partition.
KeyKind keyKind(DATA_TYPE t) {
    if (t == DT_STRING || t == DT_SYMBOL) return KeyKind::Text;
    DATA_CATEGORY c = categoryOf(t);
    if (c == FLOATING) return KeyKind::Real;
    return c == LOGICAL || c == INTEGRAL || c == TEMPORAL ? KeyKind::Integer : KeyKind::Other;
}

// Writes each byte as two lowercase hex digits, high nibble first, so any text, including
// separators such as '/', becomes a key of only [0-9a-f]; for example "ab" gives "6162".
std::string hexText(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s) out += digits[ch >> 4], out += digits[ch & 15];
    return out;
}

// Inverse of hexText: reads the text two digits at a time and turns each pair back into one byte.
std::string unhex(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// Hashes text byte by byte: the byte is xored into the running value, which is then multiplied,
// wrapping modulo 2^64. The same text always gives the same hash, so a row and a condition
// constant hashed apart land in the same bucket.
unsigned long long textHash(const std::string& s) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

namespace {

// The integer types whose raw values compare directly with one another. Temporal types are left
// out, so in comparable a temporal column only meets a value of its own type.
bool plainIntegral(DATA_TYPE t) { return t == DT_BOOL || t == DT_CHAR || t == DT_SHORT || t == DT_INT || t == DT_LONG; }

// Whether values of type v compare with a column of type c by their raw numbers or texts.
bool comparable(DATA_TYPE c, DATA_TYPE v) {
    // A column and a value of one type compare whenever that type has a known key kind.
    if (c == v) return keyKind(c) != KeyKind::Other;
    if (plainIntegral(c) && plainIntegral(v)) return true;
    // A real column accepts plain integers or reals, since both are read back through getDouble.
    if (keyKind(c) == KeyKind::Real && (plainIntegral(v) || keyKind(v) == KeyKind::Real)) return true;
    return keyKind(c) == KeyKind::Text && keyKind(v) == KeyKind::Text;
}

// One element's key: as an integer, a real or a text by the kind.
struct Key {
    long long i = 0;
    double d = 0;
    std::string s;
};

// Reads element `row` of v into the one field the kind uses; the other fields stay zero or empty.
// A scalar ignores row, so a condition's constant can be read with row 0.
Key keyAt(const ConstantSP& v, INDEX row, KeyKind kind) {
    Key k;
    if (kind == KeyKind::Integer) k.i = v->isScalar() ? v->getLong() : v->getLong(row);
    else if (kind == KeyKind::Real) k.d = v->isScalar() ? v->getDouble() : v->getDouble(row);
    else k.s = v->isScalar() ? v->getString() : v->getString(row);
    return k;
}

// Orders two keys by the field the kind names; the Other kind falls into the text branch.
bool less(const Key& a, const Key& b, KeyKind kind) {
    if (kind == KeyKind::Integer) return a.i < b.i;
    if (kind == KeyKind::Real) return a.d < b.d;
    return a.s < b.s;
}

// Equality is derived from less, so it agrees with the ordering used for range bounds and sorting.
bool equal(const Key& a, const Key& b, KeyKind kind) { return !less(a, b, kind) && !less(b, a, kind); }

// Builds the text form of a VALUE partition key: "V:", a type letter, ':' and then the value. A
// real is written as its 64-bit pattern read as a signed integer, so it parses back to the exact
// double. Text is hex-encoded. For example, integer 42 gives "V:l:42".
std::string valueKey(const Key& k, KeyKind kind) {
    if (kind == KeyKind::Integer) return "V:l:" + std::to_string(k.i);
    if (kind == KeyKind::Real) {
        long long bits;
        std::memcpy(&bits, &k.d, 8);
        return "V:d:" + std::to_string(bits);
    }
    return "V:s:" + hexText(k.s);
}

// Inverse of valueKey: the letter at position 2 picks the field, and the body starts after the
// four-character prefix. levelMayMeet checks the length and the letter before calling this.
Key parseValueKey(const std::string& text) {
    Key k;
    std::string body = text.substr(4);
    if (text[2] == 'l') k.i = std::stoll(body);
    else if (text[2] == 'd') {
        long long bits = std::stoll(body);
        std::memcpy(&k.d, &bits, 8);
    } else k.s = unhex(body);
    return k;
}

// The bucket of a HASH level a key falls in.
long long bucketOf(const Key& k, KeyKind kind, long long buckets) {
    // Integer keys use their own value as the hash, so with 4 buckets the key 7 lands in bucket 3;
    // a negative integer goes through its unsigned 64-bit form. Reals are hashed by their
    // std::to_string text, which keeps six decimals, so reals that print alike share a bucket.
    unsigned long long h = kind == KeyKind::Integer ? static_cast<unsigned long long>(k.i)
                           : kind == KeyKind::Real  ? textHash(std::to_string(k.d))
                                                    : textHash(k.s);
    return static_cast<long long>(h % static_cast<unsigned long long>(buckets));
}

// The rows of one level of a database's partitioning: a code per row and the
// key text of each code.
struct LevelRouting {
    // For each input row, the index into keys of that row's partition at this level.
    std::vector<int> codes;
    // The partition key texts of this level. Their count is the radix writeRows uses when it
    // combines levels.
    std::vector<std::string> keys;
};

// Raises when a row has no partition, which refuses the whole write. route runs before any chunk
// is written.
[[noreturn]] void outside(const ConstantSP& col, INDEX row, const std::string& column) {
    throw RuntimeException("The value " + col->getString(row) + " of column " + column +
                           " falls in no partition of the database.");
}

// Maps each row of col to a partition of level d. VALUE makes one key per distinct value, in
// first-seen order. RANGE, HASH and LIST take a fixed key list from the scheme and code the rows
// into it. Keys carry a prefix by partition type (V, R, H, L) that levelMayMeet parses back.
LevelRouting route(const Domain& d, const ConstantSP& col, const std::string& column) {
    DATA_TYPE type = col->getType();
    KeyKind kind = keyKind(type);
    INDEX n = col->size();
    LevelRouting r;
    r.codes.resize(n);
    const ConstantSP& scheme = d.getPartitionSchema();
    switch (d.getPartitionType()) {
        case PARTITION_VALUE: {
            // Integer values are read in blocks of Util::BUF_SIZE through getLongConst and looked
            // up by number. The key text is built only once per distinct value, and it equals what
            // valueKey gives for an Integer key.
            if (kind == KeyKind::Integer) {
                std::unordered_map<long long, int> seen;
                long long buf[Util::BUF_SIZE];
                for (INDEX start = 0; start < n; start += Util::BUF_SIZE) {
                    int len = static_cast<int>(std::min<INDEX>(Util::BUF_SIZE, n - start));
                    const long long* p = col->getLongConst(start, len, buf);
                    for (int j = 0; j < len; ++j) {
                        // emplace keeps the first code a value got, and a repeat finds it, so
                        // codes follow first appearance: values 5, 3, 5 give codes 0, 1, 0 and
                        // keys V:l:5, V:l:3.
                        auto [it, added] = seen.emplace(p[j], static_cast<int>(r.keys.size()));
                        if (added) r.keys.push_back("V:l:" + std::to_string(p[j]));
                        r.codes[start + j] = it->second;
                    }
                }
            } else {
                // Other kinds are keyed by the valueKey text, which is built for every row.
                std::unordered_map<std::string, int> seen;
                for (INDEX i = 0; i < n; ++i) {
                    std::string k = valueKey(keyAt(col, i, kind), kind);
                    auto [it, added] = seen.emplace(k, static_cast<int>(r.keys.size()));
                    if (added) r.keys.push_back(k);
                    r.codes[i] = it->second;
                }
            }
            break;
        }
        case PARTITION_RANGE: {
            // The scheme's n sorted bounds define n-1 half-open ranges [bound b, bound b+1), named
            // "R:b".
            std::vector<Key> bounds;
            for (INDEX i = 0; i < scheme->size(); ++i) bounds.push_back(keyAt(scheme, i, kind));
            for (size_t b = 0; b + 1 < bounds.size(); ++b) r.keys.push_back("R:" + std::to_string(b));
            for (INDEX i = 0; i < n; ++i) {
                Key k = keyAt(col, i, kind);
                auto it = std::upper_bound(bounds.begin(), bounds.end(), k,
                                           [&](const Key& a, const Key& b) { return less(a, b, kind); });
                // upper_bound finds the first bound above the value, so one step back is the last
                // bound at or below it. With bounds 0, 10, 20: the value 15 gives at=1. The value
                // 20 gives at=2, which has no upper bound, so it is refused. The value -1 gives
                // at=-1 and is also refused.
                long long at = (it - bounds.begin()) - 1;
                // Null values are refused whatever position the search gave.
                if (col->isNull(i) || at < 0 || at + 1 >= static_cast<long long>(bounds.size())) outside(col, i, column);
                r.codes[i] = static_cast<int>(at);
            }
            break;
        }
        case PARTITION_HASH: {
            // Element 1 of the HASH scheme is the bucket count. Every bucket gets a key even if no
            // row reaches it, which keeps the radix fixed.
            long long buckets = scheme->get(1)->getLong();
            for (long long b = 0; b < buckets; ++b) r.keys.push_back("H:" + std::to_string(b));
            for (INDEX i = 0; i < n; ++i) r.codes[i] = static_cast<int>(bucketOf(keyAt(col, i, kind), kind, buckets));
            break;
        }
        case PARTITION_LIST: {
            // Maps each listed value's key text to its list. emplace keeps the first list a value
            // appears in, so a value named in two lists goes to the earlier one.
            std::map<std::string, int> member;
            for (INDEX l = 0; l < scheme->size(); ++l) {
                ConstantSP values = scheme->get(l);
                r.keys.push_back("L:" + std::to_string(l));
                // A list given as a scalar counts as one member.
                INDEX m = values->isScalar() ? 1 : values->size();
                for (INDEX i = 0; i < m; ++i) member.emplace(valueKey(keyAt(values, i, kind), kind), static_cast<int>(l));
            }
            for (INDEX i = 0; i < n; ++i) {
                auto it = member.find(valueKey(keyAt(col, i, kind), kind));
                if (it == member.end()) outside(col, i, column);
                r.codes[i] = it->second;
            }
            break;
        }
        default: throw RuntimeException("Unsupported partition type " + std::to_string(d.getPartitionType()));
    }
    return r;
}

// Whether a partition whose level key is `key` may hold rows meeting c.
bool levelMayMeet(const Domain& d, DATA_TYPE colType, const std::string& key, const ScanCondition& c) {
    KeyKind kind = keyKind(colType);
    if (kind == KeyKind::Other) return true;
    auto usable = [&](const ConstantSP& v) { return !v.isNull() && v->isScalar() && !v->isNull() && comparable(colType, v->getType()); };
    std::vector<ConstantSP> values;
    if (c.kind == ScanCondition::IN) {
        // An IN needs a vector of constants; any other form is not used for pruning.
        if (c.value.isNull() || !c.value->isVector()) return true;
        for (INDEX i = 0; i < c.value->size(); ++i) values.push_back(c.value->get(i));
    } else {
        values.push_back(c.value);
        if (c.kind == ScanCondition::BETWEEN) values.push_back(c.high);
    }
    for (const ConstantSP& v : values)
        if (!usable(v)) return true;
    auto k = [&](const ConstantSP& v) { return keyAt(v, 0, kind); };
    switch (d.getPartitionType()) {
        case PARTITION_VALUE: {
            // A VALUE key whose type letter does not match the column's kind is kept rather than
            // parsed into the wrong field. An example is a real or text key read for an integer
            // column.
            if (key.size() < 4 || (key[2] == 'l') != (kind == KeyKind::Integer)) return true;
            Key p = parseValueKey(key);
            // A VALUE partition holds exactly one key p, so the test is the condition applied to p
            // itself. For BETWEEN, p must lie within [low, high], both ends included.
            switch (c.kind) {
                case ScanCondition::EQ: return equal(p, k(values[0]), kind);
                case ScanCondition::LT: return less(p, k(values[0]), kind);
                case ScanCondition::LE: return !less(k(values[0]), p, kind);
                case ScanCondition::GT: return less(k(values[0]), p, kind);
                case ScanCondition::GE: return !less(p, k(values[0]), kind);
                case ScanCondition::BETWEEN: return !less(p, k(values[0]), kind) && !less(k(values[1]), p, kind);
                case ScanCondition::IN:
                    for (const ConstantSP& v : values)
                        if (equal(p, k(v), kind)) return true;
                    return false;
            }
            return true;
        }
        case PARTITION_RANGE: {
            const ConstantSP& scheme = d.getPartitionSchema();
            // The number after "R:" is the range's index, so scheme bounds at and at+1 are its
            // lower bound (included) and its upper bound (excluded).
            long long at = std::stoll(key.substr(2));
            Key lo = keyAt(scheme, at, kind), hi = keyAt(scheme, at + 1, kind);
            auto inside = [&](const Key& v) { return !less(v, lo, kind) && less(v, hi, kind); };
            switch (c.kind) {
                case ScanCondition::EQ: return inside(k(values[0]));
                // The range [lo, hi) holds a value below v exactly when lo < v, and a value at or
                // below v when lo <= v. For GT and GE, a value above v is taken as possible
                // whenever v < hi. This keeps some ranges that hold none, such as GT 19 for
                // [10,20) with integers.
                case ScanCondition::LT: return less(lo, k(values[0]), kind);
                case ScanCondition::LE: return !less(k(values[0]), lo, kind);
                case ScanCondition::GT: case ScanCondition::GE: return less(k(values[0]), hi, kind);
                // A BETWEEN range [v0, v1] overlaps [lo, hi) when v1 >= lo and v0 < hi.
                case ScanCondition::BETWEEN: return !less(k(values[1]), lo, kind) && less(k(values[0]), hi, kind);
                case ScanCondition::IN:
                    for (const ConstantSP& v : values)
                        if (inside(k(v))) return true;
                    return false;
            }
            return true;
        }
        case PARTITION_HASH: {
            // a bucket is reached by the keys an equality or a list selects that hash to it
            if ((c.kind != ScanCondition::EQ && c.kind != ScanCondition::IN) || kind == KeyKind::Real) return true;
            // The bucket count and this key's bucket number are read back as route wrote them.
            // Each selected constant is hashed with bucketOf, as rows were.
            long long buckets = d.getPartitionSchema()->get(1)->getLong();
            long long at = std::stoll(key.substr(2));
            for (const ConstantSP& v : values)
                if (bucketOf(k(v), kind, buckets) == at) return true;
            return false;
        }
        case PARTITION_LIST: {
            // a list is reached when one of its members meets the condition
            ConstantSP members = d.getPartitionSchema()->get(std::stoll(key.substr(2)));
            // Each member of the list is tested against the condition with the same rules as a
            // VALUE key, and one match keeps the partition. An unknown condition kind also keeps
            // it.
            INDEX m = members->isScalar() ? 1 : members->size();
            for (INDEX i = 0; i < m; ++i) {
                Key p = keyAt(members, i, kind);
                bool meets = false;
                switch (c.kind) {
                    case ScanCondition::EQ: meets = equal(p, k(values[0]), kind); break;
                    case ScanCondition::LT: meets = less(p, k(values[0]), kind); break;
                    case ScanCondition::LE: meets = !less(k(values[0]), p, kind); break;
                    case ScanCondition::GT: meets = less(k(values[0]), p, kind); break;
                    case ScanCondition::GE: meets = !less(p, k(values[0]), kind); break;
                    case ScanCondition::BETWEEN:
                        meets = !less(p, k(values[0]), kind) && !less(k(values[1]), p, kind);
                        break;
                    case ScanCondition::IN:
                        for (const ConstantSP& v : values) meets = meets || equal(p, k(v), kind);
                        break;
                    default: return true;
                }
                if (meets) return true;
            }
            return false;
        }
        default: return true;
    }
}

// Composite partition keys join their level keys with '/'. No level key text contains '/', since
// text values are hex-encoded, so the split is exact.
std::vector<std::string> splitKey(const std::string& key) { return Util::split(key, '/'); }

// A chunk's directory is "c" plus its id inside the table's directory, the form removeLeftovers
// recognises.
std::string chunkDir(const std::string& tableDir, long long id) { return tableDir + "/c" + std::to_string(id); }

// A column file as the decoder's input: elements are read with pread straight
// into the column's own storage, small fields through a block kept here. A
// disk error raises in words ("Cannot read <path>: <reason>") where a mapped
// page would raise SIGBUS at its first touch.
class ColumnFile : public DataInputStream {
public:
    // setLength gives the decoder the expected size, taken from fstat by the caller.
    ColumnFile(int fd, const std::string& path, long long size)
        : DataInputStream(FILE_STREAM, 1 << 20), fd_(fd), path_(path) {
        setLength(size);
    }

    // Serves from the 4096-byte block while it holds unread bytes, returning fewer than n when the
    // block runs out. A request of a block or more bypasses the block and reads straight into buf.
    // Otherwise the block is refilled and the read runs once more. A refill of zero bytes returns
    // OK with got 0, which marks the end of the file.
    IO_ERR read(char* buf, int n, int& got) override {
        got = 0;
        if (at_ < held_) {
            got = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), held_ - at_));
            std::memcpy(buf, block_ + at_, static_cast<size_t>(got));
            at_ += static_cast<size_t>(got);
            return OK;
        }
        if (static_cast<size_t>(n) >= sizeof(block_)) {
            got = static_cast<int>(readAt(buf, static_cast<size_t>(n)));
            return OK;
        }
        held_ = readAt(block_, sizeof(block_));
        at_ = 0;
        return held_ == 0 ? OK : read(buf, n, got);
    }
    long long offset() const { return offset_; }
    bool ended() const { return atEnd_; }

private:
    // Reads at offset_ with pread and retries on EINTR. An error raises through files::cannotRead
    // with the errno. A zero-byte read records the end, which lets readChunkColumn tell a file
    // that shrank from a corrupt one.
    size_t readAt(char* to, size_t n) {
        for (;;) {
            ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(offset_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) files::cannotRead(path_, errno);
            if (got == 0) atEnd_ = true;
            offset_ += got;
            return static_cast<size_t>(got);
        }
    }

    int fd_;
    // A reference: the path string must outlive the stream, as the local string in readChunkColumn
    // does.
    const std::string& path_;
    // The next file offset to read: every byte taken from the file so far, including bytes still
    // held in block_.
    long long offset_ = 0;
    char block_[4096];
    // held_ bytes of block_ are valid, and at_ of them have already been handed out.
    size_t held_ = 0, at_ = 0;
    bool atEnd_ = false;
};

// A column file is read whole or refused: a read that fails or ends before
// the file's size raises UnreadableFile naming the file, bytes that do not
// decode name it as corrupt.
ConstantSP readChunkColumn(const std::string& tableDir, long long id, int column) {
    // Each column of a chunk is its own file, named by the column's index in the manifest.
    std::string file = chunkDir(tableDir, id) + "/" + std::to_string(column);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) files::cannotRead(file, errno);
    // Closes the descriptor on every exit, including the throws below.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) files::cannotRead(file, errno);
    long long size = static_cast<long long>(st.st_size);
    // The size is handed to the stream as its length; anything above INT_MAX is refused with an
    // IOException before reading.
    if (size > INT_MAX) throw IOException("The file " + file + " is too large to read as one column.");
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ColumnFile in(fd, file, size);
    ConstantSP value;
    std::string corrupt;
    // Decoding errors become the text of a corrupt-file error. Memory and I/O errors pass through
    // as they are, and std::bad_alloc is turned into MemoryException.
    try {
        value = marshal::ValueReader(in).read();
    } catch (const marshal::MarshalError& e) {
        corrupt = e.message;
    } catch (const MemoryException&) {
        throw;
    } catch (const IOException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw MemoryException();
    } catch (const std::exception& e) {
        corrupt = errorText(e);
    }
    // A file that ended before its size shrank under the read: not a corrupt column.
    if (in.ended()) files::checkWholeRead(file, in.offset(), size);
    // A decode that succeeded but stopped before the file's end leaves trailing bytes, which also
    // count as corruption. For example, a 100-byte file decoded in 96 bytes reports "4 bytes
    // follow its column.".
    if (corrupt.empty() && in.position() != size)
        corrupt = std::to_string(size - in.position()) + " bytes follow its column.";
    if (!corrupt.empty()) throw IOException("The file " + file + " is corrupt: " + corrupt);
    return value;
}

// An empty column of a stored type to append parts into.
VectorSP columnFor(int packed, INDEX capacity) {
    // Creates an empty vector with room for `capacity` elements of the packed type and scale. A
    // null result means the allocation failed.
    VectorSP v = Util::createVector(unpackTypeCode(packed), 0, capacity, true, unpackTypeScale(packed));
    if (v.isNull()) throw MemoryException();
    return v;
}

// Files written but not yet known to be on disk: the operating system is
// asked to start writing each as soon as it is complete, and flush() waits
// for all of them before a manifest may name them.
class PendingFiles {
public:
    // Writes the whole buffer, retrying after EINTR and after short writes. It then asks the
    // kernel to start writeback without waiting, and records the path for flush. A failing write
    // closes the file and raises; the partial file stays in its chunk directory, which no manifest
    // names.
    void write(const std::string& path, const std::string& bytes) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw IOException("Cannot create " + path + ": " + std::strerror(errno));
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                std::string why = std::strerror(errno);
                ::close(fd);
                throw IOException("Cannot write " + path + ": " + why);
            }
            done += static_cast<size_t>(n);
        }
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
        files_.push_back(path);
    }
    void addDirectory(const std::string& dir) { dirs_.push_back(dir); }
    // Waits for each written file's data with fdatasync, then syncs each registered directory so
    // the new entries are durable. Both lists are cleared, so a caller reusing this object must
    // register its directories again.
    void flush() {
        for (const std::string& path : files_) {
            int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || ::fdatasync(fd) != 0) {
                std::string why = std::strerror(errno);
                if (fd >= 0) ::close(fd);
                throw IOException("Cannot sync " + path + ": " + why);
            }
            ::close(fd);
        }
        for (const std::string& dir : dirs_) syncDirectory(dir);
        files_.clear();
        dirs_.clear();
    }

private:
    std::vector<std::string> files_, dirs_;
};

// Writes a chunk's column files: in the table's directory, or in `volumeDir`
// (the table's directory on another volume) behind a link in the table's.
void writeChunk(const std::string& tableDir, long long id, const std::vector<ConstantSP>& columns, PendingFiles& pending,
                const std::string& volumeDir = std::string()) {
    // Both paths register the chunk's own directory so its file entries are synced. The caller
    // registers the table directory, which holds the new c<id> entry or link.
    std::string dir = chunkDir(tableDir, id);
    std::error_code ec;
    if (!volumeDir.empty()) {
        // A failure here shows up as a failure to create real below, since that call sets ec
        // afresh.
        fs::create_directories(volumeDir, ec);
        std::string real = volumeDir + "/" + volumeChunkName(id);
        fs::create_directory(real, ec);
        if (ec) throw IOException("Cannot create " + real + ": " + ec.message());
        // The link first: a write that never publishes leaves a link the next write removes with its target.
        fs::create_directory_symlink(real, dir, ec);
        if (ec) {
            std::string why = ec.message();
            files::removeTreeIfCan(real);
            throw IOException("Cannot link " + dir + ": " + why);
        }
        // Column files go into the real directory; the link gives them the chunk's usual path.
        for (size_t c = 0; c < columns.size(); ++c) pending.write(real + "/" + std::to_string(c), marshalValue(columns[c]));
        pending.addDirectory(real);
        // volumeDir is synced too, since it holds the new entry for real.
        pending.addDirectory(volumeDir);
        return;
    }
    fs::create_directory(dir, ec);
    if (ec) throw IOException("Cannot create " + dir + ": " + ec.message());
    for (size_t c = 0; c < columns.size(); ++c) pending.write(dir + "/" + std::to_string(c), marshalValue(columns[c]));
    pending.addDirectory(dir);
}

// Chunk directories and temporary files no manifest names: leftovers of
// writes that did not publish. A write sweeps them before it takes chunk ids,
// so a failure to list or remove one refuses the write.
void removeLeftovers(const std::string& tableDir, const TableManifest& m) {
    // The ids of chunks the manifest names, sorted for binary_search.
    std::vector<long long> live;
    for (const PartitionEntry& p : m.partitions)
        for (const ChunkRef& c : p.chunks) live.push_back(c.id);
    std::sort(live.begin(), live.end());
    std::error_code ec;
    for (const files::FolderEntry& entry : files::listFolder(tableDir)) {
        const std::string& name = entry.name;
        std::string path = tableDir + "/" + name;
        // Only names made of "c" followed by digits are chunk directories. Of the other entries,
        // only temporary manifests are touched.
        bool chunk = name.size() > 1 && name[0] == 'c' && std::all_of(name.begin() + 1, name.end(), ::isdigit);
        if (chunk && !std::binary_search(live.begin(), live.end(), std::stoll(name.substr(1)))) {
            // A chunk moved to a cold volume is a link to its files there.
            if (entry.isLink()) {
                // The link's target is removed while the link still leads to it; a link whose
                // target cannot be read is removed on its own.
                fs::path target = fs::read_symlink(path, ec);
                if (!ec) files::removeTree(target.string());
            }
            files::removeTree(path);
        } else if (name.rfind("manifest.tmp", 0) == 0) {
            // Temporary manifests are removed, and any error doing so is ignored.
            fs::remove(path, ec);
        }
    }
}

// The sweep once a change is published: the change stands whatever the sweep
// meets, and what it leaves the next write's sweep takes.
void removeLeftoversAfterPublish(const std::string& tableDir, const TableManifest& m) noexcept {
    // Every exception is swallowed, because the function is noexcept and the manifest already
    // names the new state.
    try {
        removeLeftovers(tableDir, m);
    } catch (...) {
    }
}

// The partition's rows: its chunks' columns joined.
std::vector<ConstantSP> partitionColumns(const std::string& tableDir, const TableManifest& m, const PartitionEntry& p,
                                         const std::vector<int>& which) {
    // The columns named by index in `which`, returned in that order.
    std::vector<ConstantSP> out;
    INDEX total = 0;
    // The total row count across chunks, taken from the manifest's counts, sizes the joined column
    // once.
    for (const ChunkRef& c : p.chunks) total += c.rows;
    for (int col : which) {
        int packed = m.types[col];
        // A single chunk's column is returned as decoded, with no copy.
        if (p.chunks.size() == 1) {
            out.push_back(readChunkColumn(tableDir, p.chunks[0].id, col));
            continue;
        }
        VectorSP v = columnFor(packed, total);
        for (const ChunkRef& c : p.chunks)
            if (!v->append(readChunkColumn(tableDir, c.id, col))) throw IOException("A chunk of " + tableDir + " does not fit its column.");
        out.push_back(v);
    }
    return out;
}

// Rows of a partition kept by the storage engine's rules: TSDB sorts by
// the sort columns and keeps duplicates of their keys per policy; PKEY keeps
// the last row of each key.
std::vector<ConstantSP> mergeRows(const TableManifest& m, int engine, std::vector<ConstantSP> cols) {
    // The row count comes from the first column; no columns means no rows.
    INDEX n = cols.empty() ? 0 : cols[0]->size();
    if (engine == STORAGE_PKEY && !m.primaryKey.empty()) {
        std::vector<int> key;
        for (const std::string& k : m.primaryKey) key.push_back(m.columnIndex(k));
        // Rows are keyed by the text of their primary-key columns joined with '\x1f', and each key
        // remembers its last row. Rows that are the last of their key are kept, in order. For keys
        // A, B, A at rows 0 to 2, rows 1 and 2 are kept.
        std::unordered_map<std::string, INDEX> last;
        std::vector<std::string> keys(n);
        for (INDEX i = 0; i < n; ++i) {
            for (int c : key) keys[i] += cols[c]->getString(i) + '\x1f';
            last[keys[i]] = i;
        }
        std::vector<INDEX> keep;
        for (INDEX i = 0; i < n; ++i)
            if (last[keys[i]] == i) keep.push_back(i);
        // With no duplicates, the input columns are returned as they are.
        if (static_cast<INDEX>(keep.size()) == n) return cols;
        for (ConstantSP& c : cols) c = gatherPositions(c, keep);
        return cols;
    }
    if (engine != STORAGE_TSDB || m.sortColumns.empty()) return cols;
    ObjectPtr<Table> t = Util::createTable(m.columns, cols);
    // Sorts once per sort column, from the last to the first, so the first sort column is applied
    // last.
    for (auto it = m.sortColumns.rbegin(); it != m.sortColumns.rend(); ++it) t->sort(*it, true);
    std::vector<ConstantSP> sorted;
    for (int c = 0; c < t->columns(); ++c) sorted.push_back(t->getColumn(c));
    // ALL keeps every duplicate. FIRST keeps the first row of each run of equal sort keys, and any
    // other policy keeps the last.
    if (m.keepDuplicates == "ALL") return sorted;
    std::vector<int> key;
    std::vector<KeyKind> kinds;
    for (const std::string& k : m.sortColumns) {
        key.push_back(m.columnIndex(k));
        kinds.push_back(keyKind(sorted[key.back()]->getType()));
    }
    // Rows compare by each sort column's key kind. Duplicates are looked for only among
    // neighbouring rows of the sorted order.
    auto same = [&](INDEX a, INDEX b) {
        for (size_t j = 0; j < key.size(); ++j)
            if (!equal(keyAt(sorted[key[j]], a, kinds[j]), keyAt(sorted[key[j]], b, kinds[j]), kinds[j])) return false;
        return true;
    };
    std::vector<INDEX> keep;
    bool first = m.keepDuplicates == "FIRST";
    for (INDEX i = 0; i < n; ++i) {
        // Example: sorted keys 1, 1, 2 keep rows 0 and 2 under FIRST, and rows 1 and 2 otherwise.
        bool startsRun = i == 0 || !same(i, i - 1);
        bool endsRun = i + 1 == n || !same(i, i + 1);
        if (first ? startsRun : endsRun) keep.push_back(i);
    }
    for (ConstantSP& c : sorted) c = gatherPositions(c, keep);
    return sorted;
}

// Tables read from partitions refuse changes in place.
class PartitionRows : public BasicTable {
public:
    using BasicTable::BasicTable;
    // Every in-place change fails with the same message. The using declarations keep BasicTable's
    // other overloads visible.
    bool append(std::vector<ConstantSP>&, int&, std::string& errMsg) override { return refuse(errMsg); }
    using BasicTable::append;
    bool update(std::vector<ConstantSP>&, const ConstantSP&, std::vector<std::string>&, std::string& errMsg) override {
        return refuse(errMsg);
    }
    using BasicTable::update;
    bool remove(const ConstantSP&, std::string& errMsg) override { return refuse(errMsg); }
    using BasicTable::remove;

private:
    static bool refuse(std::string& errMsg) {
        errMsg = "A table of a partitioned database cannot be changed in place; use append!, truncate or dropTable.";
        return false;
    }
};

}  // namespace

// The table directory is synced before the manifest is written, so the chunk directories and links
// the manifest names are on disk first. The sweep afterwards removes what the new manifest no
// longer names.
void publishManifest(const std::string& dir, const TableManifest& m) {
    syncDirectory(dir);
    writeManifest(dir, m);
    removeLeftoversAfterPublish(dir, m);
}

// Reads every column of one partition, in table order.
std::vector<ConstantSP> readPartition(const std::string& dir, const TableManifest& m, const PartitionEntry& p) {
    std::vector<int> all;
    for (size_t c = 0; c < m.columns.size(); ++c) all.push_back(static_cast<int>(c));
    return partitionColumns(dir, m, p, all);
}

// Where the chunks of a table's partitions go: a partition stays on the
// volume its chunks are on (the data directory for chunks moved to the cold
// volume); a new one goes where the table has the fewest partitions, the
// data directory first.
class Placement {
public:
    // places_[0] is the table directory. After it comes the table's directory on each data volume,
    // built from the volume, the url less its first six characters, and the table name. Partitions
    // are counted per place only when at least one volume exists.
    Placement(const std::string& url, const std::string& table, const std::string& tableDir, const TableManifest& m)
        : tableDir_(tableDir) {
        places_.push_back(fs::path(tableDir).lexically_normal().string());
        for (const std::string& v : dataVolumes())
            places_.push_back((fs::path(v) / url.substr(6) / table).lexically_normal().string());
        counts_.assign(places_.size(), 0);
        if (places_.size() == 1) return;
        for (const PartitionEntry& p : m.partitions) {
            // Partitions whose chunks are in no known place are not counted.
            int at = placeOf(p);
            if (at >= 0) ++counts_[at];
        }
    }

    // "" for the table's directory, else the table's directory on a volume.
    std::string of(const PartitionEntry& p) {
        // With no volumes, every chunk goes to the table directory.
        if (places_.size() == 1) return std::string();
        int at = 0;
        if (!p.chunks.empty()) {
            // A partition with chunks keeps the place of its first chunk. An unknown place falls
            // back to the table directory.
            at = std::max(0, placeOf(p));
        } else {
            // A new partition takes the least-used place, with ties going to the lowest index, so
            // the table directory wins a tie. Its count then rises, so the next new partition may
            // go elsewhere. With counts 2, 1, 1 the new partition goes to place 1.
            at = static_cast<int>(std::min_element(counts_.begin(), counts_.end()) - counts_.begin());
            ++counts_[at];
        }
        return at == 0 ? std::string() : places_[at];
    }

private:
    int placeOf(const PartitionEntry& p) const {
        if (p.chunks.empty()) return -1;
        // The place is the normalized parent directory of the first chunk's location, compared
        // with each entry of places_.
        std::string parent = fs::path(chunkLocation(tableDir_, p.chunks[0].id)).parent_path().lexically_normal().string();
        auto it = std::find(places_.begin(), places_.end(), parent);
        return it == places_.end() ? -1 : static_cast<int>(it - places_.begin());
    }

    std::string tableDir_;
    std::vector<std::string> places_;
    std::vector<int> counts_;
};

// Rewrites a partition of two or more chunks as one merged chunk, and returns false when the
// partition is missing or already a single chunk. The new chunk is flushed before the manifest
// names it. The old chunks are then no longer named, and the sweep after publishing removes them.
bool compactPartition(const std::string& url, const std::string& table, const std::string& key) {
    std::string dir = tableDirectory(url, table);
    // Takes the in-process table lock and then the lock file, the same order as writeRows and
    // truncateTable.
    TableLock lock(dir);
    FileLock writer(dir + "/.lock");
    TableManifest m = readManifest(dir);
    auto p = std::find_if(m.partitions.begin(), m.partitions.end(), [&](const PartitionEntry& e) { return e.key == key; });
    if (p == m.partitions.end() || p->chunks.size() < 2) return false;
    int engine = readDatabase(url).domain->getEngineType();
    // The partition's rows are merged by the database's engine rules before being written as one
    // chunk.
    std::vector<ConstantSP> cols = mergeRows(m, engine, readPartition(dir, m, *p));
    long long id = m.nextChunk++;
    PendingFiles pending;
    // The table directory holds the new c<id> entry, so it is synced along with the chunk.
    pending.addDirectory(dir);
    // The merged chunk goes to the place the partition already occupies.
    writeChunk(dir, id, cols, pending, Placement(url, table, dir, m).of(*p));
    pending.flush();
    p->chunks.assign(1, ChunkRef{id, cols.empty() ? 0 : cols[0]->size()});
    publishManifest(dir, m);
    return true;
}

// Appends rows, or replaces all rows when replace is set, and returns the number of rows written.
INDEX writeRows(const std::string& url, const std::string& table, std::vector<ConstantSP>& values, bool replace) {
    std::string dir = tableDirectory(url, table);
    TableLock lock(dir);
    DatabaseMeta db = readDatabase(url);
    FileLock writer(dir + "/.lock");
    TableManifest m = readManifest(dir);
    // Values are converted to the declared types (and checked) by an empty
    // in-memory table of the same schema, named as the user's table for its refusals.
    ObjectPtr<Table> rows = Util::createTable(m.columns, m.types, 0, 0);
    rows->setName(table);
    int converted = 0;
    std::string err;
    // Rows the conversion refuses raise with the table's own message, before anything on disk
    // changes.
    if (!rows->append(values, converted, err)) throw RuntimeException(err);
    INDEX n = rows->rows();
    // An empty replace publishes an empty table; an empty append changes nothing.
    if (n == 0) {
        if (replace) {
            removeLeftovers(dir, m);
            m.partitions.clear();
            publishManifest(dir, m);
        }
        return 0;
    }
    std::vector<ConstantSP> cols;
    for (int c = 0; c < rows->columns(); ++c) cols.push_back(rows->getColumn(c));

    // Route every row: one code per level, combined into a partition.
    std::vector<std::string> partKeys;
    std::vector<std::vector<INDEX>> partRows;
    // A dimension table is not partitioned: all rows form one partition keyed "D".
    if (m.dimension) {
        partKeys.push_back("D");
        partRows.emplace_back(n);
        for (INDEX i = 0; i < n; ++i) partRows[0][i] = i;
    } else {
        std::vector<const Domain*> levels;
        // A composite domain routes each level by its own partition column, in level order.
        if (db.domain->getPartitionType() == PARTITION_COMPO)
            for (const SmartPointer<Domain>& l : db.domain->levels) levels.push_back(l.get());
        else
            levels.push_back(db.domain.get());
        std::vector<LevelRouting> routes;
        for (size_t l = 0; l < levels.size(); ++l)
            routes.push_back(route(*levels[l], cols[m.columnIndex(m.partitionColumns[l])], m.partitionColumns[l]));
        // All levels are routed before any combining, so each level's key count is final and can
        // serve as its radix.
        std::unordered_map<long long, int> ordinal;
        std::vector<int> partOf(n);
        for (INDEX i = 0; i < n; ++i) {
            long long combined = 0;
            // Forms a mixed-radix number from the row's level codes. With levels of 3 and 4 keys,
            // codes 2 and 1 give 2*4+1 = 9, which is unique to that combination.
            for (const LevelRouting& r : routes) combined = combined * static_cast<long long>(r.keys.size()) + r.codes[i];
            auto [it, added] = ordinal.emplace(combined, static_cast<int>(partKeys.size()));
            if (added) {
                std::string key;
                // Partition keys are the level keys joined by '/', as splitKey expects.
                for (size_t l = 0; l < routes.size(); ++l) key += (l ? "/" : "") + routes[l].keys[routes[l].codes[i]];
                partKeys.push_back(key);
            }
            partOf[i] = it->second;
        }
        // Rows are grouped by counting first and then filling reserved lists, keeping input order
        // within each partition.
        std::vector<INDEX> counts(partKeys.size(), 0);
        for (int p : partOf) ++counts[p];
        partRows.resize(partKeys.size());
        for (size_t p = 0; p < partKeys.size(); ++p) partRows[p].reserve(counts[p]);
        for (INDEX i = 0; i < n; ++i) partRows[partOf[i]].push_back(i);
    }

    // Leftovers are swept while no new chunk exists yet, so the ids taken below never meet stale
    // directories.
    removeLeftovers(dir, m);
    // the old rows stay on disk and published until the new manifest replaces them
    if (replace) m.partitions.clear();
    int engine = db.domain->getEngineType();
    bool perChunk = db.atomic == "CHUNK";
    std::vector<int> all;
    for (size_t c = 0; c < m.columns.size(); ++c) all.push_back(static_cast<int>(c));
    PendingFiles pending;
    pending.addDirectory(dir);
    Placement placement(url, table, dir, m);
    for (size_t p = 0; p < partKeys.size(); ++p) {
        std::vector<ConstantSP> part;
        // A partition that holds every row reuses the columns without gathering them.
        bool whole = static_cast<INDEX>(partRows[p].size()) == n;
        for (const ConstantSP& c : cols) part.push_back(whole ? c : gatherPositions(c, partRows[p]));
        auto existing = std::find_if(m.partitions.begin(), m.partitions.end(),
                                     [&](const PartitionEntry& e) { return e.key == partKeys[p]; });
        if (existing == m.partitions.end()) {
            // A new partition starts with no chunks.
            m.partitions.push_back(PartitionEntry{partKeys[p], {}});
            existing = m.partitions.end() - 1;
        }
        // Engines that sort or deduplicate keep each partition as a single chunk. The old rows are
        // read, joined with the new ones and merged, and the result replaces all old chunks. Other
        // engines add the new rows as another chunk.
        bool rewrite = (engine == STORAGE_TSDB && !m.sortColumns.empty()) || (engine == STORAGE_PKEY && !m.primaryKey.empty());
        if (rewrite && !existing->chunks.empty()) {
            std::vector<ConstantSP> old = partitionColumns(dir, m, *existing, all);
            for (size_t c = 0; c < old.size(); ++c) {
                // The joined column takes the old column's type and extra parameter, with room for
                // both parts.
                VectorSP joined = Util::createVector(old[c]->getType(), 0, old[c]->size() + part[c]->size(), true,
                                                     old[c]->getExtraParam());
                joined->append(old[c]);
                joined->append(part[c]);
                part[c] = joined;
            }
        }
        if (rewrite) part = mergeRows(m, engine, part);
        long long id = m.nextChunk++;
        // Each chunk goes where Placement puts its partition; the partition was just created if it
        // did not exist.
        writeChunk(dir, id, part, pending, placement.of(*existing));
        ChunkRef chunk{id, part.empty() ? 0 : part[0]->size()};
        if (rewrite) existing->chunks.assign(1, chunk);
        else existing->chunks.push_back(chunk);
        // With atomic CHUNK, each partition is flushed and published on its own, so partitions
        // already written stay when a later one fails. flush clears the directory list, so the
        // table directory is registered again.
        if (perChunk && !replace) {
            pending.flush();
            pending.addDirectory(dir);
            writeManifest(dir, m);
        }
    }
    // Otherwise the whole write is flushed and published at once, after every partition is
    // written.
    if (!perChunk || replace) {
        pending.flush();
        writeManifest(dir, m);
    }
    removeLeftoversAfterPublish(dir, m);
    return n;
}

// Empties the table by publishing a manifest with no partitions. The chunks are no longer named,
// and the sweep removes them.
void truncateTable(const std::string& url, const std::string& table) {
    std::string dir = tableDirectory(url, table);
    TableLock lock(dir);
    FileLock writer(dir + "/.lock");
    TableManifest m = readManifest(dir);
    m.partitions.clear();
    writeManifest(dir, m);
    removeLeftoversAfterPublish(dir, m);
}

// Returns the partitions the conditions may reach, as pointers into m.partitions. With no
// conditions, or for a dimension table, the database is not read and every partition is kept.
std::vector<const PartitionEntry*> partitionsMeeting(const std::string& url, const TableManifest& m,
                                                     const std::vector<ScanCondition>& conditions) {
    std::vector<const PartitionEntry*> kept;
    SmartPointer<Domain> domain;
    if (!conditions.empty() && !m.dimension) domain = readDatabase(url).domain;
    for (const PartitionEntry& p : m.partitions) {
        bool may = true;
        if (!domain.isNull()) {
            std::vector<std::string> levelKeys = splitKey(p.key);
            // Each level of the key is tested against each condition on that level's column. One
            // exclusion at any level drops the partition.
            for (size_t l = 0; may && l < m.partitionColumns.size() && l < levelKeys.size(); ++l) {
                const Domain& level = domain->getPartitionType() == PARTITION_COMPO ? *domain->levels[l] : *domain;
                int col = m.columnIndex(m.partitionColumns[l]);
                for (const ScanCondition& c : conditions)
                    if (c.column == m.partitionColumns[l] &&
                        !levelMayMeet(level, unpackTypeCode(m.types[col]), levelKeys[l], c)) {
                        may = false;
                        break;
                    }
            }
        }
        if (may) kept.push_back(&p);
    }
    return kept;
}

namespace {
// The innermost capture of this thread. Captures nest, each restoring the one it replaced, so they
// must end in the reverse order they began.
thread_local ScanCapture* activeCapture = nullptr;
}

ScanCapture::ScanCapture(std::string u, std::string t) : url(std::move(u)), table(std::move(t)) {
    previous_ = activeCapture;
    activeCapture = this;
}
ScanCapture::~ScanCapture() { activeCapture = previous_; }
ScanCapture* ScanCapture::active() { return activeCapture; }

namespace {

// The positions of the columns a query names (all when it names none by list).
std::vector<int> columnsRead(const TableManifest& m, const std::vector<std::string>* columns) {
    // Gives the positions of the columns a query reads.
    std::vector<int> which;
    if (columns) {
        for (const std::string& c : *columns) {
            int at = m.columnIndex(c);
            // Names the table lacks are skipped.
            if (at >= 0) which.push_back(at);
        }
        // Sorted so that columns come in table order, whatever order the query named them in.
        std::sort(which.begin(), which.end());
        // A query that names no column still needs the row count.
        if (which.empty() && !m.columns.empty()) which.push_back(0);
    } else {
        for (size_t c = 0; c < m.columns.size(); ++c) which.push_back(static_cast<int>(c));
    }
    return which;
}

// A snapshot of a table's pruned partitions, read one at a time. It holds its own copy of the
// manifest, and kept_ points into that copy's partitions, so m_ must not change after
// construction.
class ManifestParts : public TableParts {
public:
    ManifestParts(std::string url, std::string table, TableManifest m, std::string version,
                  const std::vector<ScanCondition>& conditions, const std::vector<std::string>* columns)
        : url_(std::move(url)), table_(std::move(table)), dir_(tableDirectory(url_, table_)), m_(std::move(m)),
          version_(std::move(version)) {
        which_ = columnsRead(m_, columns);
        kept_ = partitionsMeeting(url_, m_, conditions);
        for (int c : which_) names_.push_back(m_.columns[c]);
    }
    size_t count() const override { return kept_.size(); }
    ObjectPtr<Table> read(size_t i) const override { return readOf(i, which_, names_); }
    ObjectPtr<Table> read(size_t i, const std::vector<std::string>& columns) const override {
        std::vector<int> which = columnsRead(m_, &columns);
        std::vector<std::string> names;
        for (int c : which) names.push_back(m_.columns[c]);
        return readOf(i, which, names);
    }
    // Stale once the table's manifest version differs from the version this snapshot was made
    // from.
    bool stale() const override { return manifestVersion(dir_) != version_; }
    // The row count comes from the manifest's chunk counts, without reading any file.
    INDEX rows(size_t i) const override {
        INDEX n = 0;
        for (const ChunkRef& c : kept_[i]->chunks) n += c.rows;
        return n;
    }
    const std::vector<std::string>& levelColumns() const override { return m_.partitionColumns; }

private:
    ObjectPtr<Table> readOf(size_t i, const std::vector<int>& which, const std::vector<std::string>& names) const {
        // Builds a read-only table of the partition's columns, named as the user's table.
        ObjectPtr<Table> t = new PartitionRows(partitionColumns(dir_, m_, *kept_[i], which), names);
        t->setName(table_);
        return t;
    }

    std::string url_, table_, dir_;
    TableManifest m_;
    std::string version_;
    std::vector<int> which_;
    std::vector<std::string> names_;
    std::vector<const PartitionEntry*> kept_;
};

}  // namespace

// Gives per-partition access only for partitioned tables; any other table gives null.
std::unique_ptr<TableParts> partsOf(Table* t, const std::vector<ScanCondition>& conditions,
                                    const std::vector<std::string>* columns) {
    auto* dfs = dynamic_cast<DfsTable*>(t);
    return dfs ? dfs->parts(conditions, columns) : nullptr;
}

// Reads the chosen columns of the pruned partitions into one read-only table.
ObjectPtr<Table> readRows(const std::string& url, const std::string& table, const TableManifest& m,
                          const std::vector<ScanCondition>& conditions, const std::vector<std::string>* columns) {
    std::string dir = tableDirectory(url, table);
    std::vector<int> which = columnsRead(m, columns);
    std::vector<const PartitionEntry*> kept = partitionsMeeting(url, m, conditions);
    std::vector<ConstantSP> out;
    std::vector<std::string> names;
    // A single partition's columns are used directly, with no copy.
    if (kept.size() == 1) {
        out = partitionColumns(dir, m, *kept[0], which);
    } else {
        // The output columns are allocated once, sized to the total rows of the kept partitions.
        INDEX total = 0;
        for (const PartitionEntry* p : kept)
            for (const ChunkRef& c : p->chunks) total += c.rows;
        for (int col : which) out.push_back(columnFor(m.types[col], total));
        auto appendPart = [&](const std::vector<ConstantSP>& part) {
            for (size_t c = 0; c < part.size(); ++c)
                if (!static_cast<Vector*>(out[c].get())->append(part[c]))
                    throw IOException("A chunk of " + dir + " does not fit its column.");
        };
        if (parallel::workers() == 1) {
            for (const PartitionEntry* p : kept) appendPart(partitionColumns(dir, m, *p, which));
        } else {
            // partitions read on the pool a window at a time and appended in order: the rows and
            // the first error are those of a read in order, with a few partitions held at once
            size_t window = static_cast<size_t>(parallel::workers()) * 2;
            for (size_t from = 0; from < kept.size(); from += window) {
                // Each window holds up to twice the worker count of partitions; with 4 workers and
                // 10 partitions, that is windows of 8 and then 2.
                std::vector<std::vector<ConstantSP>> parts(std::min(window, kept.size() - from));
                std::vector<std::exception_ptr> failed(parts.size());
                parallel::forEach(parts.size(), [&](size_t p) {
                    try {
                        parts[p] = partitionColumns(dir, m, *kept[from + p], which);
                    } catch (...) {
                        // Failures are stored per slot and rethrown in partition order after the
                        // window finishes.
                        failed[p] = std::current_exception();
                    }
                });
                for (size_t p = 0; p < parts.size(); ++p) {
                    if (failed[p]) std::rethrow_exception(failed[p]);
                    appendPart(parts[p]);
                    // Frees each partition's columns once they are appended.
                    parts[p].clear();
                }
            }
        }
    }
    for (int col : which) names.push_back(m.columns[col]);
    ObjectPtr<Table> t = new PartitionRows(out, names);
    t->setName(table);
    return t;
}

// ---------------------------------------------------------------- DfsTable

DfsTable::DfsTable(std::string url, const std::string& name) : AbstractTable(name), url_(std::move(url)) {
    // An empty manifest version means the table does not exist.
    std::string dir = tableDirectory(url_, name);
    version_ = manifestVersion(dir);
    if (version_.empty()) throw RuntimeException("The table " + name + " does not exist in database " + url_ + ".");
    manifest_ = readManifest(dir);
}

// Restricts the table to the partitions whose keys are listed. The restriction is applied again on
// every refresh.
DfsTable::DfsTable(std::string url, const std::string& name, std::vector<std::string> keys)
    : DfsTable(std::move(url), name) {
    someKeys_ = true;
    keys_ = std::move(keys);
    keepOwnPartitions();
}

DfsTable::~DfsTable() = default;

void DfsTable::keepOwnPartitions() const {
    if (!someKeys_) return;
    std::vector<PartitionEntry>& p = manifest_.partitions;
    p.erase(std::remove_if(p.begin(), p.end(),
                           [&](const PartitionEntry& e) {
                               return std::find(keys_.begin(), keys_.end(), e.key) == keys_.end();
                           }),
            p.end());
}

// Rereads the manifest only when its version has changed, and then drops the cached columns, which
// belonged to the old version. A missing version means the table was removed.
void DfsTable::refresh() const {
    std::lock_guard<qrn::Mutex> lock(mutex_);
    std::string dir = tableDirectory(url_, name_);
    std::string version = manifestVersion(dir);
    if (version.empty()) throw RuntimeException("The table " + name_ + " does not exist in database " + url_ + ".");
    if (version == version_) return;
    manifest_ = readManifest(dir);
    keepOwnPartitions();
    version_ = version;
    read_.clear();
}

int DfsTable::columns() const { return static_cast<int>(manifest_.columns.size()); }

// Refreshes first, so the row count follows the latest published manifest.
int DfsTable::size() const {
    refresh();
    return static_cast<int>(manifest_.rows());
}

ConstantSP DfsTable::getColumn(int index) const {
    // refresh takes mutex_ itself, so it is called before the lock is taken here. An IOException
    // is retried, up to four tries, only when the manifest has changed since this table read it,
    // since the chunks it named may have been rewritten.
    for (int attempt = 0;; ++attempt) {
        refresh();
        std::lock_guard<qrn::Mutex> lock(mutex_);
        try {
            if (index < 0 || index >= static_cast<int>(manifest_.columns.size()))
                throw RuntimeException("The table " + name_ + " has no column " + std::to_string(index) + ".");
            read_.resize(manifest_.columns.size());
            // Columns are cached one at a time, each read by itself through readRows with no
            // conditions.
            if (read_[index].isNull()) {
                std::vector<std::string> one{manifest_.columns[index]};
                read_[index] = readRows(url_, name_, manifest_, {}, &one)->getColumn(0);
            }
            return read_[index];
        } catch (const IOException&) {
            if (attempt == 3 || manifestVersion(tableDirectory(url_, name_)) == version_) throw;
        }
    }
}

const std::string& DfsTable::getColumnName(int index) const { return manifest_.columns[index]; }

void DfsTable::setColumnName(int, const std::string&) {
    throw RuntimeException("The columns of table " + name_ + " of database " + url_ + " cannot be renamed.");
}

int DfsTable::getColumnIndex(const std::string& name) const { return manifest_.columnIndex(name); }
DATA_TYPE DfsTable::getColumnType(int index) const { return unpackTypeCode(manifest_.types[index]); }
int DfsTable::getColumnExtraParam(int index) const { return unpackTypeScale(manifest_.types[index]); }

// Reads all rows and copies them into a table built by Util::createTable, rather than returning
// the PartitionRows that readRows gives.
ConstantSP DfsTable::getValue() const {
    refresh();
    std::lock_guard<qrn::Mutex> lock(mutex_);
    ObjectPtr<Table> t = readRows(url_, name_, manifest_, {}, nullptr);
    std::vector<ConstantSP> cols;
    for (int c = 0; c < t->columns(); ++c) cols.push_back(t->getColumn(c));
    ObjectPtr<Table> copy = Util::createTable(manifest_.columns, cols);
    copy->setName(name_);
    return copy;
}

// A new in-memory table with the manifest's columns and types and `size` rows.
ConstantSP DfsTable::getInstance(int size) const { return Util::createTable(manifest_.columns, manifest_.types, size, size); }

// Write failures become errMsg and a false result. Memory failures still raise, with
// std::bad_alloc turned into MemoryException.
bool DfsTable::append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) {
    try {
        insertedRows = static_cast<int>(writeRows(url_, name_, values));
    } catch (const std::bad_alloc&) {
        throw MemoryException();  // raised as any refused allocation is, in words
    } catch (const MemoryException&) {
        throw;
    } catch (const std::exception& e) {
        errMsg = errorText(e);
        return false;
    }
    return true;
}

bool DfsTable::update(std::vector<ConstantSP>&, const ConstantSP&, std::vector<std::string>&, std::string& errMsg) {
    errMsg = "A table of a partitioned database cannot be changed in place; use append!, truncate or dropTable.";
    return false;
}

bool DfsTable::remove(const ConstantSP&, std::string& errMsg) {
    errMsg = "A table of a partitioned database cannot be changed in place; use append!, truncate or dropTable.";
    return false;
}

// Clearing truncates the table on disk by publishing an empty manifest.
bool DfsTable::clear() {
    truncateTable(url_, name_);
    return true;
}

// While a ScanCapture for this table is active on the thread, null is returned, the same answer as
// for a table that is not partitioned.
std::unique_ptr<TableParts> DfsTable::parts(const std::vector<ScanCondition>& conditions,
                                            const std::vector<std::string>* columns) {
    if (ScanCapture* capture = ScanCapture::active(); capture && capture->url == url_ && capture->table == name_)
        return nullptr;
    refresh();
    std::lock_guard<qrn::Mutex> lock(mutex_);
    // The parts take a copy of the manifest and its version under the lock, so a later refresh
    // does not change them.
    return std::make_unique<ManifestParts>(url_, name_, manifest_, version_, conditions, columns);
}

ObjectPtr<Table> DfsTable::scanWhere(Heap*, const std::vector<ScanCondition>& conditions,
                                     const std::vector<std::string>* columns) {
    refresh();
    // Under an active capture for this table, the conditions are recorded, and an empty table of
    // the table's columns and types is returned instead of reading.
    if (ScanCapture* capture = ScanCapture::active(); capture && capture->url == url_ && capture->table == name_) {
        capture->conditions = conditions;
        capture->taken = true;
        std::vector<ConstantSP> none;
        std::vector<std::string> names;
        for (size_t c = 0; c < manifest_.columns.size(); ++c) {
            none.push_back(Util::createVector(unpackTypeCode(manifest_.types[c]), 0, 0, true, unpackTypeScale(manifest_.types[c])));
            names.push_back(manifest_.columns[c]);
        }
        ObjectPtr<Table> t = new PartitionRows(none, names);
        t->setName(name_);
        return t;
    }
    // A write that rewrote partitions after this table read its manifest may
    // have removed the chunks it names: read the new manifest and try again.
    for (int attempt = 0;; ++attempt) {
        refresh();
        std::lock_guard<qrn::Mutex> lock(mutex_);
        try {
            return readRows(url_, name_, manifest_, conditions, columns);
        } catch (const IOException&) {
            if (attempt == 3 || manifestVersion(tableDirectory(url_, name_)) == version_) throw;
        }
    }
}

}  // namespace qrn::dfs
