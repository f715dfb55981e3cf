/*
 * Gives engine CODE scalars a Python class whose arithmetic, comparison and bitwise operators
 * return new code values instead of computed results. Each operator looks up an engine operator
 * function by key on the current heap, converts the other operand, and has the engine build a
 * binary or unary expression, which is then wrapped again. eval runs the code on the calling
 * thread's current heap or on a connection's heap. Registration binds the class as "MetaCode" with
 * eval's conn defaulting to None, and sets its wrapper function as the scalar wrapper for DT_CODE.
 */
#include "values/MetaCodeValue.h"

#include "FunctionUtil.h"
#include "OperatorImp.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/Connections.h"
#include "module/CurrentHeap.h"
#include "values/EnumValues.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

// A null lookup becomes BindNotSupportedException naming the key, so an engine without the
// function fails here instead of building an expression around a null function.
qrn::FunctionDefSP operatorFunction(qrn::Heap* heap, const char* key) {
    qrn::FunctionDefSP fn = qrn::Util::getFuncDefFromHeap(heap, key);
    if (fn.isNull()) throw BindNotSupportedException(std::string("The engine has no operator function ") + key + ".");
    return fn;
}

// x op y as an expression; x is the Python left operand.
py::object binaryExpression(const char* key, const ConstantSP& self, const py::object& other, bool reflected) {
    // Nothing here catches a failed conversion, so it propagates; the value operators in
    // Operators.cpp turn a BindDataException into NotImplemented instead.
    ConstantSP converted = converter::Converter::toConstant(other);
    qrn::Heap* heap = getCurrentHeap();
    ConstantSP fn = operatorFunction(heap, key);
    // Operands go in Python order, then the function: for 1 - code (the reflected call), args are
    // {1, code, fn}, so the expression is 1 - code, not code - 1.
    std::vector<ConstantSP> args = reflected ? std::vector<ConstantSP>{converted, self, fn}
                                             : std::vector<ConstantSP>{self, converted, fn};
    return wrapConstant(qrn::OperatorImp::binaryExpr(heap, args));
}

py::object unaryExpression(const char* key, const ConstantSP& self) {
    qrn::Heap* heap = getCurrentHeap();
    // Unary layout is the reverse of the binary one: function first, then the operand, and it goes
    // to OperatorImp::expression instead of binaryExpr.
    std::vector<ConstantSP> args{operatorFunction(heap, key), self};
    return wrapConstant(qrn::OperatorImp::expression(heap, args));
}

}  // namespace

py::object PellanMetaCode::getDataType() const { return dataTypeOfValue(getConstant()); }

std::string PellanMetaCode::OperatorStr() const { return getEscapedString(); }

std::string PellanMetaCode::OperatorRepr() const {
    // A null code prints as "MetaCode(null)" instead of its escaped engine text.
    if (getConstant()->isNull()) return "MetaCode(null)";
    return "MetaCode(" + getEscapedString() + ")";
}

py::object PellanMetaCode::toPython() const {
    throw BindNotSupportedException("Cannot convert a MetaCode to python object.");
}

py::object PellanMetaCode::OperatorNeg() const { return unaryExpression("-_1", getConstant()); }
py::object PellanMetaCode::OperatorAbs() const { return unaryExpression("abs", getConstant()); }

#define PELLAN_META_BINARY(Name, KEY)                                             \
    py::object PellanMetaCode::Operator##Name(const py::object& other) const {    \
        return binaryExpression(KEY, getConstant(), other, false);                \
    }
// Comparisons get only the forward method. For x < code with x another value wrapper, x's operator
// returns NotImplemented for a MetaCode operand, so Python calls code's GT and builds code > x.
#define PELLAN_META_PAIR(Name, KEY)                                               \
    PELLAN_META_BINARY(Name, KEY)                                                 \
    py::object PellanMetaCode::Operator##Name##R(const py::object& other) const { \
        return binaryExpression(KEY, getConstant(), other, true);                 \
    }

PELLAN_META_PAIR(Add, "+_2")
PELLAN_META_PAIR(Sub, "-_2")
PELLAN_META_PAIR(Mul, "*_2")
PELLAN_META_PAIR(TrueDiv, "\\_2")
PELLAN_META_PAIR(FloorDiv, "/_2")
PELLAN_META_PAIR(Mod, "%_2")
PELLAN_META_PAIR(Pow, "pow")
PELLAN_META_BINARY(LT, "<_2")
PELLAN_META_BINARY(LE, "<=_2")
PELLAN_META_BINARY(EQ, "==_2")
PELLAN_META_BINARY(NE, "!=_2")
PELLAN_META_BINARY(GT, ">_2")
PELLAN_META_BINARY(GE, ">=_2")
PELLAN_META_PAIR(And, "&_2")
PELLAN_META_PAIR(Or, "|_2")
PELLAN_META_PAIR(Xor, "^_2")

#undef PELLAN_META_BINARY
#undef PELLAN_META_PAIR

py::object PellanMetaCode::eval(const py::object& conn) const {
    const ConstantSP& code = getConstant();
    qrn::Heap* heap = nullptr;
    // With None, the code runs on the calling thread's current heap.
    if (conn.is_none()) {
        heap = getCurrentHeap();
    } else {
        // Any object serves as conn if its "__pl_connection__" attribute is a PellanConnection; a
        // None attribute or another type raises "Invalid Connection.".
        py::object target = conn.attr("__pl_connection__");
        if (target.is_none() || !py::isinstance<PellanConnection>(target))
            throw BindProgrammingException("Invalid Connection.");
        heap = target.cast<PellanConnection&>().getHeap();
    }
    // evaluate takes only the code, and the heap chosen above decides where it runs.
    std::vector<ConstantSP> args{code};
    return wrapConstant(qrn::OperatorImp::evaluate(heap, args));
}

namespace {
// The temporary wrapper is moved into the new Python object.
py::object wrapMetaCodeValue(const ConstantSP& value) { return py::cast(PellanMetaCode(value), py::return_value_policy::move); }
}  // namespace

void registerMetaCodeClass(py::module_& m) {
    py::class_<PellanMetaCode, PellanScalar>(m, "MetaCode",
            "Script code held as "
            "a value; eval() runs it.").def("eval", &PellanMetaCode::eval, py::arg("conn") = py::none());
    setScalarWrapper(qrn::DT_CODE, &wrapMetaCodeValue);
}

}  // namespace vudore_vadezizi
