// Sets of scalars of one type, kept in a typed hash index (src/containers).
#pragma once

#include <string>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

class Set : public Constant {
public:
    // The data type of a set is its key type.
    Set(DATA_TYPE keyType, DATA_CATEGORY keyCategory);
    ~Set() override;

    virtual int getKeyExtraParam() const = 0;
    virtual void clear() = 0;
    // Adds a scalar or every element of a vector; false when the type does not fit.
    virtual bool append(const ConstantSP& value) = 0;
    // Removes a scalar or every element of a vector; absent keys are ignored.
    virtual bool remove(const ConstantSP& value) = 0;
    // True when the scalar is a member.
    virtual bool contain(const ConstantSP& value) const = 0;
    using Constant::contain;
    // The members as a vector of the set's type.
    ConstantSP keys() const override = 0;
    bool sizeable() const override { return true; }
    // "set(a,b,c)" in iteration order.
    std::string getString() const override = 0;
    // set(keys): its keys in their script form.
    std::string getScript() const override;
    bool isLargeConstant() const override { return true; }
};

}  // namespace qrn
