// A view on some rows of another table, either a range or a list of row
// positions. Nothing is copied until a column is read; reset() re-points the
// view so that a loop can walk a table step by step without allocating.
#pragma once

#include "BasicTable.h"

namespace qrn {

class SubVector;

class SubTable : public AbstractTable {
public:
    // Rows [start, start + length) of source.
    SubTable(const ObjectPtr<Table>& source, int start, int length);
    // The rows of source listed in `rows` (an INT/INDEX vector), in that order.
    SubTable(const ObjectPtr<Table>& source, const ConstantSP& rows);
    ~SubTable() override;

    void reset(int start, int length);
    void reset(const ConstantSP& rows);

    const ObjectPtr<Table>& getSource() const { return source_; }
    // The row positions in the source (an INT vector), whatever the view's kind.
    ConstantSP getIndexes() const;
    // Position in the source of the view's row `row`.
    int getSourceRow(int row) const;

    int columns() const override { return source_->columns(); }
    int size() const override { return rows_; }
    bool sizeable() const override { return false; }
    // This view's rows of the source column: a read-only window for a range
    // view (the window of an earlier read, re-pointed, when nothing else holds
    // it), a new vector for an index view.
    ConstantSP getColumn(int index) const override;
    using AbstractTable::getColumn;
    const std::string& getColumnName(int index) const override { return source_->getColumnName(index); }
    void setColumnName(int index, const std::string& name) override;
    int getColumnIndex(const std::string& name) const override { return source_->getColumnIndex(name); }
    DATA_TYPE getColumnType(int index) const override { return source_->getColumnType(index); }
    int getColumnExtraParam(int index) const override { return source_->getColumnExtraParam(index); }
    TABLE_TYPE getTableType() const override { return BASICTBL; }

    ConstantSP get(int column, int row) const override;
    using AbstractTable::get;
    ConstantSP getValue() const override;
    using AbstractTable::getValue;
    ConstantSP getInstance(int size) const override;
    using AbstractTable::getInstance;

    // A view is read-only: these refuse with a message and answer false.
    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using Table::append;
    bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                std::string& errMsg) override;
    using Table::update;
    bool remove(const ConstantSP& indexSP, std::string& errMsg) override;
    using Table::remove;
    bool clear() override { return false; }

private:
    ObjectPtr<Table> source_;
    ConstantSP rowIndex_;  // empty for a range view
    int start_ = 0;
    int rows_ = 0;
    // Per column, the window the last read made.
    mutable std::vector<ObjectPtr<SubVector>> windows_;
};

}  // namespace qrn
