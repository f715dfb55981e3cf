// Base of the stream engines: a table only in name. Rows appended to an engine
// are its input messages; it answers the table queries from its input layout
// (names and types, fixed when it is made) holding no rows, and refuses the rest.
#pragma once

#include <string>
#include <vector>

#include "Table.h"

namespace qrn {

class Buffer;
class Mutex;
template <class T>
class LockGuard;

// Releases an array made by array new (texts are destroyed from the last to the first);
// a null array is left alone.
template <class T>
inline void deallocMemory(T* array) {
    delete[] array;
}

class AbstractStreamEngine : public Table {
public:
    // columnNames: the input schema's names, shared with whoever built it;
    // dummyTable: an empty table of the input schema; outputTable: where
    // results go.
    AbstractStreamEngine(const std::string& engineType, const std::string& name, const std::string& creator,
                         const SmartPointer<std::vector<std::string>>& columnNames, const TableSP& dummyTable,
                         const TableSP& outputTable);
    ~AbstractStreamEngine() override;

    const std::string& getEngineType() const { return engineType_; }
    const std::string& getEngineName() const { return name_; }
    const std::string& getEngineCreator() const { return creator_; }
    const TableSP& getOutputTable() const { return outputTable_; }
    const TableSP& getDummyTable() const { return dummyTable_; }

    TABLE_TYPE getTableType() const override { return STREAMENGINE; }
    INDEX columns() const override { return static_cast<INDEX>(columnNames_->size()); }
    INDEX size() const override { return 0; }
    // An empty column of the input layout's type, a new one each call.
    ConstantSP getColumn(INDEX index) const override;
    using Table::getColumn;
    std::string getScript() const override { return getName(); }
    std::string getString() const override { return getName(); }
    using Constant::getScript;
    using Constant::getString;

    // ---- stream-engine defaults ----
    ConstantSP get(INDEX column, INDEX row) const override;
    using Constant::get;
    bool sizeable() const override { return false; }
    long long getAllocatedMemory() const override { return 0; }
    // The layout is the input's, the one appends are read in: names and types at the same
    // position always describe the same column, whatever the output table holds. Each throws
    // std::out_of_range outside the column list.
    const std::string& getColumnName(int index) const override { return columnNames_->at(checked(index)); }
    const std::string& getColumnQualifier(int index) const override { return qualifier_; }
    DATA_TYPE getColumnType(int index) const override { return columnTypes_[checked(index)]; }
    int getColumnExtraParam(int index) const override { return columnExtras_[checked(index)]; }
    ConstantSP getColumnLabel() const override;
    ConstantSP keys() const override { return getColumnLabel(); }
    // The (empty) columns as a tuple.
    ConstantSP values() const override;
    bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                std::string& errMsg) override;
    using Table::update;
    bool remove(const ConstantSP& indexSP, std::string& errMsg) override;
    using Table::remove;
    virtual bool addMetrics(Heap* heap, std::vector<ConstantSP>& metrics) { return false; }
    virtual bool warmup(std::vector<ConstantSP>& values, std::string& errMsg);
    virtual void serialize(SmartPointer<Buffer>& buffer);
    using Constant::serialize;
    virtual ConstantSP getKeyColumn();
    virtual ConstantSP get(const ConstantSP& keys, const std::vector<std::string>& columns);
    virtual TableSP getSnapshotTable(SmartPointer<LockGuard<Mutex>>& guard, std::string& errMsg);
    virtual bool isJoinEngine() const { return false; }
    virtual bool isEventEngine() const { return false; }

    // ---- the rest of the table interface ----
    void setColumnName(int index, const std::string& name) override { columnNames_->at(checked(index)) = name; }
    int getColumnIndex(const std::string& name) const override;
    bool contain(const std::string& name) const override { return getColumnIndex(name) >= 0; }
    using Constant::contain;
    ConstantSP getColumn(const std::string& name) const override;
    ConstantSP getColumn(const std::string& qualifier, const std::string& name) const override;
    void setName(const std::string& name) override { name_ = name; }
    const std::string& getName() const override { return name_; }
    // An engine is one object shared by all who hold it: no copies.
    ConstantSP getValue() const override { return const_cast<AbstractStreamEngine*>(this); }
    ConstantSP getInstance() const override { return const_cast<AbstractStreamEngine*>(this); }
    using Constant::getValue;

protected:
    int checked(int index) const;

    std::string engineType_;
    std::string name_;
    std::string creator_;
    SmartPointer<std::vector<std::string>> columnNames_;
    TableSP dummyTable_;
    TableSP outputTable_;
    std::string qualifier_;
    // The input layout's types, by position, as the dummy table had them when the engine was made.
    std::vector<DATA_TYPE> columnTypes_;
    std::vector<int> columnExtras_;
};

// Refuses what createReactiveStateEngine would refuse of `metrics` (meta-code or a tuple of it) over
// the columns of `dummyTable`, with the same messages, without making an engine: for callers that
// compute the same metrics by other means and must mean the same by them.
void checkReactiveStateMetrics(const ConstantSP& metrics, const TableSP& dummyTable);
// Refuses, with createReactiveStateEngine's message, a metric whose result would be several series
// (linearTimeTrend): no input schema is needed to know it, so a caller may refuse it before any data.
void checkSingleSeriesMetrics(const ConstantSP& metrics);

}  // namespace qrn
