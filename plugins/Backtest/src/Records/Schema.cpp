/*
 * Binds a table to a list of fields and reads its rows either one field at a time or into JIT
 * instances in bulk. setTable checks and converts each field's column, gives it a block-buffered
 * iterator, and lists the scalar fields whose cells carry no object as plain fields. The
 * operator>> overloads take the next field's iterator, read it at its current row and advance it.
 * getInstances fills one step's rows: plain fields through fillPlainCells or, when lazy, later
 * through fillRow via setPending; other fields through fillField, or through gatherTexts for runs
 * of consecutive string rows.
 */
#include "Schema.h"

#include <cstring>
#include <iostream>
#include <type_traits>

#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "DecimalScalar.h"
#include "Exceptions.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn {

using BacktestPlugin::PREFIX;
using Avolt::AvoltValue;

namespace {

// Bytes per buffered read, so a block holds 4096 / 8 = 512 rows of double or 4096 / 4 = 1024 rows
// of int.
constexpr int BLOCK_BYTES = 4096;

// ---- block readers by element type

const char* readBlock(const ConstantSP& c, INDEX start, int len, char* buf) { return c->getCharConst(start, len, buf); }
const short* readBlock(const ConstantSP& c, INDEX start, int len, short* buf) { return c->getShortConst(start, len, buf); }
const int* readBlock(const ConstantSP& c, INDEX start, int len, int* buf) { return c->getIntConst(start, len, buf); }
const long long* readBlock(const ConstantSP& c, INDEX start, int len, long long* buf) {
    return c->getLongConst(start, len, buf);
}
const float* readBlock(const ConstantSP& c, INDEX start, int len, float* buf) { return c->getFloatConst(start, len, buf); }
const double* readBlock(const ConstantSP& c, INDEX start, int len, double* buf) {
    return c->getDoubleConst(start, len, buf);
}
// Decimals are read at decimal128::SCALE, so every int128 element is a scaled integer at that one
// scale.
const int128* readBlock(const ConstantSP& c, INDEX start, int len, int128* buf) {
    return c->getDecimal128Const(start, len, decimal128::SCALE, buf);
}
QuorinString* const* readBlock(const ConstantSP& c, INDEX start, int len, QuorinString** buf) {
    return c->getStringConst(start, len, buf);
}

// Numbers by their sentinels (TypeTraits.h); a text by being empty.
using qrn::isNullOf;
// With this, an empty text counts as null in readIsNull, scalarOf and gatherTexts.
bool isNullOf(QuorinString* v) { return v == nullptr || v->empty(); }

// A scalar of `type` holding the element.
template <class T>
ConstantSP scalarOf(DATA_TYPE type, const T& v) {
    // Only DECIMAL128 takes a scale; every other type is made with scale 0.
    int scale = type == DT_DECIMAL128 ? decimal128::SCALE : 0;
    // A null element gives a typed null scalar, not a zero.
    if (isNullOf(v)) return Util::createNullConstant(type, scale);
    if constexpr (std::is_same_v<T, QuorinString*>) {
        return new String(v->getString());
    } else if constexpr (std::is_same_v<T, int128>) {
        return new Decimal128(decimal128::SCALE, v);
    } else {
        ConstantSP c = Util::createConstant(type, scale);
        // Floating elements go in through setDouble, and all integer widths from char to long long
        // go through setLong.
        if constexpr (std::is_floating_point_v<T>)
            c->setDouble(v);
        else
            c->setLong(v);
        return c;
    }
}

// Reads one plain column in blocks of rowsPerBlock rows held in buffer. current() indexes the
// loaded block, so every read needs blockStart <= index < blockEnd.
template <class T>
class VectorIterator : public QRNIterator {
public:
    explicit VectorIterator(const ConstantSP& col) : column(col) {
        size = column->size();
        // The element size is rounded to 4, 8 or 16 bytes: char, short, int and float get 1024
        // rows per block, 8-byte types 512, and int128 256.
        rowsPerBlock = std::max<int>(1, BLOCK_BYTES / static_cast<int>(sizeof(T) == 16 ? 16 : (sizeof(T) >= 8 ? 8 : 4)));
        buffer.resize(rowsPerBlock);
        // An empty column loads nothing, so data stays null.
        if (size > 0) load(0);
    }
    void setIndex(unsigned long long row) override {
        // Inside the loaded block only the index moves; nothing is read again.
        if (row >= blockStart && row < blockEnd) {
            index = row;
            return;
        }
        // Past the end, the index moves without a load and data is cleared, so no element may be
        // read until setIndex brings it back into range.
        if (row >= size) {
            index = row;
            data = nullptr;
            return;
        }
        load(row);
    }
    void next() override {
        ++index;
        // A reload happens only on the first row after the block while rows remain; stepping off
        // the last row leaves index == size without a load.
        if (index == blockEnd && index < size) load(index);
    }
    // Texts read as 0. Decimals are divided by UNIT, so their fraction is truncated toward zero.
    // Nulls give LONG_NULL for long long and INT_NULL for every narrower integer type.
    long long readLong() const override {
        const T& v = current();
        if constexpr (std::is_same_v<T, QuorinString*>) return 0;
        else if constexpr (std::is_same_v<T, int128>) return isNullOf(v) ? LONG_NULL : static_cast<long long>(v / decimal128::UNIT);
        else if constexpr (std::is_floating_point_v<T>) return isNullOf(v) ? LONG_NULL : static_cast<long long>(v);
        else return isNullOf(v) ? (std::is_same_v<T, long long> ? LONG_NULL : INT_NULL) : static_cast<long long>(v);
    }
    // A decimal is divided by 1e8 to give its double value.
    double readDouble() const override {
        const T& v = current();
        if constexpr (std::is_same_v<T, QuorinString*>) return 0;
        else if constexpr (std::is_same_v<T, int128>) return isNullOf(v) ? DOUBLE_NULL : static_cast<double>(v) / 1e8;
        else return isNullOf(v) ? DOUBLE_NULL : static_cast<double>(v);
    }
    // A null text pointer gives an empty string; other types are formatted through a string-typed
    // scalar made by scalarOf.
    std::string readString() const override {
        if constexpr (std::is_same_v<T, QuorinString*>) return current() ? current()->getString() : std::string();
        else return readValue(DT_STRING)->getString();
    }
    // Text columns hand out the element itself, so fillField can compare texts without copying
    // them; other types give nullptr.
    const QuorinString* readText() const override {
        if constexpr (std::is_same_v<T, QuorinString*>) return current();
        else return nullptr;
    }
    // Numbers are scaled by UNIT through a double, so fractions beyond that precision are lost;
    // texts give 0.
    int128 readDecimal() const override {
        const T& v = current();
        if constexpr (std::is_same_v<T, int128>) return v;
        else if constexpr (std::is_same_v<T, QuorinString*>) return 0;
        else return isNullOf(v) ? INT128_NULL : static_cast<int128>(v * static_cast<double>(decimal128::UNIT));
    }
    bool readIsNull() const override { return isNullOf(current()); }
    ConstantSP readValue(DATA_TYPE type) const override { return scalarOf(type, current()); }

private:
    const T& current() const { return data[index - blockStart]; }
    // n is the block clipped to the rows left: with size 1000 and 512 rows per block, load(512)
    // reads 488 rows.
    void load(unsigned long long row) {
        int n = static_cast<int>(std::min<unsigned long long>(rowsPerBlock, size - row));
        data = readBlock(column, static_cast<INDEX>(row), n, buffer.data());
        blockStart = row;
        blockEnd = row + n;
        index = row;
    }

