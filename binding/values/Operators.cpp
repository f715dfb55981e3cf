// Python operators of every value class, evaluated by the engine's operators
// on the calling thread's current heap.
#include "BasicTable.h"
#include "OperatorImp.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/CurrentHeap.h"
#include "values/MetaCodeValue.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

using EngineOperator = ConstantSP (*)(qrn::Heap*, const ConstantSP&, const ConstantSP&);

// An operand the conversion refuses gives NotImplemented, so Python tries the
// other operand; operand types the engine refuses give NotImplementedError.
py::object apply(EngineOperator op, const ConstantSP& self, const py::object& other, bool reflected) {
    try {
        // A meta-code operand builds an expression: leave it to its own
        // reflected method instead of asking the engine for a value.
        if (py::isinstance<PellanMetaCode>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // A table operand another thread may change is read at one moment; the same table on both
        // sides (T == T) at the same one.
        ConstantSP given = converter::Converter::toConstant(other);
        ConstantSP mine = readViewHeld(self);
        ConstantSP converted = given.get() == self.get() ? mine : readViewHeld(given);
        qrn::Heap* heap = getCurrentHeap();
        ConstantSP result = reflected ? op(heap, converted, mine) : op(heap, mine, converted);
        return wrapConstant(result);
    } catch (const qrn::IncompatibleTypeException& e) {
        setErrorText(PyExc_NotImplementedError, e.what());
        throw py::error_already_set();
    } catch (const BindDataException&) {
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
}

py::object applyUnary(EngineOperator op, const ConstantSP& self) {
    try {
        return wrapConstant(op(getCurrentHeap(), self, converter::getVoidConstant()));
    } catch (const qrn::IncompatibleTypeException& e) {
        setErrorText(PyExc_NotImplementedError, e.what());
        throw py::error_already_set();
    }
}

}  // namespace

py::object applyBinaryOperator(EngineOperator op, const ConstantSP& self, const py::object& other) {
    return apply(op, self, other, false);
}

py::object applyReflectedOperator(EngineOperator op, const py::object& other, const ConstantSP& self) {
    return apply(op, self, other, true);
}

py::object PellanConstant::OperatorNeg() const { return applyUnary(&qrn::OperatorImp::neg, readConstant()); }
py::object PellanConstant::OperatorAbs() const { return applyUnary(&qrn::OperatorImp::abs, readConstant()); }

#define PELLAN_BINARY(Name, OP)                                                     \
    py::object PellanConstant::Operator##Name(const py::object& other) const {      \
        return applyBinaryOperator(&qrn::OperatorImp::OP, getConstant(), other);     \
    }
#define PELLAN_BINARY_PAIR(Name, OP)                                                \
    PELLAN_BINARY(Name, OP)                                                         \
    py::object PellanConstant::Operator##Name##R(const py::object& other) const {   \
        return applyReflectedOperator(&qrn::OperatorImp::OP, other, getConstant());  \
    }

PELLAN_BINARY_PAIR(Add, add)
PELLAN_BINARY_PAIR(Sub, sub)
PELLAN_BINARY_PAIR(Mul, multiply)
PELLAN_BINARY_PAIR(TrueDiv, ratio)
PELLAN_BINARY_PAIR(FloorDiv, divide)
PELLAN_BINARY_PAIR(Mod, mod)
PELLAN_BINARY_PAIR(Pow, power)
PELLAN_BINARY(LT, lt)
PELLAN_BINARY(LE, le)
PELLAN_BINARY(EQ, equal)
PELLAN_BINARY(NE, ne)
PELLAN_BINARY(GT, gt)
PELLAN_BINARY(GE, ge)
PELLAN_BINARY_PAIR(And, bitAnd)
PELLAN_BINARY_PAIR(Or, bitOr)
PELLAN_BINARY_PAIR(Xor, bitXor)

#undef PELLAN_BINARY
#undef PELLAN_BINARY_PAIR

}  // namespace vudore_vadezizi
