// Reading delimited text: loadText, ploadText, extractTextSchema.
//
// The file is read by offset a chunk at a time, never mapped and never held
// whole: a disk error or a file that shrinks under the reader is an error of
// the call ("Cannot read <path>: <reason>"), where a mapped page would end the
// process. Column types come from a schema table or are inferred from the first
// lines; the body is cut into chunks at line ends, each chunk is read and counts
// its rows, then is read again and parses them straight into the result's
// columns on its own thread, so only a few chunks are held at once.
// A value that does not fit an inferred type widens that column (INT, LONG,
// DOUBLE, STRING; DATE, TIMESTAMP, NANOTIMESTAMP, STRING) and the body is
// parsed again. Lines end at "\n", "\r\n" or a lone "\r". Quoted fields may
// hold delimiters, doubled quotes and line ends, and text after the closing
// quote belongs to the field; a file with quotes is cut only where a record
// ends, and a quote that never closes refuses the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "Concurrent.h"
#include "../vectors/VectorCommon.h"
#include "CivilDates.h"
#include "ContainerUtil.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "StringVector.h"
#include "WorkerPool.h"
#include "TextRead.h"
#include "SymbolBase.h"
#include "Table.h"
#include "VectorUtil.h"
#include "Void.h"
#include "../storage/FileAccess.h"
#include "../util/WholeFiles.h"

