// Factories of engine function objects.
#pragma once

#include <string>
#include <vector>

#include "SystemFunction.h"

namespace qrn {
namespace Util {

// A system function taking minParamCount to maxParamCount arguments. Usable
// during static initialisation (plugins build theirs at load).
FunctionDefSP createSystemFunction(const std::string& name, SysFunc entry, int minParamCount, int maxParamCount,
                                   bool aggregation);
// A system procedure: its calls answer the nothing value.
FunctionDefSP createSystemProcedure(const std::string& name, SysProc entry, int minParamCount, int maxParamCount);
// The function with the arguments fixed; VOID nothing values stay open
// (PartialFunctionDef). Throws for an empty function.
FunctionDefSP createPartialFunction(const FunctionDefSP& function, const std::vector<ConstantSP>& arguments);
// A RESOURCE handle: getLong() is the id, getString() the description. The
// close procedure runs when the handle is closed, not when it is released.
ConstantSP createResource(long long id, const std::string& description, const FunctionDefSP& onClose, Heap* heap);

}  // namespace Util
}  // namespace qrn
