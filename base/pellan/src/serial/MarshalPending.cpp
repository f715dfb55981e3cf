// Placeholders for the value families whose classes have not landed yet.
#include "MarshalValues.h"

namespace qrn {
namespace marshal {

namespace {
[[noreturn]] void pending(const char* what) {
    throw RuntimeException(std::string("Marshalling of ") + what + " is not available yet.");
}
}  // namespace

ConstantSP newSet(int, const ConstantSP&) { pending("sets"); }
ConstantSP newDictionary(int, int, bool, const ConstantSP&, const ConstantSP&) { pending("dictionaries"); }
ConstantSP newTable(const std::string&, const std::vector<std::string>&, std::vector<ConstantSP>&) {
    pending("tables");
}
bool isOrderedDictionary(const Constant&) { pending("dictionaries"); }
void tableParts(const Constant&, std::string&, std::vector<std::string>&, std::vector<ConstantSP>&) {
    pending("tables");
}

}  // namespace marshal
}  // namespace qrn
