#include "convert/ValueAccess.h"

#include "values/EnumValues.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace converter {

namespace py = pybind11;

bool heldEngineValue(py::handle obj, qrn::ConstantSP& held) {
    // One load of the wrapper: its type check is the class's own, without the general isinstance.
    py::detail::make_caster<vudore_vadezizi::PellanConstant> caster;
    if (!caster.load(obj, false)) return false;
    held = py::detail::cast_op<const vudore_vadezizi::PellanConstant&>(caster).heldValue();
    return true;
}

bool decodeDataType(py::handle obj, TypeSpec& spec) {
    if (!py::isinstance<vudore_vadezizi::PellanDataType>(obj)) return false;
    auto [code, scale] = obj.cast<const vudore_vadezizi::PellanDataType&>().decode();
    spec = TypeSpec{code, scale};
    return true;
}

py::object wrapEngineValue(const qrn::ConstantSP& value) { return vudore_vadezizi::wrapConstant(value); }
py::object wrapEngineScalar(const qrn::ConstantSP& value) { return vudore_vadezizi::wrapScalar(value); }
py::object wrapEngineVector(const qrn::ConstantSP& value) { return vudore_vadezizi::wrapVector(value); }

}  // namespace converter
