// The table interface of the engine: a value of form DF_TABLE whose columns are
// engine vectors of equal length. Most operations refuse or answer "nothing"
// here; in-memory tables (BasicTable.h) and stream engines (StreamEngine.h)
// override what they support.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

class Heap;
class SQLContext;
class Domain;
class DomainPartition;
class Segment;

// What kind of table a value is; callers switch on these codes.
enum TABLE_TYPE {
    BASICTBL = 0,
    STREAMTBL = 1,
    STREAMENGINE = 19,
};

// One condition a query hands to a table that can filter where its rows
// live: `column op value`, conjoined with the query's other conditions. The
// query still applies every condition itself, so a table may keep more rows
// than a condition allows, never fewer.
struct ScanCondition {
    enum Kind { EQ, LT, LE, GT, GE, IN, BETWEEN };
    std::string column;
    Kind kind = EQ;
    ConstantSP value;   // IN: a vector; BETWEEN: the lower bound
    ConstantSP high;    // BETWEEN: the upper bound
};

class Table : public Constant {
public:
    // Bits of the table flag byte.
    static constexpr unsigned char TBL_SHARED = 0x01;
    static constexpr unsigned char TBL_EXPIRED = 0x08;
    static constexpr unsigned char TBL_ACCESS_CONTROL = 0x10;
    // The name is a placeholder and may be replaced by the first real name.
    static constexpr unsigned char TBL_UNNAMED = 0x20;

    Table();
    ~Table() override;

    // ---- column schema (every table answers these) ----
    virtual const std::string& getColumnName(int index) const = 0;
    virtual const std::string& getColumnQualifier(int index) const = 0;
    virtual void setColumnName(int index, const std::string& name) = 0;
    // Position of the column with this name (case sensitive), -1 when absent.
    virtual int getColumnIndex(const std::string& name) const = 0;
    virtual DATA_TYPE getColumnType(int index) const = 0;
    virtual int getColumnExtraParam(int index) const = 0;
    virtual bool contain(const std::string& name) const = 0;
    // The column with this name; throws when there is none.
    virtual ConstantSP getColumn(const std::string& name) const = 0;
    virtual ConstantSP getColumn(const std::string& qualifier, const std::string& name) const = 0;
    // The column with this name, or an empty pointer.
    ConstantSP findColumn(const std::string& name) const;
    using Constant::getColumn;

    virtual void setName(const std::string& name) = 0;
    virtual const std::string& getName() const = 0;
    virtual TABLE_TYPE getTableType() const = 0;