    ConstantSP column;
    std::vector<T> buffer;
    // Points wherever readBlock answered, either into buffer or into the column itself.
    const T* data = nullptr;
    int rowsPerBlock = 0;
    unsigned long long blockStart = 0, blockEnd = 0;
};

// Rows of an array column: each row keeps its own length.
template <class T>
class ArrayIterator : public QRNIterator {
public:
    // Reads an array column from its offsets vector, which holds the end of each row, and its flat
    // values vector, loading the values of a whole block of rows at once.
    explicit ArrayIterator(const ConstantSP& col) {
        auto* array = dynamic_cast<FastArrayVector*>(col.get());
        ConstantSP copy;
        if (!array) {  // a view: read a copy of its rows
            copy = col->getValue();
            array = dynamic_cast<FastArrayVector*>(copy.get());
        }
        // A column that is still not a FastArrayVector after the copy is rejected.
        if (!array) throw RuntimeException(PREFIX + "Array column expected.");
        offsets = array->getIndexVector();
        values = array->getValueVector();
        size = offsets->size();
        // Blocks aim at about BLOCK_BYTES of values: 1000 rows over 10000 doubles give an average
        // of 10, so 512 / 10 = 51 rows per block.
        long long average = size == 0 ? 1 : std::max<long long>(1, values->size() / static_cast<long long>(size));
        // Element sizes here round to 8 or 16 bytes, so an int is counted as 8.
        int perBlock = BLOCK_BYTES / static_cast<int>(sizeof(T) == 16 ? 16 : 8);
        rowsPerBlock = static_cast<int>(std::max<long long>(1, perBlock / average));
        // One slot is spare; load reads at most rowsPerBlock offsets.
        offsetBuffer.resize(rowsPerBlock + 1);
        if (size > 0) load(0);
    }
    void setIndex(unsigned long long row) override {
        // Unlike VectorIterator, an out-of-range row is ignored and the position stays where it
        // was.
        if (row >= size) return;
        if (row >= blockStart && row < blockEnd) {
            index = row;
            return;
        }
        load(row);
    }
    void next() override {
        ++index;
        if (index == blockEnd && index < size) load(index);
    }
    int rowLength() const { return rowEnd(index) - rowBegin(index); }
    // The scalar reads give 0 or an empty string for an array row; use readValue or readDecimals
    // for its elements.
    long long readLong() const override { return 0; }
    double readDouble() const override { return 0; }
    std::string readString() const override { return std::string(); }
    int128 readDecimal() const override { return 0; }
    // A row with no elements reads as null.
    bool readIsNull() const override { return rowLength() == 0; }
    // Only an int128 column copies out the row's decimals; every other element type gives an empty
    // vector.
    void readDecimals(std::vector<int128>& out) const override {
        if constexpr (std::is_same_v<T, int128>) {
            const T* first = valueData + (rowBegin(index) - valueStart);
            out.assign(first, first + rowLength());
        } else {
            out.clear();
        }
    }
    // Builds a new vector of the row's length from the loaded values; an empty row returns that
    // empty vector at once.
    ConstantSP readValue(DATA_TYPE type) const override {
        int len = rowLength();
        const T* first = valueData + (rowBegin(index) - valueStart);
        VectorSP v = Util::createVector(type, len, len, true, type == DT_DECIMAL128 ? decimal128::SCALE : 0);
        if (len == 0) return v;
        if constexpr (std::is_same_v<T, double>) v->setDouble(0, len, first);
        else if constexpr (std::is_same_v<T, long long>) v->setLong(0, len, first);
        else if constexpr (std::is_same_v<T, int>) v->setInt(0, len, first);
        else if constexpr (std::is_same_v<T, QuorinString*>) {
            // Texts are copied one by one, dereferencing each element pointer.
            for (int i = 0; i < len; ++i) v->setString(i, *first[i]);
        } else v->setDecimal128(0, len, decimal128::SCALE, first);
        // The scan stops at the first null element; the flag records whether one exists.
        bool anyNull = false;
        for (int i = 0; i < len && !anyNull; ++i) anyNull = isNullOf(first[i]);
        v->setNullFlag(anyNull);
        return v;
    }

private:
    // Offsets of the block: blockOffsets[k] is the end of row blockStart + k; the row before
    // the block ends at offsetBefore.
    int rowBegin(unsigned long long row) const { return row == blockStart ? offsetBefore : blockOffsets[row - blockStart - 1]; }
    int rowEnd(unsigned long long row) const { return blockOffsets[row - blockStart]; }
    // Reads the block's row ends, the end of the row before it, then all values of those rows in a
    // single read. E.g. with offsets [3,5,9] and n = 2, load(1) gives offsetBefore 3, count 6, and
    // values 3 to 8.
    void load(unsigned long long row) {
        int n = static_cast<int>(std::min<unsigned long long>(rowsPerBlock, size - row));
        blockOffsets = offsets->getIntConst(static_cast<INDEX>(row), n, offsetBuffer.data());
        offsetBefore = row == 0 ? 0 : offsets->getInt(static_cast<INDEX>(row - 1));
        int count = blockOffsets[n - 1] - offsetBefore;
        // valueBuffer only grows, so later blocks reuse it.
        if (static_cast<int>(valueBuffer.size()) < count) valueBuffer.resize(count);
        valueStart = offsetBefore;
        // A block with no values reads nothing; all its rows then have length 0, so valueData is
        // never dereferenced.
        valueData = count > 0 ? readBlock(values, offsetBefore, count, valueBuffer.data()) : valueBuffer.data();
        blockStart = row;
        blockEnd = row + n;
        index = row;
    }

