// Reads the arguments of a plugin call one by one into typed variables, each
// checked against its description (form, then exact type or category). The
// first `limits.first` arguments are mandatory; at most `limits.second` are
// read; an absent or VOID optional argument leaves its variable unchanged.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Decimal128.h"
#include "SmartPointer.h"
#include "Types.h"

namespace qrn {

struct ArgField {
    std::string name;
    DATA_TYPE type = DT_VOID;
    DATA_FORM form = DF_SCALAR;
    // NOTHING: check the exact type; any other code: check the category instead.
    DATA_CATEGORY category = NOTHING;
};

class IArgStream {
public:
    IArgStream(const std::vector<ConstantSP>& args, const std::vector<ArgField>& fields,
               std::pair<int, int> limits);

    IArgStream& operator>>(long long& target);
    IArgStream& operator>>(long& target);
    IArgStream& operator>>(int& target);
    IArgStream& operator>>(bool& target);
    IArgStream& operator>>(double& target);
    IArgStream& operator>>(std::string& target);
    // Elements of a vector, pair or matrix; an empty list for anything else.
    IArgStream& operator>>(std::vector<long>& target);
    IArgStream& operator>>(decimal128& target);

private:
    // The next checked argument, or empty when the target keeps its value.
    ConstantSP next();
    void check(const ConstantSP& arg, const ArgField& field) const;

    std::vector<ConstantSP> args;
    size_t argCursor = 0;
    std::vector<ArgField> fields;
    size_t fieldCursor = 0;
    std::pair<int, int> limits;
    int count = 0;
};

}  // namespace qrn