    // Appends whole rows: one value per column (a vector, a scalar for one row,
    // or a table in values[0]). Answers false with errMsg set on refusal; the
    // table is then unchanged.
    virtual bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) = 0;
    virtual bool append(Heap* heap, std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg);
    // Overwrites the named columns at the rows of indexSP (an index vector).
    virtual bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP,
                        std::vector<std::string>& colNames, std::string& errMsg) = 0;
    // Removes the rows of indexSP (an index vector); an empty pointer removes all rows.
    virtual bool remove(const ConstantSP& indexSP, std::string& errMsg) = 0;

    // Stable in-place sort of all rows by one column (nulls first when
    // ascending). Tables that can't reorder their rows refuse.
    virtual void sort(int column, bool ascending, Heap* heap = nullptr);
    void sort(const std::string& column, bool ascending, Heap* heap = nullptr);

    // ---- Table defaults ----
    bool isLargeConstant() const override { return true; }
    bool tryName(const std::string& name) override;
    ConstantSP getColumnRef(INDEX index) override;
    DATA_TYPE getRawType() const override { return DT_DICTIONARY; }
    virtual bool join(std::vector<ConstantSP>& columns) { return false; }
    virtual bool clear() { return false; }
    virtual bool reorderColumns(const std::vector<int>& newOrders) { return false; }
    virtual bool replaceColumn(int index, const ConstantSP& col) { return false; }
    virtual bool drop(std::vector<int>& columns) { return false; }
    virtual void remove(Heap* heap, const SmartPointer<SQLContext>& context, const ConstantSP& filterExprs);
    virtual void sortBy(Heap* heap, const ObjectPtr<Object>& sortExpr, const ConstantSP& sortOrder);
    virtual void update(Heap* heap, const SmartPointer<SQLContext>& context, const ConstantSP& updateColNames,
                        const ObjectPtr<Object>& updateExpr, const ConstantSP& filterExprs);
    virtual bool upsert(std::vector<ConstantSP>& values, bool ignoreNull, int& insertedRows, std::string& errMsg);
    virtual bool upsert(std::vector<ConstantSP>& values, bool ignoreNull, int& insertedRows, int& updatedRows,
                        std::string& errMsg);
    virtual bool isDistributedTable() const { return false; }
    virtual bool isSegmentedTable() const { return false; }
    virtual bool isDimensionalTable() const { return false; }
    virtual bool isBasicTable() const { return false; }
    virtual bool isDFSTable() const { return false; }
    virtual bool isAppendable() const { return false; }
    virtual bool isEditable() const { return false; }
    virtual bool isSchemaEditable() const { return false; }
    virtual int getSortKeyCount() const { return 0; }
    virtual int getSortKeyColumnIndex(int index) { return -1; }
    virtual bool isAscendingKey(int index) { return true; }
    virtual SmartPointer<Domain> getGlobalDomain() const;
    virtual SmartPointer<Domain> getLocalDomain() const;
    virtual int getGlobalPartitionColumnIndex() const { return -1; }
    virtual int getLocalPartitionColumnIndex(int dim) const { return -1; }
    virtual void setGlobalPartition(const SmartPointer<Domain>& domain, const std::string& partitionColumn);
    virtual bool addSubscriber(const ConstantSP& subscriber, const std::string& topic, bool local = true) {
        return false;
    }
    virtual bool removeSubscriber(const ConstantSP& subscriber, const std::string& topic) { return false; }
    virtual bool subscriberExists(const ConstantSP& subscriber, const std::string& topic) const { return false; }
    virtual void release() const {}
    virtual void checkout() const {}
    virtual ObjectPtr<Table> getSegment(Heap* heap, const SmartPointer<DomainPartition>& partition);
    virtual ObjectPtr<Table> getSegment(Heap* heap, const SmartPointer<DomainPartition>& partition,
                                        const std::vector<std::string>& columns);
    virtual ObjectPtr<Table> getEmptySegment() const;
    virtual bool segmentExists(const SmartPointer<DomainPartition>& partition) const;
    virtual long long getPartitionCount() const;
    virtual ObjectPtr<Table> retrieveMessage(long long offset, int length, bool msgAsTable,
                                             const ObjectPtr<Object>& filter, long long& messageId);
    virtual int getFilterColumnIndex() const { return -1; }
    virtual bool snapshotIsolate() const { return false; }
    virtual void getSnapshot(ObjectPtr<Table>& copy) const {}
    virtual bool isExpired() const { return (tableFlag_ & TBL_EXPIRED) != 0; }
    virtual ConstantSP transferAsString(bool trans);
    virtual int getKeyColumnCount() const { return 0; }
    virtual int getKeyColumnIndex(int index) const;
    virtual int getKeyTimeColumnIndex() const;
    virtual std::string getChunkPath() const { return std::string(); }
    virtual void share() {}
    virtual ObjectPtr<Table> filter(std::vector<ObjectPtr<Object>>& filters, int rows, bool block);
    virtual bool supportBlockFilter() const { return false; }
    virtual bool prepareData(const ConstantSP& keys, const std::vector<int>& columns) { return false; }
    virtual void groupBySortKeys(const std::vector<int>& keys) {}
    virtual int getRowDuplicatePolicy() const { return 0; }
    virtual std::function<int(const ConstantSP&)> getPartitionFunction() const { return {}; }
    virtual std::string getPhysicalName() const { return getName(); }
    virtual void setAccessControl(bool enable);
    virtual bool isAccessControl() const { return (tableFlag_ & TBL_ACCESS_CONTROL) != 0; }
    virtual ObjectPtr<Object> beginQueryTransaction(Heap* heap, const ObjectPtr<Table>& table);
    virtual ObjectPtr<Object> beginUpdateTransaction(Heap* heap, const ObjectPtr<Table>& table);
    virtual ObjectPtr<Object> beginDeleteTransaction(Heap* heap, const ObjectPtr<Table>& table);
    virtual ObjectPtr<Table> scan(Heap* heap, std::vector<ObjectPtr<Object>>& filters,
                                  const std::vector<std::string>& columns, const ObjectPtr<Table>& table) {
        return table;
    }
    // Tables whose rows live outside memory (a store, files) answer true and
    // give queries, through scanWhere, the rows that may meet the conditions,
    // with at least the listed columns (all when columns is null). Updates
    // and removals by position on the answer reach the rows at the source.
    virtual bool scansAtSource() const { return false; }
    virtual ObjectPtr<Table> scanWhere(Heap* heap, const std::vector<ScanCondition>& conditions,
                                       const std::vector<std::string>* columns);
    virtual void update(Heap* heap, std::vector<ObjectPtr<Object>>& filters,
                        std::vector<ObjectPtr<Object>>& columnDefs);
    virtual void remove(Heap* heap, std::vector<ObjectPtr<Object>>& filters);
    virtual ConstantSP getFilter(Heap* heap, std::vector<ObjectPtr<Object>>& filters);
    virtual int getBlockStartIdxsSize() const;
    virtual ConstantSP filterTopKVector(Heap* heap, const ConstantSP& filter, int k);
    virtual bool isSortedOnColumn(const std::string& column) const;
    virtual void setCastIotAnyCol(bool cast);

    // ---- flag byte ----
    bool isShared() const { return (tableFlag_ & TBL_SHARED) != 0; }
    void setShared(bool shared);
    bool isUnnamed() const { return (tableFlag_ & TBL_UNNAMED) != 0; }
    void setUnnamed(bool unnamed);
    void setExpired(bool expired);
    unsigned char getTableFlag() const { return tableFlag_; }

    // A fresh placeholder name ("tbl_1", "tbl_2", ...) that is a valid variable name.
    static std::string generateName();

    // Column comments, by column name; "" for a column without one.
    const std::string& getColumnComment(const std::string& name) const;
    void setColumnComment(const std::string& name, const std::string& comment);

protected:
    unsigned char tableFlag_ = 0;

private:
    std::map<std::string, std::string> comments_;
};

}  // namespace qrn
