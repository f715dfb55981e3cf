// Built-in functions reachable by their numeric id, for callers that cache
// ids instead of looking functions up by name on every call.
#pragma once

#include <vector>

#include "Constant.h"

namespace qrn {

// Id of a built-in function (32-bit code).
typedef int QRNfunc;

class DerevoDOFunctions {
public:
    // Runs the function registered under id with the arguments. A missing id
    // throws std::out_of_range ("_Map_base::at") and calls nothing; the empty
    // JIT function answers a new Void without being called.
    static ConstantSP call(Heap* heap, QRNfunc id, std::vector<ConstantSP>&& arguments);

    // The runtime registers its built-ins here at start; a second
    // registration of an id replaces the first.
    static void registerFunction(QRNfunc id, const FunctionDefSP& function);
    static void unregisterFunction(QRNfunc id);
    // Empty when the id is not registered.
    static FunctionDefSP find(QRNfunc id);
};

}  // namespace qrn
