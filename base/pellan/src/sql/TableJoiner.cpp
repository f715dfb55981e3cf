#include "TableJoiner.h"

#include <algorithm>
#include <iterator>

#include "Exceptions.h"
#include "FunctionDef.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "Types.h"

namespace qrn {

namespace {
// The join functions of the engine that a joiner may name.
constexpr const char* kJoiners[] = {"lj", "ej", "sej", "pj", "aj", "fj", "cj"};
}  // namespace

ConstantSP TableJoinerFactoryImp::create(const std::string& name, const FunctionDefSP& entry,
                                         const std::vector<ConstantSP>& args) const {
    bool known = std::find(std::begin(kJoiners), std::end(kJoiners), name) != std::end(kJoiners);
    // A session function of the same name does not make a joiner: only the
    // engine's own join may stand behind the name.
    if (!known || entry.isNull() || entry->getName() != name)
        throw RuntimeException("\"" + name + "\" is not a table joiner.");
    int count = static_cast<int>(args.size());
    if (count < entry->getMinParamCount() || count > entry->getMaxParamCount())
        throw IllegalArgumentException(name, "The table joiner takes " + std::to_string(entry->getMinParamCount()) +
                                                 " to " + std::to_string(entry->getMaxParamCount()) + " arguments.");
    std::vector<ConstantSP> callArgs;
    callArgs.reserve(args.size() + 1);
    callArgs.emplace_back(entry);
    callArgs.insert(callArgs.end(), args.begin(), args.end());
    ConstantSP call = OperatorImp::makeCall(nullptr, callArgs);
    return static_cast<MetaCode*>(call.get())->getCode();
}

}  // namespace qrn
