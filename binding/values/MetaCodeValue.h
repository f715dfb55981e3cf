// Engine CODE scalars ("< expr >"). Their operators build expressions through
// the session's operator functions instead of computing values; eval runs them.
#pragma once

#include "values/PellanConstant.h"

namespace vudore_vadezizi {

class PellanMetaCode : public PellanScalar {
public:
    using PellanScalar::PellanScalar;

    py::object getDataType() const override;
    std::string OperatorStr() const override;   // the engine text "< expr >"
    std::string OperatorRepr() const override;  // the same text
    py::object toPython() const override;       // refused: code has no Python value

    py::object OperatorNeg() const override;
    py::object OperatorAbs() const override;
    py::object OperatorAdd(const py::object& other) const override;
    py::object OperatorAddR(const py::object& other) const override;
    py::object OperatorSub(const py::object& other) const override;
    py::object OperatorSubR(const py::object& other) const override;
    py::object OperatorMul(const py::object& other) const override;
    py::object OperatorMulR(const py::object& other) const override;
    py::object OperatorTrueDiv(const py::object& other) const override;
    py::object OperatorTrueDivR(const py::object& other) const override;
    py::object OperatorFloorDiv(const py::object& other) const override;
    py::object OperatorFloorDivR(const py::object& other) const override;
    py::object OperatorMod(const py::object& other) const override;
    py::object OperatorModR(const py::object& other) const override;
    py::object OperatorPow(const py::object& other) const override;
    py::object OperatorPowR(const py::object& other) const override;
    py::object OperatorLT(const py::object& other) const override;
    py::object OperatorLE(const py::object& other) const override;
    py::object OperatorEQ(const py::object& other) const override;
    py::object OperatorNE(const py::object& other) const override;
    py::object OperatorGT(const py::object& other) const override;
    py::object OperatorGE(const py::object& other) const override;
    py::object OperatorAnd(const py::object& other) const override;
    py::object OperatorAndR(const py::object& other) const override;
    py::object OperatorOr(const py::object& other) const override;
    py::object OperatorOrR(const py::object& other) const override;
    py::object OperatorXor(const py::object& other) const override;
    py::object OperatorXorR(const py::object& other) const override;

    // Evaluates the code in the current heap, or in the heap of the connection
    // that conn's "__pl_connection__" names.
    py::object eval(const py::object& conn) const;
};

void registerMetaCodeClass(py::module_& m);

}  // namespace vudore_vadezizi
