// What other parts of the engine use of data sources: telling one apart and
// reading the table it stands for.
#pragma once

#include "Constant.h"

namespace qrn::dfs {

bool isDataSource(const ConstantSP& v);
// The source's value (its query run over its rows) in the session of heap.
ConstantSP dataSourceValue(Heap* heap, const ConstantSP& v);

}  // namespace qrn::dfs
