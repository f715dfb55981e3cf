/*
 * Serializes a Constant tree to a DataOutputStream in the marshal format. write dispatches on data
 * form. Every value starts with a header, a flag short and a version byte, followed by a
 * form-specific body. Array vector values, matrix labels, set keys, dictionary keys and values,
 * table columns and ANY vector elements recurse through write, which counts nesting depth against
 * MAX_DEPTH. Fixed-width elements stream through one reusable scratch block that block grows. A
 * stream error or an unsupported value throws MarshalError with an IO_ERR status.
 */
#include <algorithm>
#include <unordered_map>

#include "MarshalCodec.h"
#include "MarshalValues.h"
#include "Marshal.h"

namespace qrn {
namespace marshal {

namespace {

// Moves a vector's elements block by block: `fetch(start, len, buf)` answers
// a pointer to len elements (the vector's own storage or buf).
template <class T, class Fetch>
void copyBlocks(DataOutputStream& out, char* block, INDEX n, Fetch fetch, void (*fail)(IO_ERR)) {
    // Each pass moves at most BLOCK elements. With n = BLOCK + 3 the loop runs twice and the
    // second pass writes 3 elements; with n = 0 nothing is written. fetch may answer the vector's
    // own storage, so the bytes are written from p, not buf.
    T* buf = reinterpret_cast<T*>(block);
    constexpr int per = BLOCK;
    for (INDEX start = 0; start < n; start += per) {
        int len = std::min<INDEX>(per, n - start);
        const T* p = fetch(start, len, buf);
        IO_ERR err = out.writeBytes(p, (std::size_t)len * sizeof(T));
        if (err != OK) fail(err);
    }
}

[[noreturn]] void streamFailed(IO_ERR err) {
    throw MarshalError{err, std::string("The output stream refused bytes: ") + ioErrorText(err)};
}

// Validation failures carry INVALIDDATA, so a caller testing the status can tell them apart from
// the stream's own errors.
[[noreturn]] void refuse(const std::string& message) { throw MarshalError{INVALIDDATA, message}; }

}  // namespace

ValueWriter::ValueWriter(DataOutputStream& out) : out_(out) {}

char* ValueWriter::block(INDEX n, std::size_t width) {
    // Sized to the largest block used so far: a one-row table costs a few bytes.
    std::size_t bytes = (std::size_t)std::min<INDEX>(n, BLOCK) * width;
    // The buffer only grows: a later, smaller request reuses it, so the returned block may be
    // larger than asked.
    if (bytes > blockBytes_) {
        block_.reset(new char[bytes]);
        blockBytes_ = bytes;
    }
    return block_.get();
}

void ValueWriter::put(IO_ERR err) {
    // Every stream write goes through put, which turns a non-OK status into a MarshalError.
    if (err != OK) streamFailed(err);
}

void ValueWriter::header(int form, int type) {
    // makeFlag combines form and type into the short written first; the version byte follows it.
    put(out_.writeShort(makeFlag(form, type)));
    put(out_.writeChar((char)MARSHAL_VERSION));
}

void ValueWriter::write(const ConstantSP& value) {
    if (value.isNull()) refuse("Cannot marshal an empty value.");
    // depth_ rises on each nested write and falls on return, so it measures the current nesting,
    // not the total number of values.
    if (++depth_ > MAX_DEPTH) refuse("Cannot marshal a value nested more than 128 levels deep.");
    const Constant& v = *value;
    int type = v.getType();
    switch (v.getForm()) {
        case DF_SCALAR: scalar(v); break;
        case DF_VECTOR:
        case DF_PAIR:
            // Array types take their own path: they are written as DF_VECTOR with the row end
            // offsets, then the values as a nested value. A pair of them is refused.
            if (isArrayType(type)) {
                if (v.getForm() != DF_VECTOR) refuse("Cannot marshal a pair of arrays.");
                arrayVector(v, type);
            } else {
                if (!Util::isAnyVectorType(type) && !isMarshallableElement(type))
                    refuse("Cannot marshal a vector of " + typeText(type) + ".");
                // Vectors and pairs share this body; only the form in the header differs.
                header(v.getForm(), type);
                vectorBody(v, type, v.size());
            }
            break;
        case DF_MATRIX: matrix(v); break;
        case DF_SET: set(v); break;
        case DF_DICTIONARY: dictionary(v); break;
        case DF_TABLE: table(v); break;
        default: refuse("Cannot marshal a value of data form " + std::to_string((int)v.getForm()) + ".");
    }
    --depth_;
}

void ValueWriter::scalar(const Constant& v) {
    int type = v.getType();
    // VOID and DURATION are accepted here in addition to the element types.
    if (type != DT_VOID && type != DT_DURATION && !isMarshallableElement(type))
        refuse("Cannot marshal a scalar of " + typeText(type) + ".");
    header(DF_SCALAR, type);
    switch (type) {
        case DT_VOID:
            // One flag byte: bit 1 for nothing, bit 2 for a default void. A nothing that is also
            // default writes 3.
            put(out_.writeChar((char)((v.isNothing() ? 1 : 0) | (isDefaultVoid(v) ? 2 : 0))));
            return;
        case DT_BOOL: put(out_.writeChar(v.getBool())); return;
        case DT_CHAR: put(out_.writeChar(v.getChar())); return;
        case DT_SHORT: put(out_.writeShort(v.getShort())); return;
        case DT_FLOAT: put(out_.writeFloat(v.getFloat())); return;
        case DT_DOUBLE: put(out_.writeDouble(v.getDouble())); return;
        case DT_STRING:
        case DT_SYMBOL:
        case DT_BLOB: {
            std::string s = v.getString();
            put(out_.writeString(s));
            return;
        }
        case DT_DURATION: {
            int unit, length;
            durationParts(v, unit, length);
            put(out_.writeInt(unit));
            put(out_.writeInt(length));
            return;
        }
        case DT_DECIMAL32:
        case DT_DECIMAL64:
        case DT_DECIMAL128: {
            // The scale is written as one byte before the unscaled value, and it is also passed to
            // the getters so they answer at the value's own scale.
            int scale = v.getExtraParam();
            put(out_.writeChar((char)scale));
            if (type == DT_DECIMAL32) put(out_.writeInt(v.getDecimal32(scale)));
            else if (type == DT_DECIMAL64) put(out_.writeLong(v.getDecimal64(scale)));
            else {
                int128 raw = v.getDecimal128(scale);
                // The 16 bytes are written straight from memory, in host order.
                put(out_.writeBytes(&raw, 16));
            }
            return;
        }
        default: break;
    }
    // Any other type is chosen by width alone: 4 bytes through getInt, 8 through getLong, 16 as
    // raw bytes. Every other width is refused.
    switch (Util::getTypeWidth(type)) {
        case 4: put(out_.writeInt(v.getInt())); return;
        case 8: put(out_.writeLong(v.getLong())); return;
        case 16: {
            int128 raw = v.getInt128();
            put(out_.writeBytes(&raw, 16));
            return;
        }
        default: refuse("Cannot marshal a scalar of " + typeText(type) + ".");
    }
}

void ValueWriter::vectorBody(const Constant& v, int type, INDEX n) {
    bool objects = Util::isAnyVectorType(type);
    if (!objects && !isMarshallableElement(type)) refuse("Cannot marshal a vector of " + typeText(type) + ".");
    // Layout: the count, then a scale byte for decimals, then a tuple byte for ANY-type vectors,
    // then the elements.
    put(out_.writeInt(n));
    if (isDecimalType(type)) put(out_.writeChar((char)v.getExtraParam()));
    if (objects) put(out_.writeChar(isTupleVector(v) ? 1 : 0));
    elements(v, type, n);
}

void ValueWriter::elements(const Constant& v, int type, INDEX n) {
    if (type == DT_STRING || type == DT_BLOB) stringElements(v, n);
    else if (type == DT_SYMBOL) symbolElements(v, n);
    else if (Util::isAnyVectorType(type)) {
        // Each element is a full value with its own header, so ANY vectors recurse and add to the
        // depth count.
        for (INDEX i = 0; i < n; i++) write(v.get(i));
    } else fixedElements(v, type, n);
}

void ValueWriter::fixedElements(const Constant& v, int type, INDEX n) {
    // Reserves the whole fixed-width size up front, so the block writes do not grow the stream
    // piecemeal.
    put(out_.reserve((std::size_t)n * Util::getTypeWidth(type)));
    DataOutputStream& o = out_;
    // Width 16 is the widest fixed element, so one block serves every case below.
    char* b = block(n, 16);
    switch (type) {
        case DT_BOOL:
            copyBlocks<char>(o, b, n, [&](INDEX s, int l, char* buf) { return v.getBoolConst(s, l, buf); }, streamFailed);
            return;
        case DT_CHAR:
            copyBlocks<char>(o, b, n, [&](INDEX s, int l, char* buf) { return v.getCharConst(s, l, buf); }, streamFailed);
            return;
        case DT_SHORT:
            copyBlocks<short>(o, b, n, [&](INDEX s, int l, short* buf) { return v.getShortConst(s, l, buf); },
                              streamFailed);
            return;
        case DT_FLOAT:
            copyBlocks<float>(o, b, n, [&](INDEX s, int l, float* buf) { return v.getFloatConst(s, l, buf); },
                              streamFailed);
            return;
        case DT_DOUBLE:
            copyBlocks<double>(o, b, n, [&](INDEX s, int l, double* buf) { return v.getDoubleConst(s, l, buf); },
                               streamFailed);
            return;
        case DT_DECIMAL32: {
            int scale = v.getExtraParam();
            copyBlocks<int>(o, b, n, [&](INDEX s, int l, int* buf) { return v.getDecimal32Const(s, l, scale, buf); },
                            streamFailed);
            return;
        }
        case DT_DECIMAL64: {
            int scale = v.getExtraParam();
            copyBlocks<long long>(
                o, b, n, [&](INDEX s, int l, long long* buf) { return v.getDecimal64Const(s, l, scale, buf); },
                streamFailed);
            return;
        }
        case DT_DECIMAL128: {
            int scale = v.getExtraParam();
            copyBlocks<int128>(
                o, b, n, [&](INDEX s, int l, int128* buf) { return v.getDecimal128Const(s, l, scale, buf); },
                streamFailed);
            return;
        }
        default: break;
    }
    switch (Util::getTypeWidth(type)) {
        case 4:
            copyBlocks<int>(o, b, n, [&](INDEX s, int l, int* buf) { return v.getIntConst(s, l, buf); }, streamFailed);
            return;
        case 8:
            copyBlocks<long long>(o, b, n, [&](INDEX s, int l, long long* buf) { return v.getLongConst(s, l, buf); },
                                  streamFailed);
            return;
        case 16:
            copyBlocks<int128>(
                o, b, n,
                [&](INDEX s, int l, int128* buf) {
                    return reinterpret_cast<const int128*>(
                        v.getBinaryConst(s, l, 16, reinterpret_cast<unsigned char*>(buf)));
                },
                streamFailed);
            return;
        default: refuse("Cannot marshal a vector of " + typeText(type) + ".");
    }
}

void ValueWriter::stringElements(const Constant& v, INDEX n) {
    QuorinString** buf = reinterpret_cast<QuorinString**>(block(n, sizeof(QuorinString*)));
    for (INDEX start = 0; start < n; start += BLOCK) {
        int len = std::min<INDEX>(BLOCK, n - start);
        QuorinString** p = v.getStringConst(start, len, buf);
        // Each string is written from its data pointer and explicit size.
        for (int i = 0; i < len; i++) put(out_.writeString(p[i]->data(), p[i]->size()));
    }
}

// Writes only the symbols the vector uses, in order of first use, so the
// bytes do not depend on what else the vector's symbol base holds.
void ValueWriter::symbolElements(const Constant& v, INDEX n) {
    std::vector<int> codes((std::size_t)n);
    std::vector<std::string> symbols;
    std::unordered_map<std::string, int> seen;
    QuorinString** buf = reinterpret_cast<QuorinString**>(block(n, sizeof(QuorinString*)));
    for (INDEX start = 0; start < n; start += BLOCK) {
        int len = std::min<INDEX>(BLOCK, n - start);
        QuorinString** p = v.getStringConst(start, len, buf);
        for (int i = 0; i < len; i++) {
            // try_emplace keeps the first position of each text, and fresh is true only on first
            // sight, so a repeated symbol reuses its code. For rows a, b, a the symbols are a, b
            // and the codes 0, 1, 0.
            auto [it, fresh] = seen.try_emplace(p[i]->getString(), (int)symbols.size());
            if (fresh) symbols.push_back(it->first);
            codes[start + i] = it->second;
        }
    }
    put(out_.writeInt((int)symbols.size()));
    for (const std::string& s : symbols) put(out_.writeString(s));
    // Layout: the symbol count, the symbols, then n int codes as raw bytes.
    put(out_.writeBytes(codes.data(), codes.size() * sizeof(int)));
}

void ValueWriter::arrayVector(const Constant& v, int type) {
    int elem = type - ARRAY_TYPE_BASE;
    if (!isMarshallableElement(elem))
        refuse("Cannot marshal an array vector of " + typeText(elem) + ".");
    ConstantSP ends, values;
    arrayVectorParts(v, ends, values);
    INDEX rows = ends->size();
    // The header comes after the parts are fetched, so a refused array vector leaves no header
    // bytes behind.
    header(DF_VECTOR, type);
    put(out_.writeInt(rows));
    // The rows end offsets go out as ints, then the value vector as a nested value with its own
    // header.
    copyBlocks<int>(out_, block(rows, sizeof(int)), rows,
                    [&](INDEX s, int l, int* buf) { return ends->getIntConst(s, l, buf); }, streamFailed);
    write(values);
}

void ValueWriter::matrix(const Constant& v) {
    int type = v.getType();
    if (!isMarshallableElement(type)) refuse("Cannot marshal a matrix of " + typeText(type) + ".");
    INDEX rows = v.rows(), cols = v.columns();
    ConstantSP rowLabels = v.getRowLabel(), colLabels = v.getColumnLabel();
    // A missing label, or one of type VOID, counts as absent.
    bool hasRow = !rowLabels.isNull() && rowLabels->getType() != DT_VOID;
    bool hasCol = !colLabels.isNull() && colLabels->getType() != DT_VOID;
    header(DF_MATRIX, type);
    put(out_.writeInt(rows));
    put(out_.writeInt(cols));
    // Bit 1 marks row labels and bit 2 column labels; both present gives 3.
    put(out_.writeChar((char)((hasRow ? 1 : 0) | (hasCol ? 2 : 0))));
    if (hasRow) write(rowLabels);
    if (hasCol) write(colLabels);
    // The cells, column-major, as a vector value of their own.
    header(DF_VECTOR, type);
    // n is rows * cols, so a 3 by 2 matrix writes a cell vector of 6 elements.
    vectorBody(v, type, rows * cols);
}

void ValueWriter::set(const Constant& v) {
    // The set's keys are written as one nested value after the header.
    header(DF_SET, v.getType());
    write(v.keys());
}

void ValueWriter::dictionary(const Constant& v) {
    header(DF_DICTIONARY, v.getType());
    // The key type, the value type (the dictionary's own type) and an ordered flag, one byte each,
    // come before the keys and then the values.
    put(out_.writeChar((char)v.getKeyType()));
    put(out_.writeChar((char)v.getType()));
    put(out_.writeChar(isOrderedDictionary(v) ? 1 : 0));
    write(v.keys());
    write(v.values());
}

void ValueWriter::table(const Constant& v) {
    std::string name;
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    tableParts(v, name, names, columns);
    header(DF_TABLE, v.getType());
    // The table name, the column count and the column names, then each column as a nested value in
    // the order tableParts gives.
    put(out_.writeString(name));
    put(out_.writeInt((int)names.size()));
    for (const std::string& n : names) put(out_.writeString(n));
    for (const ConstantSP& c : columns) write(c);
}

}  // namespace marshal
}  // namespace qrn
