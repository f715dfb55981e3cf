// A named field list bound to a table: each field's column converted to the
// field's type and read through a typed iterator in blocks, either row by row
// into typed variables or a list of rows at a time into JIT instances.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BacktestJit.h"
#include "BacktestSchema.h"
#include "Decimal128.h"

namespace qrn {

// Random access to one column by row, reading the column in blocks.
class QRNIterator {
public:
    virtual ~QRNIterator() = default;
    virtual void setIndex(unsigned long long row) = 0;
    // The current row's element, in the reader's type; null elements give the type's null.
    virtual long long readLong() const = 0;
    virtual double readDouble() const = 0;
    virtual std::string readString() const = 0;
    // The current row's text without a copy, for text columns (null elsewhere or for a null row).
    virtual const QuorinString* readText() const { return nullptr; }
    virtual int128 readDecimal() const = 0;
    virtual bool readIsNull() const = 0;
    // The current row as a value of `type` (a vector of that type for array columns).
    virtual ConstantSP readValue(DATA_TYPE type) const = 0;
    // The current row of an array column as decimals at scale 8 (empty for other columns).
    virtual void readDecimals(std::vector<int128>& out) const { out.clear(); }
    // To the next row, reading the next block when the current one is used up.
    virtual void next() = 0;

    unsigned long long index = 0;
    unsigned long long size = 0;
};

namespace BacktestPlugin {
// Contract kinds of crypto securities; any other code reads as UNKNOWN.
enum ContractType : int { SPOT = 0, FUTURES_CONTRACT = 1, PERP = 2, OPTION_CONTRACT = 3, UNKNOWN_CONTRACT = 4 };
}  // namespace BacktestPlugin

// Also the row source of the instances it leaves pending: their plain fields are read from the bound
// table when first used.
class Schema : public Avolt::JitRowSource {
public:
    Schema() = default;

    void setFields(const std::vector<Field>& fields, const std::string& name);
    // Binds the table; a missing column, a plain column for an array field, a failed conversion
    // or a kind no iterator reads raises IllegalArgumentException("setTable", ...).
    void setTable(const TableSP& table);
    std::vector<std::string> getNames() const;

    Schema& operator>>(int& v);
    Schema& operator>>(long long& v);
    Schema& operator>>(double& v);
    Schema& operator>>(std::string& v);
    Schema& operator>>(decimal128& v);
    // An array field's row as raw decimals at scale 8.
    Schema& operator>>(std::vector<int128>& v);
    void nextRow() {
        ++rowIndex;
        fieldCursor = 0;
    }

    // Fills instances offset, offset + 1, ... with the listed rows (0 <= row < rowCount), making the
    // instances the list lacks; the list is never shortened. `lazy` leaves the plain fields pending
    // with this schema as their source: the caller resolves them before the schema binds another
    // table or goes.
    void getInstances(std::vector<BacktestPlugin::JITInstanceSP>& instances, int offset, const Vector* rows,
                      bool lazy = false);
    void fillRow(Avolt::JITQuorinInstance& instance, long long row) const override;

    const std::string& getName() const { return name; }
    const std::vector<Field>& getFields() const { return fields; }
    const QuorinClassSP& getJitClass() const { return jitClass; }
    int getRowCount() const { return rowCount; }
    // Field i's column of the bound table, converted to the field's type.
    const ConstantSP& getColumn(size_t i) const { return columns.at(i); }
    int getRowIndex() const { return rowIndex; }

private:
    // The cursor's iterator, moved on to the next field; empty past the last field.
    QRNIterator* nextField();
    // Field k of row `row` into the instance through the field's iterator.
    void fillField(Avolt::JITQuorinInstance& instance, size_t k, unsigned long long row) const;

    std::string name;
    TableSP table;
    std::vector<Field> fields;
    std::vector<std::shared_ptr<QRNIterator>> iterators;
    std::vector<ConstantSP> columns;
    std::vector<ConstantSP> plainColumns;  // the columns of plain scalar fields, their cell kinds and fields
    std::vector<Avolt::ValueType> plainKinds;
    std::vector<int> plainFields;
    std::vector<long long> rowBuffer;     // a step's row numbers, kept from step to step
    std::vector<INDEX> positions;
    QuorinClassSP jitClass;
    int rowCount = 0;
    int rowIndex = 0;
    size_t fieldCursor = 0;
};

namespace BacktestPlugin {
Schema& operator>>(Schema& schema, ContractType& type);
}

}  // namespace qrn
