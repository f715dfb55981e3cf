// A tick-quotation handler: keeps the schema of the entrust, trade or snapshot
// rows it is given (an empty table of their columns) and the positions of
// their symbol and source-type columns.
#pragma once

#include "SmartPointer.h"

namespace qrn {

class Heap;

class QuotationHandler {
public:
    QuotationHandler() = default;

    // Keeps the schema; symbolColumn and sourceTypeColumn are column positions in it.
    void setSchema(Heap* heap, const TableSP& emptyTable, int symbolColumn, int sourceTypeColumn, int reserved);
    const TableSP& getSchema() const { return schema_; }
    int getSymbolIndex() const { return symbolIndex_; }
    int getSourceTypeIndex() const { return sourceTypeIndex_; }

private:
    TableSP schema_;
    int symbolIndex_ = -1;
    int sourceTypeIndex_ = -1;
    int reserved_ = 0;
};

}  // namespace qrn
