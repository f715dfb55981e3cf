// A tick-quotation handler: buffers records of one schema, given one at a
// time as text, and hands them out as a table or as dictionaries by symbol.
//
// Record text: the record's fields in schema order, separated by ",".
// - STRING and SYMBOL: the text as it is (it holds no ","); empty is null.
// - BOOL: 0 or 1. Integral types: decimal text. FLOAT and DOUBLE: decimal
//   text, an exponent allowed. Temporal types: their integer count (a
//   TIMESTAMP in milliseconds since 1970-01-01, a DATE in days, ...).
// - An array-vector field: its elements separated by one blank, each as its
//   element type above; an empty field is an empty array.
// - Any other empty field is null.
// A record with another field count, or with a field that does not parse,
// raises RuntimeException "Invalid quotation record: " + the text and
// appends nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SmartPointer.h"
#include "Types.h"
#include "Vector.h"

namespace qrn {

class Heap;

class QuotationHandler {
public:
    QuotationHandler() = default;
    // The reader's plan points into the handler's own columns: a copy would write into the
    // original's, so there is none; a move keeps the columns where they are.
    QuotationHandler(const QuotationHandler&) = delete;
    QuotationHandler& operator=(const QuotationHandler&) = delete;
    QuotationHandler(QuotationHandler&&) = default;
    QuotationHandler& operator=(QuotationHandler&&) = default;

    // Fixes the record schema (an empty table of its columns); symbolColumn and
    // sourceTypeColumn are column positions in it. Drops buffered records.
    void setSchema(Heap* heap, const TableSP& emptyTable, int symbolColumn, int sourceTypeColumn, int reserved);
    const TableSP& getSchema() const { return schema_; }
    int getSymbolIndex() const { return symbolIndex_; }
    int getSourceTypeIndex() const { return sourceTypeIndex_; }

    // Parses one record and appends it.
    void appendCombineQuotation(std::string_view body);

    // The buffered records in arrival order, as a table of the schema.
    TableSP getTable() const;
    // Symbol -> the symbol's last record as a dictionary of column name -> value.
    DictionarySP getDict() const;
    // Symbol -> a table of the symbol's records, in arrival order.
    DictionarySP getTickDict() const;
    // getTable() followed by the columns of `out` but its first; row k of `out` belongs to record k.
    TableSP getTickTableWithIndicator(const TableSP& out) const;
    TableSP getSnapshotBarTableWithIndicator(const TableSP& out) const;
    // The dictionary forms of the above.
    DictionarySP getTickDictWithIndicator(const TableSP& out) const;
    DictionarySP getSnapshotBarDictWithIndicator(const TableSP& out) const;
    // getTickDict() whose tables carry the columns of `entrustOut` (but its first) and then of
    // `tradeOut` (but its first): entrust records (source type 0) take the next row of
    // `entrustOut`, the others the next row of `tradeOut`; the other kind's cells are null. A
    // null output adds no columns.
    DictionarySP getEntrustTradeDictWithIndicator(const TableSP& entrustOut, const TableSP& tradeOut) const;

    void clear();
    INDEX rows() const { return rows_; }

    // Records are read by the reader built for the schema, and any record it does not take
    // ("+" signs, exponents, long numbers, bad chars) by the general reader; both append the same
    // values. Off: every record by the general reader (to compare the two).
    void setPlanned(bool on) { planned_ = on; }

