// Writing delimited text: saveText, saveTextFile.
//
// Numbers are written in their shortest exact form, temporals in ISO form
// (2024-01-02, 2024-01-02 09:30:00.123), nulls as empty fields; a text that
// holds the delimiter, a quote or a line end is quoted with doubled quotes.
// Rows are formatted a block at a time into one buffer and written out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "CivilDates.h"
#include "FunctionSupport.h"
#include "Table.h"
#include "Void.h"
#include "../storage/FileAccess.h"

namespace qrn::builtin {

namespace {

// A file written whole or not at all: a new text is written aside, synced and
// renamed over the old file, so a full disk leaves the old one; an append that
// fails is cut back to where it began.
class OutFile {
public:
    OutFile(const std::string& path, bool append, const char* fn) : path_(path), fn_(fn) {
        struct stat st {};
        bool exists = ::stat(path.c_str(), &st) == 0;
        // A device or a pipe is written in place: there is nothing to put aside.
        if (append || (exists && !S_ISREG(st.st_mode))) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
            if (fd_ < 0) refuse("cannot open", errno);
            if (append && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) start_ = st.st_size;
            return;
        }
        static std::atomic<long long> counter{0};
        aside_ = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        fd_ = ::open(aside_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) refuse("cannot open", errno);
        // The new file keeps the old one's permissions.
        if (exists) (void)::fchmod(fd_, st.st_mode & 07777);
    }
    ~OutFile() {
        if (fd_ >= 0) abandon();
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot write", errno);
            done += static_cast<size_t>(n);
        }
    }
    void close() {
        if (!aside_.empty() && ::fsync(fd_) != 0) fail("cannot write", errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            fd_ = -2;  // closed: only the aside or the appended tail is left to undo
            fail("cannot write", errno);
        }
        if (!aside_.empty() && ::rename(aside_.c_str(), path_.c_str()) != 0) {
            fd_ = -2;
            fail("cannot replace", errno);
        }
    }

private:
    [[noreturn]] void refuse(const char* what, int error) {
        throw IOException(std::string(fn_) + ": " + what + " " + path_ + ": " + std::strerror(error));
    }
    [[noreturn]] void fail(const char* what, int error) {
        abandon();
        refuse(what, error);
    }
    // Leaves the file as it was before the call.
    void abandon() noexcept {
        if (aside_.empty()) {
            if (fd_ >= 0) (void)!::ftruncate(fd_, start_);
            else (void)!::truncate(path_.c_str(), start_);
        } else {
            ::unlink(aside_.c_str());
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    off_t start_ = 0;
    std::string path_, aside_;
    const char* fn_;
};

void two(std::string& out, unsigned v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

void dateText(std::string& out, long long days) {
    CivilDate d = civilFromDays(days);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, d.year);
    for (int pad = 4 - static_cast<int>(r.ptr - buf); pad > 0 && d.year >= 0; --pad) out += '0';
    out.append(buf, r.ptr);
    out += '-';
    two(out, d.month);
    out += '-';
    two(out, d.day);
}

// days and the time of day in `unit`s per second (1, 1000, 10^9), with `digits` fraction digits.
void dateTimeText(std::string& out, long long v, long long perSecond, int digits) {
    long long perDay = 86400 * perSecond;
    long long days = v / perDay, rest = v % perDay;
    if (rest < 0) rest += perDay, --days;
    dateText(out, days);
    out += ' ';
    long long secs = rest / perSecond, frac = rest % perSecond;
    two(out, static_cast<unsigned>(secs / 3600));
    out += ':';
    two(out, static_cast<unsigned>(secs / 60 % 60));
    out += ':';
    two(out, static_cast<unsigned>(secs % 60));
    if (digits > 0) {
        out += '.';
        char buf[12];
        for (int i = digits - 1; i >= 0; --i) buf[i] = static_cast<char>('0' + frac % 10), frac /= 10;
        out.append(buf, digits);
    }
}

void quotedText(std::string& out, const char* s, size_t n, char delim) {
    bool quote = false;
    for (size_t i = 0; i < n && !quote; ++i)
        quote = s[i] == delim || s[i] == '"' || s[i] == '\n' || s[i] == '\r';
    if (!quote) {
        out.append(s, n);
        return;
    }
    out += '"';
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '"') out += '"';
        out += s[i];
    }
    out += '"';
}

