// Placeholders for the value families whose classes have not landed yet.
#include "MarshalValues.h"

namespace qrn {
namespace marshal {

namespace {
[[noreturn]] void pending(const char* what) {
    throw RuntimeException(std::string("Marshalling of ") + what + " is not available yet.");
}
}  // namespace

ConstantSP adoptFixedVector(int, INDEX, int, char* data) {
    std::free(data);
    pending("vectors");
}
ConstantSP newStringVector(int, std::vector<QuorinString>&) { pending("vectors"); }
ConstantSP newSymbolVector(const std::vector<QuorinString>&, const std::vector<int>&) { pending("vectors"); }
ConstantSP newAnyVector(std::vector<ConstantSP>&) { pending("vectors"); }
ConstantSP newArrayVector(int, std::vector<int>&, const ConstantSP&) { pending("array vectors"); }
ConstantSP newPair(const ConstantSP&) { pending("pairs"); }
ConstantSP newMatrix(INDEX, INDEX, const ConstantSP&, const ConstantSP&, const ConstantSP&) { pending("matrices"); }
ConstantSP newSet(int, const ConstantSP&) { pending("sets"); }
ConstantSP newDictionary(int, int, bool, const ConstantSP&, const ConstantSP&) { pending("dictionaries"); }
ConstantSP newTable(const std::string&, const std::vector<std::string>&, std::vector<ConstantSP>&) {
    pending("tables");
}
void arrayVectorParts(const Constant&, ConstantSP&, ConstantSP&) { pending("array vectors"); }
bool isOrderedDictionary(const Constant&) { pending("dictionaries"); }
void tableParts(const Constant&, std::string&, std::vector<std::string>&, std::vector<ConstantSP>&) {
    pending("tables");
}

}  // namespace marshal
}  // namespace qrn