namespace qrn::builtin {

namespace {

// Runs work(i) for i in [0, count) on the worker pool, this thread among its workers: no thread
// starts here once the pool has its threads. The first failure stops the tasks not yet started and
// is raised here once the others have ended (a refused allocation as "Out of memory").
template <class Work>
void runSpread(size_t count, Work&& work) {
    try {
        parallel::forEach(count, [&](size_t i) { work(i); });
    } catch (const std::bad_alloc&) {
        throw MemoryException();
    }
}

// Bytes of a file held in memory: a chunk, or the file's first bytes.
class Block {
public:
    // Room for `size` bytes, reusing what the block holds when it is enough.
    void resize(size_t size) {
        if (size > capacity_ || !bytes_) {
            bytes_.reset();
            capacity_ = size_ = 0;
            try {
                bytes_.reset(new char[std::max<size_t>(size, 1)]);  // never a null pointer, even empty
            } catch (const std::bad_alloc&) {
                throw MemoryException();
            }
            capacity_ = std::max<size_t>(size, 1);
        }
        size_ = size;
    }
    char* data() { return bytes_.get(); }
    const char* begin() const { return bytes_.get(); }
    const char* end() const { return bytes_.get() + size_; }
    size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0, capacity_ = 0;
};

// Blocks handed from one chunk to the next, so each reading thread reuses the memory it has rather
// than the system giving it fresh pages for every chunk.
class Blocks {
public:
    class Lease {
    public:
        explicit Lease(Blocks& pool) : pool_(pool) {
            std::lock_guard<qrn::Mutex> hold(pool_.lock_);
            if (!pool_.free_.empty()) {
                block_ = std::move(pool_.free_.back());
                pool_.free_.pop_back();
            }
        }
        ~Lease() {
            std::lock_guard<qrn::Mutex> hold(pool_.lock_);
            if (pool_.free_.size() < pool_.free_.capacity()) pool_.free_.push_back(std::move(block_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Block& operator*() { return block_; }

    private:
        Blocks& pool_;
        Block block_;
    };

    explicit Blocks(unsigned threads) { free_.reserve(threads); }

private:
    qrn::Mutex lock_;
    std::vector<Block> free_;
};

// A text file read by offset. Every byte asked for is read or the call raises: a failed read, and a
// file that ends before the size it had when opened (it shrank), or whose records changed between two
// reads of them.
class TextFile {
public:
    TextFile(const std::string& path, const char* fn) : path_(path), fn_(fn) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw IOException(std::string(fn) + ": cannot open " + path + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw IOException(std::string(fn) + ": " + path + " is not a regular file");
        }
        size_ = static_cast<long long>(st.st_size);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~TextFile() { ::close(fd_); }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    long long size() const { return size_; }

    // Bytes [begin, end) of the file.
    Block read(long long begin, long long end) const {
        Block b;
        read(b, begin, end);
        return b;
    }
    void read(Block& b, long long begin, long long end) const {
        b.resize(static_cast<size_t>(end - begin));
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::pread(fd_, b.data() + done, b.size() - done, static_cast<off_t>(begin + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) refuse(std::strerror(errno));
            if (n == 0)
                refuse("it ended at byte " + std::to_string(begin + static_cast<long long>(done)) + " of its " +
                       std::to_string(size_) + " (it shrank while being read)");
            done += static_cast<size_t>(n);
        }
    }

    [[noreturn]] void changed() const { refuse("its records changed while it was being read"); }

private:
    [[noreturn]] void refuse(const std::string& reason) const {
        throw files::UnreadableFile(std::string(fn_) + ": Cannot read " + path_ + ": " + reason);
    }

    std::string path_;
    const char* fn_;
    int fd_ = -1;
    long long size_ = 0;
};

struct Field {
    const char* b;
    const char* e;
    bool escaped;  // quoted with doubled quotes inside
    // Text after a quoted field's closing quote, up to the delimiter: part of the
    // field, as pandas and the csv module read `"7"8` as 78.
    const char* tb = nullptr;
    const char* te = nullptr;
};

bool hasTail(const Field& f) { return f.tb != f.te; }

// Lines end at "\n", "\r\n" or a lone "\r" (outside quoted fields).
bool lineEndChar(char c) { return c == '\n' || c == '\r'; }

// The start of the line after the line end at p.
const char* pastLineEnd(const char* p, const char* end) { return *p == '\r' && p + 1 < end && p[1] == '\n' ? p + 2 : p + 1; }

// The end of the text of the line at p (quotes not looked at), and the start of the next line.
const char* lineTextEnd(const char* p, const char* end, const char*& next) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* e = nl ? nl : end;
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', e - p));
    if (cr) e = cr;
    next = e < end ? pastLineEnd(e, end) : end;
    return e;
}

// One record from p: its fields, and the start of the next record. A quoted
// field that runs to the end of the file without its closing quote leaves
// where its quote is in openQuote.
const char* scanRecord(const char* p, const char* end, char delim, std::vector<Field>& fields,
                       const char** openQuote = nullptr) {
    fields.clear();
    while (true) {
        if (p < end && *p == '"') {
            const char* quote = p;
            const char* b = ++p;
            bool escaped = false, closed = false;
            while (p < end) {
                if (*p == '"') {
                    if (p + 1 < end && p[1] == '"') {
                        escaped = true;
                        p += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                ++p;
            }
            const char* e = p;
            if (closed) ++p;  // closing quote
            else if (openQuote) *openQuote = quote;
            const char* tail = p;
            while (p < end && *p != delim && !lineEndChar(*p)) ++p;
            fields.push_back({b, e, escaped, tail, p});
        } else {
            const char* b = p;
            while (p < end && *p != delim && !lineEndChar(*p)) ++p;
            fields.push_back({b, p, false});
        }
        if (p >= end) return end;
        if (lineEndChar(*p)) return pastLineEnd(p, end);
        ++p;  // delimiter
    }
}

// A record holding nothing (an empty line) is skipped.
bool blankRecord(const std::vector<Field>& f) {
    return f.size() == 1 && f[0].b == f[0].e && !f[0].escaped && !hasTail(f[0]);
}

std::string fieldText(const Field& f) {
    std::string s;
    if (!f.escaped) {
        s.assign(f.b, f.e);
    } else {
        for (const char* p = f.b; p < f.e; ++p) {
            s += *p;
            if (*p == '"' && p + 1 < f.e && p[1] == '"') ++p;
        }
    }
    if (hasTail(f)) s.append(f.tb, f.te);
    return s;
}

// A field with text after its closing quote as one plain field over `text`, which must outlive it.
Field flatten(const Field& f, std::string& text) {
    if (!hasTail(f)) return f;
    text = fieldText(f);
    return Field{text.data(), text.data() + text.size(), false};
}

// ---- value parsers ----

bool nullToken(const char* b, const char* e) {
    size_t n = static_cast<size_t>(e - b);
    if (n == 0) return true;
    std::string_view s(b, n);
    return s == "NULL" || s == "null" || s == "NaN" || s == "nan" || s == "NA" || s == "N/A";
}

bool parseLong(const char* b, const char* e, long long& out) {
    if (b < e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    return r.ec == std::errc() && r.ptr == e && out != LONG_NULL;
}

bool parseDouble(const char* b, const char* e, double& out) {
    if (b < e && *b == '+') ++b;
    auto r = std::from_chars(b, e, out);
    if (r.ec == std::errc::result_out_of_range && r.ptr == e) return true;  // underflow to 0 or overflow to inf
    return r.ec == std::errc() && r.ptr == e;
}

int digits(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        unsigned d = static_cast<unsigned char>(p[i]) - '0';
        if (d > 9) return -1;
        v = v * 10 + static_cast<int>(d);
    }
    return v;
}

// YYYY-MM-DD (or with '.' or '/'): days since 1970-01-01.
bool parseDate(const char* b, const char* e, long long& days) {
    if (e - b != 10) return false;
    char s = b[4];
    if ((s != '-' && s != '.' && s != '/') || b[7] != s) return false;
    int y = digits(b, 4), m = digits(b + 5, 2), d = digits(b + 8, 2);
    if (y < 0 || m < 0 || d < 0 || !validDate(y, m, d)) return false;
    days = daysFromCivil(y, m, d);
    return true;
}

// A date, then 'T' or ' ' and HH:MM:SS[.fraction]: nanoseconds since the
// epoch; fracDigits tells how many fraction digits were written.
bool parseDateTime(const char* b, const char* e, __int128& ns, int& fracDigits) {
    long long days;
    fracDigits = 0;
    if (e - b == 10) {
        if (!parseDate(b, e, days)) return false;
        ns = static_cast<__int128>(days) * 86400000000000LL;
        return true;
    }
    if (e - b < 19 || !parseDate(b, b + 10, days) || (b[10] != 'T' && b[10] != ' ')) return false;
    const char* t = b + 11;
    if (t[2] != ':' || t[5] != ':') return false;
    int hh = digits(t, 2), mm = digits(t + 3, 2), ss = digits(t + 6, 2);
    if (hh < 0 || mm < 0 || ss < 0 || hh > 23 || mm > 59 || ss > 59) return false;
    long long frac = 0;
    const char* p = t + 8;
    if (p < e) {
        if (*p != '.') return false;
        ++p;
        int n = static_cast<int>(e - p);
        if (n < 1 || n > 9) return false;
        int v = digits(p, n);
        if (v < 0) return false;
        frac = v;
        for (int i = n; i < 9; ++i) frac *= 10;
        fracDigits = n;
    }
    // Wide: a date past 2262 has more nanoseconds than 64 bits hold.
    ns = ((static_cast<__int128>(days) * 24 + hh) * 60 + mm) * 60000000000LL + ss * 1000000000LL + frac;
    return true;
}

// ---- column kinds ----

enum class Kind2 { None, Bool, Short, Int, Long, Float, Double, Date, DateTime, Timestamp, Nano, String, Symbol };

DATA_TYPE typeOf(Kind2 k) {
    switch (k) {
        case Kind2::Bool: return DT_BOOL;
        case Kind2::Short: return DT_SHORT;
        case Kind2::Int: return DT_INT;
        case Kind2::Long: return DT_LONG;
        case Kind2::Float: return DT_FLOAT;
        case Kind2::Double: return DT_DOUBLE;
        case Kind2::Date: return DT_DATE;
        case Kind2::DateTime: return DT_DATETIME;
        case Kind2::Timestamp: return DT_TIMESTAMP;
        case Kind2::Nano: return DT_NANOTIMESTAMP;
        case Kind2::Symbol: return DT_SYMBOL;
        default: return DT_STRING;
    }
}

Kind2 kindOf(DATA_TYPE t, const char* fn) {
    switch (t) {
        case DT_BOOL: return Kind2::Bool;
        case DT_SHORT: return Kind2::Short;
        case DT_INT: return Kind2::Int;
        case DT_LONG: return Kind2::Long;
        case DT_FLOAT: return Kind2::Float;
        case DT_DOUBLE: return Kind2::Double;
        case DT_DATE: return Kind2::Date;
        case DT_DATETIME: return Kind2::DateTime;
        case DT_TIMESTAMP: return Kind2::Timestamp;
        case DT_NANOTIMESTAMP: return Kind2::Nano;
        case DT_STRING: return Kind2::String;
        case DT_SYMBOL: return Kind2::Symbol;
        default: fail(fn, "The column type " + Util::getDataTypeString(t) + " cannot be read from text");
    }
}

bool isBoolText(std::string_view s, bool& v) {
    if (s == "true" || s == "True" || s == "TRUE") return v = true, true;
    if (s == "false" || s == "False" || s == "FALSE") return v = false, true;
    return false;
}

// The narrowest kind a non-null field fits.
Kind2 classify(const Field& f) {
    if (hasTail(f)) {
        std::string text;
        return classify(flatten(f, text));
    }
    if (f.escaped) return Kind2::String;
    bool bv;
    if (isBoolText(std::string_view(f.b, f.e - f.b), bv)) return Kind2::Bool;
    long long l;
    if (parseLong(f.b, f.e, l)) return l >= INT_MIN + 1 && l <= INT_MAX ? Kind2::Int : Kind2::Long;
    double d;
    if (parseDouble(f.b, f.e, d)) return Kind2::Double;
    __int128 ns;
    int frac;
    if (parseDateTime(f.b, f.e, ns, frac)) {
        if (f.e - f.b == 10) return Kind2::Date;
        // A time past NANOTIMESTAMP's range (an end-of-time marker such as 9999.12.31) is a TIMESTAMP
        // when its digits past the millisecond are zeros.
        if (frac > 3 && !vec::fitsNanoTimestamp(ns) && ns % 1000000 == 0) return Kind2::Timestamp;
        return frac > 3 ? Kind2::Nano : Kind2::Timestamp;
    }
    return Kind2::String;
}

int rank(Kind2 k) {
    switch (k) {
        case Kind2::Int: return 1;
        case Kind2::Long: return 2;
        case Kind2::Double: return 3;
        case Kind2::Date: return 11;
        case Kind2::Timestamp: return 12;
        case Kind2::Nano: return 13;
        default: return 0;
    }
}

Kind2 unite(Kind2 a, Kind2 b) {
    if (a == Kind2::None) return b;
    if (b == Kind2::None || a == b) return a;
    int ra = rank(a), rb = rank(b);
    if (ra && rb && (ra < 10) == (rb < 10)) return ra > rb ? a : b;
    return Kind2::String;
}

// The next kind up after a value did not fit.
Kind2 widen(Kind2 k) {
    switch (k) {
        case Kind2::Int: return Kind2::Long;
        case Kind2::Long: return Kind2::Double;
        case Kind2::Date: case Kind2::Timestamp: return Kind2::Nano;
        default: return Kind2::String;
    }
}

// ---- the parse ----

struct Options {
    std::string path;
    char delim = ',';
    ConstantSP schema;
    long long skipRows = 0;
    bool header = true;
};

struct Layout {
    std::vector<std::string> names;
    std::vector<Kind2> kinds;
    bool inferred = false;
    long long body = 0;  // where the first data record starts in the file
};

const char* skipLines(const char* p, const char* end, long long n) {
    for (long long i = 0; i < n && p < end; ++i) lineTextEnd(p, end, p);
    return p;
}

// The number of the data row (from 1) a record of the body is.
INDEX countRecords(const char* p, const char* end, char delim, bool quoted);

[[noreturn]] void refuseOpenQuote(const char* fn, const std::string& path, const std::string& where) {
    fail(fn, "The double quote that opens " + where + " of " + path +
                 " never closes: the rest of the file would be read into that one field.");
}

// Refuses the file when the record at record (in the body from body) holds a
// quoted field that never closes, naming its data row and column.
void checkClosed(const char* body, const char* record, const char* end, char delim,
                 const std::vector<std::string>& names, const std::string& path, const char* fn) {
    std::vector<Field> fields;
    const char* open = nullptr;
    scanRecord(record, end, delim, fields, &open);
    if (!open) return;
    INDEX row = countRecords(body, record, delim, true) + 1;
    size_t column = fields.size() - 1;
    std::string name = column < names.size() ? names[column] : "col" + std::to_string(column);
    refuseOpenQuote(fn, path, "column " + name + " in data row " + std::to_string(row));
}

// The layout from the file's first bytes [begin, end) (whole: all of the file). False when it needs
// bytes past them; capped: no more are read for the sampled lines, whose last whole record ends the sample.
bool readLayout(const char* begin, const char* end, bool whole, bool capped, const Options& o, const char* fn,
                Layout& l) {
    // A scan that reached the end of bytes that are not the whole file may have cut its record short.
    auto cut = [&](const char* at) { return !whole && at >= end; };
    const char* p = begin;
    if (end - begin >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    p = skipLines(p, end, o.skipRows);
    if (cut(p)) return false;
    std::vector<Field> fields;
    while (p < end) {  // first non-blank record
        const char* next = scanRecord(p, end, o.delim, fields);
        if (cut(next)) return false;
        if (!blankRecord(fields)) break;
        p = next;
    }
    if (p >= end) fields.clear();
    size_t ncols = fields.size();
    if (o.header && p < end) {
        const char* open = nullptr;
        scanRecord(p, end, o.delim, fields, &open);
        if (open) refuseOpenQuote(fn, o.path, "a column name in the header");
    }
    if (o.header) {
        for (size_t i = 0; i < ncols; ++i) {
            std::string name = fieldText(fields[i]);
            if (name.empty()) name = "col" + std::to_string(i);
            while (std::find(l.names.begin(), l.names.end(), name) != l.names.end()) name += "_" + std::to_string(i);
            l.names.push_back(name);
        }
        if (p < end) p = scanRecord(p, end, o.delim, fields);
    } else {
        for (size_t i = 0; i < ncols; ++i) l.names.push_back("col" + std::to_string(i));
    }
    l.body = p - begin;
    const char* body = p;

    if (!o.schema.isNull() && !o.schema->isNothing() && !(o.schema->isScalar() && o.schema->isNull())) {
        if (!o.schema->isTable()) fail(fn, "schema must be a table with the columns name and type");
        auto* s = static_cast<Table*>(o.schema.get());
        ConstantSP types = s->getColumn("type");
        if (types.isNull()) fail(fn, "schema must be a table with the columns name and type");
        ConstantSP names = s->getColumn("name");
        if (ncols == 0) ncols = static_cast<size_t>(types->size());
        if (static_cast<size_t>(types->size()) != ncols)
            fail(fn, "The schema has " + std::to_string(types->size()) + " columns but the file has " +
                         std::to_string(ncols));
        l.names.resize(ncols);
        for (size_t i = 0; i < ncols; ++i) {
            DATA_TYPE t = Util::getDataType(types->getString(static_cast<INDEX>(i)));
            if (t == DT_VOID) fail(fn, "Unknown data type " + types->getString(static_cast<INDEX>(i)) + " in schema");
            l.kinds.push_back(kindOf(t, fn));
            if (!names.isNull() && !names->isNull(static_cast<INDEX>(i)))
                l.names[i] = names->getString(static_cast<INDEX>(i));
            else if (l.names[i].empty())
                l.names[i] = "col" + std::to_string(i);
        }
        return true;
    }

    // infer from the first lines
    l.inferred = true;
    l.kinds.assign(ncols, Kind2::None);
    std::vector<std::unordered_map<std::string, int>> distinct(ncols);
    std::vector<INDEX> seen(ncols, 0);
    const char* q = body;
    bool sampled = false;
    for (int line = 0; line < 2000 && q < end; ++line) {
        const char* record = q;
        const char* open = nullptr;
        q = scanRecord(q, end, o.delim, fields, &open);
        if (cut(q)) {
            // The cap only shortens a sample that holds a whole record: types from none would all be STRING.
            if (!capped || !sampled) return false;
            break;
        }
        if (open) checkClosed(body, record, end, o.delim, l.names, o.path, fn);
        if (blankRecord(fields)) continue;
        sampled = true;
        for (size_t c = 0; c < ncols && c < fields.size(); ++c) {
            std::string text;
            const Field fd = flatten(fields[c], text);
            if (!fd.escaped && nullToken(fd.b, fd.e)) continue;
            l.kinds[c] = unite(l.kinds[c], classify(fd));
            if (distinct[c].size() <= 4096) distinct[c].emplace(fieldText(fd), 0);
            ++seen[c];
        }
    }
    for (size_t c = 0; c < ncols; ++c) {
        if (l.kinds[c] == Kind2::None) l.kinds[c] = Kind2::String;
        // texts that repeat become symbols
        if (l.kinds[c] == Kind2::String && seen[c] > 1 && distinct[c].size() * 2 <= static_cast<size_t>(seen[c]))
            l.kinds[c] = Kind2::Symbol;
    }
    return true;
}

// The layout, from as many of the file's first bytes as it needs: a megabyte, or twice as many as often
// as needed; past 64 MB the sampled lines stop at the last whole record held, once there is one.
Layout layoutOf(const TextFile& file, const Options& o, const char* fn) {
    for (long long want = 1 << 20;; want *= 2) {
        long long n = std::min(want, file.size());
        Block prefix = file.read(0, n);
        Layout l;
        if (readLayout(prefix.begin(), prefix.end(), n == file.size(), n >= (64LL << 20), o, fn, l)) return l;
    }
}

struct ColumnOut {
    Kind2 kind;
    VectorSP vec;
    void* data = nullptr;
};

struct Chunk {
    long long begin, end;  // bytes of the file
    INDEX rowOffset = 0, rows = 0;
    std::vector<char> nulls;  // per column
    // symbols: per column, the chunk's own texts in first-seen order, kept in ownedTexts (the chunk's
    // bytes go once it is parsed)
    std::vector<std::vector<std::string_view>> symbols;
    std::vector<std::unordered_map<std::string_view, int>> symbolCodes;
    std::deque<std::string> ownedTexts;  // references stay valid
    // the first failure
    int failColumn = -1;
    INDEX failRow = 0;
    std::string failText;
    bool tooManyFields = false;
};

INDEX countRecords(const char* p, const char* end, char delim, bool quoted) {
    INDEX n = 0;
    if (!quoted) {
        while (p < end) {
            const char* start = p;
            if (lineTextEnd(start, end, p) > start) ++n;
        }
        return n;
    }
    std::vector<Field> fields;
    while (p < end) {
        p = scanRecord(p, end, delim, fields);
        if (!blankRecord(fields)) ++n;
    }
    return n;
}

// Stores field f (not null unless isNull says so) in row `row` of col; false
// when it does not fit the column's kind. A NaN read as a number becomes null.
// Texts go to the chunk's symbols; without a chunk, only numbers and times may be asked.
bool storeValue(ColumnOut& col, const Field& f, bool& isNull, INDEX row, Chunk* ch, size_t c) {
    bool ok = true;
    switch (col.kind) {
        case Kind2::Bool: {
            bool v = false;
            if (!isNull) ok = isBoolText(std::string_view(f.b, f.e - f.b), v);
            static_cast<char*>(col.data)[row] = isNull ? BOOL_NULL : static_cast<char>(v);
            break;
        }
        case Kind2::Short: {
            long long v = 0;
            if (!isNull) ok = parseLong(f.b, f.e, v) && v > SHRT_MIN && v <= SHRT_MAX;
            static_cast<short*>(col.data)[row] = isNull ? SHRT_MIN : static_cast<short>(v);
            break;
        }
        case Kind2::Int: {
            long long v = 0;
            if (!isNull) ok = parseLong(f.b, f.e, v) && v > INT_MIN && v <= INT_MAX;
            static_cast<int*>(col.data)[row] = isNull ? INT_MIN : static_cast<int>(v);
            break;
        }
        case Kind2::Long: {
            long long v = 0;
            if (!isNull) ok = parseLong(f.b, f.e, v);
            static_cast<long long*>(col.data)[row] = isNull ? LONG_NULL : v;
            break;
        }
        case Kind2::Float:
        case Kind2::Double: {
            double v = 0;
            if (!isNull) {
                ok = parseDouble(f.b, f.e, v);
                if (ok && !std::isfinite(v)) isNull = std::isnan(v);
            }
            if (col.kind == Kind2::Float)
                static_cast<float*>(col.data)[row] = isNull ? FLOAT_NULL : static_cast<float>(v);
            else
                static_cast<double*>(col.data)[row] = isNull ? DOUBLE_NULL : v;
            break;
        }
        case Kind2::Date: {
            long long d = 0;
            if (!isNull) ok = parseDate(f.b, f.e, d);
            static_cast<int*>(col.data)[row] = isNull ? INT_MIN : static_cast<int>(d);
            break;
        }
        case Kind2::DateTime:
        case Kind2::Timestamp:
        case Kind2::Nano: {
            __int128 ns = 0;
            int frac = 0;
            if (!isNull) ok = parseDateTime(f.b, f.e, ns, frac);
            if (col.kind == Kind2::Nano) {
                // NANOTIMESTAMP's 64-bit nanoseconds end in 2262: a later time must not wrap.
                if (ok && !isNull && !vec::fitsNanoTimestamp(ns)) ok = false;
                static_cast<long long*>(col.data)[row] = isNull || !ok ? LONG_NULL : static_cast<long long>(ns);
            } else if (col.kind == Kind2::Timestamp) {
                if (ok && !isNull && ns % 1000000 != 0) ok = false;
                static_cast<long long*>(col.data)[row] = isNull ? LONG_NULL : static_cast<long long>(ns / 1000000);
            } else {
                if (ok && !isNull && ns % 1000000000 != 0) ok = false;
                // DATETIME's 32-bit seconds end in 2038: a later time must not wrap.
                if (ok && !isNull && (ns / 1000000000 <= INT_MIN || ns / 1000000000 > INT_MAX)) ok = false;
                static_cast<int*>(col.data)[row] = isNull || !ok ? INT_MIN : static_cast<int>(ns / 1000000000);
            }
            break;
        }
        case Kind2::String: {
            QuorinString* out = static_cast<QuorinString*>(col.data) + row;
            if (isNull) break;
            if (f.escaped) *out = QuorinString(fieldText(f));
            else *out = QuorinString(f.b, static_cast<size_t>(f.e - f.b));
            break;
        }
        case Kind2::Symbol: {
            int code = 0;
            if (!isNull) {
                std::string unescaped;
                std::string_view text(f.b, f.e - f.b);
                if (f.escaped) text = unescaped = fieldText(f);
                auto it = ch->symbolCodes[c].find(text);
                if (it == ch->symbolCodes[c].end()) {
                    std::string_view kept = ch->ownedTexts.emplace_back(text);
                    ch->symbols[c].push_back(kept);
                    it = ch->symbolCodes[c].emplace(kept, static_cast<int>(ch->symbols[c].size())).first;
                }
                code = it->second;
            }
            static_cast<int*>(col.data)[row] = code;
            break;
        }
        default: break;
    }
    return ok;
}

// Whether a field of the body fits a column of `kind`, as parseChunk stores it.
bool fits(Kind2 kind, const Field& field) {
    if (kind == Kind2::String || kind == Kind2::Symbol) return true;
    std::string text;
    Field f = flatten(field, text);
    bool isNull = f.b == f.e || nullToken(f.b, f.e);
    if (isNull) return true;
    alignas(8) char cell[16];
    ColumnOut col{kind, VectorSP(), cell};
    return storeValue(col, f, isNull, 0, nullptr, 0);
}

// Parses the chunk's records, its bytes read from the file, into the columns; false on the first value
// that does not fit (recorded in the chunk). Records other than those counted refuse the file.
bool parseChunk(Chunk& ch, const Block& bytes, const TextFile& file, char delim, std::vector<ColumnOut>& cols) {
    size_t ncols = cols.size();
    ch.nulls.assign(ncols, 0);
    ch.symbols.assign(ncols, {});
    ch.symbolCodes.assign(ncols, {});
    std::vector<Field> fields;
    fields.reserve(ncols + 1);
    const char* p = bytes.begin();
    const char* end = bytes.end();
    INDEX row = ch.rowOffset;
    const INDEX rowEnd = ch.rowOffset + ch.rows;
    while (p < end) {
        p = scanRecord(p, end, delim, fields);
        if (blankRecord(fields)) continue;
        if (row >= rowEnd) file.changed();
        if (fields.size() > ncols) {
            ch.tooManyFields = true;
            ch.failRow = row;
            ch.failColumn = static_cast<int>(fields.size());
            return false;
        }
        for (size_t c = 0; c < ncols; ++c) {
            ColumnOut& col = cols[c];
            bool present = c < fields.size();
            Field f = present ? fields[c] : Field{nullptr, nullptr, false};
            if (hasTail(f)) {
                // the chunk keeps the joined text: a symbol refers to it
                ch.ownedTexts.push_back(fieldText(f));
                const std::string& text = ch.ownedTexts.back();
                f = Field{text.data(), text.data() + text.size(), false};
            }
            bool isNull = !present || (f.b == f.e) ||
                          (col.kind != Kind2::String && col.kind != Kind2::Symbol && nullToken(f.b, f.e));
            bool ok = storeValue(col, f, isNull, row, &ch, c);
            if (!ok) {
                ch.failColumn = static_cast<int>(c);
                ch.failRow = row;
                ch.failText = fieldText(f);
                return false;
            }
            if (isNull) ch.nulls[c] = 1;
        }
        ++row;
    }
    if (row != rowEnd) file.changed();
    return true;
}

// Where a record whose quoted field never closes starts, and that field's opening quote.
struct OpenQuote {
    long long record = -1, quote = -1;
};

// Walks the records of bytes [begin, end) of the file as scanRecord reads them, a block at a time (the
// next one read while this one is walked), calling recordEnd(at, blank) where each record after the first
// starts, and recordEnd(end, blank) after a last record with no line end; blank: the record that ended
// holds nothing (no byte, or only ""), as blankRecord says.
template <class RecordEnd>
OpenQuote walkRecords(const TextFile& file, long long begin, long long end, char delim, RecordEnd&& recordEnd) {
    constexpr long long kBlock = 8 << 20;
    enum { FieldStart, Plain, Quoted, AfterQuote } state = FieldStart;
    long long record = begin, quote = -1;
    // Blocks overlap by a byte: a doubled quote or "\r\n" at the end of one is seen whole.
    auto blockEnd = [&](long long from) { return std::min(from + kBlock + 1, end); };
    Block block, next;
    long long at = begin, skip = 0;  // skip: bytes at the block's start walked with the block before
    if (at < end) file.read(block, at, blockEnd(at));
    // Whether the two bytes from `from` are "" (the block holds them from `at` on).
    auto quotePair = [&](long long from) {
        char two[2];
        if (from >= at) {
            std::memcpy(two, block.begin() + (from - at), 2);
        } else {
            Block bytes;
            file.read(bytes, from, from + 2);
            std::memcpy(two, bytes.begin(), 2);
        }
        return two[0] == '"' && two[1] == '"';
    };
    auto blankUpTo = [&](long long lineEnd) {
        return lineEnd == record || (lineEnd - record == 2 && quotePair(record));
    };
    while (at < end) {
        const long long to = blockEnd(at);
        const bool last = to == end;
        // The next block is read ahead on a helper thread; with none to be had, or none that started
        // by the time this one is walked, it is read then.
        std::exception_ptr aheadError;
        bool readAhead = false;
        std::optional<parallel::Helpers> ahead;
        if (!last) ahead.emplace(1, [&, from = to - 1] {
            try {
                file.read(next, from, blockEnd(from));
            } catch (...) {
                aheadError = std::current_exception();
            }
            readAhead = true;
        });
        const char* b = block.begin();
        const char* e = block.end();
        const char* stop = last ? e : e - 1;
        const char* p = b + skip;
        for (; p < stop; ++p) {
            char c = *p;
            if (state == Quoted) {
                const char* q = static_cast<const char*>(std::memchr(p, '"', stop - p));
                if (!q) {
                    p = stop;
                    break;
                }
                p = q;
                if (p + 1 < e && p[1] == '"') ++p;  // a doubled quote
                else state = AfterQuote;
                continue;
            }
            if (state == FieldStart && c == '"') {
                state = Quoted;
                quote = at + (p - b);
                continue;
            }
            if (c == delim) {
                state = FieldStart;
            } else if (lineEndChar(c)) {
                bool blank = blankUpTo(at + (p - b));
                p = pastLineEnd(p, e) - 1;
                state = FieldStart;
                record = at + (p + 1 - b);
                recordEnd(record, blank);
            } else if (state == FieldStart) {
                state = Plain;
            }
        }
        if (last) break;
        ahead.reset();
        if (aheadError) std::rethrow_exception(aheadError);
        if (!readAhead) file.read(next, to - 1, blockEnd(to - 1));
        skip = p - stop;  // 1 when the kept byte was walked with the one before it
        std::swap(block, next);
        at = to - 1;
    }
    if (state == Quoted) return OpenQuote{record, quote};
    if (record < end) recordEnd(end, blankUpTo(end));
    return OpenQuote{};
}

// The data rows of bytes [begin, end) of the file, whole records.
INDEX countIn(const TextFile& file, long long begin, long long end, char delim, bool quoted, Block& b) {
    file.read(b, begin, end);
    return countRecords(b.begin(), b.end(), delim, quoted);
}

// Refuses the file for its quoted field that never closes, naming its data row and column: the rows
// counted a piece at a time between bounds (record ends, sorted) from the body's start.
[[noreturn]] void refuseOpenRecord(const TextFile& file, long long body, const std::vector<long long>& bounds,
                                   const OpenQuote& open, char delim, const std::vector<std::string>& names,
                                   const std::string& path, const char* fn) {
    INDEX row = 0;
    long long from = body;
    Block bytes;
    for (long long to : bounds) {
        if (to > open.record) break;
        row += countIn(file, from, to, delim, true, bytes);
        from = to;
    }
    row += countIn(file, from, open.record, delim, true, bytes);
    Block head = file.read(open.record, open.quote + 1);  // the record up to the quote that opens its field
    std::vector<Field> fields;
    scanRecord(head.begin(), head.end(), delim, fields);
    size_t column = fields.size() - 1;
    std::string name = column < names.size() ? names[column] : "col" + std::to_string(column);
    refuseOpenQuote(fn, path, "column " + name + " in data row " + std::to_string(row + 1));
}

// Whole records of a file's body, bytes [begin, end), whose first record is data row firstRow + 1.
struct TextRange {
    long long begin = 0, end = 0;
    long long firstRow = 0;
};

// Reads the file's body, or only `range` of it: its refusals name the file's own data rows.
// The start of the first line that starts past a line end at or after `at` (before `end`), or `end`.
long long lineStartFrom(const TextFile& file, long long at, long long end) {
    constexpr long long kWindow = 64 << 10;
    while (at < end) {
        const long long n = std::min(kWindow + 1, end - at);
        Block window = file.read(at, at + n);
        // A window but the last keeps its last byte for the next: "\r\n" is seen whole.
        const char* stop = at + n < end ? window.end() - 1 : window.end();
        for (const char* p = window.begin(); p < stop; ++p)
            if (lineEndChar(*p)) return at + (pastLineEnd(p, window.end()) - window.begin());
        at += stop - window.begin();
    }
    return end;
}

unsigned readerThreads() { return std::max(1u, std::min(std::thread::hardware_concurrency(), 16u)); }

// Reads the file's body, or only `range` of it: its refusals name the file's own data rows.
ConstantSP loadTextImpl(const Options& o, const char* fn, const TextRange* range = nullptr) {
    TextFile file(o.path, fn);
    Layout l = layoutOf(file, o, fn);
    size_t ncols = l.kinds.size();
    long long body = l.body, end = file.size();
    INDEX firstRow = 0;
    if (range) {
        if (range->begin < body || range->begin > range->end || range->end > end)
            fail(fn, o.path + " changed since it was cut into chunks: bytes [" + std::to_string(range->begin) + ", " +
                         std::to_string(range->end) + ") are not whole records of its body");
        body = range->begin;
        end = range->end;
        firstRow = static_cast<INDEX>(range->firstRow);
    }

    // Chunks cut at line ends, each read and counted; a body with quotes is cut again where records end.
    // A chunk is held only while it is counted or parsed, a chunk per thread whatever the file; a few MB
    // stay in the thread's cache from the read to the parse.
    unsigned threads = readerThreads();
    constexpr long long chunkBytes = 4LL << 20;
    std::vector<Chunk> chunks;
    for (long long p = body; p < end;) {
        long long cut = p + std::min(chunkBytes, end - p);
        if (cut < end) cut = lineStartFrom(file, cut, end);
        chunks.push_back(Chunk{p, cut});
        p = cut;
    }
    if (chunks.empty()) chunks.push_back(Chunk{body, end});

    // work(chunk, its bytes) for every chunk, or only until `stop` is set
    Blocks blocks(threads);
    auto runAll = [&](const std::atomic<bool>& stop, auto&& work) {
        runSpread(chunks.size(), [&](size_t i) {
            if (stop.load(std::memory_order_relaxed)) return;
            Blocks::Lease bytes(blocks);
            file.read(*bytes, chunks[i].begin, chunks[i].end);
            work(chunks[i], *bytes);
        });
    };

    std::atomic<bool> quotes{false};
    runAll(quotes, [&](Chunk& ch, const Block& bytes) {
        if (std::memchr(bytes.begin(), '"', bytes.size())) quotes = true;
        else ch.rows = countRecords(bytes.begin(), bytes.end(), o.delim, false);
    });
    if (quotes) {
        // the walk that cuts the body counts each chunk's rows too
        std::vector<long long> cuts;
        std::vector<INDEX> rows{0};
        long long last = body;
        OpenQuote open = walkRecords(file, body, end, o.delim, [&](long long at, bool blank) {
            if (!blank) ++rows.back();
            if (at - last >= chunkBytes && at < end) {
                cuts.push_back(last = at);
                rows.push_back(0);
            }
        });
        if (open.record >= 0) refuseOpenRecord(file, body, cuts, open, o.delim, l.names, o.path, fn);
        chunks.clear();
        long long start = body;
        for (size_t i = 0; i <= cuts.size(); ++i) {
            chunks.push_back(Chunk{start, i < cuts.size() ? cuts[i] : end});
            chunks.back().rows = rows[i];
            start = chunks.back().end;
        }
    }
    INDEX total = 0;
    for (Chunk& ch : chunks) {
        ch.rowOffset = total;
        total += ch.rows;
    }

    std::vector<bool> nanoRangeTried(ncols, false);
    for (int attempt = 0;; ++attempt) {
        std::vector<ColumnOut> cols(ncols);
        for (size_t c = 0; c < ncols; ++c) {
            cols[c].kind = l.kinds[c];
            cols[c].vec = l.kinds[c] == Kind2::Symbol ? Util::createVector(DT_INT, total)
                                                      : Util::createVector(typeOf(l.kinds[c]), total);
            if (cols[c].vec.isNull()) throw MemoryException();
            if (l.kinds[c] == Kind2::String) cols[c].data = static_cast<StringVector*>(cols[c].vec.get())->data();
            else cols[c].data = cols[c].vec->getDataArray();
        }
        std::atomic<bool> failed{false};
        runAll(failed, [&](Chunk& ch, const Block& bytes) {
            if (!parseChunk(ch, bytes, file, o.delim, cols)) failed = true;
        });
        if (failed) {
            const Chunk* bad = nullptr;
            for (const Chunk& ch : chunks)
                if (ch.failColumn >= 0 && (!bad || ch.failRow < bad->failRow)) bad = &ch;
            std::string line = " (data row " + std::to_string(firstRow + bad->failRow + 1) + ")";
            if (bad->tooManyFields)
                fail(fn, "A row has " + std::to_string(bad->failColumn) + " fields but the file has " +
                             std::to_string(ncols) + " columns" + line);
            int c = bad->failColumn;
            if (!l.inferred || attempt > static_cast<int>(ncols) * 4)
                fail(fn, "Cannot read \"" + bad->failText + "\" as " + Util::getDataTypeString(typeOf(l.kinds[c])) +
                             " in column " + l.names[c] + line);
            if (l.kinds[c] == Kind2::Nano) {
                // A time past NANOTIMESTAMP's range: a TIMESTAMP column holds it when no value needs
                // nanoseconds; otherwise the row is refused rather than the column read as text.
                Field probe{bad->failText.data(), bad->failText.data() + bad->failText.size(), false};
                __int128 ns;
                int frac;
                if (parseDateTime(probe.b, probe.e, ns, frac) && !vec::fitsNanoTimestamp(ns)) {
                    if (ns % 1000000 != 0 || nanoRangeTried[c])
                        fail(fn, "Cannot read \"" + bad->failText + "\" as NANOTIMESTAMP in column " + l.names[c] + line +
                                     ": " + vec::nanoTimestampRangeText(ns));
                    nanoRangeTried[c] = true;
                    l.kinds[c] = Kind2::Timestamp;
                    for (Chunk& ch : chunks) ch.failColumn = -1, ch.tooManyFields = false, ch.ownedTexts.clear();
                    continue;
                }
            }
            Kind2 wider = widen(l.kinds[c]);
            // a wider kind must also hold the failing value
            Field probe{bad->failText.data(), bad->failText.data() + bad->failText.size(), false};
            while (wider != Kind2::String && unite(wider, classify(probe)) != wider) wider = widen(wider);
            l.kinds[c] = wider;
            for (Chunk& ch : chunks) ch.failColumn = -1, ch.tooManyFields = false, ch.ownedTexts.clear();
            continue;
        }

        std::vector<std::string> names = l.names;
        std::vector<ConstantSP> out;
        for (size_t c = 0; c < ncols; ++c) {
            bool nulls = false;
            for (const Chunk& ch : chunks) nulls |= ch.nulls.empty() ? false : ch.nulls[c] != 0;
            if (cols[c].kind == Kind2::Symbol) {
                // one symbol base: each chunk's texts in chunk order, codes mapped in place
                SymbolBaseSP base = Util::createSymbolBase();
                std::vector<std::vector<int>> maps(chunks.size());
                for (size_t k = 0; k < chunks.size(); ++k) {
                    const auto& texts = chunks[k].symbols[c];
                    maps[k].resize(texts.size() + 1, 0);
                    for (size_t j = 0; j < texts.size(); ++j) maps[k][j + 1] = base->findAndInsert(texts[j]);
                }
                int* codes = static_cast<int*>(cols[c].data);
                for (size_t k = 0; k < chunks.size(); ++k) {
                    const std::vector<int>& map = maps[k];
                    for (INDEX r = chunks[k].rowOffset; r < chunks[k].rowOffset + chunks[k].rows; ++r)
                        codes[r] = map[codes[r]];
                }
                VectorSP rebased = new SymbolVector(base, total, total);
                std::memcpy(rebased->getDataArray(), codes, sizeof(int) * static_cast<size_t>(total));
                rebased->setNullFlag(nulls);
                out.push_back(rebased);
                continue;
            }
            cols[c].vec->setNullFlag(nulls);
            out.push_back(cols[c].vec);
        }
        ObjectPtr<Table> t = Util::createTable(names, out);
        if (t.isNull()) fail(fn, "The columns do not form a table");
        return t;
    }
}

Options options(Args& a, const char* fn) {
    Options o;
    o.path = requireText(a[0], fn, "filename");
    if (a.size() > 1 && !a[1]->isNothing() && !a[1]->isNull()) {
        std::string d = requireText(a[1], fn, "delimiter");
        if (d.size() != 1 || d[0] == '"' || d[0] == '\n' || d[0] == '\r')
            fail(fn, "delimiter must be one character other than a quote or a line end");
        o.delim = d[0];
    }
    if (a.size() > 2) o.schema = a[2];
    if (a.size() > 3 && !a[3]->isNothing() && !a[3]->isNull()) {
        o.skipRows = requireInteger(a[3], fn, "skipRows");
        if (o.skipRows < 0) fail(fn, "skipRows must not be negative");
    }
    if (a.size() > 4 && !a[4]->isNothing() && !a[4]->isNull()) o.header = a[4]->getBool();
    return o;
}

// loadText(filename, [delimiter=','], [schema], [skipRows=0], [containHeader=true]): a table.
ConstantSP loadTextFn(Call& c) {
    Options o = options(c.args, c.name);
    dfs::checkFileAccess(c.heap, o.path, c.name);
    return loadTextImpl(o, c.name);
}

// ploadText(filename, [delimiter=','], [schema], [skipRows=0], [containHeader=true]): as loadText.
ConstantSP ploadTextFn(Call& c) {
    Options o = options(c.args, c.name);
    dfs::checkFileAccess(c.heap, o.path, c.name);
    return loadTextImpl(o, c.name);
}

// extractTextSchema(filename, [delimiter=','], [skipRows=0], [containHeader=true]): table(name, type).
ConstantSP extractTextSchemaFn(Call& call) {
    Args shifted{call[0]};
    shifted.push_back(call.size() > 1 ? call[1] : ConstantSP());
    shifted.push_back(ConstantSP());
    if (call.size() > 2) shifted.push_back(call[2]);
    if (call.size() > 3) shifted.push_back(call[3]);
    for (auto& v : shifted)
        if (v.isNull()) v = new Void();
    Options o = options(shifted, call.name);
    dfs::checkFileAccess(call.heap, o.path, call.name);
    TextFile file(o.path, call.name);
    Layout l = layoutOf(file, o, call.name);
    VectorSP names = Util::createVector(DT_STRING, 0), types = Util::createVector(DT_STRING, 0);
    for (size_t c = 0; c < l.names.size(); ++c) {
        names->append(new String(l.names[c]));
        types->append(new String(Util::getDataTypeString(typeOf(l.kinds[c]))));
    }
    return Util::createTable({"name", "type"}, {names, types});
}

}  // namespace

TextChunks textFileChunks(const std::string& path, char delim, long long chunkBytes, const ConstantSP& schema,
                          const char* fn) {
    TextFile file(path, fn);
    Options o;
    o.path = path;
    o.delim = delim;
    o.schema = schema;
    Layout l = layoutOf(file, o, fn);
    const long long body = l.body, end = file.size();
    TextChunks out;
    if (body < end) {
        // One walk over the records finds where chunks end and, between them, where pieces end; the
        // pieces, each read on its own on several threads, tell how many data rows each holds (where each
        // chunk starts counting them) and, with inferred types, how far each column widens over the whole
        // body as loadText widens it.
        unsigned threads = readerThreads();
        const long long chunk = std::max(1LL, chunkBytes);
        const long long pieceBytes = std::clamp((end - body) / (threads * 4) + 1, 1LL << 20, 16LL << 20);
        std::vector<long long> cuts, bounds;
        long long lastCut = body, lastBound = body;
        OpenQuote open = walkRecords(file, body, end, delim, [&](long long at, bool) {
            if (at >= end) return;
            if (at - lastCut >= chunk) cuts.push_back(lastCut = at);
            if (at - lastBound >= pieceBytes) bounds.push_back(lastBound = at);
        });
        bounds.insert(bounds.end(), cuts.begin(), cuts.end());
        std::sort(bounds.begin(), bounds.end());
        bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
        if (open.record >= 0) refuseOpenRecord(file, body, bounds, open, delim, l.names, path, fn);
        cuts.push_back(end);
        bounds.push_back(end);
        struct Piece {
            long long begin, end;
            long long rows = 0;
            std::vector<Kind2> kinds;
        };
        std::vector<Piece> pieces;
        long long from = body;
        for (long long to : bounds) {
            pieces.push_back(Piece{from, to, 0, l.kinds});
            from = to;
        }
        Blocks blocks(threads);
        auto walk = [&](Piece& piece) {
            Blocks::Lease lease(blocks);
            Block& bytes = *lease;
            file.read(bytes, piece.begin, piece.end);
            std::vector<Field> fields;
            for (const char* p = bytes.begin(); p < bytes.end();) {
                p = scanRecord(p, bytes.end(), delim, fields);
                if (blankRecord(fields)) continue;
                ++piece.rows;
                if (!l.inferred) continue;
                for (size_t c = 0; c < piece.kinds.size() && c < fields.size(); ++c) {
                    Kind2& kind = piece.kinds[c];
                    while (!fits(kind, fields[c])) {
                        std::string text = fieldText(fields[c]);
                        Field probe{text.data(), text.data() + text.size(), false};
                        Kind2 wider = widen(kind);
                        while (wider != Kind2::String && unite(wider, classify(probe)) != wider) wider = widen(wider);
                        kind = wider;
                    }
                }
            }
        };
        runSpread(pieces.size(), [&](size_t i) { walk(pieces[i]); });
        // Each piece widened from the sampled kinds along one chain (INT, LONG, DOUBLE, STRING; DATE,
        // NANOTIMESTAMP, STRING; ...): the whole body takes the widest, the one the others widen to.
        auto widensTo = [](Kind2 from, Kind2 to) {
            for (int n = 0; n < 8 && from != Kind2::String; ++n)
                if ((from = widen(from)) == to) return true;
            return false;
        };
        for (const Piece& piece : pieces)
            for (size_t c = 0; c < piece.kinds.size(); ++c)
                if (widensTo(l.kinds[c], piece.kinds[c])) l.kinds[c] = piece.kinds[c];
        long long row = 0;
        size_t at = 0;
        long long start = body;
        for (long long cut : cuts) {
            out.chunks.push_back(TextChunk{start, cut, row});
            for (; at < pieces.size() && pieces[at].end <= cut; ++at) row += pieces[at].rows;
            start = cut;
        }
    }
    if (l.inferred) {
        VectorSP names = Util::createVector(DT_STRING, 0), types = Util::createVector(DT_STRING, 0);
        for (size_t c = 0; c < l.names.size(); ++c) {
            names->append(new String(l.names[c]));
            types->append(new String(Util::getDataTypeString(typeOf(l.kinds[c]))));
        }
        out.schema = Util::createTable({"name", "type"}, {names, types});
    } else {
        out.schema = schema;
    }
    return out;
}

ConstantSP loadTextChunk(const std::string& path, char delim, const ConstantSP& schema, const TextChunk& chunk,
                         const char* fn) {
    Options o;
    o.path = path;
    o.delim = delim;
    o.schema = schema;
    TextRange range{chunk.begin, chunk.end, chunk.firstRow};
    return loadTextImpl(o, fn, &range);
}

const Family textRead{{
    fn<"loadText", &loadTextFn>(1, 5, Kind::Table,
                                "loadText(filename, [delimiter], [schema], [skipRows], [containHeader])"),
    fn<"ploadText", &ploadTextFn>(1, 5, Kind::Table,
                                  "ploadText(filename, [delimiter], [schema], [skipRows], [containHeader])"),
    fn<"extractTextSchema", &extractTextSchemaFn>(1, 4, Kind::Table,
                                                  "extractTextSchema(filename, [delimiter], [skipRows], [containHeader])"),
}};

}  // namespace qrn::builtin