template <class T>
void number(std::string& out, T v) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Appends element i of the column as text.
void cellText(std::string& out, const ConstantSP& col, INDEX i, char delim) {
    if (col->isNull(i)) return;
    switch (col->getType()) {
        case DT_BOOL: out += col->getBool(i) ? "true" : "false"; return;
        case DT_CHAR: case DT_SHORT: case DT_INT: case DT_LONG: number(out, col->getLong(i)); return;
        case DT_FLOAT: number(out, col->getFloat(i)); return;
        case DT_DOUBLE: number(out, col->getDouble(i)); return;
        case DT_DATE: dateText(out, col->getInt(i)); return;
        case DT_DATETIME: dateTimeText(out, col->getInt(i), 1, 0); return;
        case DT_TIMESTAMP: dateTimeText(out, col->getLong(i), 1000, 3); return;
        case DT_NANOTIMESTAMP: dateTimeText(out, col->getLong(i), 1000000000, 9); return;
        default: {
            std::string s = col->getString(i);
            quotedText(out, s.data(), s.size(), delim);
        }
    }
}

// saveText(obj, filename, [delimiter=','], [append=false], [header=true]): writes
// a table (a header line, then a line per row) or a vector (a value per line).
ConstantSP saveTextFn(Call& call) {
    const char* fn = call.name;
    std::string path = requireText(call[1], fn, "filename");
    dfs::checkFileAccess(call.heap, path, fn);
    char delim = ',';
    if (call.size() > 2 && !call[2]->isNothing() && !call[2]->isNull()) {
        std::string d = requireText(call[2], fn, "delimiter");
        if (d.size() != 1 || d[0] == '"' || d[0] == '\n' || d[0] == '\r')
            call.fail("delimiter must be one character other than a quote or a line end");
        delim = d[0];
    }
    bool append = call.size() > 3 && !call[3]->isNothing() && !call[3]->isNull() && call[3]->getBool();
    bool header = !(call.size() > 4 && !call[4]->isNothing() && !call[4]->isNull()) || call[4]->getBool();
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    if (call[0]->isTable()) {
        auto* t = static_cast<Table*>(call[0].get());
        for (int c = 0; c < t->columns(); ++c) {
            cols.push_back(t->getColumn(c));
            names.push_back(t->getColumnName(c));
        }
    } else if (call[0]->isVector() && call[0]->getType() != DT_ANY) {
        cols.push_back(call[0]);
        header = false;
    } else {
        call.fail("obj must be a table or a vector");
    }
    struct stat st {};
    bool fresh = !append || ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
    OutFile out(path, append, fn);
    std::string buf;
    buf.reserve(1 << 20);
    if (header && fresh) {
        for (size_t c = 0; c < names.size(); ++c) {
            if (c) buf += delim;
            quotedText(buf, names[c].data(), names[c].size(), delim);
        }
        buf += '\n';
    }
    INDEX rows = cols.empty() ? 0 : cols[0]->size();
    for (INDEX r = 0; r < rows; ++r) {
        for (size_t c = 0; c < cols.size(); ++c) {
            if (c) buf += delim;
            cellText(buf, cols[c], r, delim);
        }
        buf += '\n';
        if (buf.size() >= (1 << 20)) {
            out.write(buf);
            buf.clear();
        }
    }
    out.write(buf);
    out.close();
    return new Void();
}

// saveTextFile(content, filename, [append=false]): writes a string, or the
// strings of a vector one per line.
ConstantSP saveTextFileFn(Call& c) {
    const char* fn = c.name;
    if (!isText(c[0])) c.fail("content must be a string or a string vector");
    std::string path = requireText(c[1], fn, "filename");
    dfs::checkFileAccess(c.heap, path, fn);
    bool append = c.size() > 2 && !c[2]->isNothing() && !c[2]->isNull() && c[2]->getBool();
    OutFile out(path, append, fn);
    if (c[0]->isScalar()) {
        out.write(c[0]->getString());
    } else {
        std::string buf;
        for (INDEX i = 0; i < c[0]->size(); ++i) {
            buf += c[0]->getString(i);
            buf += '\n';
            if (buf.size() >= (1 << 20)) out.write(buf), buf.clear();
        }
        out.write(buf);
    }
    out.close();
    return new Void();
}

}  // namespace

const Family textWrite{{
    fn<"saveText", &saveTextFn>(2, 5, Kind::System, "saveText(obj, filename, [delimiter], [append], [header])"),
    fn<"saveTextFile", &saveTextFileFn>(2, 3, Kind::System, "saveTextFile(content, filename, [append])"),
}};

}  // namespace qrn::builtin
