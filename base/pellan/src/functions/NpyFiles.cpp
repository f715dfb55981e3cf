// NumPy's .npy files: saveAsNpy writes a vector or matrix of numbers, loadNpy
// reads one back (1-D as a vector, 2-D as a matrix), loadNpz the arrays of a
// .npz archive. Floating nulls are
// written as NaN and NaN is read as null.
#include <zip.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ContainerUtil.h"
#include "../storage/FileAccess.h"
#include "Dictionary.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "Matrix.h"
#include "Void.h"
#include "VectorUtil.h"
#include "../util/WholeFiles.h"

namespace qrn::builtin {

namespace {

// Maps an element type to its NumPy dtype text: little-endian "<" for multi-byte types and "|" for
// one-byte types, where byte order has no meaning. CHAR is written as a signed byte "i1". Any
// other type gives nullptr, which saveAsNpy treats as unsupported.
const char* descrOf(DATA_TYPE t) {
    switch (t) {
        case DT_BOOL: return "|b1";
        case DT_CHAR: return "|i1";
        case DT_SHORT: return "<i2";
        case DT_INT: return "<i4";
        case DT_LONG: return "<i8";
        case DT_FLOAT: return "<f4";
        case DT_DOUBLE: return "<f8";
        default: return nullptr;
    }
}

// Strips one leading "<", "|" or "=" and matches the rest, so "<f8" gives DOUBLE. A big-endian
// ">f8" keeps its ">" and falls through to VOID, which arrayOf rejects.
DATA_TYPE typeOfDescr(const std::string& d) {
    std::string k = d;
    if (!k.empty() && (k[0] == '<' || k[0] == '|' || k[0] == '=')) k = k.substr(1);
    if (k == "b1") return DT_BOOL;
    if (k == "i1") return DT_CHAR;
    if (k == "i2") return DT_SHORT;
    if (k == "i4") return DT_INT;
    if (k == "i8") return DT_LONG;
    if (k == "f4") return DT_FLOAT;
    if (k == "f8") return DT_DOUBLE;
    return DT_VOID;
}

// saveAsNpy(obj, filename): writes a numeric vector or matrix as a .npy file.
ConstantSP saveAsNpyFn(Call& c) {
    const ConstantSP& x = c[0];
    // The type is checked before the data is read, so descrOf is never null past this point.
    if (!(x->isVector() || x->isMatrix()) || !descrOf(x->getType()))
        c.fail("obj must be a BOOL, CHAR, SHORT, INT, LONG, FLOAT or DOUBLE vector or matrix");
    std::string path = requireText(c[1], c.name, "filename");
    dfs::checkFileAccess(c.heap, path, c.name);
    // A vector counts as rows = size with one column, but its shape is written 1-D.
    INDEX rows = x->isMatrix() ? x->rows() : x->size(), cols = x->isMatrix() ? x->columns() : 1;
    // A matrix gives "(3, 2)" and a vector gives "(5,)". The trailing comma makes a one-element
    // tuple in Python syntax.
    std::string shape = x->isMatrix() ? "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")"
                                      : "(" + std::to_string(rows) + ",)";
    // a matrix is column-major: Fortran order
    std::string header = std::string("{'descr': '") + descrOf(x->getType()) + "', 'fortran_order': " +
                         (x->isMatrix() ? "True" : "False") + ", 'shape': " + shape + ", }";
    // The 10 bytes are magic (6), version (2) and header length (2), plus one for the closing
    // newline. The padding makes the data start at a multiple of 64. For example, a 70-character
    // header gives a total of 81, so 47 spaces are added: 10 + 117 + 1 = 128.
    size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    // The explicit length of 8 keeps the embedded zero byte of version 1.0. Without it the string
    // would stop before that byte.
    std::string out("\x93NUMPY\x01\x00", 8);
    // Version 1.0 stores the header length in two bytes, low byte first.
    unsigned short len = static_cast<unsigned short>(header.size());
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += header;
    INDEX n = x->size();
    int unit = x->getUnitLength();
    // The values are copied as one raw block. A matrix is column-major, which matches the
    // fortran_order True written above.
    const char* data = static_cast<const char*>(static_cast<Vector*>(x.get())->getDataArray());
    // A null data array with elements present means the values are not in one contiguous block, so
    // the call fails.
    if (n > 0 && !data) c.fail("obj must be held in one block");
    size_t at = out.size();
    out.append(static_cast<size_t>(unit) * n, '\0');
    if (n > 0) std::memcpy(&out[at], data, static_cast<size_t>(unit) * n);
    // After the raw copy, each null of a floating type is overwritten with NaN at offset at + unit
    // * i. Integer and boolean nulls keep their stored values.
    if (x->getType() == DT_DOUBLE || x->getType() == DT_FLOAT) {
        for (INDEX i = 0; i < n; ++i) {
            if (!x->isNull(i)) continue;
            if (x->getType() == DT_DOUBLE) {
                double nan = std::nan("");
                std::memcpy(&out[at + 8 * i], &nan, 8);
            } else {
                float nan = std::nanf("");
                std::memcpy(&out[at + 4 * i], &nan, 4);
            }
        }
    }
    // An existing file at the path is replaced.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw IOException(std::string(c.name) + ": cannot open " + path + ": " + std::strerror(errno));
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();
    // The stream is checked after close, so a failure to flush buffered bytes is also reported.
    if (!f) throw IOException(std::string(c.name) + ": cannot write " + path);
    return new Void();
}

// Pulls one value out of the header's dictionary text without a full parse. A quoted value gives
// the text between the quotes. A parenthesised value gives the text inside, so "'shape': (3, 4)"
// gives "3, 4". Anything else runs up to the next comma or brace, so "'fortran_order': False,"
// gives "False". A missing key or colon gives "".
std::string field(const std::string& header, const std::string& key) {
    size_t k = header.find("'" + key + "'");
    if (k == std::string::npos) return "";
    size_t colon = header.find(':', k);
    if (colon == std::string::npos) return "";
    size_t b = header.find_first_not_of(' ', colon + 1);
    if (b == std::string::npos) return "";
    if (header[b] == '\'') return header.substr(b + 1, header.find('\'', b + 1) - b - 1);
    if (header[b] == '(') return header.substr(b + 1, header.find(')', b) - b - 1);
    // If neither a comma nor a brace follows, e is npos and the value runs to the end of the
    // header.
    size_t e = header.find_first_of(",}", b);
    return header.substr(b, e - b);
}

// The array of a .npy file's bytes: a scalar (0-D), vector (1-D) or matrix (2-D).
ConstantSP arrayOf(Call& c, const std::string& all) {
    // Ten bytes is the smallest version 1 preamble: magic, two version bytes and a two-byte
    // length.
    if (all.size() < 10 || all.compare(0, 6, "\x93NUMPY") != 0) c.fail("The file is not a .npy file");
    // Major version 1 stores the header length in two bytes at offsets 8 and 9. Any other major
    // version is read as a four-byte little-endian length at offsets 8 to 11.
    int major = static_cast<unsigned char>(all[6]);
    size_t len, start;
    if (major == 1) {
        len = static_cast<unsigned char>(all[8]) | static_cast<unsigned char>(all[9]) << 8;
        start = 10;
    } else {
        if (all.size() < 12) c.fail("The file is not a .npy file");
        len = 0;
        // Builds the length from the most significant byte, all[11], down to all[8].
        for (int k = 3; k >= 0; --k) len = len << 8 | static_cast<unsigned char>(all[8 + k]);
        start = 12;
    }
    if (start + len > all.size()) c.fail("The file's header is cut short");
    std::string header = all.substr(start, len);
    std::string descr = field(header, "descr"), order = field(header, "fortran_order"), shape = field(header, "shape");
    DATA_TYPE t = typeOfDescr(descr);
    if (t == DT_VOID) c.fail("The element type " + descr + " is not supported (numbers and booleans, little-endian)");
    std::vector<long long> dims;
    // The shape text is split on commas and blank pieces are skipped. "3, 4" gives {3, 4}, "5,"
    // gives {5}, and an empty "()" gives no dimensions, which is a 0-D scalar.
    std::stringstream ss(shape);
    std::string part;
    while (std::getline(ss, part, ',')) {
        size_t b = part.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        dims.push_back(std::stoll(part.substr(b)));
    }
    if (dims.size() > 2) c.fail("Only 0-D, 1-D and 2-D arrays can be loaded");
    bool scalar = dims.empty();
    // A scalar is read as a one-element vector and unwrapped with get(0) at the end.
    if (scalar) dims.push_back(1);
    long long n = 1;
    for (long long d : dims) {
        // Each dimension is at most INT_MAX, so the product of two of them fits in a long long
        // before the total is checked.
        if (d < 0 || d > INT_MAX) c.fail("The array is too large");
        n *= d;
    }
    if (n > INT_MAX) c.fail("The array is too large");
    int unit = t == DT_BOOL || t == DT_CHAR ? 1 : t == DT_SHORT ? 2 : t == DT_INT || t == DT_FLOAT ? 4 : 8;
    size_t dataAt = start + len;
    // The header bounds check above ensures dataAt is not past the end, so this subtraction cannot
    // wrap. Bytes beyond the shape's elements are ignored.
    if (all.size() - dataAt < static_cast<size_t>(n) * unit) c.fail("The file holds fewer elements than its shape");
    const char* src = all.data() + dataAt;
    bool fortran = order == "True";
    VectorSP out;
    if (dims.size() == 1) {
        out = Util::createVector(t, static_cast<INDEX>(n));
    } else {
        // The matrix is created with columns (dims[1]) before rows (dims[0]), the same order
        // matrixValue uses.
        out = Util::createMatrix(t, static_cast<int>(dims[1]), static_cast<int>(dims[0]), static_cast<int>(dims[1]));
    }
    if (out.isNull()) throw MemoryException();
    char* dst = static_cast<char*>(out->getDataArray());
    if (n > 0) {
        // 1-D data and Fortran-order data already match the column-major layout, so one block copy
        // is enough.
        if (dims.size() == 1 || fortran) {
            std::memcpy(dst, src, static_cast<size_t>(n) * unit);
        } else {  // row-major into column-major
            // Transposes C-order data. Element (r, k) at source r * cols + k goes to k * rows + r.
            // With 2 rows and 3 columns, source index 1, which is (0, 1), lands at index 2.
            long long rows = dims[0], cols = dims[1];
            for (long long r = 0; r < rows; ++r)
                for (long long k = 0; k < cols; ++k)
                    std::memcpy(dst + (k * rows + r) * unit, src + (r * cols + k) * unit, unit);
        }
    }
    // For floating types, NaN becomes the type's null. For other types, the scan only looks for a
    // stored value that already reads as null, stopping at the first one.
    bool nulls = false;
    if (t == DT_DOUBLE || t == DT_FLOAT) {
        for (long long i = 0; i < n; ++i) {
            if (t == DT_DOUBLE) {
                double* p = reinterpret_cast<double*>(dst) + i;
                if (std::isnan(*p)) *p = DOUBLE_NULL, nulls = true;
            } else {
                float* p = reinterpret_cast<float*>(dst) + i;
                if (std::isnan(*p)) *p = FLOAT_NULL, nulls = true;
            }
        }
    } else {
        for (long long i = 0; i < n && !nulls; ++i) nulls = out->isNull(static_cast<INDEX>(i));
    }
    // The null flag records whether any element is null.
    out->setNullFlag(nulls);
    return scalar ? out->get(0) : ConstantSP(out);
}

// loadNpy(filename): a vector (1-D) or matrix (2-D) from a .npy file of numbers.
ConstantSP loadNpyFn(Call& c) {
    std::string path = requireText(c[0], c.name, "filename");
    dfs::checkFileAccess(c.heap, path, c.name);
    // The whole file is read into memory and parsed from that buffer.
    std::string all = files::wholeFileFor(c.name, path);
    return arrayOf(c, all);
}

// Owns the open archive and discards it, writing nothing, when the object goes out of scope. This
// includes stack unwinding from an exception.
struct ZipArchive {
    zip_t* z = nullptr;
    ~ZipArchive() {
        if (z) zip_discard(z);
    }
};

// loadNpz(filename): the arrays of a .npz archive (numpy.savez or savez_compressed) as a dictionary from
// each array's name to its scalar, vector or matrix, in the archive's order.
ConstantSP loadNpzFn(Call& c) {
    std::string path = requireText(c[0], c.name, "filename");
    dfs::checkFileAccess(c.heap, path, c.name);
    int err = 0;
    ZipArchive archive;
    archive.z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!archive.z) {
        zip_error_t e;
        // Turns libzip's numeric error code into message text.
        zip_error_init_with_code(&e, err);
        std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        // Missing, unopenable or unreadable files are reported as I/O errors. Any other code means
        // the file is not a valid zip archive.
        if (err == ZIP_ER_NOENT || err == ZIP_ER_OPEN || err == ZIP_ER_READ)
            throw IOException(std::string(c.name) + ": cannot open " + path + ": " + why);
        c.fail("the file is not a .npz archive: " + why);
    }
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
    zip_int64_t entries = zip_get_num_entries(archive.z, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive.z, i, 0, &st) != 0) c.fail("the archive's directory cannot be read");
        std::string name = st.name;
        // Directory entries, whose names end in "/", hold no array and are skipped.
        if (!name.empty() && name.back() == '/') continue;
        // Caps the entry's uncompressed size at INT_MAX * 8 bytes before the buffer is allocated.
        if (st.size > static_cast<zip_uint64_t>(INT_MAX) * 8) c.fail("the array " + name + " is too large");
        std::string bytes(static_cast<size_t>(st.size), '\0');
        zip_file_t* f = zip_fopen_index(archive.z, i, 0);
        if (!f) c.fail("the array " + name + " cannot be read: " + zip_strerror(archive.z));
        // An empty entry skips the read. A short read counts as a damaged array.
        zip_int64_t got = st.size ? zip_fread(f, bytes.data(), st.size) : 0;
        zip_fclose(f);
        if (got != static_cast<zip_int64_t>(st.size)) c.fail("the array " + name + " is damaged");
        // "x.npy" becomes the key "x". A name that is exactly ".npy" is kept as it is.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0) name.resize(name.size() - 4);
        d->set(new String(name), arrayOf(c, bytes));
    }
    return d;
}

}  // namespace

// Each function is registered with a fixed argument count of its own.
const Family npyFiles{{
    fn<"saveAsNpy", &saveAsNpyFn>(2, 2, Kind::System, "saveAsNpy(obj, filename)"),
    fn<"loadNpy", &loadNpyFn>(1, 1, Kind::System, "loadNpy(filename)"),
    fn<"loadNpz", &loadNpzFn>(1, 1, Kind::System, "loadNpz(filename)"),
}};

}  // namespace qrn::builtin