    VectorSP offsets, values;
    std::vector<int> offsetBuffer;
    std::vector<T> valueBuffer;
    const int* blockOffsets = nullptr;
    int offsetBefore = 0;
    int valueStart = 0;
    const T* valueData = nullptr;
    int rowsPerBlock = 1;
    unsigned long long blockStart = 0, blockEnd = 0;
};

// One Void scalar, made once, fills the unused second operand of the OperatorImp conversions.
ConstantSP voidOperand() {
    static const ConstantSP v = new Void();
    return v;
}

// Always throws; the message names the schema, the column and the problem.
[[noreturn]] void invalidTable(const std::string& schema, const std::string& field, const std::string& problem) {
    throw IllegalArgumentException("setTable", PREFIX + "Invalid table for " + schema + ": column [" + field + "] " +
                                                   problem);
}

// Returns the column itself when it already has the right form, else a converted column.
// Exceptions thrown here are caught by setTable, which reports an invalid type.
ConstantSP convertColumn(const ConstantSP& column, const Field& f) {
    // A column of the field's type is read as it is: a cast would copy it.
    if (!f.isArray && column->getType() == f.type && column->isVector())
        return column;
    if (f.isArray) {
        // An array type code is its element type plus ARRAY_TYPE_BASE.
        DATA_TYPE element = static_cast<DATA_TYPE>(column->getType() - ARRAY_TYPE_BASE);
        bool decimal = f.type == DT_DECIMAL128;
        // A decimal array is kept as it is only when it is already at decimal128::SCALE.
        if (element == f.type && (!decimal || column->getExtraParam() == decimal128::SCALE)) return column;
        if (!decimal) return OperatorImp::cast(column, ConstantSP(new Int(ARRAY_TYPE_BASE + f.type)));
        // Decimal levels take the plain columns' scale (a level given as a double keeps its decimals);
        // a view is cast from a copy of its rows.
        ConstantSP rows = dynamic_cast<FastArrayVector*>(column.get()) ? column : column->getValue();
        return OperatorImp::cast(rows, new Int(Util::packDecimalType(ARRAY_TYPE_BASE + f.type, decimal128::SCALE)));
    }
    switch (f.type) {
        case DT_INT: return OperatorImp::asInt(column, voidOperand());
        case DT_LONG: return OperatorImp::asLong(column, voidOperand());
        case DT_DATE: return OperatorImp::date(column, voidOperand());
        case DT_TIMESTAMP: return OperatorImp::timestamp(column, voidOperand());
        case DT_DOUBLE: return OperatorImp::asDouble(column, voidOperand());
        // A STRING column stays a string for a SYMBOL field; makeIterator reads both kinds alike.
        case DT_SYMBOL: return column->getType() == DT_STRING ? column : OperatorImp::asSymbol(column, voidOperand());
        case DT_STRING: return OperatorImp::asString(column, voidOperand());
        case DT_DECIMAL128: return OperatorImp::asDecimal128(column, ConstantSP(new Int(decimal128::SCALE)));
        default:
            // Other types are cast only when their type differs.
            if (column->getType() == f.type) return column;
            return OperatorImp::cast(column, ConstantSP(new Int(f.type)));
    }
}

// Chooses the iterator by storage width, so dates share int and timestamps share long long. An
// unsupported type gives nullptr, which setTable reports.
std::shared_ptr<QRNIterator> makeIterator(const ConstantSP& column, const Field& f) {
    if (f.isArray) {
        switch (f.type) {
            case DT_DOUBLE: return std::make_shared<ArrayIterator<double>>(column);
            case DT_LONG: case DT_TIMESTAMP: return std::make_shared<ArrayIterator<long long>>(column);
            case DT_INT: case DT_DATE: return std::make_shared<ArrayIterator<int>>(column);
            case DT_DECIMAL128: return std::make_shared<ArrayIterator<int128>>(column);
            case DT_STRING: case DT_SYMBOL: return std::make_shared<ArrayIterator<QuorinString*>>(column);
            default: return nullptr;
        }
    }
    switch (f.type) {
        case DT_BOOL: case DT_CHAR: return std::make_shared<VectorIterator<char>>(column);
        case DT_SHORT: return std::make_shared<VectorIterator<short>>(column);
        case DT_INT: case DT_DATE: case DT_MONTH: case DT_TIME: case DT_MINUTE: case DT_SECOND: case DT_DATETIME:
        case DT_DATEHOUR:
            return std::make_shared<VectorIterator<int>>(column);
        case DT_LONG: case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP:
            return std::make_shared<VectorIterator<long long>>(column);
        case DT_FLOAT: return std::make_shared<VectorIterator<float>>(column);
        case DT_DOUBLE: return std::make_shared<VectorIterator<double>>(column);
        case DT_DECIMAL128: return std::make_shared<VectorIterator<int128>>(column);
        case DT_STRING: case DT_SYMBOL: return std::make_shared<VectorIterator<QuorinString*>>(column);
        default: return nullptr;
    }
}

}  // namespace

