#include "QuotationHandler.h"

#include "Table.h"

namespace qrn {

void QuotationHandler::setSchema(Heap*, const TableSP& emptyTable, int symbolColumn, int sourceTypeColumn,
                                 int reserved) {
    schema_ = emptyTable;
    symbolIndex_ = symbolColumn;
    sourceTypeIndex_ = sourceTypeColumn;
    reserved_ = reserved;
}

}  // namespace qrn
