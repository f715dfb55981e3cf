/*
 * Gives typed, per-column access to a table's current row. The constructor looks at each column's
 * raw type once and attaches one Column reader with a matching fetch function; array columns and
 * some raw types get none. Getters pick the reader for the requested type, widen int to long and
 * float to double, and throw through wrongType when the column has no fitting reader. The row read
 * is row_, which the getters only read.
 */
#include "ResultSet.h"

#include "ScalarUtil.h"
#include "Table.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Each fetch is a plain function that calls the typed getter, so a Column reader needs no
// knowledge of the type.
const char* boolFetch(const Vector* v, int start, int count, char* buf) { return v->getBoolConst(start, count, buf); }
const char* charFetch(const Vector* v, int start, int count, char* buf) { return v->getCharConst(start, count, buf); }
const short* shortFetch(const Vector* v, int start, int count, short* buf) {
    return v->getShortConst(start, count, buf);
}
const int* intFetch(const Vector* v, int start, int count, int* buf) { return v->getIntConst(start, count, buf); }
const long long* longFetch(const Vector* v, int start, int count, long long* buf) {
    return v->getLongConst(start, count, buf);
}
const float* floatFetch(const Vector* v, int start, int count, float* buf) {
    return v->getFloatConst(start, count, buf);
}
const double* doubleFetch(const Vector* v, int start, int count, double* buf) {
    return v->getDoubleConst(start, count, buf);
}
QuorinString* const* stringFetch(const Vector* v, int start, int count, QuorinString** buf) {
    return v->getStringConst(start, count, buf);
}
template <class T>
const T* binaryFetch(const Vector* v, int start, int count, T* buf) {
    return reinterpret_cast<const T*>(
        v->getBinaryConst(start, count, sizeof(T), reinterpret_cast<unsigned char*>(buf)));
}

}  // namespace

ResultSet::ResultSet(const ObjectPtr<Table>& table)
    : table_(table), rows_(table->rows()), columnCount_(table->columns()) {
    columns_.resize(columnCount_);
    for (int i = 0; i < columnCount_; ++i) {
        Entry& entry = columns_[i];
        ConstantSP column = table_->getColumn(i);
        // Every column is assumed to be a Vector.
        entry.column = VectorSP(static_cast<Vector*>(column.get()));
        DATA_TYPE raw = column->getRawType();
        // rawTypes_ gets an entry for every column, array columns included, so its indices match
        // columns_.
        rawTypes_.push_back(raw);
        const VectorSP& v = entry.column;
        // Array columns get no reader, so every getter throws for them.
        if (raw >= ARRAY_TYPE_BASE) continue;
        switch (static_cast<int>(raw)) {
            case DT_BOOL: entry.charReader.reset(new Column<char>(v, boolFetch)); break;
            case DT_CHAR: entry.charReader.reset(new Column<char>(v, charFetch)); break;
            case DT_SHORT: entry.shortReader.reset(new Column<short>(v, shortFetch)); break;
            case DT_INT:
                // A SYMBOL column stores INT codes: it is read as text.
                if (column->getType() == DT_SYMBOL)
                    entry.stringReader.reset(new Column<QuorinString*>(v, stringFetch));
                else
                    entry.intReader.reset(new Column<int>(v, intFetch));
                break;
            case DT_LONG:
            // Timestamps share the long reader, so getLong returns the stored number.
            case DT_TIMESTAMP: entry.longReader.reset(new Column<long long>(v, longFetch)); break;
            case DT_FLOAT: entry.floatReader.reset(new Column<float>(v, floatFetch)); break;
            case DT_DOUBLE: entry.doubleReader.reset(new Column<double>(v, doubleFetch)); break;
            case DT_STRING:
            // BLOB columns are read as strings too.
            case DT_BLOB: entry.stringReader.reset(new Column<QuorinString*>(v, stringFetch)); break;
            case DT_INT128: entry.guidReader.reset(new Column<Guid>(v, binaryFetch<Guid>)); break;
            case 33:
                // Raw type 33 gets a 4- or 8-byte binary reader by unit length; any other length
                // leaves the column with no reader.
                if (v->getUnitLength() == 4)
                    entry.code4Reader.reset(new Column<int>(v, binaryFetch<int>));
                else if (v->getUnitLength() == 8)
                    entry.code8Reader.reset(new Column<long long>(v, binaryFetch<long long>));
                break;
            case DT_DECIMAL128: entry.decimal128Reader.reset(new Column<int128>(v, binaryFetch<int128>)); break;
            // Any other raw type fails construction for the whole table.
            default: throw RuntimeException("ResultSet doesn't support data type " + Util::getDataTypeString(raw));
        }
    }
}

ResultSet::~ResultSet() = default;

void ResultSet::wrongType(int column, const char* expected) const {
    throw RuntimeException("the data for index " + std::to_string(column) + " must be type of " + expected);
}

long long ResultSet::getLong(int column) {
    Entry& e = columns_[column];
    // Int columns are widened to long. SYMBOL columns have only a string reader, so getLong throws
    // for them.
    if (e.longReader) return e.longReader->at(static_cast<int>(row_));
    if (e.intReader) return e.intReader->at(static_cast<int>(row_));
    wrongType(column, "long or int");
}

double ResultSet::getDouble(int column) {
    Entry& e = columns_[column];
    if (e.doubleReader) return e.doubleReader->at(static_cast<int>(row_));
    // Float columns are widened to double.
    if (e.floatReader) return e.floatReader->at(static_cast<int>(row_));
    wrongType(column, "double or float");
}

int ResultSet::getInt(int column) {
    Entry& e = columns_[column];
    if (e.intReader) return e.intReader->at(static_cast<int>(row_));
    // Only int columns pass; long and SYMBOL columns throw.
    wrongType(column, "int");
}

std::string ResultSet::getString(int column) {
    Entry& e = columns_[column];
    // wrongType always throws, so s is read only when a string reader exists. The text is copied
    // out.
    if (!e.stringReader) wrongType(column, "string");
    const QuorinString* s = e.stringReader->at(static_cast<int>(row_));
    return std::string(s->data(), s->size());
}

int128 ResultSet::getDecimal128(int column) {
    Entry& e = columns_[column];
    // Only DECIMAL128 columns are accepted, with no widening from other types.
    if (e.decimal128Reader) return e.decimal128Reader->at(static_cast<int>(row_));
    wrongType(column, "decimal128");
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
