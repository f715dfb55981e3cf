// Python subclasses of Constant, Scalar and Vector: each overridden operation
// calls the Python method of the same native name; a missing one raises
// "Tried to call pure virtual function ..." (no fallback to the native code).
#pragma once

#include "values/Containers.h"

namespace vudore_vadezizi {

// Looks the Python override of `name` up; fails with the qualified name when there is none.
py::function requireOverride(const PellanConstant* self, const char* name, const char* qualified);

#define PELLAN_OVERRIDE_OBJECT(CNAME, NAME)                                             \
    py::object NAME() const override { PYBIND11_OVERRIDE_PURE_NAME(py::object, CNAME, #NAME, NAME); }
#define PELLAN_OVERRIDE_BINARY(NAME)                                                    \
    py::object NAME(const py::object& other) const override {                           \
        PYBIND11_OVERRIDE_PURE_NAME(py::object, PellanConstant, #NAME, NAME, other);     \
    }

class PyPellanConstant : public PellanConstant {
public:
    using PellanConstant::PellanConstant;

    bool isNull() const override { PYBIND11_OVERRIDE_PURE_NAME(bool, PellanConstant, "isNull", isNull); }
    PELLAN_OVERRIDE_OBJECT(PellanConstant, getDataForm)
    PELLAN_OVERRIDE_OBJECT(PellanConstant, getDataType)
    // A bool result as it is, anything else by its truth value.
    py::object OperatorBool() const override;
    // An int result as it is, anything else through Python's int().
    py::object OperatorInt() const override;
    std::string OperatorStr() const override {
        PYBIND11_OVERRIDE_PURE_NAME(std::string, PellanConstant, "OperatorStr", OperatorStr);
    }
    std::string OperatorRepr() const override {
        PYBIND11_OVERRIDE_PURE_NAME(std::string, PellanConstant, "OperatorRepr", OperatorRepr);
    }
    PELLAN_OVERRIDE_OBJECT(PellanConstant, OperatorNeg)
    PELLAN_OVERRIDE_OBJECT(PellanConstant, OperatorAbs)
    PELLAN_OVERRIDE_BINARY(OperatorAdd)
    PELLAN_OVERRIDE_BINARY(OperatorAddR)
    PELLAN_OVERRIDE_BINARY(OperatorSub)
    PELLAN_OVERRIDE_BINARY(OperatorSubR)
    PELLAN_OVERRIDE_BINARY(OperatorMul)
    PELLAN_OVERRIDE_BINARY(OperatorMulR)
    PELLAN_OVERRIDE_BINARY(OperatorTrueDiv)
    PELLAN_OVERRIDE_BINARY(OperatorTrueDivR)
    PELLAN_OVERRIDE_BINARY(OperatorFloorDiv)
    PELLAN_OVERRIDE_BINARY(OperatorFloorDivR)
    PELLAN_OVERRIDE_BINARY(OperatorMod)
    PELLAN_OVERRIDE_BINARY(OperatorModR)
    PELLAN_OVERRIDE_BINARY(OperatorPow)
    PELLAN_OVERRIDE_BINARY(OperatorPowR)
    PELLAN_OVERRIDE_BINARY(OperatorLT)
    PELLAN_OVERRIDE_BINARY(OperatorLE)
    PELLAN_OVERRIDE_BINARY(OperatorEQ)
    PELLAN_OVERRIDE_BINARY(OperatorNE)
    PELLAN_OVERRIDE_BINARY(OperatorGT)
    PELLAN_OVERRIDE_BINARY(OperatorGE)
    PELLAN_OVERRIDE_BINARY(OperatorAnd)
    PELLAN_OVERRIDE_BINARY(OperatorAndR)
    PELLAN_OVERRIDE_BINARY(OperatorOr)
    PELLAN_OVERRIDE_BINARY(OperatorOrR)
    PELLAN_OVERRIDE_BINARY(OperatorXor)
    PELLAN_OVERRIDE_BINARY(OperatorXorR)
};

class PyPellanScalar : public PellanScalar {
public:
    using PellanScalar::PellanScalar;
    PELLAN_OVERRIDE_OBJECT(PellanScalar, getDataType)
    std::string OperatorStr() const override {
        PYBIND11_OVERRIDE_PURE_NAME(std::string, PellanConstant, "OperatorStr", OperatorStr);
    }
    std::string OperatorRepr() const override {
        PYBIND11_OVERRIDE_PURE_NAME(std::string, PellanConstant, "OperatorRepr", OperatorRepr);
    }
    PELLAN_OVERRIDE_OBJECT(PellanScalar, toPython)
};

class PyPellanVector : public PellanVector {
public:
    using PellanVector::PellanVector;
    std::string OperatorRepr() const override {
        PYBIND11_OVERRIDE_PURE_NAME(std::string, PellanVector, "OperatorRepr", OperatorRepr);
    }
    PELLAN_OVERRIDE_OBJECT(PellanVector, toNumpy)
    PELLAN_OVERRIDE_OBJECT(PellanVector, toList)
};

#undef PELLAN_OVERRIDE_OBJECT
#undef PELLAN_OVERRIDE_BINARY

void registerConstantClasses(py::module_& m);

}  // namespace vudore_vadezizi