// Rebuilds jitClass from the new fields. Iterators and columns from an earlier setTable are left
// as they were.
void Schema::setFields(const std::vector<Field>& newFields, const std::string& newName) {
    name = newName;
    fields = newFields;
    jitClass = createJitClass(fields, name);
}

// Every per-table list is rebuilt from fields, so fields must be set before this is called.
void Schema::setTable(const TableSP& t) {
    table = t;
    rowCount = t->size();
    rowIndex = 0;
    iterators.clear();
    columns.clear();
    plainColumns.clear();
    plainKinds.clear();
    plainFields.clear();
    for (const Field& f : fields) {
        ConstantSP column;
        // A failing lookup is treated like a missing column.
        try {
            column = t->getColumn(f.name);
        } catch (const std::exception&) {
        }
        if (column.isNull()) invalidTable(name, f.name, "is missing.");
        // An array field needs a column whose type code is at least ARRAY_TYPE_BASE.
        if (f.isArray == 1 && column->getType() < ARRAY_TYPE_BASE) invalidTable(name, f.name, "must be array vector.");
        ConstantSP converted;
        // A failed conversion leaves converted null and is reported as the wrong type.
        try {
            converted = convertColumn(column, f);
        } catch (const std::exception&) {
        }
        if (converted.isNull())
            invalidTable(name, f.name, "has invalid type, should be " + Util::getDataTypeString(f.type) + ".");
        std::shared_ptr<QRNIterator> it = makeIterator(converted, f);
        if (!it)
            invalidTable(name, f.name,
                         "has unsupported type " + Util::getDataTypeString(f.isArray ? ARRAY_TYPE_BASE + f.type : f.type) +
                             ".");
        // iterators and columns stay index-aligned with fields.
        iterators.push_back(std::move(it));
        columns.push_back(converted);
        // Plain fields are scalars whose cells hold no object; plainFields maps each plain column
        // back to its field index.
        if (!f.isArray && Avolt::cellTypeOf(f.type, DF_SCALAR) != Avolt::COUNTER) {
            plainColumns.push_back(converted);
            // The column's own kind (COUNTER when it is no vector): what a row read of it gives.
            plainKinds.push_back(converted->isVector() ? Avolt::cellTypeOf(converted->getType(), DF_SCALAR)
                                                       : Avolt::COUNTER);
            plainFields.push_back(static_cast<int>(columns.size()) - 1);
        }
    }
    // Restarts the operator>> reads at the first field.
    fieldCursor = 0;
}

