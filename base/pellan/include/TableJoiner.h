// Table joiners as meta-code: a join of the tables and matching columns given,
// kept as a code object that runs the join when evaluated.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

class TableJoinerFactoryImp {
public:
    // The joiner code object of the join function `name` ("lj", "ej", "aj",
    // "fj", "cj"), whose function value the session resolved as `entry`, over
    // the arguments (tables, matching columns: constants or meta-code).
    // Throws RuntimeException for a name that is no table joiner, and
    // IllegalArgumentException for a count of arguments the join refuses.
    ConstantSP create(const std::string& name, const FunctionDefSP& entry, const std::vector<ConstantSP>& args) const;
};

typedef SmartPointer<TableJoinerFactoryImp> TableJoinerFactorySP;

}  // namespace qrn