    // The buffered values of a column that is not an array, rows() of them: those of an
    // integral or temporal column (nulls as the type's null), of a DOUBLE column, of a text
    // column. Another column raises. The pointers stay valid until the next append or clear.
    const long long* integralValues(int column) const;
    const double* doubleValues(int column) const;
    // Text values as views of the handler's buffer (valid until the next append or clear).
    void textValues(int column, std::vector<std::string_view>& out) const;
    // The elements of record `row` of a DOUBLE array column, `count` of them (valid as above).
    const double* doubleArrayValues(int column, INDEX row, int& count) const;

private:
    // How a field's text is read and where its values are kept.
    enum class Kind : unsigned char { Text, Integral, Float, Double };
    struct Column {
        std::string name;
        DATA_TYPE type = DT_VOID;     // the schema's type
        DATA_TYPE element = DT_VOID;  // storage type: the element type of an array column
        bool isArray = false;
        Kind kind = Kind::Integral;
        bool hasNull = false;
        // A column that is not an array keeps one slot per record (capacity() of them, rows()
        // used): integral values (nulls as the element type's null), FLOAT, DOUBLE values, or
        // the end of each text in chars. An array column keeps its elements one after another in
        // ints, floats or doubles, and the end of each record's elements in ends.
        std::vector<long long> ints;
        std::vector<float> floats;
        std::vector<double> doubles;
        std::vector<char> chars;      // text values one after another, charsUsed of them
        size_t charsUsed = 0;
        std::vector<size_t> textEnds;
        std::vector<int> ends;
        long long low = 0, high = 0;  // integral: the range of values (the null is not one)
        long long null = 0;           // integral: the stored null
    };
    // One field parsed before anything is appended.
    struct Field {
        long long i = 0;
        double d = 0;
        std::string_view s;
        bool null = false;
        std::vector<long long> ints;
        std::vector<double> doubles;
    };

    // The schema's reader, built when the schema is fixed: one step per column, reading the
    // field straight into the column's slots. Integral, DOUBLE and text columns have their
    // own steps; any other column is read by the general field reader. Few kinds of step: their
    // switch compiles to tests, which predict better than one indirect jump for every field.
    enum class Op : unsigned char { Text, Integral, Double, Other };
    struct Step {
        Op op = Op::Other;
        bool wide = false;  // temporal counts: long digit runs
        Column* column = nullptr;
        void* slots = nullptr;  // the column's per-record slots (texts: their ends)
        long long low = 0, high = 0, null = 0;
    };

    static bool parseField(const Column& column, const char* begin, const char* end, Field& out);
    // Reads the field starting at p (the record ends at `end`) into the column's slot `row`, or
    // appends an array field's elements; the field's end (a "," or `end`), or nullptr when it
    // does not parse.
    const char* takeField(Column& column, INDEX row, const char* p, const char* end);
    [[gnu::noinline]] const char* takeOtherField(Column& column, INDEX row, const char* p, const char* end);
    // Room for one more record in every column's slots.
    void reserveRow();
    void buildPlan();
    // Reads the record into row rows_ with the plan; false when it leaves anything to the general
    // reader (what it appended is then taken back by dropPartial).
    bool readPlanned(std::string_view body);
    void readGeneral(std::string_view body);
    // Takes back what a refused record appended past the buffered rows.
    void dropPartial();
    // Takes back the refused record's part and raises its refusal.
    [[noreturn, gnu::noinline]] void refuse(std::string_view body);
    // Notes a null in the column, and which column this record marked first.
    void markNull(Column& column);
    VectorSP columnVector(const Column& column) const;
    // Rows of each symbol in arrival order, symbols in the order first seen.
    void rowsBySymbol(std::vector<std::string>& symbols, std::vector<std::vector<INDEX>>& rows) const;
    TableSP withColumnsOf(const TableSP& table, const TableSP& out) const;
    DictionarySP dictOfTables(const TableSP& table) const;

    TableSP schema_;
    int symbolIndex_ = -1;
    int sourceTypeIndex_ = -1;
    int reserved_ = 0;
    std::vector<Column> columns_;
    INDEX rows_ = 0;
    INDEX capacity_ = 0;  // slots per column
    Field scratch_;
    std::vector<Column*> nulledNow_;  // columns whose first null is the current record's
    std::vector<Step> plan_;
    bool planned_ = true;
    // The record being read, ended by a "," and zeros: fields end at a "," with no bounds test
    // per char, and 16-byte loads past the record stay inside.
    std::vector<char> record_;
};

}  // namespace qrn