std::vector<std::string> Schema::getNames() const {
    std::vector<std::string> names;
    for (const Field& f : fields) names.push_back(f.name);
    return names;
}

// Hands out the iterators in field order and gives nullptr after the last. A missing table only
// prints a warning, and nullptr follows.
QRNIterator* Schema::nextField() {
    if (iterators.empty()) std::cerr << "Table is not set" << std::endl;
    if (fieldCursor >= iterators.size()) return nullptr;
    return iterators[fieldCursor++].get();
}

// Each read takes the next field at its iterator's current row, then moves that iterator one row
// on. The cursor does not go back here, so once all fields are read every read yields 0 until
// fieldCursor is reset.
Schema& Schema::operator>>(int& v) {
    QRNIterator* it = nextField();
    v = it ? static_cast<int>(it->readLong()) : 0;
    if (it) it->next();
    return *this;
}

Schema& Schema::operator>>(long long& v) {
    QRNIterator* it = nextField();
    v = it ? it->readLong() : 0;
    if (it) it->next();
    return *this;
}

Schema& Schema::operator>>(double& v) {
    QRNIterator* it = nextField();
    v = it ? it->readDouble() : 0.0;
    if (it) it->next();
    return *this;
}

Schema& Schema::operator>>(std::string& v) {
    QRNIterator* it = nextField();
    v = it ? it->readString() : std::string();
    if (it) it->next();
    return *this;
}

