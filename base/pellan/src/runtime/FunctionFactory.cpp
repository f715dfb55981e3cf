/*
 * Builds the runtime's function definitions: system functions and procedures from an entry point
 * and a range of argument counts, partial applications bound to some arguments, and resources
 * carrying a function to run on close.
 */
#include "FunctionUtil.h"
#include "Heap.h"

namespace qrn {
namespace Util {

FunctionDefSP createSystemFunction(const std::string& name, SysFunc entry, int minParamCount, int maxParamCount,
                                   bool aggregation) {
    return new SystemFunctionDef(name, entry, minParamCount, maxParamCount, aggregation);
}

FunctionDefSP createSystemProcedure(const std::string& name, SysProc entry, int minParamCount, int maxParamCount) {
    return new SystemFunctionDef(name, entry, minParamCount, maxParamCount);
}

FunctionDefSP createPartialFunction(const FunctionDefSP& function, const std::vector<ConstantSP>& arguments,
                                    Heap* heap) {
    // A partial application records the acting user of the given heap; without a heap it records
    // empty text.
    return new PartialFunctionDef(function, arguments, heap ? actingUser(heap) : std::string());
}

ConstantSP createResource(long long id, const std::string& description, const FunctionDefSP& onClose, Heap* heap) {
    return new Resource(id, description, onClose);
}

}  // namespace Util
}  // namespace qrn
