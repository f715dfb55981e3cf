// A table of a partitioned database read a partition at a time: a query whose
// answer merges per partition (aggregates, top n) holds one partition's columns
// at a time instead of the whole table's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Table.h"

namespace qrn::dfs {

class TableParts {
public:
    virtual ~TableParts() = default;
    // The partitions that may meet the conditions, in the order a whole read joins them.
    virtual size_t count() const = 0;
    // The columns of partition i (those asked for, or all) as an in-memory table.
    virtual ObjectPtr<Table> read(size_t i) const = 0;
    // The named columns of partition i (those of them the table has; its first when none).
    virtual ObjectPtr<Table> read(size_t i, const std::vector<std::string>& columns) const = 0;
    // Whether a write published another version of the table since the parts were taken:
    // a read that failed may then be tried again from new parts.
    virtual bool stale() const = 0;
    // The rows partition i holds at most (before a storage engine drops repeated keys).
    virtual INDEX rows(size_t i) const = 0;
    // The columns that choose a row's partition, one a level.
    virtual const std::vector<std::string>& levelColumns() const = 0;
};

// The parts of t when it is a table of a partitioned database read by a query
// (not under a backup's capture), else null.
std::unique_ptr<TableParts> partsOf(Table* t, const std::vector<ScanCondition>& conditions,
                                    const std::vector<std::string>* columns);

}  // namespace qrn::dfs