// ArrayIterator<int128> fills v with the row's decimals; the other array iterators give an empty
// vector.
Schema& Schema::operator>>(std::vector<int128>& v) {
    QRNIterator* it = nextField();
    if (it) {
        it->readDecimals(v);
        it->next();
    } else {
        v.clear();
    }
    return *this;
}

Schema& Schema::operator>>(decimal128& v) {
    QRNIterator* it = nextField();
    // A missing field reads as decimal 0.
    v = decimal128(it ? it->readDecimal() : 0);
    if (it) it->next();
    return *this;
}

namespace {

// The texts of a STRING field at rows first, first + 1, ...: an instance keeps the text object it
// holds when that is the row's text (steps mostly list the same symbols), else gets a new one.
void gatherTexts(std::vector<BacktestPlugin::JITInstanceSP>& instances, int offset, int attr, const ConstantSP& column,
                 INDEX first, int n) {
    // Texts are read 256 at a time into a stack buffer of pointers.
    constexpr int CHUNK = 256;
    for (int start = 0; start < n; start += CHUNK) {
        int len = std::min(CHUNK, n - start);
        QuorinString* buf[CHUNK];
        // v points either into the column or into buf, as getStringConst answers.
        QuorinString** v = column->getStringConst(first + start, len, buf);
        for (int j = 0; j < len; ++j) {
            Avolt::JITQuorinInstance& instance = *instances[offset + start + j];
            const AvoltValue& held = instance.getAttribute(attr);
            const Constant* text = held.payload.obj;
            // Only a held non-null string equal to a non-empty row text is kept; a null row text
            // is always rewritten.
            if (!isNullOf(v[j]) && held.type == Avolt::COUNTER && text != nullptr && !held.isNull() &&
                text->getType() == DT_STRING && static_cast<const String*>(text)->getText() == *v[j])
                continue;
            // An empty row text becomes a null string scalar.
            ConstantSP object = scalarOf(DT_STRING, v[j]);
            AvoltValue cell;
            BacktestPlugin::constantToAvoltValue(object, cell, false);
            instance.setAttribute(attr, cell);
        }
    }
}

}  // namespace

// Fills cell k of one instance from the given row. Array fields and texts become COUNTER cells
// holding an object; other kinds go straight into the payload union.
void Schema::fillField(Avolt::JITQuorinInstance& instance, size_t k, unsigned long long row) const {
    QRNIterator* it = iterators[k].get();
    const Field& f = fields[k];
    Avolt::ValueType kind = f.isArray ? Avolt::COUNTER : Avolt::cellTypeOf(f.type, DF_SCALAR);
    // Moves the iterator, reloading only when the row is outside its block.
    it->setIndex(row);
    AvoltValue cell;
    cell.type = kind;
    ConstantSP object;  // keeps a COUNTER cell's value alive until the instance holds it
    if (kind == Avolt::COUNTER) {
        // A text the instance holds already stays: steps mostly list the same symbols.
        if (!f.isArray && (f.type == DT_STRING || f.type == DT_SYMBOL)) {
            const AvoltValue& held = instance.getAttribute(static_cast<int>(k));
            const Constant* text = held.payload.obj;
            // A held object of the field's own type may be reused when its text matches the row.
            if (held.type == Avolt::COUNTER && text != nullptr && !held.isNull() && text->getType() == f.type) {
                const QuorinString* rowText = it->readText();
                // A non-empty STRING row is compared text to text; otherwise both sides are
                // compared as formatted strings.
                if (f.type == DT_STRING && rowText != nullptr && !rowText->empty()
                        ? static_cast<const String*>(text)->getText() == *rowText
                        : text->getString() == it->readString())
                    return;
            }
        }
        // The object stays alive in object until setAttribute takes the cell.
        object = it->readValue(f.type);
        BacktestPlugin::constantToAvoltValue(object, cell, false);
    } else {
        // The default branch covers INT and the other int-stored kinds.
        bool isNull = it->readIsNull();
        switch (kind) {
            case Avolt::FLOAT: cell.payload.f = static_cast<float>(it->readDouble()); break;
            case Avolt::DOUBLE: cell.payload.d = it->readDouble(); break;
            case Avolt::LONG: case Avolt::TIMESTAMP: cell.payload.l = it->readLong(); break;
            case Avolt::BOOL: case Avolt::CHAR: cell.payload.b = static_cast<char>(it->readLong()); break;
            case Avolt::SHORT: cell.payload.s = static_cast<short>(it->readLong()); break;
            default: cell.payload.i = static_cast<int>(it->readLong()); break;
        }
        // The null flag is set after the payload, so a null row leaves a null cell.
        if (isNull) cell.setNull(true);
    }
    instance.setAttribute(static_cast<int>(k), cell);
}

