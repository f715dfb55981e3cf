#include "SqlEngine.h"

namespace qrn::sql {

void registerSqlFunctions() {}

}  // namespace qrn::sql
