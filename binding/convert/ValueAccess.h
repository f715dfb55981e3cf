// The conversions' view of the Python value classes: the engine value a
// value-class instance holds, the code and scale a DataType object stands
// for, and the value class that wraps an engine value.
#pragma once

#include <pybind11/pybind11.h>

#include "SmartPointer.h"
#include "convert/TypeSpec.h"

namespace vudore_vadezizi {
class PellanConstant;
}

namespace converter {

// The wrapper object inside a value-class instance, or null for any other object; it lives as long as obj.
const vudore_vadezizi::PellanConstant* engineWrapper(pybind11::handle obj);
// True when obj is a value-class instance; held is its value (maybe empty).
bool heldEngineValue(pybind11::handle obj, qrn::ConstantSP& held);
// True when obj is a DataType object; spec is its code and scale.
bool decodeDataType(pybind11::handle obj, TypeSpec& spec);
// The value-class object of an engine value (ANY elements, ANY dictionary values).
pybind11::object wrapEngineValue(const qrn::ConstantSP& value);
// A member of an ANY dictionary: a dictionary member keeps its recent wrapper (wrapMemberDictionary).
pybind11::object wrapEngineMember(const qrn::ConstantSP& value);
// The same for the member at `position` of an ordered listing (wrapMemberDictionaryAt).
pybind11::object wrapEngineMemberAt(size_t position, const qrn::ConstantSP& value);
pybind11::object wrapEngineScalar(const qrn::ConstantSP& value);
pybind11::object wrapEngineVector(const qrn::ConstantSP& value);

}  // namespace converter
