// Files of fixed-width binary records (loadRecord): each record holds the
// schema's fields one after another, little-endian and without padding.
// Numbers take their type's width; a text field takes the width the schema
// gives it and ends at its first zero byte. An integer field holding its
// type's smallest value and a NaN float read as null.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "FunctionSupport.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "VectorUtil.h"
#include "../storage/FileAccess.h"
#include "../util/WholeFiles.h"

namespace qrn::builtin {

namespace {

// One schema field, with its byte width and its byte offset from the record's start. Offsets
// accumulate, so the fields lie back to back.
struct FieldSpec {
    std::string name;
    DATA_TYPE type;
    int width;
    int offset;
};

// Bytes of a field of the type, 0 for a text type (its width comes from the schema).
int widthOf(DATA_TYPE t) {
    switch (t) {
        case DT_BOOL: case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_INT: case DT_FLOAT: case DT_DATE: case DT_MONTH: case DT_TIME: case DT_MINUTE: case DT_SECOND:
        case DT_DATETIME: case DT_DATEHOUR: return 4;
        case DT_LONG: case DT_DOUBLE: case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP: return 8;
        // Any other type returns -1, which readSchema rejects.
        default: return -1;
    }
}

std::vector<FieldSpec> readSchema(Call& c) {
    const ConstantSP& s = c[1];
    if (s.isNull() || !s->isTable()) c.fail("schema must be a table with the columns name and type (and length for texts)");
    auto* t = static_cast<Table*>(s.get());
    // A missing column gives a null pointer instead of failing, which makes length optional.
    auto column = [t](const char* name) { return t->getColumnIndex(name) >= 0 ? t->getColumn(name) : ConstantSP(); };
    ConstantSP names = column("name"), types = column("type"), lengths = column("length");
    if (names.isNull() || types.isNull()) c.fail("schema must be a table with the columns name and type (and length for texts)");
    std::vector<FieldSpec> fields;
    int offset = 0;
    // Each row of the schema is one field, counted by the type column.
    for (INDEX i = 0; i < types->size(); ++i) {
        FieldSpec f;
        f.name = names->getString(i);
        std::string tn = types->getString(i);
        f.type = Util::getDataType(tn);
        // A text type needs a positive length; a missing or null length counts as 0 and fails.
        if (f.type == DT_STRING || f.type == DT_SYMBOL || f.type == DT_BLOB) {
            long long len = lengths.isNull() || lengths->isNull(i) ? 0 : lengths->getLong(i);
            if (len <= 0) c.fail("schema's text field " + f.name + " needs a positive length");
            f.width = static_cast<int>(len);
        } else {
            // VOID and any type without a fixed width fail the call.
            f.width = f.type == DT_VOID ? -1 : widthOf(f.type);
            if (f.width < 0) c.fail("schema's type " + tn + " of field " + f.name + " cannot be read from records");
        }
        // Example: INT, DOUBLE and STRING of length 10 get offsets 0, 4 and 12, for a record size
        // of 22.
        f.offset = offset;
        offset += f.width;
        fields.push_back(f);
    }
    if (fields.empty()) c.fail("schema must name at least one field");
    return fields;
}

template <class T>
T readAt(const char* p) {
    // memcpy reads the bytes at any alignment, in the host's byte order.
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// loadRecord(filename, schema, [skipBytes=0], [count]): a table of the file's fixed-width binary records,
// after skipBytes bytes, count records at most (all when not given).
ConstantSP loadRecordFn(Call& c) {
    std::string path = requireText(c[0], c.name, "filename");
    dfs::checkFileAccess(c.heap, path, c.name);
    std::vector<FieldSpec> fields = readSchema(c);
    // An absent or null skipBytes means 0.
    long long skip = c.size() > 2 && !c[2]->isNull() ? requireInteger(c[2], c.name, "skipBytes") : 0;
    if (skip < 0) c.fail("skipBytes must not be negative");
    long long limit = -1;
    if (c.size() > 3 && !c[3]->isNull()) {
        limit = requireInteger(c[3], c.name, "count");
        if (limit < 0) c.fail("count must not be negative");
    }
    std::string bytes = files::wholeFileFor(c.name, path);
    size_t recordSize = fields.back().offset + fields.back().width;
    // A skip at or past the file's end leaves no body, which gives a table with no rows.
    size_t body = static_cast<size_t>(skip) < bytes.size() ? bytes.size() - skip : 0;
    // A trailing partial record fails only when it would be read, that is, when count is absent or
    // exceeds the whole records. Example: record size 22 and a body of 50 bytes hold 2 whole
    // records; count 2 passes, but no count fails.
    if (body % recordSize != 0 && (limit < 0 || static_cast<size_t>(limit) > body / recordSize))
        c.fail("the file's " + std::to_string(body) + " bytes after skipBytes are not whole records of " +
               std::to_string(recordSize) + " bytes");
    long long n = static_cast<long long>(body / recordSize);
    if (limit >= 0 && limit < n) n = limit;
    if (n > INT_MAX) c.fail("the file holds too many records");
    const char* base = bytes.data() + skip;
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    for (const FieldSpec& f : fields) {
        VectorSP v = Util::createVector(f.type, static_cast<INDEX>(n));
        // A vector that cannot be created is thrown as a MemoryException.
        if (v.isNull()) throw MemoryException();
        bool nulls = false;
        for (long long r = 0; r < n; ++r) {
            const char* p = base + r * recordSize + f.offset;
            INDEX i = static_cast<INDEX>(r);
            // widthOf is 0 for text types, which routes them to the default case; every other type
            // switches on its byte width.
            switch (widthOf(f.type) > 0 ? f.width : 0) {
                case 1: {
                    char b = *p;
                    // For BOOL, CHAR_MIN stays as null and any other nonzero byte becomes 1.
                    if (f.type == DT_BOOL) b = b == CHAR_MIN ? CHAR_MIN : b != 0;
                    static_cast<char*>(v->getDataArray())[i] = b;
                    nulls |= b == CHAR_MIN;
                    break;
                }
                case 2: {
                    short x = readAt<short>(p);
                    static_cast<short*>(v->getDataArray())[i] = x;
                    nulls |= x == SHRT_MIN;
                    break;
                }
                case 4:
                    if (f.type == DT_FLOAT) {
                        float x = readAt<float>(p);
                        // A NaN float becomes FLOAT_NULL, so it is counted as null.
                        if (std::isnan(x)) x = FLOAT_NULL;
                        static_cast<float*>(v->getDataArray())[i] = x;
                        nulls |= x == FLOAT_NULL;
                    } else {
                        int x = readAt<int>(p);
                        static_cast<int*>(v->getDataArray())[i] = x;
                        nulls |= x == INT_MIN;
                    }
                    break;
                case 8:
                    if (f.type == DT_DOUBLE) {
                        double x = readAt<double>(p);
                        // A NaN double becomes DOUBLE_NULL.
                        if (std::isnan(x)) x = DOUBLE_NULL;
                        static_cast<double*>(v->getDataArray())[i] = x;
                        nulls |= x == DOUBLE_NULL;
                    } else {
                        long long x = readAt<long long>(p);
                        static_cast<long long*>(v->getDataArray())[i] = x;
                        nulls |= x == LONG_MIN;
                    }
                    break;
                default: {  // text
                    // Text ends at the first zero byte within the field's width, or runs the full
                    // width if there is none. Empty text counts as null.
                    const char* z = static_cast<const char*>(std::memchr(p, 0, f.width));
                    std::string text(p, z ? z - p : f.width);
                    v->setString(i, text);
                    nulls |= text.empty();
                }
            }
        }
        v->setNullFlag(nulls);
        names.push_back(f.name);
        columns.push_back(v);
    }
    ObjectPtr<Table> t = Util::createTable(names, columns);
    // A failure to build the table is reported as repeated field names.
    if (t.isNull()) c.fail("schema's names must be distinct");
    return t;
}

}  // namespace

// Registers loadRecord with 2 to 4 arguments.
const Family binaryRecords{{
    fn<"loadRecord", &loadRecordFn>(2, 4, Kind::System, "loadRecord(filename, schema, [skipBytes=0], [count])"),
}};

}  // namespace qrn::builtin