// Only plain fields are filled here; getInstances has already set the others. If fillPlainRow does
// not fill the row, each plain field goes through fillField.
void Schema::fillRow(Avolt::JITQuorinInstance& instance, long long row) const {
    // The row is one of a step's rows of the bound table, as getInstances was given it.
    if (BacktestPlugin::fillPlainRow(instance, plainColumns, plainKinds, plainFields, row)) return;
    for (int k : plainFields) fillField(instance, static_cast<size_t>(k), static_cast<unsigned long long>(row));
}

void Schema::getInstances(std::vector<BacktestPlugin::JITInstanceSP>& instances, int offset, const Vector* rows,
                          bool lazy) {
    int n = rows->size();
    // Missing instances are created from jitClass; those already there are reused.
    size_t wanted = static_cast<size_t>(offset + n);
    while (instances.size() < wanted) instances.emplace_back(new Avolt::JITQuorinInstance(jitClass));
    // Rows an instance was left with earlier are not this step's.
    for (size_t i = offset; i < wanted; ++i) instances[i]->dropPending();
    // rowNumbers points either into rows or into rowBuffer.
    rowBuffer.resize(n);
    const long long* rowNumbers = n > 0 ? rows->getLongConst(0, n, rowBuffer.data()) : nullptr;
    positions.assign(rowNumbers, rowNumbers + n);
    // A step's rows are mostly consecutive: the columns are then read as runs.
    INDEX first = n > 0 ? positions[0] : -1;
    // first keeps the starting row only if every row follows on: 7,8,9 gives 7, and 7,9 gives -1.
    for (int j = 1; j < n && first >= 0; ++j)
        if (positions[j] != first + j) first = -1;
    // The plain fields all at once, each instance visited once; the others field by field.
    bool plainDone = n > 0 && !plainColumns.empty() &&
                     (lazy || BacktestPlugin::fillPlainCells(instances, offset, plainColumns, plainFields, first,
                                                             positions.data(), n));
    // When lazy, plain fields count as done without being read; setPending records each row for a
    // later fillRow.
    for (size_t k = 0; k < fields.size(); ++k) {
        const Field& f = fields[k];
        Avolt::ValueType kind = f.isArray ? Avolt::COUNTER : Avolt::cellTypeOf(f.type, DF_SCALAR);
        if (plainDone && kind != Avolt::COUNTER) continue;
        // Consecutive rows of a STRING field backed by a STRING vector are gathered in chunks.
        if (n > 0 && first >= 0 && !f.isArray && f.type == DT_STRING && columns[k]->getType() == DT_STRING &&
            columns[k]->isVector()) {
            gatherTexts(instances, offset, static_cast<int>(k), columns[k], first, n);
            continue;
        }
        // Every other field is filled row by row, each seek reading whole blocks.
        for (int j = 0; j < n; ++j)
            fillField(*instances[offset + j], k, static_cast<unsigned long long>(rowNumbers[j]));
    }
    if (lazy && plainDone)
        for (int j = 0; j < n; ++j) instances[offset + j]->setPending(this, rowNumbers[j]);
    // Each instance of this step is marked as no longer temporary.
    for (size_t i = offset; i < wanted; ++i) instances[i]->setTemporary(false);
}

namespace BacktestPlugin {
// The type is read as an int. Codes 0 to 3 are taken as they are; any other prints a warning and
// becomes UNKNOWN_CONTRACT.
Schema& operator>>(Schema& schema, ContractType& type) {
    int code = 0;
    schema >> code;
    if (code < 0 || code > 3) {
        std::cerr << "unknown contract type: " << code << std::endl;
        code = UNKNOWN_CONTRACT;
    }
    type = static_cast<ContractType>(code);
    return schema;
}
}  // namespace BacktestPlugin

}  // namespace qrn
