/*
 * These functions build BasicTable objects, either from existing columns with names or from names
 * with types that become fresh null-filled columns. Every refusal comes back as an empty TableSP:
 * mismatched counts, a null column, a column the engine won't create, or a table the constructor
 * rejects. A MemoryException is rethrown. The integer-typed overload unpacks each entry into a
 * type code and a scale before taking the same path as the typed one.
 */
#include "ContainerUtil.h"

#include "BasicTable.h"
#include "ContainerOps.h"
#include "Exceptions.h"

namespace qrn::Util {

namespace {

TableSP tableOrEmpty(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names) {
    try {
        return new BasicTable(columns, names);
    } catch (const MemoryException&) {
        throw;
    } catch (const TraceableException&) {
        return TableSP();
    }
}

TableSP createTypedTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
                         const std::vector<int>& scales, int size, int capacity) {
    // `scales` is indexed alongside `types`, so it must be at least as long.
    if (names.size() != types.size() || size < 0) return TableSP();
    std::vector<ConstantSP> cols;
    cols.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        // One refused column gives no table at all. The columns already built go with `cols`.
        ConstantSP col = containers::newColumn(types[i], scales[i], size, capacity);
        if (col.isNull()) return TableSP();
        cols.push_back(col);
    }
    return tableOrEmpty(cols, names);
}

}  // namespace

TableSP createTable(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns) {
    if (names.size() != columns.size()) return TableSP();
    // An empty column list counts as not all scalars, so it goes straight to BasicTable.
    bool allScalars = !columns.empty();
    for (const ConstantSP& c : columns) {
        if (c.isNull()) return TableSP();
        allScalars = allScalars && c->isScalar();
    }
    if (!allScalars) return tableOrEmpty(columns, names);
    // One row: each scalar becomes a one-element column of its own type.
    std::vector<ConstantSP> cols;
    cols.reserve(columns.size());
    for (const ConstantSP& value : columns) {
        // A VOID scalar gets an ANY column instead.
        DATA_TYPE type = value->getType() == DT_VOID ? DT_ANY : value->getType();
        ConstantSP col = containers::newEmptyColumn(type, value->getExtraParam(), 1);
        if (col.isNull() || !containers::appendTo(col, value)) return TableSP();
        cols.push_back(col);
    }
    return tableOrEmpty(cols, names);
}

TableSP createTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, int size,
                    int capacity) {
    // Plain type codes carry no scale, so each column gets scale 0.
    return createTypedTable(names, types, std::vector<int>(types.size(), 0), size, capacity);
}

TableSP createTable(const std::vector<std::string>& names, const std::vector<int>& types, int size, int capacity) {
    std::vector<DATA_TYPE> codes;
    std::vector<int> scales;
    codes.reserve(types.size());
    scales.reserve(types.size());
    for (int packed : types) {
        codes.push_back(unpackTypeCode(packed));
        scales.push_back(unpackTypeScale(packed));
    }
    return createTypedTable(names, codes, scales, size, capacity);
}

}  // namespace qrn::Util
